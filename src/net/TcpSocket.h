#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

namespace telvora {

// A failure of the socket layer; `kind` tells the link how to report it.
class TcpError : public std::runtime_error {
public:
    enum class Kind {
        Failed,       // any other failure (refused, unreachable, reset, ...)
        PeerClosed,   // the peer closed the connection in order
        SocketClosed, // the socket had already been closed or shut down here
        TimedOut,     // a bounded wait ran out
    };
    TcpError(Kind kind, const QString& message)
        : std::runtime_error(message.toStdString()), m_kind(kind), m_message(message) {}
    Kind kind() const { return m_kind; }
    const QString& message() const { return m_message; }

private:
    Kind m_kind;
    QString m_message;
};

// One address of a host as the system's connect takes it: the bytes of a
// socket address of `family`, port included. Opaque outside this layer.
struct TcpAddress {
    int family = 0;
    QByteArray sockaddr;
};

// Name lookup: every address of `host` for `port`, in the order to try them.
// Throws TcpError when the name cannot be resolved.
using TcpResolver = std::function<QList<TcpAddress>(const QString& host, quint16 port)>;

// The system's name lookup. Throws "Cannot resolve host <host>: <cause>".
QList<TcpAddress> lookUpHost(const QString& host, quint16 port);

// The system's lookup of a numeric address ("127.0.0.1", "::1"); empty when
// `host` is a name, which only lookUpHost (and its wait) can answer.
std::optional<QList<TcpAddress>> lookUpNumericHost(const QString& host, quint16 port);

// Wakes a thread waiting in TcpSocket::connect or TcpSocket::wait from any
// other thread; it stays raised until the waiting thread clears it.
class TcpWakeup {
public:
    TcpWakeup();
    ~TcpWakeup();
    TcpWakeup(const TcpWakeup&) = delete;
    TcpWakeup& operator=(const TcpWakeup&) = delete;

    void raise();
    void clear();
    // Readable while raised.
    int fd() const { return m_readFd; }

private:
    int m_readFd = -1;
    int m_writeFd = -1;
};

// The few socket calls the link needs, in one place per operating system.
// Not a general socket class: one connection, used by one thread (the link's
// I/O thread); only a TcpWakeup crosses threads. Reads and writes never block:
// the thread waits in `wait` for whatever it can do next.
class TcpSocket {
public:
    using Clock = std::chrono::steady_clock;

    // What `wait` found ready.
    enum Ready : int { Readable = 1, Writable = 2, Woken = 4 };

    TcpSocket();
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Resolves host and connects to the first of its addresses that answers,
    // all within timeoutMs, blocking the calling thread (see the next one).
    void connect(const QString& host, quint16 port, int timeoutMs);
    // Connects to the first of `addresses` (those of `host`) that answers before `deadline`.
    // Attempts start in address order and run side by side: the next starts
    // once the one before has failed or has had a short head start (at most
    // an equal share of the time) without an answer, so an address that never
    // answers does not use up the time of the others. Throws TcpError: the
    // last failure when every address failed, TimedOut when the time ran out
    // first, SocketClosed when `wakeup` was raised meanwhile.
    void connect(const QString& host, const QList<TcpAddress>& addresses, Clock::time_point deadline,
                 const TcpWakeup* wakeup = nullptr);
    // Replaces the name lookup of later connects by host; empty means lookUpHost.
    void setResolver(TcpResolver resolver) { m_resolver = std::move(resolver); }
    bool isOpen() const;

    // Waits until the socket is readable (data, the peer's close or an error)
    // when `read`, writable when `write`, or `wakeup` is raised; timeoutMs < 0
    // waits without limit. Returns the Ready bits, 0 on time-out.
    int wait(bool read, bool write, const TcpWakeup& wakeup, int timeoutMs);
    // Appends what can be read without blocking to `into`; throws PeerClosed
    // when the peer has closed and nothing is left to read.
    void receiveAvailable(QByteArray& into);
    // Writes what the system takes now, without a signal on a broken
    // connection; returns the count, 0 when it takes nothing. Throws TcpError.
    qsizetype sendAvailable(QByteArrayView bytes);

    // Sends the end of the stream after everything written so far.
    void shutdownWrite();
    void close();

private:
    int m_fd = -1;
    TcpResolver m_resolver;
};

} // namespace telvora
