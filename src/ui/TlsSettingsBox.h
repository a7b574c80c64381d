#pragma once

#include "core/AccountCredentials.h"
#include "net/TlsStream.h"
#include "store/TlsSettings.h"

#include <QByteArray>
#include <QWidget>

#include <functional>
#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QToolButton;
class TTableCursor;

// The account editor's part for a secure connection: the TLS switch, the CA
// file, the client certificate and key (and the passphrase of an encrypted
// key, which goes to the credential store, never the database), and the server certificate's
// fingerprint with the choice to accept only that certificate (the pin).
// It shows the settings of the account cursor's current row and writes them,
// keyed by the account's id, when the editor saves (Save, before the account
// itself is posted, so the client the save starts already uses them).
class TTlsSettingsBox : public QWidget {
    Q_OBJECT
public:
    explicit TTlsSettingsBox(TTableCursor& servers, QWidget* parent = nullptr);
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

    // Shows the current row's settings; an account without any is off, unless
    // it is a new one for port 8883.
    void Load();
    // Writes the settings for the current row's id; the reason when refused
    // (a file that cannot be read, a database error), else empty. An account
    // that never had TLS and has it off writes nothing.
    QString Save();
    // True when the settings shown differ from those the account has stored.
    bool Changed() const;
    // Looks at the server's certificate off the window's thread; the result
    // shows in the fingerprint line when it arrives.
    void FetchCertificate();

    // Raised by Save when the passphrase box was typed into (Set) or emptied
    // (Remove), for the account's credential bookkeeping.
    std::function<void(TTlsSettingsBox& Sender, PendingCredential Change)> OnKeyPassphrase;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Pending;
    void showFingerprint(const QByteArray& sha256, const QString& details);
    void showFetched(const telvora::ServerCertificate& certificate, const QString& error);
    void updateEnabled();
    TTlsSettings::TRow shown() const;
    QLineEdit* addFileRow(const char* caption, const char* prompt, const QString& name);
    // What saving does to the stored passphrase; the passphrase only for Set.
    PendingCredential passphraseChange() const;

    TTableCursor& m_servers;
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
    TTlsSettings::TRow m_loaded; // what the table holds for the row (all off when nothing)
    bool m_touched = false; // the user has set the switch on this row
    bool m_stored = false;  // the row has settings in the table
    std::shared_ptr<Pending> m_pending; // the fetch under way, if any
};
