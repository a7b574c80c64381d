/*
 * Plays the broker side of an MQTT connection over loopback for a test. It accepts one client at a
 * time, reads through a Qt socket notifier, and cuts the incoming stream into whole packets queued
 * for takePacket; the test sends raw bytes back with send. setReading(false) disables the notifier
 * and makes onReadable return early, so unread bytes stay in the socket. waitUntil spins the event
 * loop so the notifiers can fire, and pump does the same work directly. hex, unhex, rawPublish and
 * chatPublish build and print the raw bytes tests compare.
 */
#include "support/ScriptedMqttPeer.h"

#include "support/LoopbackSocket.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace telvora::test {

// The condition is checked again after each event pass and before sleeping, so the result is true
// as soon as it holds. sendPostedEvents also runs events that were posted during processEvents.
bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents();
        if (!done())
            QThread::usleep(200);
    }
    return true;
}

ScriptedMqttPeer::ScriptedMqttPeer()
{
    // Port 0 asks for a free port, which listenOnLoopback records in m_port.
    listenOn(0);
}

ScriptedMqttPeer::~ScriptedMqttPeer()
{
    dropConnection();
    stopListening();
}

bool ScriptedMqttPeer::listenOn(quint16 port)
{
    const int fd = listenOnLoopback(port, m_port);
    if (fd < 0)
        return false;
    m_listenFd = fd;
    m_listenNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(m_listenNotifier.get(), &QSocketNotifier::activated, [this] { onAcceptable(); });
    return true;
}

void ScriptedMqttPeer::stopListening()
{
    m_listenNotifier.reset();
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
}

bool ScriptedMqttPeer::listenAgain()
{
    // Reuses the port from the earlier listen, so a client can reconnect to the same address;
    // returns true at once if already listening.
    return isListening() || listenOn(m_port);
}

void ScriptedMqttPeer::onAcceptable()
{
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    // Whatever the old connection still holds belongs before the new one.
    onReadable();
    dropConnection();
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    m_connFd = fd;
    ++m_accepted;
    m_clientClosed = false;
    m_buffer.clear();
    m_readNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    // A connection accepted while reading is paused gets a disabled notifier.
    m_readNotifier->setEnabled(m_reading);
    QObject::connect(m_readNotifier.get(), &QSocketNotifier::activated, [this] { onReadable(); });
    // Reads right away, since bytes may already be waiting before the notifier fires.
    onReadable();
}

void ScriptedMqttPeer::setReading(bool reading)
{
    m_reading = reading;
    if (m_readNotifier)
        m_readNotifier->setEnabled(reading);
}

void ScriptedMqttPeer::onReadable()
{
    if (m_connFd < 0 || !m_reading)
        return;
    // On end of stream or an error, the bytes already read are framed first, then the close is
    // noted and the socket dropped.
    if (!readAvailable(m_connFd, m_buffer)) {
        frame();
        m_clientClosed = true;
        dropConnection();
        return;
    }
    frame();
}

void ScriptedMqttPeer::frame()
{
    // Cut whole packets off the front: header byte, remaining length, body.
    for (;;) {
        // A packet needs at least the header byte and one length byte.
        if (m_buffer.size() < 2)
            return;
        qsizetype pos = 1;
        quint32 length = 0;
        quint32 multiplier = 1;
        quint8 digit = 0;
        do {
            // Returns without consuming anything when the length is cut off or would use a fifth
            // byte.
            if (pos >= m_buffer.size() || pos > 4)
                return;
            digit = quint8(m_buffer[pos++]);
            length += (digit & 0x7F) * multiplier;
            multiplier *= 128;
        } while (digit & 0x80);
        if (m_buffer.size() < pos + qsizetype(length))
            return;
        // Packets keep their fixed header; for example, 30 05 followed by five body bytes becomes
        // a 7-byte packet.
        m_packets.append(m_buffer.left(pos + length));
        m_buffer.remove(0, pos + length);
    }
}

void ScriptedMqttPeer::dropConnection()
{
    m_readNotifier.reset();
    if (m_connFd >= 0) {
        ::close(m_connFd);
        m_connFd = -1;
    }
}

void ScriptedMqttPeer::pump()
{
    // With nothing pending, accept4 on the non-blocking socket fails and onAcceptable returns
    // without touching the current connection.
    if (m_listenFd >= 0)
        onAcceptable();
    onReadable();
}

QByteArray ScriptedMqttPeer::takePacket()
{
    // An empty QByteArray stands for "no packet queued".
    return m_packets.isEmpty() ? QByteArray() : m_packets.takeFirst();
}

bool ScriptedMqttPeer::waitForConnection(int timeoutMs)
{
    return waitUntil([this] { return isConnected(); }, timeoutMs);
}

bool ScriptedMqttPeer::waitForPackets(int count, int timeoutMs)
{
    return waitUntil([this, count] { return packetCount() >= count; }, timeoutMs);
}

bool ScriptedMqttPeer::waitForClientClose(int timeoutMs)
{
    return waitUntil([this] { return m_clientClosed; }, timeoutMs);
}

bool ScriptedMqttPeer::send(const QByteArray& bytes)
{
    // Returns false when no client is connected.
    return m_connFd >= 0 && sendAll(m_connFd, bytes);
}

void ScriptedMqttPeer::closeConnection()
{
    dropConnection();
}

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

QByteArray unhex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// The body is a two-byte big-endian topic length, the topic, a two-byte packet id, then the
// payload. The remaining length is written in 7-bit digits; for a 200-byte body, 200 % 128 = 72
// gives 0xC8 with the continuation bit, then 0x01.
QByteArray rawPublish(char header, const QByteArray& topic, quint16 id, const QByteArray& payload)
{
    QByteArray body;
    body += char(topic.size() >> 8);
    body += char(topic.size() & 0xFF);
    body += topic;
    body += char(id >> 8);
    body += char(id & 0xFF);
    body += payload;
    QByteArray packet(1, header);
    for (qsizetype length = body.size();;) {
        const char digit = char(length % 128);
        length /= 128;
        packet += length > 0 ? char(digit | 0x80) : digit;
        if (length == 0)
            break;
    }
    return packet + body;
}

QByteArray chatPublish(quint16 id, const QByteArray& guid, const QByteArray& text, char header)
{
    // text and guid are placed into the JSON exactly as given.
    return rawPublish(header, "x/telvora/client/chat/room", id,
                      R"({"topic":"room","text":")" + text + R"(","guid":")" + guid + R"("})");
}

} // namespace telvora::test
