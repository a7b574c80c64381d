#pragma once

#include "core/IMqttClient.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class TAccountHealth;
class TIncomingBatch;
class TOutboxSender;
class TReceivedLists;

namespace telvora {

// One account's connection: owns its MQTT client and answers everything the
// client reports without going through the core. Online, it registers with the
// server and hands the outbox its queue; a received message is routed and
// filed (a chat message through the incoming batch, which acknowledges it to
// this client once its row is durable); what the server acknowledges of ours,
// or gives up on, goes straight to the outbox; every state change reaches the
// account's health.
//
// The handlers are also open as static functions on any client, for a client
// that has no session (the core's entries take such clients too).
class AccountSession : public QObject {
    Q_OBJECT
public:
    // What the sessions share; outlives them all (the core owns it).
    struct Services {
        TIncomingBatch& Incoming;
        TReceivedLists& Lists;
        TAccountHealth& Health;
        TOutboxSender& Outbox;
        std::function<void(const QString& line)> Log;
        // Once per received message, whatever it is (the heap trim counts them); may be empty.
        std::function<void()> Received;
    };
    // Where the client connects and as whom.
    struct Target {
        QString Host;
        int Port = 0;
        QString Username;
        QString Id;
        TlsOptions Tls;
    };

    AccountSession(std::unique_ptr<IMqttClient> client, const Services& services, QObject* parent = nullptr);
    // Frees the client without letting it report anything on the way.
    ~AccountSession() override;

    IMqttClient& Client() { return *m_client; }
    QString Id() const { return m_client->ClientID(); }

    // Switches the client off and sets it up for `target` with clean sessions;
    // Start switches it on again.
    void Configure(const Target& target);
    void Start();
    // A deliberate close (the account saved, switched off or deleted): what
    // the connection has read is taken, filed, synced and acknowledged before
    // the DISCONNECT, within CloseMs. What the file refuses meanwhile stays in
    // the incoming batch, unacknowledged, and is filed once the file takes it.
    void Stop();
    static constexpr int CloseMs = 2000;
    // Tries at once instead of waiting out the delay.
    void ReconnectNow();
    // New TLS options for the running client (a passphrase that came late):
    // switched on but offline, it tries again at once. Raises telvora::Error
    // when the options cannot be used.
    void ApplyTls(const TlsOptions& tls);

    // Reports of a client, with or without a session.
    static void Online(const Services& services, IMqttClient& sender);
    static void Offline(const Services& services, IMqttClient& sender, bool graceful);
    static void Monitor(const Services& services, IMqttClient& sender, const QString& text);
    static void StateChanged(const Services& services, IMqttClient& sender);
    // Routes and handles one received message; `fileNow` files a chat message
    // at once (a client that acknowledged it already). Never raises.
    static void Received(const Services& services, IMqttClient& sender, const QString& topic,
                         const QByteArray& message, IMqttClient::TAck ack, bool fileNow);
    // "<now><host:port(user)>: <text>", how the log names a client's lines.
    static QString Line(const IMqttClient& client, const QString& text);

private:
    void bind();

    std::unique_ptr<IMqttClient> m_client;
    const Services& m_services;
};

} // namespace telvora
