#pragma once

#include "store/SqlGateway.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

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
// restart. Every write is part of the transaction it is handed, on the
// history's connection, so a message and its entry are stored together.
// Whether an entry has been handed to a client lives in memory only. Why an
// entry failed, when it is more than retries running out, is kept in a table
// of its own, `outbox_failures`, so the reason survives a restart. The entries
// of a deleted account leave their history rows in `outbox_abandoned`: without
// an entry a row reads as delivered, and the `state` column cannot take a new
// value, since an earlier version reads every state but failed as queued.
// The tables are made with the others (Schema.h). Failures raise
// telvora::Error with the database's own reason and SQLite's result code.
class TOutbox {
public:
    explicit TOutbox(const telvora::SqlGateway& gateway);
    ~TOutbox();
    TOutbox(const TOutbox&) = delete;
    TOutbox& operator=(const TOutbox&) = delete;

    void Add(telvora::Transaction& transaction, const TOutboxEntry& entry);
    // Every entry, oldest first.
    QList<TOutboxEntry> All();
    void Remove(telvora::Transaction& transaction, qint64 historyId);
    void SetFailed(telvora::Transaction& transaction, qint64 historyId, bool failed, int attempts,
                   const QDateTime& lastAttempt);
    // Keeps why the entry failed, and whether it can never go out; an empty reason drops the one kept.
    void SetReason(telvora::Transaction& transaction, qint64 historyId, const QString& reason, bool final = false);
    // Removes the account's entries and keeps their history rows as abandoned;
    // the history stays.
    void AbandonAccount(telvora::Transaction& transaction, const QString& accountId);
    // The history rows whose entries went with their account, in row order.
    QList<qint64> Abandoned();

    // Drops the prepared statements, so the connection can close.
    void Release();

private:
    telvora::PreparedStatements m_statements;
};
