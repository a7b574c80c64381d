#pragma once

#include "core/IMqttClient.h"
#include "mqtt/client/Timer.h"

class TqvMQTTClient;

namespace telvora {

// The production MQTT client of an account: a TqvMQTTClient owned by this
// object, its events forwarded to the core's handlers with this object as Sender.
class QvMqttClientAdapter : public IMqttClient {
    Q_OBJECT
public:
    explicit QvMqttClientAdapter(QObject* parent = nullptr);
    // With the wrapped client's timers from `timerFactory` (tests drive the clock).
    QvMqttClientAdapter(QObject* parent, telvora::TimerFactory timerFactory);
    ~QvMqttClientAdapter() override;

    TqvMQTTClient& Client() { return *m_client; }

    QString Host() const override;
    void SetHost(const QString& host) override;
    int Port() const override;
    void SetPort(int port) override;
    QString Username() const override;
    void SetUsername(const QString& username) override;
    QString ClientID() const override;
    void SetClientID(const QString& clientID) override;
    void SetClean(bool clean) override;
    void SetTls(const TlsOptions& options) override;
    bool Secured() const override;

    void Activate(bool Enable) override;
    bool Enabled() const override;
    bool Online() const override;
    TLinkState LinkState() const override;
    QString LastError() const override;
    int NextAttemptIn() const override;
    void ReconnectNow() override;
    void Publish(const QString& aTopic, const QByteArray& aMessage, TMQTTQOSType aQos, bool aRetain) override;
    void SetReading(bool reading) override;
    void TakeReceived(std::chrono::steady_clock::time_point deadline) override;
    quint16 PublishID(const QString& aTopic, const QByteArray& aMessage, TMQTTQOSType aQos, bool aRetain) override;

private:
    TqvMQTTClient* m_client; // child of this object
};

} // namespace telvora
