#pragma once

#include "mqtt/client/Timer.h"
#include "store/StorageFault.h"

#include <QByteArray>
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class TIncomingBatch;
class TTelvoraDatabase;
class TWalSync;

namespace telvora {

// Watches the database file for what SQLite would not report in time: deleted
// or replaced while running, read-only, damaged or full before the first
// message meets it. Together with the incoming batch's own fault it is the
// storage problem the window shows. It also syncs the batch's write-ahead log
// off the window's thread (see TIncomingBatch's Sync hook).
//
// The check runs when the file or its folder changes (the system tells, so a
// file deleted, replaced or written over by another program is seen at once),
// at most every FileCheckMs while changes come (our own writes change the file
// too), every FileCheckMs while a fault is shown (to see it go), and else only
// every QuietCheckMs, for what no change tells: a full disk, a folder above
// renamed. So at rest it wakes the window's thread once a minute, not every 2 s.
class StorageWatch : public QObject {
    Q_OBJECT
public:
    static constexpr int FileCheckMs = 2000;
    static constexpr int QuietCheckMs = 60000;

    StorageWatch(TTelvoraDatabase& db, TIncomingBatch& incoming, std::function<void(const QString& line)> log,
                 QObject* parent = nullptr);
    ~StorageWatch() override;

    // The file is open: remembers which one it is, checks it and keeps watching it.
    void Start();
    // Tests drive the check's timer; its clock also spaces the checks.
    void SetTimerFactory(const telvora::TimerFactory& factory);
    // A sync under way ends first; its answer is not delivered.
    void StopSync();
    // A fault of filing, else one the file check found; None when all is well.
    TStorageFault Problem() const;
    // What the file check alone found.
    TStorageFault FileFault() const { return m_fileFault; }
    // Checks the file now (also done on a change and at the intervals above). Never raises.
    void Check();
    // The paths the system reports changes of (the file and its folder); none
    // once the file is gone, or when the system cannot watch them.
    QStringList Watched() const { return m_watcher.files() + m_watcher.directories(); }
    // Milliseconds until the next check on its timer's clock; -1 when none is planned.
    qint64 NextCheckInMs() const { return m_timer->isActive() ? qMax<qint64>(0, m_dueMs - m_timer->clockMs()) : -1; }

signals:
    // Problem() or the number of waiting messages changed.
    void changed();

private:
    void setFileFault(TStorageFault fault, const QString& text);
    void batchChanged();
    // The file or its folder changed: a check soon, not sooner than FileCheckMs after the last one.
    void touched();
    void schedule(qint64 ms);

    TTelvoraDatabase& m_db;
    TIncomingBatch& m_incoming;
    std::function<void(const QString& line)> m_log;
    // The file as opened (device and inode), to notice it deleted or replaced.
    QByteArray m_fileIdentity;
    TStorageFault m_fileFault = TStorageFault::None;
    QFileSystemWatcher m_watcher;
    std::unique_ptr<telvora::Timer> m_timer;
    qint64 m_dueMs = 0;       // on m_timer's clock, while it runs
    qint64 m_lastCheckMs = 0; // on m_timer's clock
    // Made at the first sync.
    std::unique_ptr<TWalSync> m_walSync;
};

} // namespace telvora
