/*
 * Builds IPv4 loopback addresses and wraps listening, sending and receiving on raw descriptors in
 * bounded loops, so peers driven by Qt socket notifiers never block without limit.
 */
#include "support/LoopbackSocket.h"

#include <QDeadlineTimer>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace telvora::test {

sockaddr_in loopbackAddress(quint16 port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Address and port are stored in network byte order.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

int listenOnLoopback(quint16 port, quint16& bound)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // A peer that listens again on its port must not wait for the old connection's TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = loopbackAddress(port);
    socklen_t len = sizeof addr;
    // getsockname reads back the port the kernel picked when port 0 was asked for; the backlog is
    // 8.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    bound = ntohs(addr.sin_port);
    return fd;
}

bool sendAll(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    QDeadlineTimer deadline(5000);
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE
        // in the test program.
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n > 0) {
            done += n;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (deadline.hasExpired())
                return false;
            QThread::usleep(500);
        } else {
            return false;
        }
    }
    return true;
}

bool readAvailable(int fd, QByteArray& into)
{
    char chunk[65536];
    // Bounded: a sender faster than this loop still leaves the event loop its turn.
    for (int rounds = 0; rounds < 64; ++rounds) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            into.append(chunk, n);
            continue;
        }
        // recv returning 0 means the peer closed, so the result is false; EAGAIN means the socket
        // is drained but still open, so the result is true.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    // After 64 full chunks (up to 4 MiB) this returns true, and the rest is read when the notifier
    // next fires.
    return true;
}

} // namespace telvora::test
