/*
 * Listens on a free loopback port and, for each accepted client, opens a socket to the upstream
 * port, then relays bytes both ways from Qt socket notifiers. Bytes from the client go out as
 * read. Bytes from the server collect in m_fromServer and are passed on only as whole MQTT
 * packets, framed by the remaining-length field; the pending PUBACK drop is checked at that point.
 * A new client replaces the current pair, and closeBoth removes the notifiers before closing their
 * descriptors.
 */
#include "support/ForwardingProxy.h"

#include "support/LoopbackSocket.h"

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

namespace {

// The length of the whole packet at the front of `bytes`, 0 when incomplete.
qsizetype packetLength(const QByteArray& bytes)
{
    // The remaining length starts after the fixed header byte and uses up to four 7-bit digits,
    // each with 0x80 as the continuation bit. For example, with bytes 40 02 00 01 the digit 0x02
    // gives length 2 and pos 2, so the packet is 4 bytes long.
    qsizetype pos = 1;
    quint32 length = 0;
    quint32 multiplier = 1;
    quint8 digit = 0;
    do {
        // Returning 0 means "wait for more bytes"; pos > 4 rejects a fifth length byte.
        if (pos >= bytes.size() || pos > 4)
            return 0;
        digit = quint8(bytes[pos++]);
        length += (digit & 0x7F) * multiplier;
        multiplier *= 128;
    } while (digit & 0x80);
    // A known length whose body has not fully arrived also gives 0.
    return bytes.size() < pos + qsizetype(length) ? 0 : pos + qsizetype(length);
}

} // namespace

ForwardingProxy::ForwardingProxy(quint16 upstreamPort)
    : m_upstreamPort(upstreamPort)
{
    const int fd = listenOnLoopback(0, m_port);
    if (fd < 0)
        return;
    m_listenFd = fd;
    m_listenNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(m_listenNotifier.get(), &QSocketNotifier::activated, [this] { onAcceptable(); });
}

ForwardingProxy::~ForwardingProxy()
{
    closeBoth();
    m_listenNotifier.reset();
    if (m_listenFd >= 0)
        ::close(m_listenFd);
}

void ForwardingProxy::onAcceptable()
{
    const int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0)
        return;
    // Any earlier pair is closed before the new upstream connect, so only one connection exists at
    // a time.
    closeBoth();
    // Loopback: the connect completes at once or is refused.
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopbackAddress(m_upstreamPort);
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (server >= 0)
            ::close(server);
        ::close(client);
        return;
    }
    const int on = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::fcntl(server, F_SETFL, O_NONBLOCK);
    ++m_accepted;
    m_clientFd = client;
    m_serverFd = server;
    // A partial packet left by an earlier server must not prefix the new stream.
    m_fromServer.clear();
    m_clientNotifier = std::make_unique<QSocketNotifier>(client, QSocketNotifier::Read);
    QObject::connect(m_clientNotifier.get(), &QSocketNotifier::activated, [this] { onClientReadable(); });
    m_serverNotifier = std::make_unique<QSocketNotifier>(server, QSocketNotifier::Read);
    QObject::connect(m_serverNotifier.get(), &QSocketNotifier::activated, [this] { onServerReadable(); });
}

void ForwardingProxy::onClientReadable()
{
    QByteArray bytes;
    const bool open = readAvailable(m_clientFd, bytes);
    // The bytes are forwarded before the end-of-stream check, so the client's last data still
    // reaches the server.
    if (!bytes.isEmpty() && !sendAll(m_serverFd, bytes))
        return closeBoth();
    if (!open)
        closeBoth();
}

void ForwardingProxy::onServerReadable()
{
    const bool open = readAvailable(m_serverFd, m_fromServer);
    // The loop stops at the first incomplete packet, which stays buffered for the next read.
    while (const qsizetype length = packetLength(m_fromServer)) {
        const QByteArray packet = m_fromServer.left(length);
        m_fromServer.remove(0, length);
        // A type nibble of 4 is PUBACK. The flag is cleared on the first match, so only one PUBACK
        // is dropped per request.
        if (m_dropPubAck && (quint8(packet[0]) >> 4) == 4) {
            m_dropPubAck = false;
            ++m_dropped;
            // Any packets still buffered behind the dropped one are discarded by closeBoth.
            return closeBoth();
        }
        if (!sendAll(m_clientFd, packet))
            return closeBoth();
    }
    if (!open)
        closeBoth();
}

void ForwardingProxy::closeBoth()
{
    // The notifiers go before the descriptors they watch are closed.
    m_clientNotifier.reset();
    m_serverNotifier.reset();
    for (int* fd : {&m_clientFd, &m_serverFd}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    m_fromServer.clear();
}

} // namespace telvora::test
