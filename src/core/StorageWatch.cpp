#include "core/StorageWatch.h"

#include "core/CoreFunctions.h"
#include "core/IncomingBatch.h"
#include "store/TelvoraDatabase.h"
#include "store/WalSync.h"
#include "base/Error.h"

#include <QLoggingCategory>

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
    m_timer.setInterval(FileCheckMs);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (m_fileFault != TStorageFault::Missing)
            Check();
    });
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
    Check();
    m_timer.start();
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
    const QString path = m_db.FilePath();
    if (m_db.FileIdentity() != m_fileIdentity) {
        // SQLite would go on writing into the file it holds open, which nobody reads again.
        setFileFault(TStorageFault::Missing, QStringLiteral("The database file was deleted or replaced: ") + path);
        return;
    }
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
