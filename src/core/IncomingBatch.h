#pragma once

#include "store/ChatHistory.h"
#include "store/StorageFault.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

// Received chat messages on their way into the history, and the promise that
// goes with them: a message is acknowledged to its server only once its row is
// committed.
//
// Messages that arrive in one pass of the event loop are filed together at
// its end (a zero-time timer): one transaction in which each row is one
// statement, so a row the database refuses undoes only itself (SQLite undoes
// a failed statement whole and keeps the transaction), and the duplicate check sees
// the rows of the same batch. A batch is cut after BatchWorkMs of work, the
// rest follows in the next pass, so a delivery of thousands never holds the
// window. After the commit every message of the batch is acknowledged (a
// refused row and a duplicate too: there is nothing to keep), then shown.
//
// A failure that passes (another program holds the lock, the disk is full, the
// file cannot be written, is damaged or gone) keeps the whole batch in memory,
// unacknowledged, and files it again with a growing pause. Beyond MaxWaiting
// messages or MaxWaitingBytes the clients stop reading, so their servers keep
// the rest; they read again once the backlog has shrunk.
class TIncomingBatch : public QObject {
    Q_OBJECT
public:
    struct Message {
        QString AccountID;
        QString ChatID;
        QString Text;
        QString UserName;
        QString Guid;
        QDateTime When;
        std::function<void()> Ack; // may be empty
        QString Source;            // the account as the log names it
    };
    struct Hooks {
        std::function<void(const QString& line)> Log;
        // A row committed just now, to show in its conversation.
        std::function<void(const Message& message, const THistoryRow& row)> Stored;
        // All clients stop (true) or resume (false) reading.
        std::function<void(bool pause)> Pause;
        // Asked before each batch: a fault of the file itself (deleted,
        // replaced) that SQLite would not report. None: go ahead.
        std::function<TStorageFault()> FileFault;
    };

    // Leaves room in the same turn of the event loop for the commit (its sync,
    // at times a merge of the search index) and for showing the batch.
    static constexpr int BatchWorkMs = 10;
    static constexpr int FirstRetryMs = 100;
    static constexpr int LastRetryMs = 5000;
    static constexpr int MaxWaiting = 10000;
    static constexpr qint64 MaxWaitingBytes = qint64(64) * 1024 * 1024;

    TIncomingBatch(TChatHistory& history, Hooks hooks, QObject* parent = nullptr);
    ~TIncomingBatch() override;

    // Takes the message; it is filed at the end of this pass of the event loop.
    void Add(Message message);
    // Files what waits now, without waiting for the timer (one cut batch at
    // most); returns whether everything is filed. Never raises.
    bool Flush();

    int Waiting() const { return int(m_pending.size()); }
    // Why the messages wait; None while filing works.
    TStorageFault Fault() const { return m_fault; }
    QString FaultText() const { return m_faultText; }
    bool ReadingPaused() const { return m_paused; }
    // Drops what waits without acknowledging it (shutdown): its servers send it again.
    void Drop();

signals:
    // The fault or the number of waiting messages changed.
    void stateChanged();

private:
    void schedule(int ms);
    // A try that failed: the fault kept and told, the next try later.
    void backOff(TStorageFault fault, const QString& text);
    void setFault(TStorageFault fault, const QString& text);
    void updatePause();

    TChatHistory& m_history;
    Hooks m_hooks;
    QList<Message> m_pending;
    qint64 m_bytes = 0;
    QTimer m_timer;
    int m_retryMs = 0;
    TStorageFault m_fault = TStorageFault::None;
    QString m_faultText;
    bool m_paused = false;
};
