#pragma once

#include "base/Account.h"
#include "store/SqlGateway.h"
#include "store/TlsSettings.h"

#include <QList>
#include <QString>

#include <optional>

namespace telvora {

// The accounts in `servers` as values, and their TLS settings (TTlsSettings).
// Rows are written as the account cursor writes them: every declared column on
// insert, the `password` column holding only the credential store's
// placeholder. Every value is bound; every failure raises telvora::Error with
// SQLite's result code.
class AccountRepository {
public:
    explicit AccountRepository(SqlGateway gateway);

    // Every account not marked deleted, by id.
    QList<Account> All() const;
    std::optional<Account> Find(const QString& id) const;
    // Inserts the account, or updates its row when one has its id. `password`
    // is what the `password` column gets: required on insert (a row without a
    // value is refused, as the column is NOT NULL), left as it is on an update
    // without one.
    void Write(const Account& account, const std::optional<QString>& password);
    // Deletes the account's row (its TLS settings stay: RemoveTls).
    void Remove(const QString& id);
    // What the account's `password` column holds; none without a row.
    std::optional<QString> PasswordColumn(const QString& id) const;

    // The account's TLS settings; none when it never had any.
    std::optional<AccountTls> Tls(const QString& id);
    void WriteTls(const QString& id, const AccountTls& tls);
    void RemoveTls(const QString& id);

private:
    SqlGateway m_gateway;
    TTlsSettings m_tls;
};

} // namespace telvora
