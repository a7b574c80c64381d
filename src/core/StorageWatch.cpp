#include "core/StorageWatch.h"

#include "core/CoreFunctions.h"
#include "core/IncomingBatch.h"
#include "store/TelvoraDatabase.h"
#include "store/WalSync.h"
#include "base/Error.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QScopeGuard>

Q_LOGGING_CATEGORY(lcStorage, "telvora.storage")

namespace telvora {

StorageWatch::StorageWatch(TTelvoraDatabase& db, TIncomingBatch& incoming, std::function<void(const QString& line)> log,
                           QObject* parent)
    : QObject(parent)
    , m_db(db)
    , m_incoming(incoming)
    , m_log(std::move(log))
{
    connect(&m_incoming, &TIncomingBatch::stateChanged, this, &StorageWatch::batchChanged);
#ifdef Q_OS_UNIX
    // A received batch's commit writes the log without waiting for the disk
    // (that wait held the window); its acknowledgements wait for this sync.
    m_incoming.SetSync(
        [this](quint64 generation) {
            if (!m_walSync)
                m_walSync = std::make_unique<TWalSync>(m_db.FilePath(),
                                                       [this](quint64 done, int error) { m_incoming.Synced(done, error); });
            m_walSync->Request(generation);
        },
        [this] { return TWalSync::SyncFile(m_db.FilePath() + QStringLiteral("-wal")); });
#endif
    SetTimerFactory(telvora::makeQtTimer);
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &StorageWatch::touched);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &StorageWatch::touched);
}

void StorageWatch::SetTimerFactory(const telvora::TimerFactory& factory)
{
    const bool waiting = m_timer && m_timer->isActive();
    const qint64 left = waiting ? m_dueMs - m_timer->clockMs() : 0;
    const qint64 sinceCheck = m_timer ? m_timer->clockMs() - m_lastCheckMs : 0;
    m_timer = factory(this);
    m_timer->onTimeout = [this] {
        if (m_fileFault != TStorageFault::Missing)
            Check();
    };
    m_lastCheckMs = m_timer->clockMs() - sinceCheck;
    if (waiting)
        schedule(qMax<qint64>(0, left));
}

void StorageWatch::schedule(qint64 ms)
{
    m_dueMs = m_timer->clockMs() + ms;
    m_timer->start(int(ms));
}

void StorageWatch::touched()
{
    if (m_fileIdentity.isEmpty() || m_fileFault == TStorageFault::Missing)
        return;
    // Our own writes come here too: at most one check per FileCheckMs while they come.
    const qint64 now = m_timer->clockMs();
    const qint64 due = qBound<qint64>(now, m_lastCheckMs + FileCheckMs, now + FileCheckMs);
    if (!m_timer->isActive() || m_dueMs > due)
        schedule(due - now);
}

StorageWatch::~StorageWatch() = default;

void StorageWatch::StopSync()
{
    m_walSync.reset();
}

void StorageWatch::batchChanged()
{
    // A batch just committed: the file takes writes again, whatever the last look at it found.
    if (m_incoming.Fault() == TStorageFault::None && m_incoming.Waiting() == 0 && m_fileFault != TStorageFault::None
        && m_fileFault != TStorageFault::Missing)
        m_fileFault = TStorageFault::None;
    emit changed();
}

void StorageWatch::Start()
{
    m_fileIdentity = m_db.FileIdentity();
    if (!m_watcher.files().isEmpty() || !m_watcher.directories().isEmpty())
        m_watcher.removePaths(m_watcher.files() + m_watcher.directories());
    Check();
}

TStorageFault StorageWatch::Problem() const
{
    return m_incoming.Fault() != TStorageFault::None ? m_incoming.Fault() : m_fileFault;
}

void StorageWatch::setFileFault(TStorageFault fault, const QString& text)
{
    if (fault == m_fileFault)
        return;
    m_fileFault = fault;
    if (fault != TStorageFault::None)
        m_log(NowStr() + QStringLiteral(": ") + text);
    emit changed();
}

void StorageWatch::Check()
{
    if (m_fileIdentity.isEmpty())
        return; // not opened
    m_lastCheckMs = m_timer->clockMs();
    const QString path = m_db.FilePath();
    if (m_db.FileIdentity() != m_fileIdentity) {
        // SQLite would go on writing into the file it holds open, which nobody reads again.
        // Nothing brings it back: nothing to watch or check any more.
        m_timer->stop();
        if (!m_watcher.files().isEmpty() || !m_watcher.directories().isEmpty())
            m_watcher.removePaths(m_watcher.files() + m_watcher.directories());
        setFileFault(TStorageFault::Missing, QStringLiteral("The database file was deleted or replaced: ") + path);
        return;
    }
    // The folder tells of the file deleted, renamed or made anew, and of its
    // own rights; the file of writes into it and of its rights. The write-ahead
    // log is not watched: our commits write it all the time, and its frames
    // carry checksums, so garbage there is no damage. A watch ends with a move
    // of what it watched; the same file back in its place is watched again.
    const QString folder = QFileInfo(path).absolutePath();
    const bool watched = (m_watcher.files().contains(path) || m_watcher.addPath(path))
                         && (m_watcher.directories().contains(folder) || m_watcher.addPath(folder));
    // A fault shown is looked at again soon, to see it go. Without the
    // system's reports of changes the file is looked at as often as ever.
    const auto scheduleNext = qScopeGuard(
        [this, watched] { schedule(m_fileFault != TStorageFault::None || !watched ? FileCheckMs : QuietCheckMs); });
    // Tells a file that cannot be written, or is damaged, before the first
    // message would meet it.
    try {
        QString text;
        int code = 0;
        try {
            m_db.CheckFile();
        } catch (const Error& e) {
            text = e.message();
            code = e.code();
        }
        const TStorageFault fault = StorageFaultOf(code);
        if (fault == TStorageFault::Damaged)
            setFileFault(fault, QStringLiteral("The database file is damaged: ") + text);
        else if (fault == TStorageFault::ReadOnly || fault == TStorageFault::Io || fault == TStorageFault::Full)
            setFileFault(fault, QStringLiteral("The database file cannot be written: ") + text);
        else if (fault == TStorageFault::None)
            setFileFault(TStorageFault::None, {});
    } catch (const std::exception& e) {
        qCWarning(lcStorage) << "checking the database file failed:" << e.what();
    }
}

} // namespace telvora
