#include "core/Accounts.h"

#include "core/CoreFunctions.h"
#include "base/Error.h"
#include "net/TlsStream.h"
#include "store/CursorModel.h"
#include "store/Database.h"
#include "store/TableCursor.h"

#include <QMetaObject>
#include <QPointer>

namespace telvora {

namespace {

const QString kId = QStringLiteral("id");
const QString kPassword = QStringLiteral("password");

// The cursor's check of its required text fields, with its words.
void requireText(const QString& value, const char* field)
{
    if (value.isEmpty())
        throw Error(QStringLiteral("Field '%1' must have a value.").arg(QLatin1String(field)));
}

} // namespace

Accounts::Accounts(TTableCursor& servers, SqlGateway gateway, Hooks hooks, QObject* parent)
    : QObject(parent)
    , m_servers(servers)
    , m_repository(gateway)
    , m_hooks(std::move(hooks))
    , m_credentials(gateway, {m_hooks.log, m_hooks.tell, m_hooks.credentialDone})
    // A fetch ends by itself at its time-out: nobody waits for it.
    , m_fetches({this, 1, Worker::Full::Coalesce, Worker::Stop::Leave, true, {}, {}, {}, {}})
{
}

Accounts::~Accounts() = default;

Account Accounts::NewAccount()
{
    Account account;
    account.id = ::GetNewID();
    account.enabled = true;
    account.deleted = false;
    return account;
}

QString Accounts::Save(const Account& account, std::optional<PendingCredential> password,
                       std::optional<PendingCredential> passphrase)
{
    using TAction = PendingCredential::TAction;
    Account row = account;
    if (row.id.isEmpty())
        row.id = ::GetNewID();
    requireText(row.host, "host");
    requireText(row.username, "username");
    if (passphrase) {
        passphrase->AccountId = row.id;
        m_credentials.SetKeyPassphrase(std::move(*passphrase));
    }
    // The column only ever gets the placeholder: when the row is new, when the
    // user typed or emptied the password, and when it still holds a password an
    // earlier version left (which moves to the store with this save).
    std::optional<QString> column;
    PendingCredential change{row.id, TAction::Keep, {}};
    if (password && password->Action != TAction::Keep) {
        change = std::move(*password);
        change.AccountId = row.id;
        column = TAccountCredentials::Placeholder();
    } else {
        const std::optional<QString> stored = m_repository.PasswordColumn(row.id);
        if (!stored || *stored != TAccountCredentials::Placeholder())
            column = TAccountCredentials::Placeholder();
        if (stored && *stored != TAccountCredentials::Placeholder())
            change = TAccountCredentials::Decide(row.id, *stored, *stored);
    }
    m_credentials.Saving(std::move(change));
    m_repository.Write(row, column);
    refreshList(row.id);
    saved(row.id, row.host);
    return row.id;
}

void Accounts::saved(const QString& id, const QString& host)
{
    emit changed(id);
    m_credentials.Saved(id, host);
}

void Accounts::Remove(const QString& id)
{
    m_repository.Remove(id);
    refreshList({});
    afterRemove(id);
}

void Accounts::afterRemove(const QString& id)
{
    // A deleted account stops talking to its server and leaves no secret behind.
    emit removed(id);
    try {
        m_repository.RemoveTls(id);
    } catch (const Error& error) {
        m_hooks.tell(error.message()); // a row left behind belongs to no account and is never read
    }
    m_credentials.Removed(id);
}

void Accounts::Discard()
{
    m_credentials.Dropped();
}

void Accounts::SetTls(const QString& id, const AccountTls& tls)
{
    m_repository.WriteTls(id, tls);
}

std::optional<AccountTls> Accounts::Tls(const QString& id)
{
    return m_repository.Tls(id);
}

TlsOptions Accounts::TlsOptionsOf(const QString& id, std::function<void(const TlsOptions&)> passphraseArrived)
{
    const std::optional<AccountTls> tls = Tls(id);
    if (!tls)
        return {};
    TlsOptions options{tls->enabled, tls->caFile, tls->certFile, tls->keyFile, tls->pinSha256, {}};
    if (options.enabled && isEncryptedKeyFile(options.keyFile.isEmpty() ? options.certFile : options.keyFile))
        options.keyPassphrase = m_credentials.KeyPassphrase(id, [this, id, arrived = std::move(passphraseArrived)] {
            if (arrived)
                arrived(TlsOptionsOf(id, arrived));
        });
    return options;
}

std::optional<Account> Accounts::Find(const QString& id) const
{
    return m_repository.Find(id);
}

QList<Account> Accounts::All() const
{
    return m_repository.All();
}

QAbstractItemModel* Accounts::Model()
{
    if (!m_model)
        m_model = std::make_unique<TCursorModel>(&m_servers);
    return m_model.get();
}

void Accounts::refreshList(const QString& current)
{
    // The list shows the rows as written; a pending edit on the cursor (older
    // code) is not ours to drop.
    if (!m_servers.Active() || m_servers.State() != TTableCursor::TState::Browse)
        return;
    try {
        m_servers.Refresh();
        if (!current.isEmpty())
            m_servers.Locate(kId, current);
    } catch (const Error& error) {
        // The row is written; the list catches up at its next fetch.
        m_hooks.log(NowStr() + QStringLiteral(": ") + error.message());
    }
}

// ---- the cursor's own posts ------------------------------------------------

Account Accounts::AccountOf(const TTableCursor& row)
{
    Account account;
    account.id = row.FieldByName(kId).toString();
    account.host = row.FieldByName(QStringLiteral("host")).toString();
    const QVariant port = row.FieldByName(QStringLiteral("port"));
    account.port = port.isNull() ? std::nullopt : std::optional<int>(port.toInt());
    account.username = row.FieldByName(QStringLiteral("username")).toString();
    const QVariant description = row.FieldByName(QStringLiteral("description"));
    account.description = description.isNull() ? QString() : description.toString();
    account.enabled = row.FieldByName(QStringLiteral("enabled")).toInt() != 0;
    account.deleted = row.FieldByName(QStringLiteral("deleted")).toInt() != 0;
    return account;
}

void Accounts::NewRow(TTableCursor& row)
{
    const Account account = NewAccount();
    row.SetFieldByName(kId, account.id);
    row.SetFieldByName(QStringLiteral("deleted"), account.deleted ? 1 : 0);
    row.SetFieldByName(QStringLiteral("Enabled"), account.enabled ? 1 : 0);
    row.SetFieldByName(kPassword, TAccountCredentials::Placeholder());
}

void Accounts::PostingRow(TTableCursor& row)
{
    const QString id = row.FieldByName(kId).toString();
    const QString field = row.FieldByName(kPassword).toString();
    m_credentials.Saving(TAccountCredentials::Decide(id, field, row.OldValue(kPassword)));
    if (field != TAccountCredentials::Placeholder())
        row.SetFieldByName(kPassword, TAccountCredentials::Placeholder());
}

void Accounts::PostedRow(TTableCursor& row)
{
    const Account account = AccountOf(row);
    saved(account.id, account.host);
}

void Accounts::DeletingRow(TTableCursor& row)
{
    m_deletingId = row.FieldByName(kId).toString();
}

void Accounts::DeletedRow()
{
    const QString id = m_deletingId;
    m_deletingId.clear();
    afterRemove(id);
}

// ---- the certificate look ----------------------------------------------------

QString Accounts::FingerprintText(const QByteArray& sha256)
{
    return formatFingerprint(sha256);
}

std::function<void()> Accounts::FetchCertificate(const QString& host, quint16 port, const AccountTls& tls,
                                                 const QString& keyPassphrase, QObject* context, CertificateDone done)
{
    // The answer runs on our thread and reaches the asker only while it still
    // wants it: it may close, or fetch again, first.
    auto wanted = std::make_shared<bool>(true);
    const auto deliver = [wanted, target = QPointer<QObject>(context), done = std::move(done)](const CertificateLook& look) {
        if (*wanted && target && done)
            done(look);
    };
    const TlsOptions options{true, tls.caFile, tls.certFile, tls.keyFile, {}, keyPassphrase};
    try {
        // A fetch not begun yet gives way to this one (its asker gets no answer).
        m_fetches.post([handle = m_fetches.handle(), deliver, host, port, options] {
            CertificateLook look;
            try {
                const ServerCertificate certificate = fetchServerCertificate(host, port, options, FetchTimeoutMs);
                look = {certificate.sha256, certificate.subject, certificate.issuer, certificate.expires,
                        certificate.problem, {}};
            } catch (const std::exception& e) {
                look.error = QString::fromUtf8(e.what());
            }
            handle.answer([deliver, look] { deliver(look); });
        });
        // After the post: a thread that ends when idle could end between a start and the post.
        m_fetches.start();
    } catch (const std::exception& e) {
        // No thread to be had: told as a failed look, on the same road.
        CertificateLook look;
        look.error = QString::fromUtf8(e.what());
        QMetaObject::invokeMethod(this, [deliver, look] { deliver(look); }, Qt::QueuedConnection);
    }
    return [wanted] { *wanted = false; };
}

} // namespace telvora
