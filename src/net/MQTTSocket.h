#pragma once

#include "base/Error.h"
#include "net/TcpSocket.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class QIODevice;

// The plain TCP connection beneath one MQTT client.
//
// All operations are called on the thread that owns the link (the UI thread),
// and every event is raised there. One reader thread per connection collects
// received bytes and queues them, read failures and the loss of the connection
// to the owning thread, in order and without ever waiting for it.
//
// Initialize and Send raise telvora::Error; read failures arrive as events. Queued
// events that have not run when the link is destroyed, or when Initialize opens
// the next connection, are dropped, so they never reach a destroyed link or
// feed a new connection with bytes of the old one.
class TMQTTSocket : public QObject {
    Q_OBJECT
public:
    using TOnResponseWithStrData = std::function<void(const QByteArray& ABytes)>;
    using TExceptionEvent = std::function<void(const QString& Text)>;
    using TNotifyEvent = std::function<void(TMQTTSocket& Sender)>;

    // Bounded so that an unreachable host never freezes the window for long.
    static constexpr int ConnectTimeoutMs = 5000;

    explicit TMQTTSocket(QObject* AOwner = nullptr);
    ~TMQTTSocket() override;

    // Connects to AServer:APort (low 16 bits of APort), blocking the calling
    // thread until connected or failed; the connect over all addresses of the
    // host takes at most ConnectTimeoutMs (name resolution is the system's),
    // and an address that never answers leaves time for the others (see
    // TcpSocket::connect). OnConnected runs inside this call once the
    // connection is open, before the reader starts.
    // Raises telvora::Error "[TMQTTSocket.Initialize] : <cause>".
    void Initialize(const QString& AServer, int APort);
    // Replaces the name lookup of later connects (tests hand in addresses
    // of their own); empty means the system's.
    void SetResolver(telvora::TcpResolver AResolver);

    // Writes the whole stream from its first byte, nothing added.
    // Raises telvora::Error "[TMQTTSocket.Send] : <cause>".
    void Send(const QByteArray& Stream);
    // Same, for a device: from offset 0 whatever its current position.
    void Send(QIODevice& Stream);
    // Writes the text (UTF-8) followed by CR LF.
    // Raises telvora::Error "[TMQTTSocket.SendRequest] : <cause>".
    void SendRequest(const QString& ARequest);

    // Stops the reader, closes the connection and, when it was still open,
    // raises OnDisconnected before returning. Nothing happens on a closed link.
    void Close();
    void CloseDelayed() { Close(); }
    void UnInitialize() { Close(); }

    // True while the connection is open.
    bool Connected() const;

    // The link seen as its TCP connection, for hooking OnConnected/OnDisconnected.
    TMQTTSocket& IdSocket() { return *this; }

    const QString& Host() const { return m_host; }
    int Port() const { return m_port; }

    // Reader events, raised on the owning thread, in the order they happened.
    TOnResponseWithStrData OnDataReceived; // every received byte once, in order
    TExceptionEvent OnException;           // the reader stopped on an error
    TNotifyEvent OnDisconnect;             // the peer closed or the connection failed

    // Notifications of the connection itself, raised synchronously.
    TNotifyEvent OnConnected;    // inside Initialize, once connected
    TNotifyEvent OnDisconnected; // inside Close, when the connection was open

private:
    enum class FailureKind { Failed, PeerClosed, SocketClosed };

    void StopReader();
    void ReaderLoop(QObject* context);
    void ReadExp(QObject* context, FailureKind kind, const QString& message);
    void DeliverData(const QByteArray& bytes);
    void DeliverException(const QString& message);
    void DeliverDisconnect();
    void WriteAll(const QByteArray& bytes, const char* operation);

    QString m_host;
    int m_port = 0;
    std::unique_ptr<telvora::TcpSocket> m_socket;
    std::atomic<bool> m_open{false};
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
    // Receiver of the reader's queued events for the current connection.
    std::unique_ptr<QObject> m_context;
};
