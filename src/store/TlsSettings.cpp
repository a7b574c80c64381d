#include "store/TlsSettings.h"

#include "base/Error.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <utility>

namespace {

void run(QSqlQuery& query)
{
    if (!query.exec())
        throw telvora::Error(query.lastError().text());
}

} // namespace

TTlsSettings::TTlsSettings(QString connectionName)
    : m_connectionName(std::move(connectionName))
{
}

void TTlsSettings::ensureTable()
{
    if (m_ready)
        return;
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    if (!query.prepare(QStringLiteral("create table if not exists tls_settings ("
                                      "account_id text primary key not null, "
                                      "enabled integer not null default 0, "
                                      "ca_file text not null default '', "
                                      "cert_file text not null default '', "
                                      "key_file text not null default '', "
                                      "pin_sha256 text not null default '')")))
        throw telvora::Error(query.lastError().text());
    run(query);
    m_ready = true;
}

bool TTlsSettings::tableExists()
{
    if (m_ready)
        return true;
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    if (!query.prepare(QStringLiteral("select 1 from sqlite_master where type = 'table' and name = ?")))
        throw telvora::Error(query.lastError().text());
    query.addBindValue(QStringLiteral("tls_settings"));
    run(query);
    m_ready = query.next();
    return m_ready;
}

std::optional<TTlsSettings::TRow> TTlsSettings::Read(const QString& accountId)
{
    // Reading writes nothing: a database whose accounts are all plain never gets the table.
    if (!tableExists())
        return std::nullopt;
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    if (!query.prepare(QStringLiteral(
            "select enabled, ca_file, cert_file, key_file, pin_sha256 from tls_settings where account_id = ?")))
        throw telvora::Error(query.lastError().text());
    query.addBindValue(accountId);
    run(query);
    if (!query.next())
        return std::nullopt;
    TRow row;
    row.Enabled = query.value(0).toInt() != 0;
    row.CaFile = query.value(1).toString();
    row.CertFile = query.value(2).toString();
    row.KeyFile = query.value(3).toString();
    // Stored as hex; anything else (edited by hand) is no pin rather than a wrong one.
    const QByteArray pin = QByteArray::fromHex(query.value(4).toString().toLatin1());
    row.PinSha256 = pin.size() == 32 ? pin : QByteArray();
    return row;
}

void TTlsSettings::Write(const QString& accountId, const TRow& row)
{
    ensureTable();
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    if (!query.prepare(QStringLiteral("insert or replace into tls_settings "
                                      "(account_id, enabled, ca_file, cert_file, key_file, pin_sha256) "
                                      "values (?, ?, ?, ?, ?, ?)")))
        throw telvora::Error(query.lastError().text());
    query.addBindValue(accountId);
    query.addBindValue(row.Enabled ? 1 : 0);
    query.addBindValue(row.CaFile);
    query.addBindValue(row.CertFile);
    query.addBindValue(row.KeyFile);
    query.addBindValue(QString::fromLatin1(row.PinSha256.toHex()));
    run(query);
}

void TTlsSettings::Remove(const QString& accountId)
{
    if (!tableExists())
        return;
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    if (!query.prepare(QStringLiteral("delete from tls_settings where account_id = ?")))
        throw telvora::Error(query.lastError().text());
    query.addBindValue(accountId);
    run(query);
}
