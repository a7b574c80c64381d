#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace telvora::test {

// Processes Qt events until `done` holds or `timeoutMs` has passed; returns
// whether `done` held. Every wait in the client tests goes through here.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// An in-process MQTT server on 127.0.0.1 that a test scripts packet by packet:
// it records every packet a client writes, framed by its fixed header and
// remaining length, as exact bytes, and sends whatever bytes the test hands
// it. One connection at a time; a new connection replaces the old one.
// Everything runs on the thread that owns the peer, driven by the event loop.
class ScriptedMqttPeer {
public:
    ScriptedMqttPeer();
    ~ScriptedMqttPeer();
    ScriptedMqttPeer(const ScriptedMqttPeer&) = delete;
    ScriptedMqttPeer& operator=(const ScriptedMqttPeer&) = delete;

    bool isListening() const { return m_listenFd >= 0; }
    quint16 port() const { return m_port; }
    QString host() const { return QStringLiteral("127.0.0.1"); }

    // Closes the listening socket, so later connection attempts are refused
    // (the port stays reserved for no one; use for "server down").
    void stopListening();
    // Listens again on the same port.
    bool listenAgain();

    // Connections accepted so far, and whether one is open now.
    int connectionCount() const { return m_accepted; }
    bool isConnected() const { return m_connFd >= 0; }
    // True once the client closed the current connection (end of stream).
    bool clientClosed() const { return m_clientClosed; }

    // Packets received on all connections, in order; takePacket() consumes.
    const QList<QByteArray>& packets() const { return m_packets; }
    int packetCount() const { return int(m_packets.size()); }
    QByteArray takePacket();
    void clearPackets() { m_packets.clear(); }
    // Bytes that did not (yet) form a whole packet.
    QByteArray pending() const { return m_buffer; }

    // Accepts and reads whatever is ready right now, without the event loop:
    // bytes a client wrote synchronously are framed by the time it returns.
    void pump();

    bool waitForConnection(int timeoutMs = 5000);
    // Waits until at least `count` packets are held.
    bool waitForPackets(int count, int timeoutMs = 5000);
    bool waitForClientClose(int timeoutMs = 5000);

    // Stops reading (as a server that takes nothing more, so the client's
    // writes pile up) or reads again.
    void setReading(bool reading);

    // Writes bytes to the current connection (all of them, blocking briefly).
    bool send(const QByteArray& bytes);
    // Closes the current connection from the server's side.
    void closeConnection();

private:
    bool listenOn(quint16 port);
    void onAcceptable();
    void onReadable();
    void dropConnection();
    void frame();

    int m_listenFd = -1;
    int m_connFd = -1;
    quint16 m_port = 0;
    int m_accepted = 0;
    bool m_clientClosed = false;
    bool m_reading = true;
    QByteArray m_buffer;
    QList<QByteArray> m_packets;
    std::unique_ptr<QSocketNotifier> m_listenNotifier;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
};

// The hexadecimal form of bytes ("12 11 00 06 ..."), for readable failures.
QString hex(const QByteArray& bytes);
// Bytes from a hexadecimal string; blanks are ignored.
QByteArray unhex(const char* text);
// A PUBLISH as a server writes it, byte for byte: `header` is the first byte
// (0x32 QoS 1, 0x34 QoS 2, 0x3C QoS 2 sent again), then the topic, the id, the payload.
QByteArray rawPublish(char header, const QByteArray& topic, quint16 id, const QByteArray& payload);
// A chat message in "room" with that guid, as the server sends it.
QByteArray chatPublish(quint16 id, const QByteArray& guid, const QByteArray& text = "hello", char header = 0x32);

} // namespace telvora::test
