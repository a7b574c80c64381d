#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <memory>

class QSqlQuery;

// One message the user wrote that the server has not acknowledged yet.
struct TOutboxEntry {
    qint64 HistoryId = 0; // the message's row in `chats`; entries are sent in its order
    QString AccountId;
    QString ChatId;
    QString Topic;
    QByteArray Payload;   // the PUBLISH payload exactly as it goes out, guid included
    bool Failed = false;  // retries ran out; waits for the user
    QString Reason;       // why it failed, when more is known than that retries ran out (table outbox_failures)
    bool Final = false;   // with Reason: it can never go out (its topic may not even read back as it was)
    int Attempts = 0;
    QDateTime Created;
    QDateTime LastAttempt;
};

// The table `outbox`, a table of its own beside the described ones: what is
// still to be delivered, so a message survives a lost connection and a
// restart. It runs on the history's connection and inside its transactions
// (TChatHistory::Transaction), so a message and its entry are stored together.
// Whether an entry has been handed to a client lives in memory only. Why an
// entry failed, when it is more than retries running out, is kept in a table
// of its own, `outbox_failures`, so the reason survives a restart.
// Failures raise telvora::Error with the database's own reason.
class TOutbox {
public:
    explicit TOutbox(QString connectionName);
    ~TOutbox();
    TOutbox(const TOutbox&) = delete;
    TOutbox& operator=(const TOutbox&) = delete;

    // Creates the tables and the index when missing.
    void CreateTable();
    void Add(const TOutboxEntry& entry);
    // Every entry, oldest first.
    QList<TOutboxEntry> All();
    void Remove(qint64 historyId);
    void SetFailed(qint64 historyId, bool failed, int attempts, const QDateTime& lastAttempt);
    // Keeps why the entry failed, and whether it can never go out; an empty reason drops the one kept.
    void SetReason(qint64 historyId, const QString& reason, bool final = false);
    // Removes the account's entries; the history stays.
    void RemoveAccount(const QString& accountId);

    // Drops the prepared statements, so the connection can close.
    void Release();

private:
    enum Statement {
        Insert, SelectAll, Delete, UpdateState, DeleteAccount, SetFailure, DeleteFailure, DeleteAccountFailures,
        StatementCount
    };
    QSqlQuery& prepared(Statement which);

    QString m_connectionName;
    std::unique_ptr<QSqlQuery> m_statements[StatementCount];
};
