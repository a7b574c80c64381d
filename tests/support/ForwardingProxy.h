#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <memory>

class QSocketNotifier;

namespace telvora::test {

// A TCP forwarder on 127.0.0.1 between a client and a server (a broker), for
// cutting a connection at an exact point of the MQTT exchange. Bytes from the
// client pass as they come; bytes from the server are cut into whole packets,
// so a test can drop one and close. One connection at a time, driven by the
// event loop of the thread that owns it; closed with the object.
class ForwardingProxy {
public:
    explicit ForwardingProxy(quint16 upstreamPort);
    ~ForwardingProxy();
    ForwardingProxy(const ForwardingProxy&) = delete;
    ForwardingProxy& operator=(const ForwardingProxy&) = delete;

    bool isListening() const { return m_listenFd >= 0; }
    quint16 port() const { return m_port; }

    // The next PUBACK from the server is not passed on; both connections are
    // closed instead, as a line that dies between PUBLISH and PUBACK.
    void dropNextPubAckAndClose() { m_dropPubAck = true; }
    // How many PUBACKs were dropped so far.
    int droppedPubAcks() const { return m_dropped; }
    int connectionCount() const { return m_accepted; }

private:
    void onAcceptable();
    void onClientReadable();
    void onServerReadable();
    void closeBoth();

    int m_listenFd = -1;
    int m_clientFd = -1;
    int m_serverFd = -1;
    quint16 m_port = 0;
    quint16 m_upstreamPort = 0;
    bool m_dropPubAck = false;
    int m_dropped = 0;
    int m_accepted = 0;
    QByteArray m_fromServer;
    std::unique_ptr<QSocketNotifier> m_listenNotifier;
    std::unique_ptr<QSocketNotifier> m_clientNotifier;
    std::unique_ptr<QSocketNotifier> m_serverNotifier;
};

} // namespace telvora::test
