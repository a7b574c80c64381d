#include "store/WalSync.h"

#include <QFile>
#include <QLoggingCategory>
#include <QMetaObject>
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
    , m_done(std::move(done))
{
}

TWalSync::~TWalSync()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    // Answers already posted go with this object (QObject drops its posted events).
}

void TWalSync::Request(quint64 generation)
{
    {
        std::lock_guard lock(m_mutex);
        m_asked = qMax(m_asked, generation);
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
    }
    m_wake.notify_one();
}

int TWalSync::SyncFile(const QString& path)
{
#ifdef Q_OS_UNIX
    const QByteArray name = QFile::encodeName(path);
    int fd = -1;
    do {
        fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
#else
    Q_UNUSED(path);
    return ENOSYS;
#endif
}

void TWalSync::run()
{
    using Clock = std::chrono::steady_clock;
    const QString connection = QStringLiteral("telvora-wal-sync-%1").arg(quintptr(this), 0, 16);
    // Synced frames not copied into the database file yet, and when that is due.
    bool uncopied = false;
    Clock::time_point due = Clock::now();
    const auto copy = [&] {
        checkpoint(connection);
        uncopied = false;
        due = Clock::now() + std::chrono::milliseconds(CheckpointMs);
    };
    std::unique_lock lock(m_mutex);
    for (;;) {
        const auto woken = [this] { return m_stop || m_asked != 0; };
        if (uncopied)
            m_wake.wait_until(lock, due, woken);
        else
            m_wake.wait(lock, woken);
        if (m_stop)
            break;
        if (m_asked == 0) {
            // Quiet since the last sync: the rest of the burst goes into the file.
            lock.unlock();
            copy();
            lock.lock();
            continue;
        }
        const quint64 generation = std::exchange(m_asked, 0);
        lock.unlock();
        const int error = SyncFile(m_path);
        lock.lock();
        if (m_stop)
            break;
        // Posted while the destructor cannot have passed its join yet, and
        // under the lock deliver() takes first, so even Qt's part of the
        // hand-over is ordered for the thread checkers.
        m_answers.push_back({generation, error});
        if (m_answers.size() == 1)
            QMetaObject::invokeMethod(this, "deliver", Qt::QueuedConnection);
        if (error != 0)
            continue;
        uncopied = true;
        if (Clock::now() >= due) {
            lock.unlock();
            copy();
            lock.lock();
        }
    }
    lock.unlock();
    if (QSqlDatabase::contains(connection)) {
        QSqlDatabase::database(connection, false).close();
        QSqlDatabase::removeDatabase(connection);
    }
}

void TWalSync::deliver()
{
    std::vector<Answer> answers;
    {
        std::lock_guard lock(m_mutex);
        answers.swap(m_answers);
    }
    for (const Answer& answer : answers)
        if (m_done)
            m_done(answer.Generation, answer.Error);
}

void TWalSync::checkpoint(const QString& connection)
{
    QSqlDatabase db = QSqlDatabase::contains(connection) ? QSqlDatabase::database(connection, false)
                                                          : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    if (!db.isOpen()) {
        // "mode=rw": a database file that is gone is not made anew here.
        db.setDatabaseName(QUrl::fromLocalFile(m_databasePath).toString(QUrl::FullyEncoded) + QStringLiteral("?mode=rw"));
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=0"));
        if (!db.open()) {
            qCWarning(lcWalSync) << "no checkpoint:" << db.lastError().text();
            return;
        }
    }
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("pragma wal_checkpoint(passive)")))
        qCWarning(lcWalSync) << "checkpoint failed:" << query.lastError().text();
}
