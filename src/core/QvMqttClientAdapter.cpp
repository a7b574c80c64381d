/*
 * Wraps a TqvMQTTClient, created as a child of the adapter, and turns each of its callbacks into
 * the matching IMqttClient handler, passing the adapter rather than the wrapped client as the
 * sender. The constructor installs every forwarding lambda once. Each lambda checks that the
 * adapter's handler is set before calling it, so an unset handler simply drops the event. A
 * deferred message either hands the owner a one-shot acknowledgement closure or is acknowledged
 * right here. The destructor clears the callbacks before deleting the client, and every other
 * method passes straight through to the wrapped client or its Link.
 */
#include "core/QvMqttClientAdapter.h"

#include "mqtt/client/qvMQTTClient.h"

#include <QPointer>

namespace telvora {

// Delegates to the two-argument constructor with a default-constructed timer factory.
QvMqttClientAdapter::QvMqttClientAdapter(QObject* parent)
    : QvMqttClientAdapter(parent, {})
{
}

QvMqttClientAdapter::QvMqttClientAdapter(QObject* parent, telvora::TimerFactory timerFactory)
    : IMqttClient(parent)
    , m_client(new TqvMQTTClient(this, std::move(timerFactory)))
{
    m_client->OnMsg = [this](TqvMQTTClient&, const QString& aTopic, const QByteArray& aMessage, TMQTTQOSType aQos,
                             bool aRetained) {
        if (OnMsg)
            OnMsg(*this, aTopic, aMessage, aQos, aRetained);
    };
    // The wrapped client always defers; without an owner that takes the
    // acknowledgement, the adapter gives it at once, in the client's own
    // order: QoS 1 before the message is handled, QoS 2 after.
    m_client->OnDeferredMsg = [this](TqvMQTTClient& client, const QString& aTopic, const QByteArray& aMessage,
                                     TMQTTQOSType aQos, bool aRetained, const TMQTTAckToken& aToken) {
        // The guard turns null if the wrapped client is destroyed between delivery and
        // acknowledgement, so a late call does nothing instead of touching a dead object.
        QPointer<TqvMQTTClient> guard(&client);
        if (OnDeferredMsg) {
            // The closure keeps its own copy of the token, and `std::exchange` on `done` lets only
            // its first call acknowledge, so calling it twice still sends one acknowledgement.
            OnDeferredMsg(*this, aTopic, aMessage, aQos, aRetained, [guard, aToken, done = false]() mutable {
                if (guard && !std::exchange(done, true))
                    guard->Acknowledge(aToken);
            });
            return;
        }
        // Any QoS other than exactly-once is acknowledged before OnMsg runs.
        if (aQos != qtEXACTLY_ONCE)
            client.Acknowledge(aToken);
        if (OnMsg)
            OnMsg(*this, aTopic, aMessage, aQos, aRetained);
        // Exactly-once is acknowledged after OnMsg, and the guard is checked again because the
        // handler may have led to the client's destruction.
        if (aQos == qtEXACTLY_ONCE && guard)
            guard->Acknowledge(aToken);
    };
    m_client->OnOnline = [this](TqvMQTTClient&) {
        if (OnOnline)
            OnOnline(*this);
    };
    m_client->OnOffline = [this](TqvMQTTClient&, bool Graceful) {
        if (OnOffline)
            OnOffline(*this, Graceful);
    };
    m_client->OnMon = [this](TqvMQTTClient&, const QString& aStr) {
        if (OnMon)
            OnMon(*this, aStr);
    };
    m_client->OnStateChange = [this](TqvMQTTClient&) {
        if (OnStateChange)
            OnStateChange(*this);
    };
    m_client->OnAcknowledged = [this](TqvMQTTClient&, quint16 anID) {
        if (OnAcknowledged)
            OnAcknowledged(*this, anID);
    };
    // Only failures that carry a message id (FailedID non-zero) reach OnPublishFailed; others are
    // dropped here. CloseClient passes through by reference, so the handler decides whether the
    // connection stays, and the qint32 argument is ignored.
    m_client->OnFailure = [this](TqvMQTTClient& client, qint32, bool& CloseClient) {
        if (OnPublishFailed && client.FailedID() != 0)
            OnPublishFailed(*this, client.FailedID(), CloseClient);
    };
}

QvMqttClientAdapter::~QvMqttClientAdapter()
{
    // The wrapped client may still report while it goes away; nobody listens any more.
    m_client->OnMsg = nullptr;
    m_client->OnDeferredMsg = nullptr;
    m_client->OnOnline = nullptr;
    m_client->OnOffline = nullptr;
    m_client->OnMon = nullptr;
    m_client->OnStateChange = nullptr;
    m_client->OnAcknowledged = nullptr;
    m_client->OnFailure = nullptr;
    // Deleted here rather than left to the QObject parent, so the client is gone while the adapter
    // is still whole. A child removes itself from its parent when deleted, so there is no second
    // deletion.
    delete m_client;
}

QString QvMqttClientAdapter::Host() const { return m_client->Host(); }
void QvMqttClientAdapter::SetHost(const QString& host) { m_client->SetHost(host); }
// TLS options and the secured state belong to the client's Link, not the client itself.
void QvMqttClientAdapter::SetTls(const TlsOptions& options) { m_client->Link->SetTls(options); }
bool QvMqttClientAdapter::Secured() const { return m_client->Link->Secured(); }
int QvMqttClientAdapter::Port() const { return m_client->Port(); }
void QvMqttClientAdapter::SetPort(int port) { m_client->SetPort(port); }
QString QvMqttClientAdapter::Username() const { return m_client->Username(); }
void QvMqttClientAdapter::SetUsername(const QString& username) { m_client->SetUsername(username); }
QString QvMqttClientAdapter::ClientID() const { return m_client->ClientID(); }
void QvMqttClientAdapter::SetClientID(const QString& clientID) { m_client->SetClientID(clientID); }
void QvMqttClientAdapter::SetClean(bool clean) { m_client->SetClean(clean); }
void QvMqttClientAdapter::Activate(bool Enable) { m_client->Activate(Enable); }
bool QvMqttClientAdapter::Enabled() const { return m_client->Enabled(); }
bool QvMqttClientAdapter::Online() const { return m_client->Online(); }
QString QvMqttClientAdapter::LastError() const { return m_client->LastError(); }
int QvMqttClientAdapter::NextAttemptIn() const { return m_client->NextAttemptIn(); }
void QvMqttClientAdapter::ReconnectNow() { m_client->ReconnectNow(); }

// Maps the link states one to one; Waiting, like any value outside the listed cases, falls through
// to the return after the switch.
IMqttClient::TLinkState QvMqttClientAdapter::LinkState() const
{
    switch (m_client->LinkState()) {
    case TqvMQTTClient::TLinkState::Off:
        return TLinkState::Off;
    case TqvMQTTClient::TLinkState::Connecting:
        return TLinkState::Connecting;
    case TqvMQTTClient::TLinkState::Online:
        return TLinkState::Online;
    case TqvMQTTClient::TLinkState::Waiting:
        break;
    }
    return TLinkState::Waiting;
}

void QvMqttClientAdapter::Publish(const QString& aTopic, const QByteArray& aMessage, TMQTTQOSType aQos, bool aRetain)
{
    m_client->Publish(aTopic, aMessage, aQos, aRetain);
}

void QvMqttClientAdapter::SetReading(bool reading)
{
    m_client->SetReading(reading);
}

void QvMqttClientAdapter::TakeReceived(std::chrono::steady_clock::time_point deadline)
{
    m_client->TakeReceived(deadline);
}

// Returns the id the wrapped client gives this publication, the same kind of id that
// OnAcknowledged and OnPublishFailed report later.
quint16 QvMqttClientAdapter::PublishID(const QString& aTopic, const QByteArray& aMessage, TMQTTQOSType aQos,
                                       bool aRetain)
{
    return m_client->PublishID(aTopic, aMessage, aQos, aRetain);
}

} // namespace telvora
