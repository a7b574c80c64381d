#include "store/WalSync.h"

#include <QFile>
#include <QMetaObject>

#include <cerrno>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

TWalSync::TWalSync(QString walPath, Done done, QObject* parent)
    : QObject(parent)
    , m_path(std::move(walPath))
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
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || m_asked != 0; });
        if (m_stop)
            return;
        const quint64 generation = std::exchange(m_asked, 0);
        lock.unlock();
        const int error = SyncFile(m_path);
        lock.lock();
        if (m_stop)
            return;
        // Posted while the destructor cannot have passed its join yet.
        QMetaObject::invokeMethod(
            this, [this, generation, error] {
                if (m_done)
                    m_done(generation, error);
            },
            Qt::QueuedConnection);
    }
}
