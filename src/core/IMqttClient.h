#pragma once

#include "mqtt/codec/MQTTParser.h"
#include "net/TlsOptions.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>

namespace telvora {

// What the application core needs of one account's MQTT client: its connection
// settings, switching on and off, publishing, and the four events it handles.
// Production wraps a TqvMQTTClient (QvMqttClientAdapter); the core's tests use a
// fake, so routing, registration and chats are checked without a network.
class IMqttClient : public QObject {
    Q_OBJECT
public:
    // A received payload comes as its bytes; it is text only to whoever decodes it.
    using TMsgEvent = std::function<void(IMqttClient& Sender, const QString& aTopic, const QByteArray& aMessage,
                                         TMQTTQOSType aQos, bool aRetained)>;
    using TNotifyEvent = std::function<void(IMqttClient& Sender)>;
    using TDisconnectEvent = std::function<void(IMqttClient& Sender, bool Graceful)>;
    using TMonEvent = std::function<void(IMqttClient& Sender, const QString& aStr)>;
    // Acknowledges one received message to the server; a second call, or one
    // after the client is gone, does nothing.
    using TAck = std::function<void()>;
    using TDeferredMsgEvent = std::function<void(IMqttClient& Sender, const QString& aTopic,
                                                 const QByteArray& aMessage, TMQTTQOSType aQos, bool aRetained,
                                                 TAck aAck)>;
    using TAckEvent = std::function<void(IMqttClient& Sender, quint16 anID)>;
    // Retries of the PUBLISH `anID` ran out; leaving CloseClient true ends the connection.
    using TPublishFailedEvent = std::function<void(IMqttClient& Sender, quint16 anID, bool& CloseClient)>;

    using QObject::QObject;
    ~IMqttClient() override = default;

    virtual QString Host() const = 0;
    virtual void SetHost(const QString& host) = 0;
    virtual int Port() const = 0;
    virtual void SetPort(int port) = 0;
    virtual QString Username() const = 0;
    virtual void SetUsername(const QString& username) = 0;
    virtual QString ClientID() const = 0;
    virtual void SetClientID(const QString& clientID) = 0;
    virtual void SetClean(bool clean) = 0;
    // How later connections are secured; a client without TLS ignores it.
    virtual void SetTls(const TlsOptions& /*options*/) {}
    // Whether the current connection runs over TLS.
    virtual bool Secured() const { return false; }

    virtual void Activate(bool Enable) = 0;
    virtual bool Enabled() const = 0;
    virtual bool Online() const = 0;
    virtual void Publish(const QString& aTopic, const QByteArray& aMessage, TMQTTQOSType aQos, bool aRetain) = 0;
    // Stops (false) or resumes (true) reading from the server: the server keeps
    // what the owner cannot take yet.
    virtual void SetReading(bool /*reading*/) {}
    // Before a deliberate close: stops reading and hands over now what the
    // connection has read already, so it can be filed and acknowledged before
    // the goodbye; waits for a read under way up to `deadline`.
    virtual void TakeReceived(std::chrono::steady_clock::time_point /*deadline*/) {}
    // Publishes and gives the message id that OnAcknowledged and OnPublishFailed
    // report for it; 0 when the client refused the message.
    virtual quint16 PublishID(const QString& aTopic, const QByteArray& aMessage, TMQTTQOSType aQos, bool aRetain) = 0;

    // Where the connection stands: switched off, an attempt under way, online,
    // or waiting for the next attempt. By default read off Enabled and Online.
    enum class TLinkState { Off, Connecting, Online, Waiting };
    virtual TLinkState LinkState() const
    {
        return !Enabled() ? TLinkState::Off : Online() ? TLinkState::Online : TLinkState::Connecting;
    }
    // Why the last attempt or connection ended, in the link's or server's words.
    virtual QString LastError() const { return {}; }
    // While waiting: ms to the next attempt, counted from the last OnStateChange; else -1.
    virtual int NextAttemptIn() const { return -1; }
    // Tries at once instead of waiting out the delay (switching on when off).
    virtual void ReconnectNow()
    {
        Activate(false);
        Activate(true);
    }

    // Raised only when set; the adapter forwards the wrapped client's events here.
    TMsgEvent OnMsg;
    // When set, received messages come here instead of OnMsg, and the client
    // acknowledges a QoS 1 or 2 message only when `aAck` is called.
    TDeferredMsgEvent OnDeferredMsg;
    TNotifyEvent OnOnline;
    TDisconnectEvent OnOffline;
    TMonEvent OnMon;
    // After every change of LinkState, LastError or the next attempt.
    TNotifyEvent OnStateChange;
    TAckEvent OnAcknowledged;
    TPublishFailedEvent OnPublishFailed;
};

} // namespace telvora
