/*
 * Keeps each account's TLS settings in a "tls_settings" table, reached through a gateway on the
 * named connection. Read and Remove first ask tableExists() and do nothing when the table is
 * absent, while Write calls ensureTable() and creates it. `m_ready` is shared by both checks and
 * is only ever set to true, so once the table is known, no call asks the database about it again.
 */
#include "store/TlsSettings.h"

#include "store/Schema.h"

#include <QSqlQuery>
#include <QVariant>

#include <utility>

TTlsSettings::TTlsSettings(QString connectionName)
    : m_gateway(std::move(connectionName))
{
}

void TTlsSettings::ensureTable()
{
    // Once the table is known, whether created here or found by tableExists(), the schema call is
    // not repeated.
    if (m_ready)
        return;
    telvora::schema::CreateTlsSettings(m_gateway);
    m_ready = true;
}

bool TTlsSettings::tableExists()
{
    // Only a true answer is kept, so a table that a later Write creates is still found by the next
    // Read or Remove.
    if (!m_ready)
        m_ready = m_gateway.HasTable(QStringLiteral("tls_settings"));
    return m_ready;
}

std::optional<TTlsSettings::TRow> TTlsSettings::Read(const QString& accountId)
{
    // Reading writes nothing: a database whose accounts are all plain never gets the table.
    if (!tableExists())
        return std::nullopt;
    QSqlQuery query = m_gateway.Run(
        QStringLiteral("select enabled, ca_file, cert_file, key_file, pin_sha256 from tls_settings where account_id = ?"),
        {accountId});
    // An account never written has no row.
    if (!query.next())
        return std::nullopt;
    TRow row;
    row.enabled = query.value(0).toInt() != 0;
    row.caFile = query.value(1).toString();
    row.certFile = query.value(2).toString();
    row.keyFile = query.value(3).toString();
    // Stored as hex; anything else (edited by hand) is no pin rather than a wrong one.
    const QByteArray pin = QByteArray::fromHex(query.value(4).toString().toLatin1());
    // A SHA-256 digest is 32 bytes, so 64 hex digits pass; an empty column decodes to 0 bytes,
    // which gives no pin.
    row.pinSha256 = pin.size() == 32 ? pin : QByteArray();
    return row;
}

void TTlsSettings::Write(const QString& accountId, const TRow& row)
{
    ensureTable();
    // An empty pin is stored as an empty hex string, which Read turns back into no pin.
    m_gateway.Run(QStringLiteral("insert or replace into tls_settings "
                                 "(account_id, enabled, ca_file, cert_file, key_file, pin_sha256) "
                                 "values (?, ?, ?, ?, ?, ?)"),
                  {accountId, row.enabled ? 1 : 0, row.caFile, row.certFile, row.keyFile,
                   QString::fromLatin1(row.pinSha256.toHex())});
}

void TTlsSettings::Remove(const QString& accountId)
{
    // No table means no row to delete, and returning here keeps Remove from creating one.
    if (!tableExists())
        return;
    m_gateway.Run(QStringLiteral("delete from tls_settings where account_id = ?"), {accountId});
}
