#pragma once

#include <QList>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QToolButton;
class TTableCursor;
class TTlsSettingsBox;

// The account editor, over the tab area. Its four boxes are bound to the
// current row of the account cursor: a box shows its field and writes what was
// typed into it when its editing completes (focus leaves it, Enter, or a button).
// Closing the editor drops typing that was not written. What the user typed is
// checked when they save (the button, or Enter in the last box), never while
// they type: each problem is told once, in a line kept free beneath its box, so
// the form does not move when a message comes or goes.
class TfrNewServer : public QWidget {
    Q_OBJECT
public:
    explicit TfrNewServer(TTableCursor& servers, QWidget* parent = nullptr);

    QToolButton* spBack() const { return m_spBack; }
    QToolButton* spSave() const { return m_spSave; }
    QToolButton* spDelete() const { return m_spDelete; }
    QLineEdit* edHost() const { return m_edHost; }
    QLineEdit* edPort() const { return m_edPort; }
    QLineEdit* edUsername() const { return m_edUsername; }
    QLineEdit* edPassword() const { return m_edPassword; }
    QLabel* lbError() const { return m_lbError; }
    // The message line beneath a box.
    QLabel* ErrorOf(const QLineEdit* box) const;
    TTlsSettingsBox* tlsBox() const { return m_tlsBox; }

    void spBackClick();
    void spSaveClick();
    void spDeleteClick();

    // Writes a box into its field if it was edited; false (and the reason shown) when refused.
    bool CommitBox(QLineEdit* box);
    // Shows the current record's values in the boxes; unless `force`, a box with
    // typing not yet written keeps it.
    void LoadFields(bool force);
    // A message that belongs to no box, above the form (no dialog).
    void ShowError(const QString& text);
    // Places a widget under the boxes (the account's state line).
    void AddFooter(QWidget* footer);
    void ClearError();
    // Checks the boxes as the save would; shows each problem beneath its box and
    // puts the focus in the first box concerned. True when all is well.
    bool Validate();
    // The question the delete button asks (also naming the unsent messages).
    QString DeleteQuestion() const;

    // Raised after a button has finished with the cursor: the owner closes the editor.
    std::function<void(TfrNewServer& Sender)> OnClose;
    // Asks the user a yes/no question; by default a dialog on a real display,
    // and yes without one (nobody is there to answer).
    std::function<bool(TfrNewServer& Sender, const QString& Question)> OnConfirm;
    // How many messages of the account have not been sent yet; none when unset.
    std::function<int(const QString& AccountID)> UnsentOf;

    static QString PortError();
    static QString HostError();
    static QString UsernameError();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct TBinding {
        QLineEdit* Box;
        QString Field;
        QLabel* Error;
    };
    QLineEdit* addRow(const char* caption, const char* prompt, const QString& name, QLabel** error);
    void setBoxError(QLineEdit* box, const QString& text);
    bool commitAll();
    void close();
    void fitTlsItem();

    TTableCursor& m_servers;
    QToolButton* m_spBack;
    QToolButton* m_spSave;
    QToolButton* m_spDelete;
    QListWidget* m_lbNewServer;
    QLabel* m_lbError;
    QLineEdit* m_edHost = nullptr;
    QLineEdit* m_edPort = nullptr;
    QLineEdit* m_edUsername = nullptr;
    QLineEdit* m_edPassword = nullptr;
    QList<TBinding> m_bindings;
    TTlsSettingsBox* m_tlsBox = nullptr;
    QListWidgetItem* m_tlsItem = nullptr;
};
