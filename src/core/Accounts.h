#pragma once

#include "base/Account.h"
#include "core/AccountCredentials.h"
#include "base/Worker.h"
#include "net/TlsOptions.h"
#include "store/AccountRepository.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QAbstractItemModel;
class TCursorModel;
class TTableCursor;

namespace telvora {

// The one way to change an account: the window saves, removes and secures
// accounts here, the core follows `changed` and `removed`. Rows are written by
// the repository; the account cursor only feeds the SERVERS list and is
// fetched again after each write (its current row then is the account
// written). The password bookkeeping (TAccountCredentials) follows each command.
//
// A row posted or deleted on the cursor itself (older code, tests) takes the
// same road after its write: PostedRow / DeletingRow / DeletedRow.
class Accounts : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<void(const QString& line)> log;  // one finished log line
        std::function<void(const QString& text)> tell; // a plain sentence for the user (and the log)
        std::function<void(const QString& accountId, bool ok)> credentialDone;
    };
    using CertificateDone = std::function<void(const CertificateLook& look)>;

    Accounts(TTableCursor& servers, SqlGateway gateway, Hooks hooks, QObject* parent = nullptr);
    ~Accounts() override;

    // A new account's values before it is saved: a fresh id, enabled.
    static Account NewAccount();

    // Writes the account (new when no row has its id; an empty id gets one)
    // and returns its id; then `changed`, and the password box's change
    // (`password`, none: left as loaded) and the key passphrase box's go to the
    // credential store. A host or user name left empty, or a refused write,
    // raises telvora::Error with nothing changed; the typed secrets stay
    // pending for the retry until Discard.
    QString Save(const Account& account, std::optional<PendingCredential> password = std::nullopt,
                 std::optional<PendingCredential> passphrase = std::nullopt);
    // Deletes the account's row, then its TLS settings and its secrets; `removed`.
    // A refused delete raises telvora::Error with nothing changed.
    void Remove(const QString& id);
    // The editor was closed without saving: secrets typed for it are dropped.
    void Discard();
    // Writes the account's TLS settings; the client follows at the next Save.
    void SetTls(const QString& id, const AccountTls& tls);
    // The account's TLS settings; none when it never had any.
    std::optional<AccountTls> Tls(const QString& id);
    // What the account's client connects with (plain TCP when it has no TLS
    // settings). An encrypted key's passphrase is in the credential store,
    // which may answer later: `passphraseArrived` then gets the whole options
    // again, with the passphrase.
    TlsOptions TlsOptionsOf(const QString& id, std::function<void(const TlsOptions&)> passphraseArrived);
    // Looks at the server's certificate off the window's thread; `done` runs on
    // the thread of `context` (the window's), unless `context` is gone by then
    // or the returned cancel was called. Blocks nobody; never raises.
    std::function<void()> FetchCertificate(const QString& host, quint16 port, const AccountTls& tls,
                                           const QString& keyPassphrase, QObject* context, CertificateDone done);
    static constexpr int FetchTimeoutMs = 5000;
    // The user asks the account's client to try at once.
    void ReconnectNow(const QString& id) { emit reconnectRequested(id); }

    std::optional<Account> Find(const QString& id) const;
    // Every stored account not marked deleted, by id.
    QList<Account> All() const;
    // The SERVERS list: one row per stored account, one role per column.
    QAbstractItemModel* Model();

    TAccountCredentials& Credentials() { return m_credentials; }
    AccountRepository& Repository() { return m_repository; }

    // The cursor's own posts and deletes.
    // A new row: a new account's id and switches, the password placeholder.
    static void NewRow(TTableCursor& row);
    // Before a post: what the password field does to the stored password; the field is the placeholder after.
    void PostingRow(TTableCursor& row);
    // After a post: the row as an account, on the road of Save.
    void PostedRow(TTableCursor& row);
    void DeletingRow(TTableCursor& row);
    void DeletedRow();
    // The account in the cursor's current row.
    static Account AccountOf(const TTableCursor& row);

    // The text of a certificate fingerprint ("AB:CD:…").
    static QString FingerprintText(const QByteArray& sha256);

signals:
    // The account was written: its client is (re)started from Find(id).
    void changed(const QString& id);
    // The account's row is gone.
    void removed(const QString& id);
    void reconnectRequested(const QString& id);

private:
    void saved(const QString& id, const QString& host);
    void afterRemove(const QString& id);
    void refreshList(const QString& current);

    TTableCursor& m_servers;
    AccountRepository m_repository;
    Hooks m_hooks;
    QString m_deletingId;
    std::unique_ptr<TCursorModel> m_model;
    // After the hooks, so it goes first: its store's jobs end before the hooks do.
    TAccountCredentials m_credentials;
    // The certificate fetches, one at a time; after the credentials, so it goes first.
    Worker m_fetches;
};

} // namespace telvora
