/*
 * Implements the gateway to one named connection. Prepare makes a forward-only statement and
 * raises if the database refuses it; Run executes a statement and turns any failure into
 * telvora::Error through SqlFailure; Scalar and HasTable are built on Run. Transaction begins with
 * the write lock, runs its before-commit work just before commit, and rolls back in its destructor
 * unless Commit succeeded. PreparedStatements prepares each text the first time its index is used
 * and keeps it until Release.
 */
#include "store/SqlGateway.h"

#include "store/StorageFault.h"

#include <QSqlError>

namespace telvora {

Error SqlFailure(const QSqlError& error)
{
    // Both texts are joined when both exist, for example "no such table" and "Unable to execute
    // statement" become "no such table (Unable to execute statement)"; if only one exists, that
    // one is used alone.
    QString text = error.databaseText();
    if (!error.driverText().isEmpty())
        text = text.isEmpty() ? error.driverText() : text + QStringLiteral(" (") + error.driverText() + QLatin1Char(')');
    if (text.isEmpty())
        text = QStringLiteral("unknown database error");
    return Error(text, SqliteCode(error.nativeErrorCode()));
}

SqlGateway::SqlGateway(QString connectionName)
    : m_connectionName(std::move(connectionName))
{
}

QSqlDatabase SqlGateway::Connection() const
{
    // The connection is only looked up here, never opened (open is false), so it must already be
    // open.
    return QSqlDatabase::database(m_connectionName, false);
}

QString SqlGateway::FilePath() const
{
    return Connection().databaseName();
}

QSqlQuery SqlGateway::Prepare(const QString& sql) const
{
    QSqlQuery query(Connection());
    query.setForwardOnly(true);
    // Without this check a statement that failed to prepare reports only a
    // parameter count mismatch when it runs.
    if (!query.prepare(sql))
        throw SqlFailure(query.lastError());
    return query;
}

void SqlGateway::Run(QSqlQuery& query)
{
    if (!query.exec()) {
        // Taken before finishing, which clears it.
        const Error error = SqlFailure(query.lastError());
        query.finish();
        throw error;
    }
}

QSqlQuery SqlGateway::Run(const QString& sql, const QVariantList& values) const
{
    QSqlQuery query = Prepare(sql);
    for (qsizetype i = 0; i < values.size(); ++i)
        query.bindValue(int(i), values[i]);
    Run(query);
    return query;
}

qint64 SqlGateway::Scalar(const QString& sql, const QVariantList& values) const
{
    QSqlQuery query = Run(sql, values);
    // An empty result reads as 0, so a count and a missing row give the same answer.
    return query.next() ? query.value(0).toLongLong() : 0;
}

bool SqlGateway::HasTable(const QString& name) const
{
    QSqlQuery query = Run(QStringLiteral("select 1 from sqlite_master where type = 'table' and name = ?"), {name});
    return query.next();
}

void SqlGateway::SetCommitWaitsForDisk(bool wait) const
{
    Run(wait ? QStringLiteral("pragma synchronous = full") : QStringLiteral("pragma synchronous = normal"));
    // 1000 is SQLite's default.
    Run(wait ? QStringLiteral("pragma wal_autocheckpoint = 1000") : QStringLiteral("pragma wal_autocheckpoint = 0"));
}

Transaction::Transaction(const SqlGateway& gateway)
    : m_gateway(gateway)
{
    m_gateway.Run(QStringLiteral("begin immediate"));
    m_open = true;
}

Transaction::~Transaction()
{
    if (!m_open)
        return;
    // Nothing may leave a destructor; a failed rollback leaves SQLite to undo the work.
    QSqlQuery rollback(m_gateway.Connection());
    rollback.exec(QStringLiteral("rollback"));
}

void Transaction::Commit()
{
    if (!m_open)
        return;
    // The work runs inside the transaction, so whatever it writes commits with the rest; if it
    // raises, m_open stays true and the destructor rolls everything back.
    if (m_beforeCommit)
        m_beforeCommit();
    m_gateway.Run(QStringLiteral("commit"));
    m_open = false;
}

PreparedStatements::PreparedStatements(SqlGateway gateway, std::span<const char* const> texts)
    : m_gateway(std::move(gateway))
    , m_texts(texts)
    , m_statements(std::make_unique<std::unique_ptr<QSqlQuery>[]>(texts.size()))
{
}

PreparedStatements::~PreparedStatements() = default;

QSqlQuery& PreparedStatements::operator[](int which)
{
    std::unique_ptr<QSqlQuery>& statement = m_statements[which];
    // A prepare that throws leaves the slot empty, so the next access tries again.
    if (!statement)
        statement = std::make_unique<QSqlQuery>(m_gateway.Prepare(QString::fromUtf8(m_texts[which])));
    return *statement;
}

void PreparedStatements::Release()
{
    // Only the statements are dropped; the slot array stays, so a later operator[] prepares the
    // statement afresh on the same texts.
    for (size_t i = 0; i < m_texts.size(); ++i)
        m_statements[i].reset();
}

} // namespace telvora
