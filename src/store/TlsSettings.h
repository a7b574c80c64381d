#pragma once

#include "store/SqlGateway.h"
#include "base/Account.h"

#include <QByteArray>
#include <QString>

#include <optional>

// How each account secures its connection, in a table of its own keyed by the
// account's id ("tls_settings", created by the first write), so the accounts
// table stays as it is. An account without a row connects over plain TCP.
// Every call raises telvora::Error with the database's reason and SQLite's
// result code on failure.
class TTlsSettings {
public:
    using TRow = telvora::AccountTls;

    // Works on the database connection of that name (the program's).
    explicit TTlsSettings(QString connectionName);

    std::optional<TRow> Read(const QString& accountId);
    void Write(const QString& accountId, const TRow& row);
    void Remove(const QString& accountId);

private:
    void ensureTable();
    bool tableExists();

    telvora::SqlGateway m_gateway;
    bool m_ready = false;
};
