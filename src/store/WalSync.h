#pragma once

#include <QObject>
#include <QString>

#include "base/Worker.h"

#include <chrono>
#include <functional>
#include <mutex>

// Makes a database's write-ahead log durable off the window's thread.
//
// A commit made with synchronous NORMAL has its frames written to the log
// file but not synced. Syncing that file (any descriptor of it: the sync is
// of the file, not of the descriptor) makes every frame written before the
// sync began durable. Request(generation) asks for such a sync; one runs at a
// time on a worker of our own, started at the first request, and a request
// made while one runs is covered by the next one, which starts when it ends
// (the worker coalesces: one sync waits at most, and it takes the highest
// generation asked for when it begins).
// The answer, the highest generation asked for before the sync began and 0 or
// the errno, comes back queued on this object's thread; none comes after the
// object is gone.
//
// The commits it syncs do not run SQLite's automatic checkpoint either (its
// syncs would wait for the disk on the window's thread just the same): after
// answering, the thread copies the log into the database file itself, a
// passive checkpoint on a connection of its own: at most every CheckpointMs,
// and CheckpointMs after the last sync of a burst.
class TWalSync : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(quint64 generation, int error)>;

    static constexpr int CheckpointMs = 1000;

    TWalSync(QString databasePath, Done done, QObject* parent = nullptr);
    // Waits for a sync under way; its answer is dropped.
    ~TWalSync() override;
    TWalSync(const TWalSync&) = delete;
    TWalSync& operator=(const TWalSync&) = delete;

    void Request(quint64 generation);
    // The database's write-ahead log.
    QString Path() const { return m_path; }

    // Opens, syncs and closes the file here and now: 0 or the errno. A file
    // that is not there (ENOENT) has synced nothing.
    static int SyncFile(const QString& path);

private:
    using Clock = std::chrono::steady_clock;

    // On the thread: one sync and its answer.
    void sync(const telvora::Worker::Handle& worker);
    // On the thread: the synced frames go into the database file.
    void copy(const telvora::Worker::Handle& worker);
    // On the thread: a passive checkpoint (never waits for a lock).
    void checkpoint();
    void closeConnection();

    const QString m_databasePath;
    const QString m_path;
    const QString m_connection;
    Done m_done;
    std::mutex m_mutex;
    quint64 m_asked = 0; // highest generation asked for and not yet taken by a sync
    // The thread's own: when the next copy into the database file is due.
    Clock::time_point m_due{};
    // Last, so it stops before the rest goes.
    telvora::Worker m_worker;
};
