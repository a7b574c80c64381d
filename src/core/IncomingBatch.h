#pragma once

#include "store/ChatHistory.h"
#include "store/StorageFault.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>

// Received chat messages on their way into the history, and the promise that
// goes with them: a message is acknowledged to its server only once its row is
// durable.
//
// Messages that arrive in one pass of the event loop are filed together at
// its end (a zero-time timer): one transaction in which each row is one
// statement, and the duplicate check sees the rows of the same batch. Any
// database error holds the whole batch, unacknowledged, whatever its kind:
// the server counts an acknowledged message as delivered. A batch is cut
// after BatchWorkMs of work, the rest follows in the next pass, so a delivery
// of thousands never holds the window. After the commit every message of the
// batch is shown, and acknowledged (a duplicate too: there is nothing to
// keep) once the commit is on disk.
//
// With a Sync hook the batch's commit does not wait for the disk (that wait,
// up to 100 ms while other programs write, held the window): it only writes
// the write-ahead log, and the hook syncs the log off this thread. The
// batch's acknowledgements wait, tagged with the commit's generation, until
// Synced() reports a sync that covers it. One sync is asked for at a time;
// what commits meanwhile is covered by the next. A failed sync acknowledges
// nothing and is tried again like a failed commit. Without the hook every
// commit waits for the disk and the batch is acknowledged at once.
//
// A failure that passes (another program holds the lock, the disk is full, the
// file cannot be written, is damaged or gone) keeps the whole batch in memory,
// unacknowledged, and files it again with a growing pause. Beyond MaxWaiting
// messages (also those stored but waiting for their sync) or MaxWaitingBytes
// the clients stop reading, so their servers keep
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
        // Makes every commit so far durable, off this thread, and answers
        // through Synced() with this generation. Empty: commits wait for the disk.
        std::function<void(quint64 generation)> Sync;
        // The same here and now (shutdown): 0 or the errno.
        std::function<int()> SyncNow;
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

    // A sync asked for through the Sync hook ended: `error` 0, every commit
    // up to `generation` is on disk.
    void Synced(quint64 generation, int error);
    // Syncs here and now what waits for its sync and acknowledges it (before
    // the clients close); returns whether nothing waits for a sync any more.
    bool SyncNow();
    // Before a deliberate close: files what waits, cut after cut, trying again
    // while the file fails, until `deadline` (what cannot be filed by then
    // stays, unacknowledged); then SyncNow. Blocks the calling thread up to
    // the deadline only while the file fails. Returns whether nothing waits.
    bool FileAll(std::chrono::steady_clock::time_point deadline);
    // Puts in the Sync and SyncNow hooks (the core, once its file is known; tests).
    void SetSync(std::function<void(quint64 generation)> sync, std::function<int()> syncNow);
    // The clock that cuts a batch after BatchWorkMs (milliseconds from any
    // origin); empty: the real one. Tests drive it.
    void SetClock(std::function<qint64()> clock) { m_clock = std::move(clock); }

    // Received messages not acknowledged yet: waiting to be stored, or stored
    // and waiting for their sync.
    int Waiting() const { return int(m_pending.size() + m_unsynced.size()); }
    int WaitingForSync() const { return int(m_unsynced.size()); }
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
    void syncFailed(int error);
    // The fault to show: a failed commit's, else a failed sync's.
    void showFault();
    // After a step: the fault shown, reading paused or resumed, stateChanged.
    void showState();
    // The next try after a failure: twice as late as the last, within bounds.
    void lengthenRetry();
    void askSync();
    // Acknowledges what a sync up to `generation` covered, or tells its failure.
    void finishSync(quint64 generation, int error);
    void acknowledge(const std::function<void()>& ack);
    void setFault(TStorageFault fault, const QString& text);
    void updatePause();

    TChatHistory& m_history;
    Hooks m_hooks;
    QList<Message> m_pending;
    qint64 m_bytes = 0;
    std::function<qint64()> m_clock;
    QTimer m_timer{this}; // a child, so tests see it among the object's timers
    int m_retryMs = 0;
    TStorageFault m_fault = TStorageFault::None;
    QString m_faultText;
    bool m_paused = false;
    TStorageFault m_commitFault = TStorageFault::None;
    QString m_commitText;

    // A committed batch's acknowledgements, until a sync covers its generation.
    struct Unsynced {
        quint64 Generation;
        std::function<void()> Ack;
    };
    QList<Unsynced> m_unsynced;
    quint64 m_generation = 0; // commits so far
    bool m_syncing = false;   // a sync asked for has not answered
    bool m_syncFailed = false;
    QString m_syncText;
};
