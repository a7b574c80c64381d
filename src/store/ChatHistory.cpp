#include "store/ChatHistory.h"

#include "base/Error.h"
#include "store/StorageFault.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>

namespace {

QString reason(const QSqlError& error)
{
    QString text = error.databaseText();
    if (!error.driverText().isEmpty())
        text = text.isEmpty() ? error.driverText() : text + QStringLiteral(" (") + error.driverText() + QLatin1Char(')');
    return text.isEmpty() ? QStringLiteral("unknown database error") : text;
}

telvora::Error failure(const QSqlError& error)
{
    return telvora::Error(reason(error), SqliteCode(error.nativeErrorCode()));
}

const char* statementText(int which)
{
    static const char* const texts[] = {
        "select id, datetime, username, text, inout from chats where chatid = ? order by id desc limit ?",
        "select id, datetime, username, text, inout from chats where chatid = ? and id < ? order by id desc limit ?",
        "select id, datetime, username, text, inout from chats where chatid = ? and id > ? order by id limit ?",
        "select 1 from chats where chatid = ? and guid = ? limit 1",
        "insert into chats (chatid,text,inout,guid,username,datetime) values (?,?,?,?,?,?)",
        "begin immediate",
        "commit",
        "rollback",
        "pragma synchronous = normal",
        "pragma synchronous = full",
        "pragma wal_autocheckpoint = 0",
        "pragma wal_autocheckpoint = 1000", // SQLite's default
    };
    return texts[which];
}

} // namespace

TChatHistory::TChatHistory(QString connectionName)
    : m_connectionName(std::move(connectionName))
{
}

TChatHistory::~TChatHistory() = default;

void TChatHistory::Release()
{
    for (auto& statement : m_statements)
        statement.reset();
}

QSqlQuery& TChatHistory::prepared(Statement which)
{
    std::unique_ptr<QSqlQuery>& statement = m_statements[which];
    if (!statement) {
        auto query = std::make_unique<QSqlQuery>(QSqlDatabase::database(m_connectionName, false));
        query->setForwardOnly(true);
        // Without this check a statement that failed to prepare reports only a
        // parameter count mismatch when it runs.
        if (!query->prepare(QString::fromLatin1(statementText(which))))
            throw failure(query->lastError());
        statement = std::move(query);
    }
    return *statement;
}

void TChatHistory::run(QSqlQuery& query)
{
    if (!query.exec()) {
        const telvora::Error error = failure(query.lastError());
        query.finish();
        throw error;
    }
}

QList<THistoryRow> TChatHistory::Page(const QString& chatID, qint64 beforeId, int limit)
{
    QSqlQuery& query = prepared(beforeId > 0 ? OlderPage : NewestPage);
    int i = 0;
    query.bindValue(i++, chatID);
    if (beforeId > 0)
        query.bindValue(i++, beforeId);
    query.bindValue(i, limit);
    run(query);
    QList<THistoryRow> rows;
    while (query.next())
        rows.append({query.value(0).toLongLong(), query.value(1), query.value(2).toString(), query.value(3).toString(),
                     query.value(4).toInt() == 1});
    query.finish();
    std::reverse(rows.begin(), rows.end());
    return rows;
}

QList<THistoryRow> TChatHistory::PageAfter(const QString& chatID, qint64 afterId, int limit)
{
    QSqlQuery& query = prepared(NewerPage);
    query.bindValue(0, chatID);
    query.bindValue(1, afterId);
    query.bindValue(2, limit);
    run(query);
    QList<THistoryRow> rows;
    while (query.next())
        rows.append({query.value(0).toLongLong(), query.value(1), query.value(2).toString(), query.value(3).toString(),
                     query.value(4).toInt() == 1});
    query.finish();
    return rows;
}

bool TChatHistory::Holds(const QString& chatID, const QString& guid)
{
    QSqlQuery& query = prepared(Lookup);
    query.bindValue(0, chatID);
    query.bindValue(1, guid);
    run(query);
    const bool found = query.next();
    query.finish();
    return found;
}

qint64 TChatHistory::Append(const QString& chatID, const QString& text, bool outgoing, const QString& guid,
                            const QString& userName, const QDateTime& when)
{
    Transaction transaction(*this);
    QSqlQuery& query = prepared(Insert);
    query.bindValue(0, chatID);
    query.bindValue(1, text);
    query.bindValue(2, outgoing ? 1 : 0);
    query.bindValue(3, guid);
    query.bindValue(4, userName);
    query.bindValue(5, when);
    run(query);
    const qint64 id = query.lastInsertId().toLongLong();
    query.finish();
    m_appended = true;
    transaction.Commit();
    return id;
}

void TChatHistory::SetCommitWaitsForDisk(bool wait)
{
    for (const Statement which : {wait ? SyncFull : SyncNormal, wait ? AutoCheckpoint : NoAutoCheckpoint}) {
        QSqlQuery& query = prepared(which);
        run(query);
        query.finish();
    }
}

TChatHistory::Transaction::Transaction(TChatHistory& history)
    : m_history(history)
{
    if (m_history.m_inTransaction)
        return;
    QSqlQuery& begin = m_history.prepared(Begin);
    m_history.run(begin);
    begin.finish();
    m_history.m_inTransaction = true;
    m_history.m_appended = false;
    m_owner = true;
}

TChatHistory::Transaction::~Transaction()
{
    if (!m_owner)
        return;
    m_history.m_inTransaction = false;
    // Nothing may leave a destructor; a failed rollback leaves SQLite to undo the work.
    try {
        QSqlQuery& rollback = m_history.prepared(Rollback);
        if (rollback.exec())
            rollback.finish();
    } catch (const telvora::Error&) {
    }
}

void TChatHistory::Transaction::Commit()
{
    if (!m_owner)
        return;
    if (m_history.m_appended && m_history.m_beforeCommit)
        m_history.m_beforeCommit();
    QSqlQuery& commit = m_history.prepared(CommitWork);
    m_history.run(commit);
    commit.finish();
    m_owner = false;
    m_history.m_inTransaction = false;
}

