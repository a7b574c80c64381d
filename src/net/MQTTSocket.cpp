#include "net/MQTTSocket.h"

#include <QBuffer>
#include <QIODevice>
#include <QLoggingCategory>
#include <QMetaObject>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

Q_LOGGING_CATEGORY(lcLink, "telvora.link", QtWarningMsg)

using telvora::TcpError;

namespace {

// Longest a reader sleeps between looks at its stop flag; Close and the
// destructor also wake it at once by shutting the socket down.
constexpr int PassWaitMs = 100;

// Under a stream of small packets the reader gathers for a moment before it
// hands over, so the UI thread is woken every few hundred microseconds instead
// of once per packet. A packet that arrives alone (no hand-over in the last
// BatchWindow) goes out at once, so chat latency is unchanged. The wait is kept
// short because acknowledgement flows (a window of QoS 1 publishes waiting for
// PUBACKs) stall for as long as it lasts: 1 ms cut their rate to a third.
constexpr auto BatchWindow = std::chrono::milliseconds(2);
constexpr auto BatchWait = std::chrono::microseconds(200);
constexpr qsizetype BatchBytes = 256 * 1024;

const QString InitializePrefix = QStringLiteral("[TMQTTSocket.Initialize] : ");

template <typename F>
void queueTo(QObject* context, F&& call)
{
    QMetaObject::invokeMethod(context, std::forward<F>(call), Qt::QueuedConnection);
}

} // namespace

TMQTTSocket::TMQTTSocket(QObject* AOwner)
    : QObject(AOwner), m_socket(std::make_unique<telvora::TcpSocket>()), m_context(std::make_unique<QObject>())
{
}

TMQTTSocket::~TMQTTSocket()
{
    // The reader goes first and reports nothing; dropping the context then
    // discards whatever it queued and nobody has received yet.
    StopReader();
    m_socket->close();
    m_context.reset();
}

void TMQTTSocket::Initialize(const QString& AServer, int APort)
{
    m_host = AServer;
    m_port = APort;
    if (Connected())
        throw telvora::Error(InitializePrefix + QStringLiteral("Already connected"));

    try {
        StopReader();
        m_socket->close();
        // Events still queued from the previous connection must not feed the new one.
        m_context = std::make_unique<QObject>();

        m_socket->connect(m_host, quint16(APort & 0xFFFF), ConnectTimeoutMs);
        m_open.store(true);
        if (OnConnected) {
            const auto handler = OnConnected;
            handler(*this);
        }
        if (Connected()) {
            m_stop.store(false);
            try {
                m_reader = std::thread(&TMQTTSocket::ReaderLoop, this, m_context.get());
            } catch (const std::system_error& error) {
                qCWarning(lcLink) << "cannot start reader:" << error.what();
                Close();
            }
        }
        if (!Connected())
            throw telvora::Error(QStringLiteral("Cannot connect to server %1:%2").arg(m_host).arg(m_port));
    } catch (const std::exception& error) {
        // An open connection without a reader (the connected handler failed)
        // would never report its loss: close it before reporting the failure.
        if (m_open.load() && !m_reader.joinable())
            Close();
        QString cause;
        if (const auto* link = dynamic_cast<const telvora::Error*>(&error))
            cause = link->message();
        else if (const auto* tcp = dynamic_cast<const TcpError*>(&error))
            cause = tcp->message();
        else
            cause = QString::fromLocal8Bit(error.what());
        throw telvora::Error(InitializePrefix + cause);
    } catch (...) {
        if (m_open.load() && !m_reader.joinable())
            Close();
        throw telvora::Error(InitializePrefix + QStringLiteral("Unknown error"));
    }
}

void TMQTTSocket::SetResolver(telvora::TcpResolver AResolver)
{
    m_socket->setResolver(std::move(AResolver));
}

void TMQTTSocket::Send(const QByteArray& Stream)
{
    WriteAll(Stream, "Send");
}

void TMQTTSocket::Send(QIODevice& Stream)
{
    QByteArray bytes;
    if (auto* buffer = qobject_cast<QBuffer*>(&Stream)) {
        bytes = buffer->data();
    } else if (Stream.isSequential()) {
        bytes = Stream.readAll();
    } else {
        const qint64 position = Stream.pos();
        Stream.seek(0);
        bytes = Stream.readAll();
        Stream.seek(position);
    }
    WriteAll(bytes, "Send");
}

void TMQTTSocket::SendRequest(const QString& ARequest)
{
    WriteAll(ARequest.toUtf8() + "\r\n", "SendRequest");
}

void TMQTTSocket::WriteAll(const QByteArray& bytes, const char* operation)
{
    try {
        m_socket->sendAll(bytes);
    } catch (const TcpError& error) {
        // Part of a packet may be out already, so the stream is ruined: end the
        // connection and let the reader report the loss as for any other.
        if (error.kind() == TcpError::Kind::TimedOut)
            m_socket->shutdown();
        throw telvora::Error(QStringLiteral("[TMQTTSocket.%1] : ").arg(QLatin1String(operation)) + error.message());
    }
}

void TMQTTSocket::Close()
{
    StopReader();
    const bool wasOpen = m_open.exchange(false);
    m_socket->close();
    if (wasOpen && OnDisconnected) {
        const auto handler = OnDisconnected;
        handler(*this);
    }
}

bool TMQTTSocket::Connected() const
{
    return m_open.load() && m_socket->isOpen();
}

void TMQTTSocket::StopReader()
{
    if (!m_reader.joinable())
        return;
    m_stop.store(true);
    m_socket->shutdown(); // wakes a reader waiting for data
    m_reader.join();
}

void TMQTTSocket::ReaderLoop(QObject* context)
{
    QByteArray input;
    auto lastHandOver = std::chrono::steady_clock::time_point{};
    const auto handOver = [&] {
        if (input.isEmpty())
            return;
        queueTo(context, [this, bytes = std::exchange(input, QByteArray())] { DeliverData(bytes); });
        lastHandOver = std::chrono::steady_clock::now();
    };
    try {
        while (!m_stop.load()) {
            if (!m_socket->waitReadable(PassWaitMs))
                continue;
            m_socket->receiveAvailable(input);
            if (!input.isEmpty() && input.size() < BatchBytes
                && std::chrono::steady_clock::now() - lastHandOver < BatchWindow) {
                std::this_thread::sleep_for(BatchWait);
                try {
                    if (!m_stop.load())
                        m_socket->receiveAvailable(input);
                } catch (const TcpError&) {
                    handOver(); // what came before the failure goes first
                    throw;
                }
            }
            handOver();
        }
    } catch (const TcpError& error) {
        // A failure after being told to stop comes from our own shutdown: the
        // closing side reports the loss, the reader stays silent.
        if (!m_stop.load()) {
            FailureKind kind = FailureKind::Failed;
            if (error.kind() == TcpError::Kind::PeerClosed)
                kind = FailureKind::PeerClosed;
            else if (error.kind() == TcpError::Kind::SocketClosed)
                kind = FailureKind::SocketClosed;
            ReadExp(context, kind, error.message());
        }
    } catch (const std::exception& error) {
        // Nothing may escape a thread; report it as a failed connection.
        if (!m_stop.load())
            ReadExp(context, FailureKind::Failed, QString::fromLocal8Bit(error.what()));
    }
    m_stop.store(true);
}

void TMQTTSocket::ReadExp(QObject* context, FailureKind kind, const QString& message)
{
    qCDebug(lcLink) << "reader stopped:" << message;
    // Marked closed before anything is queued, so handlers see the link down.
    m_open.store(false);
    queueTo(context, [this, message] { DeliverException(message); });
    m_socket->shutdown();
    if (kind != FailureKind::SocketClosed)
        queueTo(context, [this] { DeliverDisconnect(); });
}

// The deliveries copy the handler first: it may destroy this link, and with it
// the std::function that is running.
void TMQTTSocket::DeliverData(const QByteArray& bytes)
{
    if (!OnDataReceived) {
        qCDebug(lcLink) << "dropped" << bytes.size() << "received bytes: no receiver";
        return;
    }
    const auto handler = OnDataReceived;
    handler(bytes);
}

void TMQTTSocket::DeliverException(const QString& message)
{
    if (OnException) {
        const auto handler = OnException;
        handler(message);
    }
}

void TMQTTSocket::DeliverDisconnect()
{
    if (OnDisconnect) {
        const auto handler = OnDisconnect;
        handler(*this);
    }
}
