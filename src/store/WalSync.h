#pragma once

#include <QObject>
#include <QString>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Makes a database's write-ahead log durable off the window's thread.
//
// A commit made with synchronous NORMAL has its frames written to the log
// file but not synced. Syncing that file (any descriptor of it: the sync is
// of the file, not of the descriptor) makes every frame written before the
// sync began durable. Request(generation) asks for such a sync; one runs at a
// time on a thread of our own, started at the first request, and a request
// made while one runs is covered by the next one, which starts when it ends.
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
    Q_INVOKABLE void deliver();
    void run();
    // On the thread: a passive checkpoint (never waits for a lock), when it is time.
    void checkpoint(const QString& connection);

    const QString m_databasePath;
    const QString m_path;
    Done m_done;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    quint64 m_asked = 0; // highest generation asked for and not yet taken by a sync
    bool m_stop = false;
    struct Answer {
        quint64 Generation;
        int Error;
    };
    std::vector<Answer> m_answers; // for deliver(), oldest first
};
