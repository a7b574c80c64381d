// The socket calls of POSIX systems. A port to another system replaces this file.
#include "net/TcpSocket.h"

#include <QByteArray>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace telvora {

namespace {

// A peer that stops reading must not freeze the window: a write that cannot
// make progress for this long fails.
constexpr int SendTimeoutSeconds = 10;
constexpr qsizetype ReadChunk = 64 * 1024;
// Bounds one reader pass so that much buffered input still reaches the owner
// in pieces instead of growing one array without limit.
constexpr qsizetype MaxPerPass = 1024 * 1024;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

TcpError failure(int error)
{
    switch (error) {
    case EBADF:
    case ENOTSOCK:
    case ESHUTDOWN:
        return TcpError(TcpError::Kind::SocketClosed, errnoText(error));
    case EAGAIN:
#if EAGAIN != EWOULDBLOCK
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
        return TcpError(TcpError::Kind::TimedOut, errnoText(error));
    default:
        return TcpError(TcpError::Kind::Failed, errnoText(error));
    }
}

bool setBlocking(int fd, bool blocking)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    return ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

// Connects one address without blocking longer than until `deadline`;
// returns the open descriptor or throws.
int connectOne(const addrinfo& ai, std::chrono::steady_clock::time_point deadline)
{
    const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (fd < 0)
        throw failure(errno);
    auto fail = [fd](TcpError error) -> TcpError {
        ::close(fd);
        return error;
    };
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS)
            throw fail(failure(errno));
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                throw fail(TcpError(TcpError::Kind::TimedOut, QStringLiteral("Connection timed out")));
            pollfd p{fd, POLLOUT, 0};
            const int n = ::poll(&p, 1, int(left.count()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw fail(failure(errno));
            if (n == 0)
                continue; // the deadline check above ends it
            int error = 0;
            socklen_t len = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
                throw fail(failure(errno));
            if (error != 0)
                throw fail(failure(error));
            break;
        }
    }
    if (!setBlocking(fd, true))
        throw fail(failure(errno));
    const timeval sendTimeout{SendTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    // Every packet goes out as one write; Nagle would hold a small one back
    // until the previous one is acknowledged (up to the peer's delayed ACK).
    const int noDelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    return fd;
}

} // namespace

TcpSocket::TcpSocket() = default;

TcpSocket::~TcpSocket()
{
    close();
}

void TcpSocket::connect(const QString& host, quint16 port, int timeoutMs)
{
    close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const QByteArray service = QByteArray::number(port);
    const int rc = ::getaddrinfo(host.toUtf8().constData(), service.constData(), &hints, &list);
    if (rc != 0) {
        const QString cause = rc == EAI_SYSTEM ? errnoText(errno) : QString::fromLocal8Bit(::gai_strerror(rc));
        throw TcpError(TcpError::Kind::Failed, QStringLiteral("Cannot resolve host %1: %2").arg(host, cause));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);

    TcpError last(TcpError::Kind::Failed, QStringLiteral("No address for host %1").arg(host));
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        try {
            m_fd = connectOne(*ai, deadline);
            return;
        } catch (const TcpError& error) {
            last = error;
            if (error.kind() == TcpError::Kind::TimedOut)
                break; // the whole attempt shares one deadline
        }
    }
    throw last;
}

bool TcpSocket::isOpen() const
{
    return m_fd >= 0;
}

void TcpSocket::sendAll(QByteArrayView bytes)
{
    if (m_fd < 0)
        throw TcpError(TcpError::Kind::SocketClosed, QStringLiteral("Not connected"));
    const char* data = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::send(m_fd, data, size_t(left), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                throw TcpError(TcpError::Kind::TimedOut, QStringLiteral("Write timed out"));
            throw failure(errno);
        }
        data += n;
        left -= n;
    }
}

bool TcpSocket::waitReadable(int timeoutMs)
{
    if (m_fd < 0)
        throw TcpError(TcpError::Kind::SocketClosed, QStringLiteral("Not connected"));
    pollfd p{m_fd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeoutMs);
    if (n < 0) {
        if (errno == EINTR)
            return false;
        throw failure(errno);
    }
    if (n > 0 && (p.revents & POLLNVAL))
        throw TcpError(TcpError::Kind::SocketClosed, QStringLiteral("Socket closed"));
    return n > 0;
}

void TcpSocket::receiveAvailable(QByteArray& into)
{
    if (m_fd < 0)
        throw TcpError(TcpError::Kind::SocketClosed, QStringLiteral("Not connected"));
    const qsizetype start = into.size();
    while (into.size() - start < MaxPerPass) {
        const qsizetype at = into.size();
        into.resize(at + ReadChunk);
        const ssize_t n = ::recv(m_fd, into.data() + at, size_t(ReadChunk), MSG_DONTWAIT);
        if (n > 0) {
            into.resize(at + n);
            continue;
        }
        into.resize(at);
        if (n == 0) {
            // Bytes read before the close go out first; the close is seen next pass.
            if (into.size() > start)
                return;
            throw TcpError(TcpError::Kind::PeerClosed, QStringLiteral("Connection closed by peer"));
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        if (into.size() > start)
            return; // deliver what came; the error repeats next pass
        throw failure(errno);
    }
}

void TcpSocket::shutdown()
{
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_RDWR);
}

void TcpSocket::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace telvora
