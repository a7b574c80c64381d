/*
 * Syncs a database's write-ahead log on a worker thread and afterwards copies the log into the
 * database with passive checkpoints. Request records the highest generation asked for under
 * `m_mutex` and posts a sync. sync() takes that generation and resets it to zero, syncs the file,
 * and queues the answer back through the worker. It then copies at once, or sets an idle copy for
 * `m_due`. The checkpoint connection is opened lazily on the worker thread and closed there by the
 * worker's atExit.
 */
#include "store/WalSync.h"

#include <QFile>
#include <QLoggingCategory>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

#include <cerrno>
#include <chrono>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lcWalSync, "telvora.store.walsync")

TWalSync::TWalSync(QString databasePath, Done done, QObject* parent)
    : QObject(parent)
    , m_databasePath(std::move(databasePath))
    , m_path(m_databasePath + QStringLiteral("-wal"))
    , m_connection(QStringLiteral("telvora-wal-sync-%1").arg(quintptr(this), 0, 16))
    , m_done(std::move(done))
    , m_worker({.owner = this, .bound = 1, .full = telvora::Worker::Full::Coalesce,
                .atExit = [this] { closeConnection(); }})
{
}

TWalSync::~TWalSync()
{
    // A sync under way ends first; its answer, and those not yet delivered, are dropped.
    m_worker.stop(telvora::Worker::Stop::Discard);
}

void TWalSync::Request(quint64 generation)
{
    {
        std::lock_guard lock(m_mutex);
        // qMax keeps a late, lower request from lowering what is owed: asking for 7 and then 5
        // leaves 7.
        m_asked = qMax(m_asked, generation);
    }
    // Requests that arrive before a queued sync runs are all served by it, because it reads
    // `m_asked` only when it starts.
    m_worker.post([this, worker = m_worker.handle()] { sync(worker); });
    m_worker.start();
}

int TWalSync::SyncFile(const QString& path)
{
#ifdef Q_OS_UNIX
    const QByteArray name = QFile::encodeName(path);
    int fd = -1;
    // Retries an open that a signal interrupted.
    do {
        fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    // errno is read before close(), so a failing close cannot overwrite the fsync error.
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
#else
    Q_UNUSED(path);
    // Off Unix, every answer carries ENOSYS, and sync() then never checkpoints, because the error
    // is not 0.
    return ENOSYS;
#endif
}

void TWalSync::sync(const telvora::Worker::Handle& worker)
{
    quint64 generation = 0;
    {
        std::lock_guard lock(m_mutex);
        // Taking the value and resetting it to 0 makes a sync that was posted later, but finds
        // nothing, return without touching the disk.
        generation = std::exchange(m_asked, 0);
    }
    if (generation == 0)
        return; // taken by the sync before
    const int error = SyncFile(m_path);
    // The answer carries the generation taken and the error, and runs `m_done` on the owner's
    // side.
    worker.answer([this, generation, error] {
        if (m_done)
            m_done(generation, error);
    });
    // No copy follows a failed sync or one made while the worker stops.
    if (error != 0 || worker.stopping())
        return;
    // `m_due` starts at the clock's epoch, so the first sync copies at once; a sync within
    // CheckpointMs of the last copy waits for `m_due` instead.
    if (Clock::now() >= m_due)
        copy(worker);
    else // quiet until then: the rest of the burst goes into the file
        worker.idleAt(m_due, [this, worker] { copy(worker); });
}

void TWalSync::copy(const telvora::Worker::Handle& worker)
{
    worker.idleAt({}, {});
    checkpoint();
    // With CheckpointMs at 1000, a copy at t waits until t+1000 ms before the next one.
    m_due = Clock::now() + std::chrono::milliseconds(CheckpointMs);
}

void TWalSync::closeConnection()
{
    if (QSqlDatabase::contains(m_connection)) {
        QSqlDatabase::database(m_connection, false).close();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

void TWalSync::checkpoint()
{
    // The connection is created and opened on the worker thread, the thread that uses it, and is
    // kept for later copies until closeConnection removes it.
    QSqlDatabase db = QSqlDatabase::contains(m_connection)
                          ? QSqlDatabase::database(m_connection, false)
                          : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    if (!db.isOpen()) {
        // "mode=rw": a database file that is gone is not made anew here.
        db.setDatabaseName(QUrl::fromLocalFile(m_databasePath).toString(QUrl::FullyEncoded) + QStringLiteral("?mode=rw"));
        // A zero busy timeout makes a locked database fail at once; the warning is logged and the
        // next copy tries again.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=0"));
        if (!db.open()) {
            qCWarning(lcWalSync) << "no checkpoint:" << db.lastError().text();
            return;
        }
    }
    QSqlQuery query(db);
    // A passive checkpoint copies what it can without waiting, and frames it cannot copy stay in
    // the log.
    if (!query.exec(QStringLiteral("pragma wal_checkpoint(passive)")))
        qCWarning(lcWalSync) << "checkpoint failed:" << query.lastError().text();
}
