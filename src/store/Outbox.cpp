#include "store/Outbox.h"

#include "base/Error.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace {

QString reason(const QSqlError& error)
{
    QString text = error.databaseText();
    if (!error.driverText().isEmpty())
        text = text.isEmpty() ? error.driverText() : text + QStringLiteral(" (") + error.driverText() + QLatin1Char(')');
    return text.isEmpty() ? QStringLiteral("unknown database error") : text;
}

const char* statementText(int which)
{
    static const char* const texts[] = {
        "insert into outbox (historyid,accountid,chatid,topic,payload,state,attempts,created,lastattempt) "
        "values (?,?,?,?,?,?,?,?,?)",
        "select o.historyid,o.accountid,o.chatid,o.topic,o.payload,o.state,o.attempts,o.created,o.lastattempt,"
        "f.reason,f.final from outbox o left join outbox_failures f on f.historyid = o.historyid order by o.historyid",
        "delete from outbox where historyid = ?",
        "update outbox set state = ?, attempts = ?, lastattempt = ? where historyid = ?",
        "delete from outbox where accountid = ?",
        "insert or replace into outbox_failures (historyid,reason,final) values (?,?,?)",
        "delete from outbox_failures where historyid = ?",
        "delete from outbox_failures where historyid in (select historyid from outbox where accountid = ?)",
    };
    return texts[which];
}

constexpr int kQueued = 0;
constexpr int kFailed = 3;

void run(QSqlQuery& query)
{
    if (!query.exec()) {
        const QString error = reason(query.lastError());
        query.finish();
        throw telvora::Error(error);
    }
}

} // namespace

TOutbox::TOutbox(QString connectionName)
    : m_connectionName(std::move(connectionName))
{
}

TOutbox::~TOutbox() = default;

void TOutbox::Release()
{
    for (auto& statement : m_statements)
        statement.reset();
}

void TOutbox::CreateTable()
{
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    const char* const statements[] = {
        "CREATE TABLE IF NOT EXISTS outbox (historyid INTEGER PRIMARY KEY NOT NULL, "
        "accountid VARCHAR(255) NOT NULL, chatid VARCHAR(255) NOT NULL, topic TEXT NOT NULL, "
        "payload BLOB NOT NULL, state INTEGER NOT NULL, attempts INTEGER NOT NULL, "
        "created TEXT, lastattempt TEXT)",
        "CREATE INDEX IF NOT EXISTS outbox_account ON outbox (accountid)",
        "CREATE TABLE IF NOT EXISTS outbox_failures (historyid INTEGER PRIMARY KEY NOT NULL, reason TEXT NOT NULL, "
        "final INTEGER NOT NULL)",
    };
    for (const char* sql : statements) {
        if (!query.exec(QString::fromLatin1(sql)))
            throw telvora::Error(reason(query.lastError()));
        query.finish();
    }
}

QSqlQuery& TOutbox::prepared(Statement which)
{
    std::unique_ptr<QSqlQuery>& statement = m_statements[which];
    if (!statement) {
        auto query = std::make_unique<QSqlQuery>(QSqlDatabase::database(m_connectionName, false));
        query->setForwardOnly(true);
        if (!query->prepare(QString::fromLatin1(statementText(which))))
            throw telvora::Error(reason(query->lastError()));
        statement = std::move(query);
    }
    return *statement;
}

void TOutbox::Add(const TOutboxEntry& entry)
{
    QSqlQuery& query = prepared(Insert);
    query.bindValue(0, entry.HistoryId);
    query.bindValue(1, entry.AccountId);
    query.bindValue(2, entry.ChatId);
    query.bindValue(3, entry.Topic);
    query.bindValue(4, entry.Payload);
    query.bindValue(5, entry.Failed ? kFailed : kQueued);
    query.bindValue(6, entry.Attempts);
    query.bindValue(7, entry.Created);
    query.bindValue(8, entry.LastAttempt);
    run(query);
    query.finish();
}

QList<TOutboxEntry> TOutbox::All()
{
    QSqlQuery& query = prepared(SelectAll);
    run(query);
    QList<TOutboxEntry> entries;
    while (query.next()) {
        TOutboxEntry e;
        e.HistoryId = query.value(0).toLongLong();
        e.AccountId = query.value(1).toString();
        e.ChatId = query.value(2).toString();
        e.Topic = query.value(3).toString();
        e.Payload = query.value(4).toByteArray();
        e.Failed = query.value(5).toInt() == kFailed;
        e.Attempts = query.value(6).toInt();
        e.Created = query.value(7).toDateTime();
        e.LastAttempt = query.value(8).toDateTime();
        e.Reason = query.value(9).toString();
        e.Final = query.value(10).toInt() != 0;
        entries.append(std::move(e));
    }
    query.finish();
    return entries;
}

void TOutbox::Remove(qint64 historyId)
{
    QSqlQuery& query = prepared(Delete);
    query.bindValue(0, historyId);
    run(query);
    query.finish();
}

void TOutbox::SetFailed(qint64 historyId, bool failed, int attempts, const QDateTime& lastAttempt)
{
    QSqlQuery& query = prepared(UpdateState);
    query.bindValue(0, failed ? kFailed : kQueued);
    query.bindValue(1, attempts);
    query.bindValue(2, lastAttempt);
    query.bindValue(3, historyId);
    run(query);
    query.finish();
}

void TOutbox::SetReason(qint64 historyId, const QString& reason, bool final)
{
    QSqlQuery& query = prepared(reason.isEmpty() ? DeleteFailure : SetFailure);
    query.bindValue(0, historyId);
    if (!reason.isEmpty()) {
        query.bindValue(1, reason);
        query.bindValue(2, final ? 1 : 0);
    }
    run(query);
    query.finish();
}

void TOutbox::RemoveAccount(const QString& accountId)
{
    // The reasons first: they are found through the entries.
    QSqlQuery& reasons = prepared(DeleteAccountFailures);
    reasons.bindValue(0, accountId);
    run(reasons);
    reasons.finish();
    QSqlQuery& query = prepared(DeleteAccount);
    query.bindValue(0, accountId);
    run(query);
    query.finish();
}
