/*
 * Reads and writes the outbox tables through a fixed set of prepared statements, picked by the
 * Statement enum. The writers take the caller's Transaction without using it, run on the gateway's
 * connection, and finish each statement so it can run again. All and Abandoned only read. Release
 * drops the statements so the connection can close.
 */
#include "store/Outbox.h"

#include <QSqlQuery>

namespace {

// Each value indexes kStatements, so the two lists must keep the same order.
enum Statement {
    Insert, SelectAll, Delete, UpdateState, DeleteAccount, SetFailure, DeleteFailure, DeleteAccountFailures,
    AbandonAccountEntries, SelectAbandoned
};

const char* const kStatements[] = {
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
    "insert or ignore into outbox_abandoned (historyid) select historyid from outbox where accountid = ?",
    "select historyid from outbox_abandoned order by historyid",
};

// The state column holds 0 or 3; on reading, anything but 3 counts as not failed.
constexpr int kQueued = 0;
constexpr int kFailed = 3;

} // namespace

TOutbox::TOutbox(const telvora::SqlGateway& gateway)
    : m_statements(gateway, kStatements)
{
}

TOutbox::~TOutbox() = default;

void TOutbox::Release()
{
    m_statements.Release();
}

// The transaction goes unused in the body; the insert joins it by running on the same connection
// while it is open.
void TOutbox::Add(telvora::Transaction& /*transaction*/, const TOutboxEntry& entry)
{
    QSqlQuery& query = m_statements[Insert];
    query.bindValue(0, entry.HistoryId);
    query.bindValue(1, entry.AccountId);
    query.bindValue(2, entry.ChatId);
    query.bindValue(3, entry.Topic);
    query.bindValue(4, entry.Payload);
    query.bindValue(5, entry.Failed ? kFailed : kQueued);
    query.bindValue(6, entry.Attempts);
    query.bindValue(7, entry.Created);
    query.bindValue(8, entry.LastAttempt);
    telvora::SqlGateway::Run(query);
    query.finish();
}

QList<TOutboxEntry> TOutbox::All()
{
    // The left join gives entries without a failure row a NULL reason and final, which read back
    // as an empty Reason and a false Final.
    QSqlQuery& query = m_statements[SelectAll];
    telvora::SqlGateway::Run(query);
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
        // created and lastattempt are TEXT columns; a value that does not convert gives an invalid
        // QDateTime.
        e.Created = query.value(7).toDateTime();
        e.LastAttempt = query.value(8).toDateTime();
        e.Reason = query.value(9).toString();
        e.Final = query.value(10).toInt() != 0;
        entries.append(std::move(e));
    }
    query.finish();
    return entries;
}

void TOutbox::Remove(telvora::Transaction& /*transaction*/, qint64 historyId)
{
    QSqlQuery& query = m_statements[Delete];
    query.bindValue(0, historyId);
    telvora::SqlGateway::Run(query);
    query.finish();
}

void TOutbox::SetFailed(telvora::Transaction& /*transaction*/, qint64 historyId, bool failed, int attempts,
                        const QDateTime& lastAttempt)
{
    QSqlQuery& query = m_statements[UpdateState];
    query.bindValue(0, failed ? kFailed : kQueued);
    query.bindValue(1, attempts);
    query.bindValue(2, lastAttempt);
    query.bindValue(3, historyId);
    telvora::SqlGateway::Run(query);
    query.finish();
}

void TOutbox::SetReason(telvora::Transaction& /*transaction*/, qint64 historyId, const QString& reason, bool final)
{
    // An empty reason runs the delete, which binds only the history id; any other reason replaces
    // the stored row.
    QSqlQuery& query = m_statements[reason.isEmpty() ? DeleteFailure : SetFailure];
    query.bindValue(0, historyId);
    if (!reason.isEmpty()) {
        query.bindValue(1, reason);
        query.bindValue(2, final ? 1 : 0);
    }
    telvora::SqlGateway::Run(query);
    query.finish();
}

void TOutbox::AbandonAccount(telvora::Transaction& /*transaction*/, const QString& accountId)
{
    // The marks and the reasons first: they are found through the entries.
    for (const Statement which : {AbandonAccountEntries, DeleteAccountFailures, DeleteAccount}) {
        QSqlQuery& query = m_statements[which];
        query.bindValue(0, accountId);
        telvora::SqlGateway::Run(query);
        query.finish();
    }
}

QList<qint64> TOutbox::Abandoned()
{
    QSqlQuery& query = m_statements[SelectAbandoned];
    telvora::SqlGateway::Run(query);
    QList<qint64> rows;
    while (query.next())
        rows.append(query.value(0).toLongLong());
    query.finish();
    return rows;
}
