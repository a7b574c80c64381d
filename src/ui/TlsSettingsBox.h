#pragma once

#include "base/Account.h"
#include "core/AccountCredentials.h"

#include <QByteArray>
#include <QWidget>

#include <functional>
#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QToolButton;

namespace telvora {
class Accounts;
}

// The account editor's part for a secure connection: the TLS switch, the CA
// file, the client certificate and key (and the passphrase of an encrypted
// key, which goes to the credential store, never the database), and the server certificate's
// fingerprint with the choice to accept only that certificate (the pin).
// It shows the settings of the account the editor has open and writes them
// through the accounts service, keyed by the account's id, when the editor
// saves (Save, before the account itself, so the client the save starts
// already uses them).
class TTlsSettingsBox : public QWidget {
    Q_OBJECT
public:
    explicit TTlsSettingsBox(telvora::Accounts& accounts, QWidget* parent = nullptr);
    ~TTlsSettingsBox() override;

    QCheckBox* cbTls() const { return m_cbTls; }
    QLineEdit* edCaFile() const { return m_edCaFile; }
    QLineEdit* edCertFile() const { return m_edCertFile; }
    QLineEdit* edKeyFile() const { return m_edKeyFile; }
    // Masked, like the password box: it holds TAccountCredentials::Placeholder()
    // for an account with a client certificate, never the passphrase itself.
    QLineEdit* edKeyPassphrase() const { return m_edKeyPassphrase; }
    QToolButton* spFetch() const { return m_spFetch; }
    QLabel* lbFingerprint() const { return m_lbFingerprint; }
    QLabel* lbCertificate() const { return m_lbCertificate; }
    QCheckBox* cbPin() const { return m_cbPin; }
    // The fingerprint shown (of a pinned or a fetched certificate); empty when none.
    QByteArray Fingerprint() const { return m_fingerprint; }

    // Shows the account's settings; an account without any is off, unless
    // it is a new one (`adding`) for port 8883.
    void Show(const telvora::Account& account, bool adding);
    // The editor's values of the account changed: a new account follows its
    // port until the user sets the switch; a fetch asks the host and port.
    void Follow(const telvora::Account& account);
    // Shows the settings of the account shown again (no account: all off).
    void Load();
    // Writes the settings for the account's id; the reason when refused
    // (a file that cannot be read, a database error), else empty. An account
    // that never had TLS and has it off writes nothing.
    QString Save();
    // True when the settings shown differ from those the account has stored.
    bool Changed() const;
    // Looks at the server's certificate off the window's thread; the result
    // shows in the fingerprint line when it arrives.
    void FetchCertificate();

    // What saving does to the stored passphrase: Set when the passphrase box
    // was typed into, Remove when it was emptied, else Keep; for the account's
    // credential bookkeeping (handed to the service with the account).
    PendingCredential PassphraseChange() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showFingerprint(const QByteArray& sha256, const QString& details);
    void showFetched(const telvora::CertificateLook& look);
    void updateEnabled();
    void cancelFetch();
    telvora::AccountTls shown() const;
    QLineEdit* addFileRow(const char* caption, const char* prompt, const QString& name);

    telvora::Accounts& m_accounts;
    telvora::Account m_account; // the account shown, with the editor's values
    bool m_adding = false;
    QCheckBox* m_cbTls;
    QLineEdit* m_edCaFile = nullptr;
    QLineEdit* m_edCertFile = nullptr;
    QLineEdit* m_edKeyFile = nullptr;
    QLineEdit* m_edKeyPassphrase = nullptr;
    QToolButton* m_spFetch;
    QLabel* m_lbFingerprint;
    QLabel* m_lbCertificate;
    QCheckBox* m_cbPin;
    QByteArray m_fingerprint;
    telvora::AccountTls m_loaded; // what the account has stored (all off when nothing)
    bool m_touched = false; // the user has set the switch on this row
    bool m_stored = false;  // the row has settings in the table
    std::function<void()> m_cancelFetch; // the fetch under way, if any
};
