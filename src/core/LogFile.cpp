#include "core/LogFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

TLogFile::TLogFile(qsizetype maxQueuedBytes)
    : m_maxQueued(qMax<qsizetype>(1, maxQueuedBytes))
    , m_worker({.bound = 1, .full = telvora::Worker::Full::Coalesce, .atDestruction = telvora::Worker::Stop::Drain,
                .atStart = [this] { m_opened = openFile(); }})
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

void TLogFile::writeQueued()
{
    QByteArray bytes;
    {
        std::lock_guard lock(m_mutex);
        bytes.swap(m_queue);
        if (m_dropped > 0) {
            // The dropped lines came after everything taken here.
            bytes.append(DroppedNote(m_dropped).toUtf8()).append('\n');
            m_dropped = 0;
        }
    }
    if (m_opened)
        writeOut(bytes);
}

bool TLogFile::openFile()
{
    const QFileInfo info(m_path);
    QDir().mkpath(info.absolutePath());
    ::chmod(QFile::encodeName(info.absolutePath()).constData(), 0700);
    m_fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (m_fd < 0)
        return false;
    ::fchmod(m_fd, 0600); // a file left by an older run keeps no wider rights
    struct stat st {};
    m_size = ::fstat(m_fd, &st) == 0 ? qint64(st.st_size) : 0;
    return true;
}

void TLogFile::writeOut(const QByteArray& bytes)
{
    // Cut at line ends so a line never straddles two files.
    qsizetype from = 0;
    while (from < bytes.size() && m_fd >= 0) {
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
            rotate();
            continue;
        }
        const char* p = bytes.constData() + from;
        qsizetype left = to - from;
        while (left > 0) {
            const ssize_t n = ::write(m_fd, p, size_t(left));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return; // a full or failing disk: the in-memory log goes on
            }
            p += n;
            left -= n;
        }
        m_size += to - from;
        from = to;
    }
}

void TLogFile::rotate()
{
    ::close(m_fd);
    m_fd = -1;
    const auto name = [this](int i) { return i == 0 ? m_path : m_path + QLatin1Char('.') + QString::number(i); };
    QFile::remove(name(m_files - 1));
    for (int i = m_files - 2; i >= 0; --i)
        QFile::rename(name(i), name(i + 1));
    openFile();
}
