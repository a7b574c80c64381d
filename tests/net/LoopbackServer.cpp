#include "LoopbackServer.h"

#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

int listenOn(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

bool waitReadable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

} // namespace

LoopbackServer::LoopbackServer()
{
    m_fd = listenOn(m_port);
}

LoopbackServer::~LoopbackServer()
{
    ::close(m_fd);
}

std::unique_ptr<LoopbackServer::Peer> LoopbackServer::accept(int timeoutMs)
{
    if (!waitReadable(m_fd, timeoutMs))
        return nullptr;
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? nullptr : std::make_unique<Peer>(fd);
}

int LoopbackServer::unusedPort()
{
    int port = 0;
    ::close(listenOn(port));
    return port;
}

LoopbackServer::Peer::~Peer()
{
    close();
}

bool LoopbackServer::Peer::send(const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

QByteArray LoopbackServer::Peer::read(qsizetype n, int timeoutMs)
{
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    while (out.size() < n) {
        const int left = timeoutMs - int(clock.elapsed());
        if (left <= 0 || !waitReadable(m_fd, left))
            break;
        char buf[65536];
        const ssize_t got = ::recv(m_fd, buf, qMin<qsizetype>(sizeof buf, n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(buf, got);
    }
    return out;
}

bool LoopbackServer::Peer::waitForEof(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const int left = timeoutMs - int(clock.elapsed());
        if (left <= 0 || !waitReadable(m_fd, left))
            return false;
        char buf[4096];
        const ssize_t got = ::recv(m_fd, buf, sizeof buf, 0);
        if (got == 0)
            return true;
        if (got < 0 && errno != EINTR)
            return true; // reset counts as closed
    }
}

void LoopbackServer::Peer::abort()
{
    if (m_fd < 0)
        return;
    const linger hard{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
}

void LoopbackServer::Peer::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

SilentServer::SilentServer()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7F000002); // 127.0.0.2
    socklen_t len = sizeof addr;
    // Backlog 0 still queues one connection: the filler takes that place.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 0) != 0
        || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (m_fd >= 0)
            ::close(m_fd);
        throw std::runtime_error("cannot listen on 127.0.0.2");
    }
    m_port = ntohs(addr.sin_port);
    m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_filler < 0 || ::connect(m_filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (m_filler >= 0)
            ::close(m_filler);
        ::close(m_fd);
        throw std::runtime_error("cannot fill the queue on 127.0.0.2");
    }
}

SilentServer::~SilentServer()
{
    ::close(m_filler);
    ::close(m_fd);
}
