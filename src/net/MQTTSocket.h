#pragma once

#include "base/Error.h"
#include "base/Worker.h"
#include "net/TcpSocket.h"
#include "net/TlsOptions.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class QIODevice;

// The TCP connection beneath one MQTT client, plain or secured with TLS.
//
// All operations are called on the thread that owns the link (the UI thread),
// and every event is raised there; none waits for the network (Close only for
// a bounded moment). One I/O thread per connection does the name lookup, the
// connect, the reads and the writes: it owns the socket (a telvora::Worker
// whose one job is the connection). The owner's writes
// go into a bounded queue that the I/O thread drains; the I/O thread queues
// the connection's events (the connect, received bytes, a failure and the
// loss) to the owning thread as the worker's answers, in order and without
// ever waiting for it; while
// more than MaxReceivedWaiting received bytes wait there, it stops reading.
//
// Failures of an open or opening connection arrive as events (exception text,
// then disconnect); only a write to a link that is not connected raises
// telvora::Error. Queued events that have not run when the link is destroyed or
// closed, or when Initialize opens the next connection, are dropped, so they
// never reach a destroyed link or feed a new connection with bytes of the old.
class TMQTTSocket : public QObject {
    Q_OBJECT
public:
    using TOnResponseWithStrData = std::function<void(const QByteArray& ABytes)>;
    using TExceptionEvent = std::function<void(const QString& Text)>;
    using TNotifyEvent = std::function<void(TMQTTSocket& Sender)>;

    // Name lookup and connect together, so that an unreachable host is given up soon.
    static constexpr int ConnectTimeoutMs = 5000;
    // Bytes the owner may have waiting to go out; beyond them the connection fails.
    static constexpr qsizetype MaxQueuedBytes = qsizetype(64) * 1024 * 1024;
    // A peer that takes none of the waiting bytes for this long is given up.
    static constexpr int StallLimitMs = 15000;
    // How long a close goes on writing what is queued (a DISCONNECT, say).
    static constexpr int CloseDrainMs = 500;
    // Received bytes the owner's thread may have waiting; beyond them the I/O
    // thread reads nothing until half of them are taken, so a server faster
    // than the owner is slowed down by TCP instead of filling the memory.
    static constexpr qsizetype MaxReceivedWaiting = qsizetype(8) * 1024 * 1024;
    // What one pass of the I/O thread reads at most (two reads of at most
    // 1 MiB and a chunk each), by which the waiting bytes may pass the bound.
    static constexpr qsizetype MaxReadPass = qsizetype(2) * (1024 + 64) * 1024;

    explicit TMQTTSocket(QObject* AOwner = nullptr);
    // Drains the send queue for at most CloseDrainMs, then closes; raises nothing.
    ~TMQTTSocket() override;

    // Starts connecting to AServer:APort (low 16 bits of APort) and returns at
    // once; a connection still being opened is given up first. Name lookup and
    // connect over all addresses of the host take at most ConnectTimeoutMs (an
    // address that never answers leaves time for the others, see
    // TcpSocket::connect). The result arrives as events: OnConnected, or
    // OnException "[TMQTTSocket.Initialize] : <cause>" followed by OnDisconnect.
    // Raises telvora::Error "[TMQTTSocket.Initialize] : <cause>" only when already
    // connected or when no thread can be started.
    void Initialize(const QString& AServer, int APort);
    // Replaces the name lookup of later connects (tests hand in addresses of
    // their own); empty means the system's. It runs on a thread of its own that
    // is left behind when it does not answer in time, so it must own whatever
    // it uses.
    void SetResolver(telvora::TcpResolver AResolver);
    // Secures later connections with TLS (when options.enabled): the handshake
    // follows the connect within the same ConnectTimeoutMs, and OnConnected
    // comes only once the server's certificate has been accepted; a refusal
    // is an OnException "[TMQTTSocket.Initialize] : <reason>". Above the
    // link every byte is the same as over plain TCP.
    void SetTls(const telvora::TlsOptions& AOptions) { m_tls = AOptions; }
    const telvora::TlsOptions& Tls() const { return m_tls; }
    // Whether the current (or the last) connection was made with TLS; later
    // options do not change it until the next connect.
    bool Secured() const { return m_secured; }
    // Replaces StallLimitMs for later connections (tests).
    void SetStallLimit(int AMilliseconds) { m_stallLimitMs = AMilliseconds; }
    // Replaces MaxReceivedWaiting for later connections (tests).
    void SetReceiveBound(qsizetype ABytes) { m_receiveBound = ABytes; }

    // Queues the whole stream from its first byte, nothing added, and returns.
    // Raises telvora::Error "[TMQTTSocket.Send] : <cause>" when not connected; a
    // write that fails later, a full queue or a stalled peer end the
    // connection with OnException "[TMQTTSocket.Send] : <cause>" and OnDisconnect.
    void Send(const QByteArray& Stream);
    // Same, for a device: from offset 0 whatever its current position.
    void Send(QIODevice& Stream);
    // Queues the text (UTF-8) followed by CR LF.
    // Raises telvora::Error "[TMQTTSocket.SendRequest] : <cause>".
    void SendRequest(const QString& ARequest);

    // Writes what is queued for at most CloseDrainMs, stops the I/O thread,
    // closes the connection and drops its undelivered events; when the owner
    // had been told of the connection and not yet of its end, raises
    // OnDisconnected before returning. Nothing happens on a closed link.
    void Close();
    void CloseDelayed() { Close(); }
    void UnInitialize() { Close(); }

    // Stops (false) or resumes (true) reading from the connection, this one
    // and the next ones; writes go on. While paused nothing is received, so a
    // peer that keeps sending is held back by TCP itself.
    void SetReading(bool AReading);
    bool Reading() const { return !m_paused; }
    // Before a deliberate close: stops reading (as SetReading(false)) and
    // raises now, on this thread, every event of what the I/O thread has read
    // already, so the owner can take it before it says goodbye. Waits for the
    // read under way, up to `deadline`.
    void TakeReceived(std::chrono::steady_clock::time_point deadline);
    // Bytes the I/O thread has received and the owner's thread not yet taken:
    // the peer has spoken, even while they wait. The peak is that of the
    // current (or the last) connection.
    qsizetype ReceivedWaiting() const;
    qsizetype ReceivedWaitingPeak() const;

    // True from OnConnected until the connection fails or is closed.
    bool Connected() const;

    // The link seen as its TCP connection, for hooking OnConnected/OnDisconnected.
    TMQTTSocket& IdSocket() { return *this; }

    const QString& Host() const { return m_host; }
    int Port() const { return m_port; }

    // I/O thread events, raised on the owning thread, in the order they happened.
    TOnResponseWithStrData OnDataReceived; // every received byte once, in order
    TExceptionEvent OnException;           // the connection failed or could not be opened
    TNotifyEvent OnDisconnect;             // after OnException: the connection is gone

    TNotifyEvent OnConnected;    // queued, once connected
    TNotifyEvent OnDisconnected; // inside Close, when the owner knew the connection open

private:
    struct Channel;
    enum class Stop;

    void StopIo(Stop how);
    // `link` is only for the answers, which run on its thread while it lives.
    static void IoLoop(std::shared_ptr<Channel> channel, telvora::Worker::Handle events, TMQTTSocket* link,
                       QString host, quint16 port, telvora::TcpResolver resolver, int stallLimitMs,
                       telvora::TlsOptions tls);
    void Enqueue(const QByteArray& bytes, const char* operation);
    void DeliverConnected();
    void DeliverData(const QByteArray& bytes);
    void DeliverException(const QString& message);
    void DeliverDisconnect();

    QString m_host;
    int m_port = 0;
    int m_stallLimitMs = StallLimitMs;
    qsizetype m_receiveBound = MaxReceivedWaiting;
    telvora::TcpResolver m_resolver;
    telvora::TlsOptions m_tls;
    bool m_secured = false;
    // The current connection's state shared with its I/O thread.
    std::shared_ptr<Channel> m_channel;
    // The I/O thread of the current connection; stopping it drops the events
    // it queued that have not run.
    telvora::Worker m_io;
    // The owner has been told of the connection (OnConnected) and not yet of its end.
    bool m_told = false;
    bool m_paused = false;
};
