// The socket calls of POSIX systems. A port to another system replaces this file.
#include "net/TcpSocket.h"

#include <QByteArray>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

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

using Clock = std::chrono::steady_clock;

// How long an attempt has to itself before the next address is tried beside
// it: long enough that a healthy first address wins, short enough that a
// silent one (often IPv6 without a route) costs the user little.
constexpr auto AttemptHeadStart = std::chrono::milliseconds(250);

// Starts a non-blocking connect; the descriptor is connected when `connected`
// comes back true, otherwise in progress. Throws when it failed at once.
int startConnect(const TcpAddress& address, bool& connected)
{
    const int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        throw failure(errno);
    const auto* sa = reinterpret_cast<const sockaddr*>(address.sockaddr.constData());
    connected = ::connect(fd, sa, socklen_t(address.sockaddr.size())) == 0;
    if (!connected && errno != EINPROGRESS) {
        const int error = errno;
        ::close(fd);
        throw failure(error);
    }
    return fd;
}

// Makes a connected descriptor what the link expects; returns it or throws.
int finishConnect(int fd)
{
    if (!setBlocking(fd, true)) {
        const int error = errno;
        ::close(fd);
        throw failure(error);
    }
    const timeval sendTimeout{SendTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    // Every packet goes out as one write; Nagle would hold a small one back
    // until the previous one is acknowledged (up to the peer's delayed ACK).
    const int noDelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    return fd;
}

// The first of `addresses` to connect before `deadline`, attempts staggered as
// TcpSocket::connect describes; the losers are closed. Throws `last` updated
// by every failure when all failed, TimedOut when the deadline came first.
int connectFirst(const QList<TcpAddress>& addresses, Clock::time_point deadline, TcpError last)
{
    std::vector<pollfd> pending; // in address order
    const auto closePending = [&pending] {
        for (const pollfd& p : pending)
            ::close(p.fd);
        pending.clear();
    };
    const auto share = (deadline - Clock::now()) / std::max<qsizetype>(addresses.size(), 1);
    const auto headStart = std::min<Clock::duration>(AttemptHeadStart, share);
    qsizetype next = 0;
    auto nextStart = Clock::now();
    try {
        for (;;) {
            const auto now = Clock::now();
            if (now >= deadline) {
                if (pending.empty() && next == addresses.size())
                    throw last;
                closePending();
                throw TcpError(TcpError::Kind::TimedOut, QStringLiteral("Connection timed out"));
            }
            if (next < addresses.size() && (pending.empty() || now >= nextStart)) {
                bool connected = false;
                try {
                    const int fd = startConnect(addresses[next++], connected);
                    if (connected) {
                        closePending();
                        return finishConnect(fd);
                    }
                    pending.push_back(pollfd{fd, POLLOUT, 0});
                    nextStart = now + headStart;
                } catch (const TcpError& error) {
                    last = error;
                    nextStart = now;
                }
                continue;
            }
            if (pending.empty())
                throw last; // every address failed
            const auto until = next < addresses.size() ? std::min(deadline, nextStart) : deadline;
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
            const int n = ::poll(pending.data(), nfds_t(pending.size()), int(wait.count()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw failure(errno);
            for (std::size_t i = 0; i < pending.size();) {
                if (pending[i].revents == 0) {
                    ++i;
                    continue;
                }
                const int fd = pending[i].fd;
                pending.erase(pending.begin() + std::ptrdiff_t(i));
                int error = 0;
                socklen_t len = sizeof error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
                    error = errno;
                if (error == 0) {
                    closePending();
                    return finishConnect(fd);
                }
                ::close(fd);
                last = failure(error);
                nextStart = now; // a failed attempt hands its time to the next
            }
        }
    } catch (...) {
        closePending();
        throw;
    }
}

} // namespace

TcpSocket::TcpSocket() = default;

TcpSocket::~TcpSocket()
{
    close();
}

QList<TcpAddress> lookUpHost(const QString& host, quint16 port)
{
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
    QList<TcpAddress> addresses;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        const QByteArray bytes(reinterpret_cast<const char*>(ai->ai_addr), qsizetype(ai->ai_addrlen));
        addresses.append(TcpAddress{ai->ai_family, bytes});
    }
    return addresses;
}

void TcpSocket::connect(const QString& host, quint16 port, int timeoutMs)
{
    close();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const QList<TcpAddress> addresses = m_resolver ? m_resolver(host, port) : lookUpHost(host, port);
    m_fd = connectFirst(addresses, deadline,
                        TcpError(TcpError::Kind::Failed, QStringLiteral("No address for host %1").arg(host)));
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
