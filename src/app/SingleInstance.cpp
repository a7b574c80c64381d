#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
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

} // namespace

SingleInstance::SingleInstance(const QString& profileFolder, QObject* parent)
    : QObject(parent)
    , m_folder(profileFolder)
    , m_serverName(ServerName(profileFolder))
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
    // The socket lives in the shared temporary folder: the user is part of the name.
    hash.addData(QByteArray::number(quint64(::getuid())));
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(folder.toUtf8());
    return QStringLiteral("telvora-") + QString::fromLatin1(hash.result().toHex().left(20));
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
        case Lock::Failed:
            return Role::Unguarded;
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
    if (m_server) {
        m_server->close();
        delete m_server; // with the connections it accepted
        m_server = nullptr;
    }
    if (m_lockFd >= 0) {
        ::close(m_lockFd); // drops the flock
        m_lockFd = -1;
    }
}

SingleInstance::Lock SingleInstance::tryLock()
{
    if (m_lockFd < 0) {
        const QString path = LockPath(m_folder);
        m_lockFd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_lockFd < 0) {
            qCWarning(lcInstance).noquote() << "cannot open the lock file" << path << ":" << errnoText();
            return Lock::Failed;
        }
    }
    int rc;
    do
        rc = ::flock(m_lockFd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return Lock::Taken;
    if (errno == EWOULDBLOCK)
        return Lock::Held;
    // A file system without locks: running unguarded beats not running.
    qCWarning(lcInstance).noquote() << "cannot lock" << LockPath(m_folder) << ":" << errnoText();
    ::close(m_lockFd);
    m_lockFd = -1;
    return Lock::Failed;
}

void SingleInstance::listen()
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    // Only the lock's holder gets here, so a socket of this name is what a
    // crashed run left behind.
    QLocalServer::removeServer(m_serverName);
    if (!m_server->listen(m_serverName)) {
        // The program still runs alone; a later start just cannot raise its window.
        qCWarning(lcInstance).noquote() << "cannot listen on" << m_serverName << ":" << m_server->errorString();
        delete m_server;
        m_server = nullptr;
    }
}

SingleInstance::Answer SingleInstance::askHolder()
{
    QLocalSocket socket;
    socket.connectToServer(m_serverName);
    if (!socket.waitForConnected(kConnectMs))
        return Answer::NotReached;
    socket.write(kRequest);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(kConnectMs))
            return Answer::NotReached;
    }
    QElapsedTimer clock;
    clock.start();
    QByteArray reply;
    while (!reply.contains('\n') && reply.size() < kMaxLine) {
        const qint64 left = kReplyMs - clock.elapsed();
        if (left <= 0)
            return Answer::Unanswered;
        if (!socket.waitForReadyRead(int(left))) {
            // Closed without an answer: the holder is going away.
            return socket.state() == QLocalSocket::ConnectedState ? Answer::Unanswered : Answer::NotReached;
        }
        reply += socket.read(kMaxLine);
    }
    return reply == kReply ? Answer::Acknowledged : Answer::Unanswered;
}

void SingleInstance::onNewConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                // One short line is all a later start sends.
                if (socket->bytesAvailable() > kMaxLine)
                    socket->abort();
                return;
            }
            const QByteArray line = socket->readLine(kMaxLine + 1);
            if (line == kRequest) {
                qCInfo(lcInstance).noquote() << "a second start on this profile asked for the window";
                emit activationRequested();
                socket->write(kReply);
            }
            socket->disconnectFromServer();
        });
    }
}

} // namespace telvora
