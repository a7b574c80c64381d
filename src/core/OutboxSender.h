#pragma once

#include "core/BubbleModel.h"
#include "core/IMqttClient.h"
#include "store/ChatHistory.h"
#include "store/Outbox.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <set>

// Brings every message the user writes to the server, across lost connections
// and restarts. A message is stored together with its outbox entry (one
// transaction of its own), then published while its account is online and
// followed by its message id until the client reports the acknowledgement.
// Queued and failed are kept in the `outbox` table; sent lives in memory (a
// crash re-queues it, and the receiver drops the copy by its guid). Delivered
// entries are removed in groups, not one durable commit per acknowledgement.
//
// Per account at most SliceSize messages (and SliceBytes) are in flight; the
// next ones follow as acknowledgements come in, so the link's bounded send
// queue never overflows however long the queue.
//
// No message may hold up its account's queue. One whose topic a broker would
// refuse (it closes the connection on it) fails when it is written and is
// never handed to a client. One the server closed the connection on
// CloseLimit times in a row fails with that reason, and the queue goes on.
// Neither goes out again by itself on a new connection: a topic fault never,
// the other only when the user asks.
//
// Deleting an account takes its entries and marks their rows abandoned in the
// same transaction: such a message is never sent nor offered again, and shows
// as not sent, also after a restart. The marked row ids are held in memory
// (read once at Load), so a page of bubbles asks no query per row.
class TOutboxSender : public QObject {
    Q_OBJECT
public:
    // The client of an account, or null.
    using TClientLookup = std::function<telvora::IMqttClient*(const QString& accountId)>;
    using TLog = std::function<void(const QString& line)>;

    static constexpr int SliceSize = 64;
    static constexpr qint64 SliceBytes = qint64(16) * 1024 * 1024;
    // The largest payload accepted: a message must fit one PUBLISH and, with
    // room to spare, the link's send queue (64 MiB), or it could never go out.
    static constexpr qint64 MaxPayloadBytes = qint64(16) * 1024 * 1024;
    // How long delivered entries gather before their removal is committed.
    static constexpr int RemovalDelayMs = 250;
    // Connections in a row that ended on a message before it fails.
    static constexpr int CloseLimit = 3;
    static constexpr const char* ClosedText = "The server closed the connection on this message three times";

    // Why no broker would take a PUBLISH on `topic` ("<chat topic>/<account id>"):
    // a text for the language lookup, or empty when it can go out.
    static QString TopicFault(const QString& topic, const QString& accountId);

    TOutboxSender(TOutbox& outbox, TChatHistory& history, TClientLookup clients, TLog log, QObject* parent = nullptr);
    ~TOutboxSender() override;

    // Reads the stored entries (start-up, once the tables are open): failed
    // ones stay failed, all others are queued; and the abandoned rows.
    void Load();

    // Stores a message the user wrote and its entry in one transaction and
    // returns the history row, queued (failed at once when its topic cannot be
    // published to); raises telvora::Error (nothing stored) when the database
    // refuses. SendQueued then publishes it when its account is online.
    THistoryRow Store(const QString& accountId, const QString& chatId, const QString& text, const QString& guid,
                      const QString& userName, const QString& topic, const QByteArray& payload);

    // Publishes the account's queue while it is online, a slice at a time.
    void SendQueued(const QString& accountId) { pump(accountId); }
    // The account's client is online (its registration is out): publish its
    // queue, with the entries whose retries ran out.
    void AccountOnline(const QString& accountId);
    // The account's client went offline: what was sent goes back to queued.
    // `lost`: the server or the line ended it, not we; the oldest message in
    // flight that nothing published after it outlived counts it against itself.
    void AccountOffline(const QString& accountId, bool lost = false);
    void Acknowledged(const QString& accountId, quint16 messageId);
    // Retries of `messageId` ran out: the entry fails and the connection stays
    // (CloseClient false) when it is one of ours.
    void PublishFailed(const QString& accountId, quint16 messageId, bool& CloseClient);
    // The user asks for a failed message again; false when it is not failed,
    // or can never go out (its topic).
    bool Retry(qint64 rowId);
    // The account is deleted: its entries go and what they held is abandoned
    // (one durable transaction, with the delivered entries whose removal
    // waits); the history stays. Raises telvora::Error with nothing changed.
    void RemoveAccount(const QString& accountId);
    // Commits the removals of delivered entries now (also at shutdown).
    void Flush();

    // The state of the message of a history row, with why it failed.
    TDeliveryStatus State(qint64 rowId) const;
    // Messages of the account not delivered yet (queued, sent or failed; an
    // abandoned one has no account any more).
    int UnsentCount(const QString& accountId) const;
    // Whether the chat has messages not delivered yet.
    bool HasUndelivered(const QString& chatId) const { return m_perChat.value(chatId) > 0; }

signals:
    void stateChanged(const QString& chatId, qint64 rowId, TDelivery state);
    // The chat got its first, or lost its last, undelivered message.
    void undeliveredChanged(const QString& chatId, bool undelivered);

private:
    // Why an entry failed; each says whether a new connection sends it again.
    enum class Fault {
        Retries, // the client's retries ran out, or it refused: a new connection tries again
        Closed,  // the server closed the connection on it CloseLimit times: only the user sends it again
        Topic,   // no broker takes its topic: never sent
    };
    struct Entry {
        QString AccountId;
        QString ChatId;
        QString Topic;
        QByteArray Payload;
        TDelivery State = TDelivery::Queued;
        int Attempts = 0;
        Fault Failure = Fault::Retries; // while State is Failed
        QString Reason;                 // the text for Closed and Topic
        int Closes = 0;                 // connections in a row that ended on it
        quint64 Sequence = 0;           // order of its last publication
    };
    struct Account {
        bool Online = false;
        std::set<qint64> Queued;            // row ids, oldest first
        QHash<quint16, qint64> InFlight;    // message id -> row id
        qint64 InFlightBytes = 0;
        quint64 LastAcknowledged = 0;       // Sequence of the newest publication acknowledged
    };

    static Entry newEntry(QString accountId, QString chatId, QString topic, QByteArray payload);
    void add(qint64 rowId, Entry entry);
    void setState(qint64 rowId, Entry& entry, TDelivery state);
    // Drops the entry; its bubble turns `now` (delivered, or abandoned).
    void forget(qint64 rowId, TDelivery now = TDelivery::Delivered);
    void pump(const QString& accountId);
    void requeueFailed(const QString& accountId);
    void fail(qint64 rowId, Entry& entry, Fault fault, const QString& reason);

    TOutbox& m_outbox;
    TChatHistory& m_history;
    TClientLookup m_clients;
    TLog m_log;
    std::map<qint64, Entry> m_entries;
    QHash<QString, Account> m_accounts;
    QHash<QString, int> m_perChat;
    QSet<qint64> m_abandoned; // rows of `outbox_abandoned`
    QList<qint64> m_removals;
    QTimer m_removalTimer{this}; // a child, so tests see it among the object's timers
    quint64 m_sequence = 0;
};
