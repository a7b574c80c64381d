#pragma once

#include "mqtt/codec/MQTTParser.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

namespace telvora {

// What the application core needs of one account's MQTT client: its connection
// settings, switching on and off, publishing, and the four events it handles.
// Production wraps a TqvMQTTClient (QvMqttClientAdapter); the core's tests use a
// fake, so routing, registration and chats are checked without a network.
class IMqttClient : public QObject {
    Q_OBJECT
public:
    using TMsgEvent = std::function<void(IMqttClient& Sender, const QString& aTopic, const QString& aMessage,
                                         TMQTTQOSType aQos, bool aRetained)>;
    using TNotifyEvent = std::function<void(IMqttClient& Sender)>;
    using TDisconnectEvent = std::function<void(IMqttClient& Sender, bool Graceful)>;
    using TMonEvent = std::function<void(IMqttClient& Sender, const QString& aStr)>;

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

    virtual void Activate(bool Enable) = 0;
    virtual bool Enabled() const = 0;
    virtual bool Online() const = 0;
    virtual void Publish(const QString& aTopic, const QByteArray& aMessage, TMQTTQOSType aQos, bool aRetain) = 0;

    // Raised only when set; the adapter forwards the wrapped client's events here.
    TMsgEvent OnMsg;
    TNotifyEvent OnOnline;
    TDisconnectEvent OnOffline;
    TMonEvent OnMon;
};

} // namespace telvora
