/*
 * Maps rows of the `servers` table to Account values and back, and hands TLS settings to a
 * TTlsSettings opened on the same connection name. Every read selects the fixed column list
 * kColumns and converts each row with accountOf, so the column order and the indexes read there
 * must match. Write first counts rows with the account's id to choose between an insert that sets
 * every column and an update that leaves `password` alone unless one is given.
 */
#include "store/AccountRepository.h"

#include <QSqlQuery>
#include <QVariant>

namespace telvora {

namespace {

// The order fixes the indexes accountOf reads: 0 is id, 6 is deleted.
const QString kColumns = QStringLiteral("id, host, port, username, description, enabled, deleted");

// An integer column as the cursor reads it; text that is no number counts as none.
std::optional<int> integerOf(const QVariant& value)
{
    if (value.isNull() || !value.isValid())
        return std::nullopt;
    bool ok = false;
    // Text is trimmed before parsing, so " 443 " gives 443 and "abc" gives none; any other type
    // goes through toInt.
    const int number = value.typeId() == QMetaType::QString ? value.toString().trimmed().toInt(&ok) : value.toInt(&ok);
    return ok ? std::optional<int>(number) : std::nullopt;
}

Account accountOf(const QSqlQuery& query)
{
    Account account;
    account.id = query.value(0).toString();
    account.host = query.value(1).toString();
    account.port = integerOf(query.value(2));
    account.username = query.value(3).toString();
    const QVariant description = query.value(4);
    // A NULL description stays a null QString, so descriptionValue writes NULL back rather than an
    // empty text.
    account.description = description.isNull() ? QString() : description.toString();
    // A missing or non-numeric flag counts as false; any nonzero number counts as true.
    account.enabled = integerOf(query.value(5)).value_or(0) != 0;
    account.deleted = integerOf(query.value(6)).value_or(0) != 0;
    return account;
}

QVariant portValue(const Account& account)
{
    // An account without a port stores NULL.
    return account.port ? QVariant(*account.port) : QVariant();
}

QVariant descriptionValue(const Account& account)
{
    return account.description.isNull() ? QVariant() : QVariant(account.description);
}

} // namespace

// m_gateway is declared before m_tls, so it is already moved in here and the moved-from parameter
// is not used.
AccountRepository::AccountRepository(SqlGateway gateway)
    : m_gateway(std::move(gateway))
    , m_tls(m_gateway.ConnectionName())
{
}

QList<Account> AccountRepository::All() const
{
    QSqlQuery query = m_gateway.Run(QStringLiteral("select %1 from servers order by id").arg(kColumns));
    QList<Account> accounts;
    while (query.next()) {
        Account account = accountOf(query);
        // Deleted rows are dropped here only; Find still returns them.
        if (!account.deleted)
            accounts.append(std::move(account));
    }
    return accounts;
}

std::optional<Account> AccountRepository::Find(const QString& id) const
{
    QSqlQuery query = m_gateway.Run(QStringLiteral("select %1 from servers where id = ?").arg(kColumns), {id});
    if (!query.next())
        return std::nullopt;
    return accountOf(query);
}

void AccountRepository::Write(const Account& account, const std::optional<QString>& password)
{
    // Order: host, port, username, description, enabled, deleted. The insert places the password
    // between username and description; the update uses this order as written in `sets`.
    const QVariantList values{account.host, portValue(account), account.username, descriptionValue(account),
                              account.enabled ? 1 : 0, account.deleted ? 1 : 0};
    if (m_gateway.Scalar(QStringLiteral("select count(*) from servers where id = ?"), {account.id}) == 0) {
        m_gateway.Run(QStringLiteral("insert into servers (id,host,port,username,password,description,enabled,deleted) "
                                     "values (?,?,?,?,?,?,?,?)"),
                      {account.id, values[0], values[1], values[2], password ? QVariant(*password) : QVariant(),
                       values[3], values[4], values[5]});
        return;
    }
    QString sets = QStringLiteral("host = ?,port = ?,username = ?,description = ?,enabled = ?,deleted = ?");
    QVariantList bound = values;
    // The password comes after the six columns and before the id, matching the placeholder order.
    if (password) {
        sets += QStringLiteral(",password = ?");
        bound << *password;
    }
    bound << account.id;
    m_gateway.Run(QStringLiteral("update servers set %1 where id = ?").arg(sets), bound);
}

void AccountRepository::Remove(const QString& id)
{
    m_gateway.Run(QStringLiteral("delete from servers where id = ?"), {id});
}

std::optional<QString> AccountRepository::PasswordColumn(const QString& id) const
{
    QSqlQuery query = m_gateway.Run(QStringLiteral("select password from servers where id = ?"), {id});
    if (!query.next())
        return std::nullopt;
    // A NULL column gives an empty string here, not none.
    return query.value(0).toString();
}

std::optional<AccountTls> AccountRepository::Tls(const QString& id)
{
    return m_tls.Read(id);
}

void AccountRepository::WriteTls(const QString& id, const AccountTls& tls)
{
    m_tls.Write(id, tls);
}

void AccountRepository::RemoveTls(const QString& id)
{
    m_tls.Remove(id);
}

} // namespace telvora
