#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

class QSqlQuery;

// One stored message of a chat as the program reads it back.
struct THistoryRow {
    qint64 Id = 0;      // the row's `id`; pages are cut by it
    QVariant DateTime;  // as stored: the driver's date text, or whatever an older version left there
    QString UserName;
    QString Text;
    bool Outgoing = false; // `inout` 1
};

// Everything the program does with the `chats` table: reading a chat's newest
// rows and older pages, the duplicate lookup of received messages, and appending
// one row. It is the one owner of the history's transactions. Its statements are
// prepared once on first use and take every outside value as a bound parameter.
// Failures raise telvora::Error with the database's own reason and SQLite's
// result code (see StorageFault.h for what the code means to a caller).
class TChatHistory {
public:
    explicit TChatHistory(QString connectionName);
    ~TChatHistory();
    TChatHistory(const TChatHistory&) = delete;
    TChatHistory& operator=(const TChatHistory&) = delete;

    // Up to `limit` rows of the chat with an id below `beforeId` (0: the newest), oldest first.
    QList<THistoryRow> Page(const QString& chatID, qint64 beforeId, int limit);
    // Up to `limit` rows of the chat with an id above `afterId`, oldest first.
    QList<THistoryRow> PageAfter(const QString& chatID, qint64 afterId, int limit);
    // Whether a received message with this guid is already stored for the chat.
    bool Holds(const QString& chatID, const QString& guid);
    // Stores one message in a transaction of its own; returns its row id.
    qint64 Append(const QString& chatID, const QString& text, bool outgoing, const QString& guid,
                  const QString& userName, const QDateTime& when);

    // Drops the prepared statements, so the connection can close.
    void Release();

    // Work to run inside every transaction that appended a row, just before it
    // commits; what it raises fails the commit. The search index adds the
    // transaction's new rows there, all in one statement. Empty: none.
    void SetBeforeCommit(std::function<void()> work) { m_beforeCommit = std::move(work); }

    // Whether a commit waits until the disk holds it (synchronous FULL, as
    // every write does by default) or only until the write-ahead log has it
    // (NORMAL: the log is written, not synced; a caller that switches this off
    // makes its commits durable itself, by syncing the log). Off, a commit does
    // not run SQLite's automatic checkpoint either (whose syncs would wait for
    // the disk just the same): the caller checkpoints. Changed between
    // transactions only: SQLite refuses it inside one.
    void SetCommitWaitsForDisk(bool wait);

    // A transaction that rolls back unless committed. Transactions do not nest:
    // inner work joins the outer one.
    class Transaction {
    public:
        explicit Transaction(TChatHistory& history);
        ~Transaction();
        void Commit();

    private:
        TChatHistory& m_history;
        bool m_owner = false;
    };

private:
    enum Statement {
        NewestPage,
        OlderPage,
        NewerPage,
        Lookup,
        Insert,
        Begin,
        CommitWork,
        Rollback,
        SyncNormal,
        SyncFull,
        NoAutoCheckpoint,
        AutoCheckpoint,
        StatementCount
    };
    QSqlQuery& prepared(Statement which);
    void run(QSqlQuery& query);

    QString m_connectionName;
    std::unique_ptr<QSqlQuery> m_statements[StatementCount];
    bool m_inTransaction = false;
    bool m_appended = false; // a row was appended in the open transaction
    std::function<void()> m_beforeCommit;
};
