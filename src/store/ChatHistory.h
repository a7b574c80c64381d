#pragma once

#include "store/SqlGateway.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariant>

#include <functional>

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
// one row inside the transaction (telvora::Transaction) it is handed. Its
// statements are prepared once on first use and take every outside value as a
// bound parameter. Failures raise telvora::Error with the database's own reason
// and SQLite's result code (see StorageFault.h for what the code means to a caller).
class TChatHistory {
public:
    explicit TChatHistory(const telvora::SqlGateway& gateway);
    ~TChatHistory();
    TChatHistory(const TChatHistory&) = delete;
    TChatHistory& operator=(const TChatHistory&) = delete;

    // Up to `limit` rows of the chat with an id below `beforeId` (0: the newest), oldest first.
    QList<THistoryRow> Page(const QString& chatID, qint64 beforeId, int limit);
    // Up to `limit` rows of the chat with an id above `afterId`, oldest first.
    QList<THistoryRow> PageAfter(const QString& chatID, qint64 afterId, int limit);
    // Whether a received message with this guid is already stored for the chat.
    bool Holds(const QString& chatID, const QString& guid);
    // Stores one message as part of `transaction` (one statement); returns its row id.
    qint64 Append(telvora::Transaction& transaction, const QString& chatID, const QString& text, bool outgoing,
                  const QString& guid, const QString& userName, const QDateTime& when);
    // Stores one message in a transaction of its own; returns its row id.
    qint64 Append(const QString& chatID, const QString& text, bool outgoing, const QString& guid,
                  const QString& userName, const QDateTime& when);

    const telvora::SqlGateway& Gateway() const { return m_gateway; }

    // Drops the prepared statements, so the connection can close.
    void Release();

    // Work to run inside every transaction that appended a row, just before it
    // commits; what it raises fails the commit. The search index adds the
    // transaction's new rows there, all in one statement. Empty: none.
    void SetBeforeCommit(std::function<void()> work) { m_beforeCommit = std::move(work); }

private:
    telvora::SqlGateway m_gateway;
    telvora::PreparedStatements m_statements;
    std::function<void()> m_beforeCommit;
};
