#pragma once

#include "store/StorageFault.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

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
class StorageWatch : public QObject {
    Q_OBJECT
public:
    static constexpr int FileCheckMs = 2000;

    StorageWatch(TTelvoraDatabase& db, TIncomingBatch& incoming, std::function<void(const QString& line)> log,
                 QObject* parent = nullptr);
    ~StorageWatch() override;

    // The file is open: remembers which one it is, checks it and keeps checking.
    void Start();
    // A sync under way ends first; its answer is not delivered.
    void StopSync();
    // A fault of filing, else one the file check found; None when all is well.
    TStorageFault Problem() const;
    // What the file check alone found.
    TStorageFault FileFault() const { return m_fileFault; }
    // Checks the file now (also done every FileCheckMs). Never raises.
    void Check();

signals:
    // Problem() or the number of waiting messages changed.
    void changed();

private:
    void setFileFault(TStorageFault fault, const QString& text);
    void batchChanged();

    TTelvoraDatabase& m_db;
    TIncomingBatch& m_incoming;
    std::function<void(const QString& line)> m_log;
    // The file as opened (device and inode), to notice it deleted or replaced.
    QByteArray m_fileIdentity;
    TStorageFault m_fileFault = TStorageFault::None;
    QTimer m_timer;
    // Made at the first sync.
    std::unique_ptr<TWalSync> m_walSync;
};

} // namespace telvora
