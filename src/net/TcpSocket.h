#pragma once

#include <QByteArrayView>
#include <QString>

#include <stdexcept>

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

    // Resolves host and connects, trying each address in turn, all within
    // timeoutMs. Throws TcpError.
    void connect(const QString& host, quint16 port, int timeoutMs);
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
};

} // namespace telvora
