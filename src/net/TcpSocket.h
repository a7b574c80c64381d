#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <functional>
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

// The few blocking socket calls the link needs, in one place per operating
// system. Not a general socket class: one connection, one writer thread, one
// reader thread; `shutdown` and `close` follow the link's rules (shutdown may
// come from either thread, close only when no reader runs).
class TcpSocket {
public:
    TcpSocket();
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Resolves host and connects to the first of its addresses that answers,
    // all within timeoutMs. Attempts start in address order and run side by
    // side: the next starts once the one before has failed or has had a short
    // head start (at most an equal share of timeoutMs) without an answer, so
    // an address that never answers does not use up the time of the others.
    // Throws TcpError: the last failure when every address failed, TimedOut
    // when the time ran out first.
    void connect(const QString& host, quint16 port, int timeoutMs);
    // Replaces the name lookup of later connects; empty means lookUpHost.
    void setResolver(TcpResolver resolver) { m_resolver = std::move(resolver); }
    bool isOpen() const;

    // Writes every byte; never raises a signal on a broken connection.
    // A write stalled for longer than the send time-out fails with TimedOut.
    void sendAll(QByteArrayView bytes);

    // Waits until data, the peer's close or a shutdown can be read; false on time-out.
    bool waitReadable(int timeoutMs);
    // Appends what can be read without blocking to `into`; throws PeerClosed
    // when the peer has closed and nothing is left to read.
    void receiveAvailable(QByteArray& into);

    // Ends both directions; wakes a reader waiting in waitReadable. Safe to
    // call from the reader thread while the owner writes, and more than once.
    void shutdown();
    void close();

private:
    int m_fd = -1;
    TcpResolver m_resolver;
};

} // namespace telvora
