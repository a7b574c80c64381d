/*
 * Reads and appends rows of the `chats` table through five prepared statements in m_statements,
 * chosen by the Statement enum. Each method binds positional parameters, runs the statement
 * through SqlGateway::Run, reads what it needs and finishes the query so the same statement can
 * run again. The Append that takes a transaction registers the before-commit work on it; the other
 * wraps that Append in a transaction of its own and commits it.
 */
#include "store/ChatHistory.h"

#include <QSqlQuery>

#include <algorithm>

namespace {

// These values index kStatements, so both lists must keep the same order.
enum Statement { NewestPage, OlderPage, NewerPage, Lookup, Insert };

const char* const kStatements[] = {
    "select id, datetime, username, text, inout from chats where chatid = ? order by id desc limit ?",
    "select id, datetime, username, text, inout from chats where chatid = ? and id < ? order by id desc limit ?",
    "select id, datetime, username, text, inout from chats where chatid = ? and id > ? order by id limit ?",
    "select 1 from chats where chatid = ? and guid = ? limit 1",
    "insert into chats (chatid,text,inout,guid,username,datetime) values (?,?,?,?,?,?)",
};

QList<THistoryRow> rowsOf(QSqlQuery& query)
{
    QList<THistoryRow> rows;
    while (query.next())
        rows.append({query.value(0).toLongLong(), query.value(1), query.value(2).toString(), query.value(3).toString(),
                     query.value(4).toInt() == 1});
    // Finishing releases the result so the prepared statement can be executed again.
    query.finish();
    return rows;
}

} // namespace

TChatHistory::TChatHistory(const telvora::SqlGateway& gateway)
    : m_gateway(gateway)
    , m_statements(gateway, kStatements)
{
}

TChatHistory::~TChatHistory() = default;

void TChatHistory::Release()
{
    m_statements.Release();
}

QList<THistoryRow> TChatHistory::Page(const QString& chatID, qint64 beforeId, int limit)
{
    // Any beforeId of 0 or below selects the newest page, which binds only the chat and the limit.
    QSqlQuery& query = m_statements[beforeId > 0 ? OlderPage : NewestPage];
    int i = 0;
    query.bindValue(i++, chatID);
    if (beforeId > 0)
        query.bindValue(i++, beforeId);
    query.bindValue(i, limit);
    telvora::SqlGateway::Run(query);
    QList<THistoryRow> rows = rowsOf(query);
    // The statements sort descending to take the rows nearest the cut; reversing gives oldest
    // first, e.g. ids 1 to 10, beforeId 8, limit 3: 7, 6, 5 becomes 5, 6, 7.
    std::reverse(rows.begin(), rows.end());
    return rows;
}

QList<THistoryRow> TChatHistory::PageAfter(const QString& chatID, qint64 afterId, int limit)
{
    QSqlQuery& query = m_statements[NewerPage];
    query.bindValue(0, chatID);
    query.bindValue(1, afterId);
    query.bindValue(2, limit);
    telvora::SqlGateway::Run(query);
    // Already ascending, so no reversal is needed.
    return rowsOf(query);
}

bool TChatHistory::Holds(const QString& chatID, const QString& guid)
{
    QSqlQuery& query = m_statements[Lookup];
    query.bindValue(0, chatID);
    query.bindValue(1, guid);
    telvora::SqlGateway::Run(query);
    const bool found = query.next();
    query.finish();
    return found;
}

qint64 TChatHistory::Append(telvora::Transaction& transaction, const QString& chatID, const QString& text,
                            bool outgoing, const QString& guid, const QString& userName, const QDateTime& when)
{
    QSqlQuery& query = m_statements[Insert];
    query.bindValue(0, chatID);
    query.bindValue(1, text);
    query.bindValue(2, outgoing ? 1 : 0);
    query.bindValue(3, guid);
    query.bindValue(4, userName);
    query.bindValue(5, when);
    telvora::SqlGateway::Run(query);
    // The id is read before finish, while the insert's result is still held.
    const qint64 id = query.lastInsertId().toLongLong();
    query.finish();
    // When set, the work is registered on the transaction at every append.
    if (m_beforeCommit)
        transaction.BeforeCommit(m_beforeCommit);
    return id;
}

qint64 TChatHistory::Append(const QString& chatID, const QString& text, bool outgoing, const QString& guid,
                            const QString& userName, const QDateTime& when)
{
    telvora::Transaction transaction(m_gateway);
    const qint64 id = Append(transaction, chatID, text, outgoing, guid, userName, when);
    transaction.Commit();
    return id;
}
