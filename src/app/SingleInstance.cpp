#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcInstance, "telvora.instance")

namespace telvora {

namespace {

// The whole conversation: the later start asks, the holder answers once its
// window is up front.
const QByteArray kRequest = QByteArrayLiteral("activate\n");
const QByteArray kReply = QByteArrayLiteral("ok\n");
constexpr qint64 kMaxLine = 64;

constexpr int kConnectMs = 1000;
// The holder answers from its event loop; one still starting up answers later,
// from the request already in its socket.
constexpr int kReplyMs = 5000;
// How long a later start keeps trying while the lock is held but nobody
// answers: a holder between giving the socket up and giving the lock up.
constexpr int kHandOverMs = 10000;
constexpr int kRetryMs = 50;

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The socket calls are the system's own: the program needs nothing else of a
// network library, and loading one costs every start its share.
bool socketAddress(const QString& path, sockaddr_un& address)
{
    const QByteArray native = QFile::encodeName(path);
    address = {};
    address.sun_family = AF_UNIX;
    if (native.size() >= qsizetype(sizeof(address.sun_path)))
        return false;
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    return true;
}

// Waits for `events` on `fd` until `deadline`; false when the time ran out or the wait failed.
bool waitFor(int fd, short events, const QElapsedTimer& clock, qint64 limitMs)
{
    for (;;) {
        const qint64 left = limitMs - clock.elapsed();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, int(left));
        if (rc > 0)
            return true;
        if (rc < 0 && errno != EINTR)
            return false;
    }
}

// One later start's request: a short line, answered once.
class Caller : public QObject {
public:
    Caller(int fd, std::function<void()> activate, QObject* parent)
        : QObject(parent)
        , m_fd(fd)
        , m_activate(std::move(activate))
        , m_notifier(fd, QSocketNotifier::Read, this)
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, &Caller::read);
    }
    ~Caller() override { ::close(m_fd); }

private:
    void read()
    {
        char buffer[kMaxLine + 1];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n > 0)
            m_line.append(buffer, n);
        if (n > 0 && !m_line.contains('\n') && m_line.size() <= kMaxLine)
            return; // the rest of the line is on its way
        if (m_line == kRequest) {
            qCInfo(lcInstance).noquote() << "a second start on this profile asked for the window";
            m_activate();
            // Three bytes into an empty socket buffer: taken at once or not at all.
            (void)::send(m_fd, kReply.constData(), size_t(kReply.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        // Answered, closed, or more than one short line: done with this caller.
        m_notifier.setEnabled(false);
        deleteLater();
    }

    int m_fd;
    std::function<void()> m_activate;
    QSocketNotifier m_notifier;
    QByteArray m_line;
};

} // namespace

SingleInstance::SingleInstance(const QString& profileFolder, QObject* parent)
    : QObject(parent)
    , m_folder(profileFolder)
    , m_socketPath(SocketPath(profileFolder))
{
}

SingleInstance::~SingleInstance()
{
    Release();
}

QString SingleInstance::ServerName(const QString& profileFolder)
{
    // The same folder reached through a link is the same profile.
    const QFileInfo info(profileFolder);
    QString folder = info.canonicalFilePath();
    if (folder.isEmpty())
        folder = QDir::cleanPath(info.absoluteFilePath());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArray::number(quint64(::getuid())));
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(folder.toUtf8());
    return QStringLiteral("telvora-") + QString::fromLatin1(hash.result().toHex().left(20));
}

QString SingleInstance::SocketPath(const QString& profileFolder)
{
    // Checked as the folder itself (lstat), not whatever a link points to.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && runtime.startsWith('/')) {
        struct stat info;
        if (::lstat(runtime.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid()
            && (info.st_mode & 0777) == 0700)
            return QDir(QFile::decodeName(runtime)).filePath(ServerName(profileFolder));
        qCWarning(lcInstance).noquote() << "XDG_RUNTIME_DIR is not a folder of this user's alone (mode 0700):"
                                        << QFile::decodeName(runtime);
    }
    return QDir(profileFolder).filePath(QStringLiteral("telvora.socket"));
}

QString SingleInstance::LockPath(const QString& profileFolder)
{
    return QDir(profileFolder).filePath(QStringLiteral("telvora.lock"));
}

SingleInstance::Role SingleInstance::Start()
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        switch (tryLock()) {
        case Lock::Taken:
            listen();
            return Role::Primary;
        case Lock::Missing:
            return Role::NoProfile;
        case Lock::Failed:
            return Role::Refused;
        case Lock::Held:
            break;
        }
        switch (askHolder()) {
        case Answer::Acknowledged:
            qCInfo(lcInstance).noquote() << "already running for this profile; its window was brought to the front";
            return Role::Secondary;
        case Answer::Unanswered:
            qCInfo(lcInstance).noquote() << "already running for this profile; its window comes to the front once it has started";
            return Role::Secondary;
        case Answer::NotReached:
            break;
        }
        // Nobody answers: the holder is giving the profile up, or has just taken
        // it and is not listening yet. Either way the next round decides.
        if (clock.elapsed() >= kHandOverMs) {
            qCWarning(lcInstance).noquote() << "the profile is in use by a program that does not answer:" << LockPath(m_folder);
            return Role::Secondary;
        }
        QThread::msleep(kRetryMs);
    }
}

void SingleInstance::Release()
{
    // Socket first: a start that finds the lock still held retries until it is free.
    if (m_listenFd >= 0) {
        delete m_listening;
        m_listening = nullptr;
        ::unlink(QFile::encodeName(m_socketPath).constData());
        ::close(m_listenFd);
        m_listenFd = -1;
        // Callers not answered yet see their connection close.
        qDeleteAll(findChildren<Caller*>(Qt::FindDirectChildrenOnly));
    }
    if (m_lockFd >= 0) {
        ::close(m_lockFd); // drops the flock
        m_lockFd = -1;
    }
}

SingleInstance::Lock SingleInstance::tryLock()
{
    const QString path = LockPath(m_folder);
    // Two programs on one profile would log in with the same client ids and
    // file every message twice: a lock that cannot be taken stops the start.
    const auto refuse = [&](const QString& what) {
        m_reason = QStringLiteral("the lock file %1 %2").arg(path, what);
        qCWarning(lcInstance).noquote() << m_reason;
        if (m_lockFd >= 0)
            ::close(m_lockFd);
        m_lockFd = -1;
        return Lock::Failed;
    };
    if (m_lockFd < 0) {
        // Not through a link: whoever placed it would choose the file we lock.
        m_lockFd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                          0600);
        if (m_lockFd < 0) {
            if (errno == ELOOP)
                return refuse(QStringLiteral("is a symbolic link"));
            if ((errno == ENOENT || errno == ENOTDIR) && !QFileInfo(m_folder).isDir())
                return Lock::Missing;
            return refuse(QStringLiteral("cannot be opened: ") + errnoText());
        }
        struct stat info;
        if (::fstat(m_lockFd, &info) != 0)
            return refuse(QStringLiteral("cannot be examined: ") + errnoText());
        if (!S_ISREG(info.st_mode))
            return refuse(QStringLiteral("is not a plain file"));
    }
    int rc;
    do
        rc = ::flock(m_lockFd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return Lock::Taken;
    if (errno == EWOULDBLOCK)
        return Lock::Held;
    // A file system without locks, say.
    return refuse(QStringLiteral("cannot be locked: ") + errnoText());
}

void SingleInstance::listen()
{
    // The program still runs alone when this fails; a later start just cannot raise its window.
    const auto give_up = [this](const QString& what) {
        qCWarning(lcInstance).noquote() << "cannot listen on" << m_socketPath << ":" << what;
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        m_listenFd = -1;
    };
    sockaddr_un address;
    if (!socketAddress(m_socketPath, address))
        return give_up(QStringLiteral("the path is too long"));
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listenFd < 0)
        return give_up(errnoText());
    // Only the lock's holder gets here, so a socket of this name is what a
    // crashed run left behind.
    const QByteArray path = QFile::encodeName(m_socketPath);
    ::unlink(path.constData());
    // The socket is the user's alone from its first moment: it is made in a
    // folder only the user can enter, narrowed there, then moved into place
    // (beside its place, since a move does not cross file systems).
    QByteArray folder =
        QFile::encodeName(QFileInfo(m_socketPath).dir().filePath(QStringLiteral("telvora-XXXXXX")));
    if (!::mkdtemp(folder.data()))
        return give_up(errnoText());
    const QByteArray inside = folder + "/socket";
    sockaddr_un private_address;
    bool ok = socketAddress(QFile::decodeName(inside), private_address)
        && ::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&private_address), sizeof private_address) == 0
        && ::chmod(inside.constData(), S_IRUSR | S_IWUSR) == 0 && ::rename(inside.constData(), path.constData()) == 0;
    const QString failure = ok ? QString() : errnoText();
    ::unlink(inside.constData());
    ::rmdir(folder.constData());
    if (!ok)
        return give_up(failure);
    if (::listen(m_listenFd, 8) != 0) {
        const QString text = errnoText();
        ::unlink(path.constData());
        return give_up(text);
    }
    m_listening = new QSocketNotifier(m_listenFd, QSocketNotifier::Read, this);
    connect(m_listening, &QSocketNotifier::activated, this, &SingleInstance::onNewConnection);
}

SingleInstance::Answer SingleInstance::askHolder()
{
    sockaddr_un address;
    if (!socketAddress(m_socketPath, address))
        return Answer::NotReached;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Answer::NotReached;
    const auto answer = [fd](Answer a) {
        ::close(fd);
        return a;
    };
    QElapsedTimer clock;
    clock.start();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // A listener with a full queue: wait for room as a connect would.
        if (errno != EAGAIN && errno != EINPROGRESS)
            return answer(Answer::NotReached);
        int error = 0;
        socklen_t size = sizeof error;
        if (!waitFor(fd, POLLOUT, clock, kConnectMs) || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0
            || error != 0)
            return answer(Answer::NotReached);
    }
    for (qsizetype sent = 0; sent < kRequest.size();) {
        const ssize_t n = ::send(fd, kRequest.constData() + sent, size_t(kRequest.size() - sent), MSG_NOSIGNAL);
        if (n > 0)
            sent += n;
        else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd, POLLOUT, clock, kConnectMs))
                return answer(Answer::NotReached);
        } else
            return answer(Answer::NotReached);
    }
    clock.restart();
    QByteArray reply;
    while (!reply.contains('\n') && reply.size() < kMaxLine) {
        if (!waitFor(fd, POLLIN, clock, kReplyMs))
            return answer(Answer::Unanswered);
        char buffer[kMaxLine];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return answer(Answer::NotReached); // closed without an answer: the holder is going away
        if (n > 0)
            reply.append(buffer, n);
    }
    return answer(reply == kReply ? Answer::Acknowledged : Answer::Unanswered);
}

void SingleInstance::onNewConnection()
{
    for (;;) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return; // nothing more waiting (or a caller that gave up already)
        new Caller(fd, [this] { emit activationRequested(); }, this);
    }
}

} // namespace telvora
