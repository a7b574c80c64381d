/*
 * Reads, and clears, the passwords the servers table still holds, comparing each against a
 * placeholder value.
 */
#include "store/LegacyPasswords.h"

#include "store/SqlGateway.h"

#include <QSqlQuery>

namespace telvora {

QList<StoredPassword> StoredPasswords(const SqlGateway& gateway, const QString& placeholder)
{
    QSqlQuery query =
        gateway.Run(QStringLiteral("select id, host, password from servers where password <> ? order by id"), {placeholder});
    QList<StoredPassword> rows;
    while (query.next())
        rows.append({query.value(0).toString(), query.value(1).toString(), query.value(2).toString()});
    return rows;
}

void ClearStoredPassword(const SqlGateway& gateway, const QString& accountId, const QString& value,
                         const QString& placeholder)
{
    // The password condition makes this a compare-and-set: if the column changed since it was
    // read, no row matches and nothing happens.
    gateway.Run(QStringLiteral("update servers set password = ? where id = ? and password = ?"),
                {placeholder, accountId, value});
}

} // namespace telvora
