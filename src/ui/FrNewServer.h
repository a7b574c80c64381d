#pragma once

#include "base/Account.h"

#include <QList>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QToolButton;
class TTlsSettingsBox;

namespace telvora {
class Accounts;
}

// The account editor, over the tab area. It edits one account as a value
// (Pending()): a box shows its field and writes what was typed into it when
// its editing completes (focus leaves it, Enter, or a button); the save hands
// the account to the accounts service. Closing the editor drops typing that
// was not saved; Esc asks first when something was typed. What the user typed
// is checked when they save (the button, or Enter in any box), never while
// they type: each problem is told once, in a line kept free beneath its box, so
// the form does not move when a message comes or goes.
//
// The password box never holds a stand-in: it is empty, and its grey prompt
// says whether the credential store holds a password for the account. Left
// untouched, the stored password stays; typed, it is replaced; typed and
// emptied again, it is removed.
class TfrNewServer : public QWidget {
    Q_OBJECT
public:
    explicit TfrNewServer(telvora::Accounts& accounts, QWidget* parent = nullptr);

    // Starts a new account (fresh id, empty boxes).
    void StartNew();
    // Opens a stored account; false (and the editor closed) when it is gone.
    bool Open(const QString& accountId);
    // Whether the editor holds a new account not saved yet / a stored one.
    bool Adding() const { return m_mode == TMode::Adding; }
    bool Editing() const { return m_mode == TMode::Editing; }
    // The account with what was written from the boxes so far.
    const telvora::Account& Pending() const { return m_account; }
    // The id of the account in the editor (a new one has its id already).
    QString AccountId() const { return m_account.id; }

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
    // Esc: closes as the cancel button does, but asks first (OnDiscard) when
    // something was typed or changed.
    void CancelByKey();
    // Whether anything was typed or changed since the account was opened.
    bool HasChanges() const;

    // Writes a box into its field if it was edited; false (and the reason shown) when refused.
    bool CommitBox(QLineEdit* box);
    // Shows the account's values in the boxes; unless `force`, a box with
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

    // Raised after a button has finished with the account: the owner closes the editor.
    std::function<void(TfrNewServer& Sender)> OnClose;
    // Asks the user a yes/no question; by default a dialog on a real display,
    // and yes without one (nobody is there to answer).
    std::function<bool(TfrNewServer& Sender, const QString& Question)> OnConfirm;
    // Whether typed changes may be thrown away (Esc); by default a question
    // with "Discard" and "Keep editing" on a real display, and yes without one.
    std::function<bool(TfrNewServer& Sender)> OnDiscard;
    // How many messages of the account have not been sent yet; none when unset.
    std::function<int(const QString& AccountID)> UnsentOf;

    static QString PortError();
    static QString HostError();
    static QString UsernameError();
    // The password box's prompts: none stored (or not known), and one stored.
    static QString PasswordPrompt();
    static QString StoredPasswordPrompt();
    static QString DiscardQuestion();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class TMode { Closed, Adding, Editing };
    struct TBinding {
        QLineEdit* Box;
        QString Field;
        QLabel* Error;
    };
    // The field's text as the box shows it.
    QString fieldText(const QString& field) const;
    void setMode(TMode mode, const telvora::Account& account);
    QLineEdit* addRow(const char* caption, const char* prompt, const QString& name, QLabel** error);
    void setBoxError(QLineEdit* box, const QString& text);
    bool commitAll();
    void close();
    void fitTlsItem();
    // Asks the credential store whether the open account has a password; the prompt follows.
    void askPasswordStored();

    telvora::Accounts& m_accounts;
    TMode m_mode = TMode::Closed;
    telvora::Account m_account;
    // What the password box wrote: the placeholder until the user types.
    QString m_password;
    // A box wrote into the account since it was opened.
    bool m_written = false;
    // The store holds a password for the open account (as far as it has answered).
    bool m_passwordStored = false;
    // Counts the questions to the store, so a late answer for an account shown before is dropped.
    quint64 m_passwordQuestion = 0;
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
