#include "net/MQTTSocket.h"

#include "net/TlsStream.h"

#include <QBuffer>
#include <QIODevice>
#include <QLoggingCategory>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

Q_LOGGING_CATEGORY(lcLink, "telvora.link", QtWarningMsg)

using telvora::TcpError;
using telvora::TcpSocket;
using Clock = std::chrono::steady_clock;

namespace {

// Under a stream of small packets the I/O thread gathers for a moment before
// it hands over, so the UI thread is woken every few hundred microseconds
// instead of once per packet. A packet that arrives alone (no hand-over in the
// last BatchWindow) goes out at once, so chat latency is unchanged. The wait is
// kept short because acknowledgement flows (a window of QoS 1 publishes waiting
// for PUBACKs) stall for as long as it lasts: 1 ms cut their rate to a third.
constexpr auto BatchWindow = std::chrono::milliseconds(2);
constexpr auto BatchWait = std::chrono::microseconds(200);
constexpr qsizetype BatchBytes = 256 * 1024;
// The owner's share of one event-loop pass: a longer run of events is handed
// over in several passes (the worker's), so the window paints and its timers
// run in between.
//
// A pass leaves room for what the same turn of the loop does after it (a
// batch's commit, a view's update, painting): the window's budget for one turn
// is about 50 ms, and a pass may overrun its share by one slice.
constexpr auto DeliverPass = std::chrono::milliseconds(10);
// Received bytes go to the owner in slices of at most this size, the pass's
// clock read between them: one read can hold a few hundred small packets,
// all handled in one go otherwise. The parser takes any cut.
constexpr qsizetype DeliverSlice = 16 * 1024;

const QString InitializePrefix = QStringLiteral("[TMQTTSocket.Initialize] : ");
const QString SendPrefix = QStringLiteral("[TMQTTSocket.Send] : ");

int msUntil(Clock::time_point when)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return int(std::clamp<qint64>(left, 0, 24 * 3600 * 1000));
}

// The end of a connection the owner asked for: the I/O thread leaves quietly.
struct Stopped {};

} // namespace

// Why the I/O thread is to end, in rising order of haste.
enum class TMQTTSocket::Stop { No, Drain, Overflow, Now };

// What the owner and the I/O thread of one connection share. The lookup helper
// may hold it longer than both.
struct TMQTTSocket::Channel {
    struct Event {
        enum Kind { Connected, Data, Exception, Disconnect } kind = Data;
        QByteArray bytes;
        QString text;
    };

    telvora::TcpWakeup wakeup; // raised on every change below
    std::mutex mutex;
    std::condition_variable changed; // for the I/O thread waiting on the lookup

    // Guarded by mutex.
    Stop stop = Stop::No;
    Clock::time_point drainUntil;
    std::deque<QByteArray> queue; // the owner's writes, oldest first
    qsizetype queued = 0;         // bytes in `queue` and not yet written of the one being written
    bool up = false;              // connected, and not failed or stopped
    bool paused = false;          // the owner takes no more bytes for now
    quint64 passes = 0;           // turns of the I/O thread's loop begun (TakeReceived)
    // Received bytes in `events` not yet taken by the owner's thread; over
    // `receiveBound` the I/O thread is `held` from reading until half is taken.
    qsizetype receiveBound = MaxReceivedWaiting;
    qsizetype received = 0;
    qsizetype receivedPeak = 0;
    bool held = false;
    // The I/O thread's socket while it is connected. With nothing queued the
    // owner writes what the system takes at once itself, under the lock, so a
    // packet is on its way when Send returns and the I/O thread is not woken
    // for it; the rest, and everything behind it, goes through the queue.
    TcpSocket* socket = nullptr;
    bool lookedUp = false;
    QList<telvora::TcpAddress> addresses;
    std::optional<TcpError> lookupError;

    // Hands an event to the owner, as an answer of the I/O thread's worker.
    static void post(const std::shared_ptr<Channel>& channel, const telvora::Worker::Handle& events,
                     TMQTTSocket* link, Event event);

    // Every address of `host`, within `deadline`; throws TcpError, or Stopped.
    static QList<telvora::TcpAddress> lookUp(const std::shared_ptr<Channel>& channel, const QString& host,
                                             quint16 port, const telvora::TcpResolver& resolver,
                                             Clock::time_point deadline);
    void requestStop(Stop how)
    {
        {
            std::lock_guard lock(mutex);
            if (stop < how)
                stop = how;
            drainUntil = Clock::now() + std::chrono::milliseconds(CloseDrainMs);
            up = false;
        }
        changed.notify_all();
        wakeup.raise();
    }
};

TMQTTSocket::TMQTTSocket(QObject* AOwner)
    : QObject(AOwner)
    // One job at a time: the connection; the next one starts after a stop.
    , m_io({.owner = this, .bound = 1, .full = telvora::Worker::Full::Drop, .endWhenIdle = true,
            .pass = DeliverPass})
{
}

TMQTTSocket::~TMQTTSocket()
{
    // The I/O thread goes first and reports nothing; whatever it queued and
    // nobody has received yet is dropped with it.
    StopIo(Stop::Drain);
}

void TMQTTSocket::Initialize(const QString& AServer, int APort)
{
    m_host = AServer;
    m_port = APort;
    if (Connected())
        throw telvora::Error(InitializePrefix + QStringLiteral("Already connected"));

    // Events still queued from the previous connection must not feed the new
    // one: the stop drops them.
    StopIo(Stop::Now);
    m_told = false;
    try {
        m_channel = std::make_shared<Channel>();
        m_channel->paused = m_paused;
        m_channel->receiveBound = m_receiveBound;
        m_secured = m_tls.enabled;
        m_io.post([channel = m_channel, events = m_io.handle(), link = this, host = m_host,
                   port = quint16(APort & 0xFFFF), resolver = m_resolver, stallLimitMs = m_stallLimitMs,
                   tls = m_tls] { IoLoop(channel, events, link, host, port, resolver, stallLimitMs, tls); });
        m_io.start();
    } catch (const std::exception& error) {
        m_channel.reset();
        qCWarning(lcLink) << "cannot start the connection:" << error.what();
        throw telvora::Error(InitializePrefix + QString::fromLocal8Bit(error.what()));
    }
}

void TMQTTSocket::SetResolver(telvora::TcpResolver AResolver)
{
    m_resolver = std::move(AResolver);
}

void TMQTTSocket::Send(const QByteArray& Stream)
{
    Enqueue(Stream, "Send");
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
    Enqueue(bytes, "Send");
}

void TMQTTSocket::SendRequest(const QString& ARequest)
{
    Enqueue(ARequest.toUtf8() + "\r\n", "SendRequest");
}

void TMQTTSocket::Enqueue(const QByteArray& bytes, const char* operation)
{
    if (!Connected())
        throw telvora::Error(QStringLiteral("[TMQTTSocket.%1] : Not connected").arg(QLatin1String(operation)));
    if (bytes.isEmpty())
        return;
    Channel& channel = *m_channel;
    {
        std::lock_guard lock(channel.mutex);
        qsizetype taken = 0;
        if (channel.queued == 0 && channel.socket) {
            try {
                taken = channel.socket->sendAvailable(bytes);
            } catch (const TcpError&) {
                // The I/O thread meets the same failure with these bytes and reports it.
            }
            if (taken == bytes.size())
                return;
        }
        const qsizetype rest = bytes.size() - taken;
        if (channel.queued + rest <= MaxQueuedBytes) {
            channel.queue.push_back(taken == 0 ? bytes : bytes.sliced(taken));
            channel.queued += rest;
            channel.wakeup.raise();
            return;
        }
    }
    // The stream lost a packet and cannot go on; the I/O thread reports the
    // end like that of any failed write.
    channel.requestStop(Stop::Overflow);
}

void TMQTTSocket::Close()
{
    StopIo(Stop::Drain);
    m_channel.reset();
    if (std::exchange(m_told, false) && OnDisconnected) {
        const auto handler = OnDisconnected;
        handler(*this);
    }
}

void TMQTTSocket::SetReading(bool AReading)
{
    m_paused = !AReading;
    if (!m_channel)
        return;
    {
        std::lock_guard lock(m_channel->mutex);
        m_channel->paused = m_paused;
    }
    m_channel->wakeup.raise();
}

void TMQTTSocket::TakeReceived(std::chrono::steady_clock::time_point deadline)
{
    SetReading(false);
    if (!m_channel)
        return;
    const std::shared_ptr<Channel> channel = m_channel;
    quint64 pausedAt = 0;
    {
        std::lock_guard lock(channel->mutex);
        pausedAt = channel->passes;
    }
    for (;;) {
        m_io.answerNow();
        // An answer may have closed the link, or opened the next connection.
        if (m_channel != channel)
            return;
        {
            std::lock_guard lock(channel->mutex);
            // A turn begun after the pause saw it: every read before it has
            // been handed over, and what it handed over has been taken.
            if (!channel->up || (channel->passes > pausedAt && channel->received == 0))
                return;
        }
        if (Clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

qsizetype TMQTTSocket::ReceivedWaiting() const
{
    if (!m_channel)
        return 0;
    std::lock_guard lock(m_channel->mutex);
    return m_channel->received;
}

qsizetype TMQTTSocket::ReceivedWaitingPeak() const
{
    if (!m_channel)
        return 0;
    std::lock_guard lock(m_channel->mutex);
    return m_channel->receivedPeak;
}

bool TMQTTSocket::Connected() const
{
    if (!m_told || !m_channel)
        return false;
    std::lock_guard lock(m_channel->mutex);
    return m_channel->up;
}

void TMQTTSocket::StopIo(Stop how)
{
    if (m_channel)
        m_channel->requestStop(how);
    // Joins the I/O thread and drops its events not yet delivered.
    m_io.stop(telvora::Worker::Stop::Discard);
}

void TMQTTSocket::Channel::post(const std::shared_ptr<Channel>& channel, const telvora::Worker::Handle& events,
                                TMQTTSocket* link, Event event)
{
    switch (event.kind) {
    case Event::Connected:
        events.answer([link] { link->DeliverConnected(); });
        return;
    case Event::Exception:
        events.answer([link, text = std::move(event.text)] { link->DeliverException(text); });
        return;
    case Event::Disconnect:
        events.answer([link] { link->DeliverDisconnect(); });
        return;
    case Event::Data:
        break;
    }
    {
        std::lock_guard lock(channel->mutex);
        channel->received += event.bytes.size();
        channel->receivedPeak = std::max(channel->receivedPeak, channel->received);
        channel->held = channel->held || channel->received > channel->receiveBound;
    }
    // Received bytes go to the owner in slices, the rest staying first in line.
    events.answerInSteps([channel, link, bytes = std::move(event.bytes), handed = qsizetype(0)]() mutable {
        const bool last = bytes.size() - handed <= DeliverSlice;
        const QByteArray slice = last ? (handed > 0 ? bytes.sliced(handed) : bytes)
                                      : bytes.sliced(handed, DeliverSlice);
        handed += slice.size();
        {
            std::lock_guard lock(channel->mutex);
            channel->received -= slice.size();
            // Caught up far enough: the I/O thread reads again.
            if (channel->held && channel->received <= channel->receiveBound / 2) {
                channel->held = false;
                channel->wakeup.raise();
            }
        }
        link->DeliverData(slice);
        return last;
    });
}

// ------------------------------------------------------------- the I/O thread

// Every address of `host`, looked up within `deadline`. A name is looked up
// on a helper worker of its own, since the system's lookup cannot be bounded
// or interrupted: one that does not answer in time is left behind, holding
// the channel until it ends, and its late answer is ignored.
QList<telvora::TcpAddress> TMQTTSocket::Channel::lookUp(const std::shared_ptr<Channel>& channel, const QString& host,
                                                      quint16 port, const telvora::TcpResolver& resolver,
                                                      Clock::time_point deadline)
{
    if (!resolver) {
        if (auto numeric = telvora::lookUpNumericHost(host, port))
            return *numeric;
    }
    telvora::Worker helper({.atDestruction = telvora::Worker::Stop::Leave, .endWhenIdle = true});
    helper.post([channel, host, port, resolver] {
        QList<telvora::TcpAddress> addresses;
        std::optional<TcpError> error;
        try {
            addresses = resolver ? resolver(host, port) : telvora::lookUpHost(host, port);
        } catch (const TcpError& e) {
            error = e;
        } catch (const std::exception& e) {
            error = TcpError(TcpError::Kind::Failed, QString::fromLocal8Bit(e.what()));
        } catch (...) {
            error = TcpError(TcpError::Kind::Failed, QStringLiteral("Unknown error"));
        }
        {
            std::lock_guard lock(channel->mutex);
            channel->lookedUp = true;
            channel->addresses = std::move(addresses);
            channel->lookupError = std::move(error);
        }
        channel->changed.notify_all();
    });
    helper.start();

    std::unique_lock lock(channel->mutex);
    channel->changed.wait_until(lock, deadline, [&] { return channel->lookedUp || channel->stop != Stop::No; });
    if (channel->stop != Stop::No)
        throw Stopped{};
    if (!channel->lookedUp)
        throw TcpError(TcpError::Kind::TimedOut, QStringLiteral("Cannot resolve host %1: timed out").arg(host));
    if (channel->lookupError)
        throw *channel->lookupError;
    return std::move(channel->addresses);
}

void TMQTTSocket::IoLoop(std::shared_ptr<Channel> channel, telvora::Worker::Handle events, TMQTTSocket* link,
                         QString host, quint16 port, telvora::TcpResolver resolver, int stallLimitMs,
                         telvora::TlsOptions tlsOptions)
{
    using Event = Channel::Event;
    const auto post = [&](Event event) { Channel::post(channel, events, link, std::move(event)); };
    TcpSocket socket;
    // Over TLS every byte goes through the stream, on this thread only.
    std::unique_ptr<telvora::TlsStream> tls;
    const auto wait = [&](bool read, bool write, int timeoutMs) {
        return tls ? tls->wait(read, write, channel->wakeup, timeoutMs)
                   : socket.wait(read, write, channel->wakeup, timeoutMs);
    };
    const auto receive = [&](QByteArray& into) {
        if (tls)
            tls->receiveAvailable(into);
        else
            socket.receiveAvailable(into);
    };
    // The owner stops writing to the socket before it goes, however this ends.
    struct Unpublish {
        Channel& channel;
        ~Unpublish()
        {
            std::lock_guard lock(channel.mutex);
            channel.socket = nullptr;
        }
    } unpublish{*channel};
    const auto fail = [&](const QString& message) {
        {
            std::lock_guard lock(channel->mutex);
            channel->up = false;
            channel->socket = nullptr;
            // The closing side reports the end itself; only an overflow is ours to tell.
            if (channel->stop == Stop::Drain || channel->stop == Stop::Now)
                return;
        }
        qCDebug(lcLink) << "connection ended:" << message;
        post(Event{Event::Exception, {}, message});
        post(Event{Event::Disconnect, {}, {}});
    };

    try {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ConnectTimeoutMs);
        const QList<telvora::TcpAddress> addresses = Channel::lookUp(channel, host, port, resolver, deadline);
        socket.connect(host, addresses, deadline, &channel->wakeup);
        if (tlsOptions.enabled) {
            tls = std::make_unique<telvora::TlsStream>(socket);
            tls->handshake(host, tlsOptions, deadline, channel->wakeup);
        }
        {
            std::lock_guard lock(channel->mutex);
            if (channel->stop != Stop::No)
                return;
            channel->up = true;
            // TLS state is not shared: the owner's writes all go through the queue.
            channel->socket = tls ? nullptr : &socket;
        }
        post(Event{Event::Connected, {}, {}});
    } catch (const Stopped&) {
        return;
    } catch (const TcpError& error) {
        fail(InitializePrefix + error.message());
        return;
    } catch (const std::exception& error) {
        fail(InitializePrefix + QString::fromLocal8Bit(error.what()));
        return;
    }

    QByteArray input;
    auto lastHandOver = Clock::time_point{};
    const auto handOver = [&] {
        if (input.isEmpty())
            return;
        post(Event{Event::Data, std::exchange(input, QByteArray()), {}});
        lastHandOver = Clock::now();
    };
    QByteArray writing; // taken off the queue, written from `written` on
    qsizetype written = 0;
    auto lastProgress = Clock::now();
    const auto stallLimit = std::chrono::milliseconds(stallLimitMs);
    bool sending = false; // a failure now is one of a write
    try {
        for (;;) {
            Stop stop;
            Clock::time_point drainUntil;
            bool paused;
            {
                std::lock_guard lock(channel->mutex);
                ++channel->passes;
                stop = channel->stop;
                paused = channel->paused || channel->held;
                drainUntil = channel->drainUntil;
                if (written == writing.size() && !channel->queue.empty()) {
                    writing = std::move(channel->queue.front());
                    channel->queue.pop_front();
                    written = 0;
                }
            }
            const bool waiting = written < writing.size();
            const auto now = Clock::now();
            if (stop == Stop::Now || (stop == Stop::Drain && (!waiting || now >= drainUntil)))
                break;
            if (stop == Stop::Overflow) {
                fail(SendPrefix + QStringLiteral("Send queue full: more than %1 MiB waiting")
                                      .arg(MaxQueuedBytes / (1024 * 1024)));
                break;
            }
            if (!waiting)
                lastProgress = now;
            else if (now - lastProgress >= stallLimit) {
                fail(SendPrefix + QStringLiteral("Write stalled: the peer took nothing for %1 s")
                                      .arg(double(stallLimitMs) / 1000.0));
                break;
            }

            int timeoutMs = -1;
            if (waiting)
                timeoutMs = msUntil(stop == Stop::Drain ? std::min(drainUntil, lastProgress + stallLimit)
                                                        : lastProgress + stallLimit);
            // While closing, what arrives would be dropped anyway.
            // Paused (by the owner, or held while its thread has too much
            // waiting), the bytes stay in the system's buffers and the peer's
            // sending stops when they are full.
            const int ready = wait(stop == Stop::No && !paused, waiting, timeoutMs);
            if (ready & TcpSocket::Woken)
                channel->wakeup.clear();
            // Reads first: what the peer said before a failure is delivered before it.
            if (ready & TcpSocket::Readable) {
                receive(input);
                if (!input.isEmpty() && input.size() < BatchBytes && Clock::now() - lastHandOver < BatchWindow) {
                    std::this_thread::sleep_for(BatchWait);
                    try {
                        receive(input);
                    } catch (const TcpError&) {
                        handOver(); // what came before the failure goes first
                        throw;
                    }
                }
                handOver();
            }
            if (ready & TcpSocket::Writable) {
                sending = true;
                const QByteArrayView rest = QByteArrayView(writing).sliced(written);
                const qsizetype n = tls ? tls->sendAvailable(rest) : socket.sendAvailable(rest);
                sending = false;
                if (n > 0) {
                    written += n;
                    lastProgress = Clock::now();
                    std::lock_guard lock(channel->mutex);
                    channel->queued -= n;
                }
            }
        }
        // Whatever was written goes out before the end of the stream.
        if (tls)
            tls->shutdownWrite();
        else
            socket.shutdownWrite();
    } catch (const TcpError& error) {
        fail(sending ? SendPrefix + error.message() : error.message());
    } catch (const std::exception& error) {
        // Nothing may escape a thread; report it as a failed connection.
        fail(QString::fromLocal8Bit(error.what()));
    }
}

// The deliveries copy the handler first: it may destroy this link, and with it
// the std::function that is running.
void TMQTTSocket::DeliverConnected()
{
    m_told = true;
    if (OnConnected) {
        const auto handler = OnConnected;
        handler(*this);
    }
}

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
    m_told = false;
    if (OnDisconnect) {
        const auto handler = OnDisconnect;
        handler(*this);
    }
}

