#pragma once

#include <QList>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QListWidget;
class QToolButton;
class TTableCursor;

// The account editor, over the tab area. Its four boxes are bound to the
// current row of the account cursor: a box shows its field and writes what was
// typed into it when its editing completes (focus leaves it, Enter, or a button).
// Closing the editor drops typing that was not written.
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

    void spBackClick();
    void spSaveClick();
    void spDeleteClick();

    // Writes a box into its field if it was edited; false (and the reason shown) when refused.
    bool CommitBox(QLineEdit* box);
    // Shows the current record's values in the boxes; unless `force`, a box with
    // typing not yet written keeps it.
    void LoadFields(bool force);
    void ShowError(const QString& text);
    // Places a widget under the boxes (the account's state line).
    void AddFooter(QWidget* footer);
    void ClearError();

    // Raised after a button has finished with the cursor: the owner closes the editor.
    std::function<void(TfrNewServer& Sender)> OnClose;

    static QString PortError();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct TBinding {
        QLineEdit* Box;
        QString Field;
    };
    QLineEdit* addRow(const char* caption, const char* prompt, const QString& name);
    bool commitAll();
    void close();

    TTableCursor& m_servers;
    QToolButton* m_spBack;
    QToolButton* m_spSave;
    QToolButton* m_spDelete;
    QListWidget* m_lbNewServer;
    QLabel* m_lbError;
    bool m_reporting = false; // a dialog of ShowError is open
    QLineEdit* m_edHost = nullptr;
    QLineEdit* m_edPort = nullptr;
    QLineEdit* m_edUsername = nullptr;
    QLineEdit* m_edPassword = nullptr;
    QList<TBinding> m_bindings;
};
