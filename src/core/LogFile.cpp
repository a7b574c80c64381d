#include "core/LogFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

TLogFile::~TLogFile()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
}

void TLogFile::Start(const QString& path, qint64 maxBytes, int files)
{
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable() || m_stop)
        return;
    m_path = path;
    m_maxBytes = qMax<qint64>(1, maxBytes);
    m_files = qMax(1, files);
    m_thread = std::thread([this] { run(); });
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
    bool wasEmpty = false;
    {
        std::lock_guard lock(m_mutex);
        wasEmpty = m_queue.isEmpty();
        // Once one line is dropped the rest wait for the writer too, so the
        // note marks one gap in order instead of lines missing here and there.
        if (m_dropped > 0 || (!wasEmpty && m_queue.size() + bytes.size() > m_maxQueued)) {
            ++m_dropped;
            return;
        }
        m_queue.append(bytes);
        ++m_queued;
    }
    // The writer sleeps only on an empty queue; waking it for every line of a burst costs a system call each.
    if (wasEmpty)
        m_wake.notify_one();
}

QString TLogFile::DroppedNote(quint64 count)
{
    return QStringLiteral("[%1 log lines not written: the log file could not keep up]").arg(count);
}

void TLogFile::Flush()
{
    std::unique_lock lock(m_mutex);
    if (!m_thread.joinable())
        return;
    const quint64 target = m_queued;
    m_done.wait(lock, [&] { return m_written >= target || m_stop; });
}

void TLogFile::run()
{
    const bool opened = openFile();
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_queue.isEmpty(); });
        if (m_queue.isEmpty() && m_stop)
            break;
        QByteArray bytes;
        bytes.swap(m_queue);
        if (m_dropped > 0) {
            // The dropped lines came after everything taken here.
            bytes.append(DroppedNote(m_dropped).toUtf8()).append('\n');
            m_dropped = 0;
        }
        const quint64 upTo = m_queued;
        lock.unlock();
        if (opened)
            writeOut(bytes);
        lock.lock();
        m_written = upTo;
        m_done.notify_all();
    }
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
