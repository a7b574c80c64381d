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

using Clock = TcpSocket::Clock;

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

// Makes a connected descriptor what the link expects (it stays non-blocking:
// the link's thread waits in poll, never in a read or a write); returns it.
int finishConnect(int fd)
{
    // Every packet goes out as one write; Nagle would hold a small one back
    // until the previous one is acknowledged (up to the peer's delayed ACK).
    const int noDelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    return fd;
}

// The first of `addresses` to connect before `deadline`, attempts staggered as
// TcpSocket::connect describes; the losers are closed. Throws `last` updated
// by every failure when all failed, TimedOut when the deadline came first,
// SocketClosed when `wakeFd` (if >= 0) became readable.
int connectFirst(const QList<TcpAddress>& addresses, Clock::time_point deadline, TcpError last, int wakeFd)
{
    std::vector<pollfd> pending; // in address order; the wake-up is polled after them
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
            pending.push_back(pollfd{wakeFd, POLLIN, 0}); // a negative fd is ignored by poll
            const int n = ::poll(pending.data(), nfds_t(pending.size()), int(wait.count()));
            const bool woken = pending.back().revents != 0;
            pending.pop_back();
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw failure(errno);
            if (woken) {
                closePending();
                throw TcpError(TcpError::Kind::SocketClosed, QStringLiteral("Connect interrupted"));
            }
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

TcpWakeup::TcpWakeup()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw failure(errno);
    m_readFd = fds[0];
    m_writeFd = fds[1];
}

TcpWakeup::~TcpWakeup()
{
    ::close(m_readFd);
    ::close(m_writeFd);
}

void TcpWakeup::raise()
{
    // A full pipe is raised already.
    const char one = 1;
    while (::write(m_writeFd, &one, 1) < 0 && errno == EINTR) {
    }
}

void TcpWakeup::clear()
{
    char sink[64];
    while (::read(m_readFd, sink, sizeof sink) > 0) {
    }
}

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

std::optional<QList<TcpAddress>> lookUpNumericHost(const QString& host, quint16 port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    addrinfo* list = nullptr;
    const QByteArray service = QByteArray::number(port);
    if (::getaddrinfo(host.toUtf8().constData(), service.constData(), &hints, &list) != 0)
        return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
    QList<TcpAddress> addresses;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next)
        addresses.append(TcpAddress{ai->ai_family, QByteArray(reinterpret_cast<const char*>(ai->ai_addr),
                                                              qsizetype(ai->ai_addrlen))});
    return addresses;
}

void TcpSocket::connect(const QString& host, quint16 port, int timeoutMs)
{
    close();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    connect(host, m_resolver ? m_resolver(host, port) : lookUpHost(host, port), deadline);
}

void TcpSocket::connect(const QString& host, const QList<TcpAddress>& addresses, Clock::time_point deadline,
                        const TcpWakeup* wakeup)
{
    close();
    m_fd = connectFirst(addresses, deadline,
                        TcpError(TcpError::Kind::Failed, QStringLiteral("No address for host %1").arg(host)),
                        wakeup ? wakeup->fd() : -1);
}

bool TcpSocket::isOpen() const
{
    return m_fd >= 0;
}

int TcpSocket::wait(bool read, bool write, const TcpWakeup& wakeup, int timeoutMs)
{
    if (m_fd < 0)
        throw TcpError(TcpError::Kind::SocketClosed, QStringLiteral("Not connected"));
    pollfd p[2] = {{m_fd, short((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0}, {wakeup.fd(), POLLIN, 0}};
    const int n = ::poll(p, 2, timeoutMs);
    if (n < 0) {
        if (errno == EINTR)
            return 0;
        throw failure(errno);
    }
    if (p[0].revents & POLLNVAL)
        throw TcpError(TcpError::Kind::SocketClosed, QStringLiteral("Socket closed"));
    int ready = p[1].revents ? Woken : 0;
    // A failed or closed connection shows to whichever call comes next.
    const bool broken = p[0].revents & (POLLERR | POLLHUP);
    if (read && (broken || (p[0].revents & POLLIN)))
        ready |= Readable;
    if (write && (broken || (p[0].revents & POLLOUT)))
        ready |= Writable;
    return ready;
}

qsizetype TcpSocket::sendAvailable(QByteArrayView bytes)
{
    if (m_fd < 0)
        throw TcpError(TcpError::Kind::SocketClosed, QStringLiteral("Not connected"));
    for (;;) {
        const ssize_t n = ::send(m_fd, bytes.data(), size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return qsizetype(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        throw failure(errno);
    }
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

void TcpSocket::shutdownWrite()
{
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_WR);
}

void TcpSocket::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace telvora
