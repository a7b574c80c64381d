#include "core/LogFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

TLogFile::TLogFile(qsizetype maxQueuedBytes, QObject* owner, qsizetype maxKeptBytes)
    : m_maxQueued(qMax<qsizetype>(1, maxQueuedBytes))
    , m_maxKept(qMax<qsizetype>(1, maxKeptBytes))
    , m_worker({.owner = owner, .bound = 1, .full = telvora::Worker::Full::Coalesce,
                .atDestruction = telvora::Worker::Stop::Drain,
                .atStart =
                    [this] {
                        if (const int error = openFile()) {
                            m_error = error;
                            report(error);
                        }
                    },
                // What a failing file kept gets one more try before the lines are gone.
                .atExit =
                    [this] {
                        if (m_error != 0)
                            writeKept();
                    }})
    , m_answers(m_worker.handle())
{
}
TLogFile::~TLogFile()
{
    m_worker.stop(telvora::Worker::Stop::Drain);
    if (m_fd >= 0)
        ::close(m_fd);
}

void TLogFile::Start(const QString& path, qint64 maxBytes, int files)
{
    std::lock_guard lock(m_mutex);
    if (m_worker.running() || !m_path.isEmpty())
        return;
    m_path = path;
    m_maxBytes = qMax<qint64>(1, maxBytes);
    m_files = qMax(1, files);
    m_worker.start();
}

QString TLogFile::Path() const
{
    std::lock_guard lock(m_mutex);
    return m_path;
}

void TLogFile::Write(const QString& line)
{
    QByteArray bytes = line.toUtf8();
    bytes.append('\n');
    std::lock_guard lock(m_mutex);
    const bool wasEmpty = m_queue.isEmpty();
    // Once one line is dropped the rest wait for the writer too, so the
    // note marks one gap in order instead of lines missing here and there.
    if (m_dropped > 0 || (!wasEmpty && m_queue.size() + bytes.size() > m_maxQueued)) {
        ++m_dropped;
        return;
    }
    m_queue.append(bytes);
    // A queue that holds lines already has its job waiting or under way, and
    // that job takes these too: a burst costs one hand-over, not one per line.
    // Posted under the lock, so a Flush after this line waits for the job.
    if (wasEmpty)
        m_worker.post([this] { writeQueued(); });
}

QString TLogFile::DroppedNote(quint64 count)
{
    return QStringLiteral("[%1 log lines not written: the log file could not keep up]").arg(count);
}

void TLogFile::Flush()
{
    m_worker.flush();
}

QString TLogFile::UnwrittenNote(quint64 count)
{
    return QStringLiteral("[%1 log lines not written: the log file could not be written]").arg(count);
}

void TLogFile::Retry()
{
    {
        std::lock_guard lock(m_mutex);
        m_retry = true;
    }
    // The one kind of job there is: coalesced with a waiting one, it does the same work.
    m_worker.post([this] { writeQueued(); });
}

void TLogFile::SetFailure(int error)
{
    m_failWith.store(error);
}

QString TLogFile::ReasonOf(int error)
{
    switch (error) {
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
        return QStringLiteral("disk full");
    case EACCES:
    case EPERM:
        return QStringLiteral("permission denied");
    case EROFS:
        return QStringLiteral("read-only file system");
    case EISDIR:
        return QStringLiteral("a folder has its name");
    case ENOENT:
    case ENOTDIR:
        return QStringLiteral("its folder cannot be made");
    case EIO:
        return QStringLiteral("input/output error");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

void TLogFile::report(int error)
{
    m_answers.answer([this, error] {
        if (OnState)
            OnState(error);
    });
}

void TLogFile::writeQueued()
{
    // A moment for the rest of a burst to gather: a line that finds the queue
    // holding lines posts no job, so the window's thread wakes this one once
    // per burst instead of once per line.
    std::this_thread::sleep_for(std::chrono::milliseconds(GatherMs));
    QByteArray bytes;
    bool retry = false;
    {
        std::lock_guard lock(m_mutex);
        bytes.swap(m_queue);
        if (m_dropped > 0) {
            // The dropped lines came after everything taken here.
            bytes.append(DroppedNote(m_dropped).toUtf8()).append('\n');
            m_dropped = 0;
        }
        retry = std::exchange(m_retry, false);
    }
    if (m_error != 0) {
        // Behind what waits already, so the file gets every line in order.
        keep(std::move(bytes));
        if (retry)
            report(writeKept()); // the owner learns each outcome: it times the next try
        return;
    }
    if (const int error = writeOut(bytes)) {
        m_error = error;
        keep(std::move(bytes));
        report(error);
    }
}

void TLogFile::keep(QByteArray rest)
{
    m_kept.append(rest);
    if (m_kept.size() <= m_maxKept)
        return;
    // The newest lines stay: cut at the end of the line that crosses the bound.
    const qsizetype over = m_kept.size() - m_maxKept;
    qsizetype cut = m_kept.indexOf('\n', over - 1);
    cut = cut < 0 ? m_kept.size() : cut + 1;
    m_unwritten += quint64(m_kept.left(cut).count('\n'));
    m_kept.remove(0, cut);
}

int TLogFile::writeKept()
{
    if (m_fd < 0) {
        if (const int error = openFile()) {
            m_error = error;
            return error;
        }
    }
    QByteArray bytes;
    if (m_unwritten > 0)
        bytes = UnwrittenNote(m_unwritten).toUtf8() + '\n';
    m_unwritten = 0;
    bytes.append(m_kept);
    m_kept.clear();
    m_error = writeOut(bytes);
    m_kept = std::move(bytes); // the rest, when it failed again
    return m_error;
}

int TLogFile::openFile()
{
    const QFileInfo info(m_path);
    QDir().mkpath(info.absolutePath());
    ::chmod(QFile::encodeName(info.absolutePath()).constData(), 0700);
    m_fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (m_fd < 0)
        return errno != 0 ? errno : EIO;
    ::fchmod(m_fd, 0600); // a file left by an older run keeps no wider rights
    struct stat st {};
    m_size = ::fstat(m_fd, &st) == 0 ? qint64(st.st_size) : 0;
    return 0;
}

int TLogFile::writeOut(QByteArray& bytes)
{
    // Cut at line ends so a line never straddles two files.
    qsizetype from = 0;
    while (from < bytes.size()) {
        qsizetype end = bytes.indexOf('\n', from);
        end = end < 0 ? bytes.size() : end + 1;
        // As many whole lines as fit; a line longer than a file goes alone into a fresh one.
        qsizetype to = end;
        while (to < bytes.size()) {
            qsizetype next = bytes.indexOf('\n', to);
            next = next < 0 ? bytes.size() : next + 1;
            if (m_size + (next - from) > m_maxBytes)
                break;
            to = next;
        }
        if (m_size > 0 && m_size + (to - from) > m_maxBytes) {
            if (const int error = rotate()) {
                bytes.remove(0, from);
                return error;
            }
            continue;
        }
        while (from < to) {
            const int failWith = m_failWith.load();
            const ssize_t n = failWith != 0 ? (errno = failWith, -1)
                                            : ::write(m_fd, bytes.constData() + from, size_t(to - from));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // A full or failing disk: the rest waits for the next try (a line cut
                // here is finished then, in its place).
                const int error = errno != 0 ? errno : EIO;
                bytes.remove(0, from);
                return error;
            }
            from += n;
            m_size += n;
        }
    }
    bytes.clear();
    return 0;
}

int TLogFile::rotate()
{
    ::close(m_fd);
    m_fd = -1;
    const auto name = [this](int i) { return i == 0 ? m_path : m_path + QLatin1Char('.') + QString::number(i); };
    QFile::remove(name(m_files - 1));
    for (int i = m_files - 2; i >= 0; --i)
        QFile::rename(name(i), name(i + 1));
    return openFile();
}
