/*
 * Drives one account's MQTT client. Configure sets the link parameters and binds the client's
 * callbacks to static handlers that reach the rest of the program only through the shared
 * Services. Start, Stop and ReconnectNow switch the client and refresh the health state at once.
 * Going online publishes a registration and then releases the outbox. Received messages are routed
 * either to the incoming batch, which acknowledges them after committing, or to the lists or the
 * log, after which they are acknowledged here.
 */
#include "core/AccountSession.h"

#include "core/AccountHealth.h"
#include "core/CoreFunctions.h"
#include "core/IncomingBatch.h"
#include "core/MessageRouter.h"
#include "core/OutboxSender.h"
#include "core/ReceivedLists.h"
#include "base/Error.h"
#include "base/OutsideText.h"

#include <QDateTime>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcSession, "telvora.session")

namespace telvora {

namespace {

const QString kVersion = QStringLiteral("6.0.0");
const QString kRegisterTopic = QStringLiteral("telvora/register");

} // namespace

AccountSession::AccountSession(std::unique_ptr<IMqttClient> client, const Services& services, QObject* parent)
    : QObject(parent)
    , m_client(std::move(client))
    , m_services(services)
{
    m_client->setParent(this);
}

AccountSession::~AccountSession()
{
    // The bound handlers capture a reference to m_services, so clearing them keeps an event raised
    // while the client is torn down from reaching them.
    IMqttClient& c = *m_client;
    c.OnMsg = nullptr;
    c.OnDeferredMsg = nullptr;
    c.OnOnline = nullptr;
    c.OnOffline = nullptr;
    c.OnMon = nullptr;
    c.OnStateChange = nullptr;
    c.OnAcknowledged = nullptr;
    c.OnPublishFailed = nullptr;
}

void AccountSession::Configure(const Target& target)
{
    IMqttClient& c = *m_client;
    // The client is switched off before any setting changes, so Configure leaves it inactive until
    // Start.
    c.Activate(false);
    c.SetHost(target.Host);
    c.SetPort(target.Port);
    c.SetUsername(target.Username);
    c.SetClientID(target.Id);
    c.SetClean(true);
    c.SetTls(target.Tls);
    // Reading follows the incoming batch's pause state at configuration time.
    c.SetReading(!m_services.Incoming.ReadingPaused());
    bind();
}

void AccountSession::bind()
{
    IMqttClient& c = *m_client;
    const Services& s = m_services;
    // The handlers capture the session's Services member by reference, not the session itself. A
    // direct message files at once with no ack; a deferred one hands its ack over and waits for
    // the batch.
    c.OnMsg = [&s](IMqttClient& sender, const QString& t, const QByteArray& m, TMQTTQOSType, bool) {
        Received(s, sender, t, m, {}, true);
    };
    c.OnDeferredMsg = [&s](IMqttClient& sender, const QString& t, const QByteArray& m, TMQTTQOSType, bool,
                           IMqttClient::TAck ack) { Received(s, sender, t, m, std::move(ack), false); };
    c.OnOnline = [&s](IMqttClient& sender) { Online(s, sender); };
    c.OnOffline = [&s](IMqttClient& sender, bool graceful) { Offline(s, sender, graceful); };
    c.OnMon = [&s](IMqttClient& sender, const QString& text) { Monitor(s, sender, text); };
    c.OnStateChange = [&s](IMqttClient& sender) { StateChanged(s, sender); };
    c.OnAcknowledged = [&s](IMqttClient& sender, quint16 id) { s.Outbox.Acknowledged(sender.ClientID(), id); };
    c.OnPublishFailed = [&s](IMqttClient& sender, quint16 id, bool& close) {
        s.Outbox.PublishFailed(sender.ClientID(), id, close);
    };
}

void AccountSession::Stop()
{
    if (m_client->Enabled()) {
        // A single CloseMs deadline bounds both steps together: taking what the client still
        // holds, and filing the batch.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CloseMs);
        m_client->TakeReceived(deadline);
        m_services.Incoming.FileAll(deadline);
    }
    m_client->Activate(false);
}

void AccountSession::Start()
{
    m_client->Activate(true);
    // The health state is refreshed straight away rather than waiting for the client's next state
    // event.
    StateChanged(m_services, *m_client);
}

void AccountSession::ReconnectNow()
{
    m_client->ReconnectNow();
    StateChanged(m_services, *m_client);
}

void AccountSession::ApplyTls(const TlsOptions& tls)
{
    m_client->SetTls(tls);
    // Only an enabled client that is not online reconnects; an online link is left as it is.
    if (m_client->Enabled() && !m_client->Online())
        ReconnectNow();
}

QString AccountSession::Line(const IMqttClient& client, const QString& text)
{
    return NowStr() + MqttStr(client) + QStringLiteral(": ") + text;
}

void AccountSession::Monitor(const Services& services, IMqttClient& sender, const QString& text)
{
    services.Log(Line(sender, QStringLiteral("Mon: ") + text));
}

void AccountSession::StateChanged(const Services& services, IMqttClient& sender)
{
    using Phase = TAccountHealth::TPhase;
    // Update returns the state as it was before this call; State then reads the one just stored.
    const TAccountHealth::TState before = services.Health.Update(sender.ClientID(), sender);
    const TAccountHealth::TState now = services.Health.State(sender.ClientID());
    // Losses, timeouts, protocol errors and refusals have monitor lines of
    // their own; an attempt that never reached the server has only this one.
    if (before.Phase == Phase::Connecting && now.Phase == Phase::Offline && !now.Reason.isEmpty())
        services.Log(Line(sender, QStringLiteral("Connection failed: ") + now.Reason));
}

void AccountSession::Online(const Services& services, IMqttClient& sender)
{
    StateChanged(services, sender);
    services.Log(Line(sender, QStringLiteral("Now Online")));
    services.Log(Line(sender, QStringLiteral("ClientID: ") + sender.ClientID()));
    const QString user = sender.Username();
    const QString json = OrderedJsonObject({
        {QStringLiteral("username"), Username(user)},
        {QStringLiteral("computername"), ComputerName()},
        {QStringLiteral("domain"), Domain(user)},
        {QStringLiteral("version"), kVersion},
    });
    // The registration goes out at least once and is not retained, ahead of anything the outbox
    // releases next.
    sender.Publish(kRegisterTopic, json.toUtf8(), qtAT_LEAST_ONCE, false);
    // What waits for this account goes out after the registration, oldest first.
    services.Outbox.AccountOnline(sender.ClientID());
}

void AccountSession::Offline(const Services& services, IMqttClient& sender, bool graceful)
{
    // The log line comes before the state update here, whereas Online updates the state first.
    services.Log(Line(sender, QStringLiteral("Now Offline")));
    StateChanged(services, sender);
    // The outbox learns whether the loss was ungraceful.
    services.Outbox.AccountOffline(sender.ClientID(), !graceful);
}

void AccountSession::Received(const Services& services, IMqttClient& sender, const QString& topic,
                              const QByteArray& message, IMqttClient::TAck ack, bool fileNow)
{
    // Called from the client's events: nothing may leave here into the event loop.
    if (services.Received)
        services.Received();
    try {
        // The log shows the payload as text, stray bytes as lone surrogates; the router reads the bytes.
        services.Log(Line(sender, text::Isolate(topic) + QStringLiteral(": ") + DecodePayload(message)));
        // Routing reads the raw bytes, not the decoded text that was logged above.
        const route::Result routed = route::Route(sender.ClientID(), topic, message);
        if (const auto* chat = std::get_if<route::ChatMessage>(&routed)) {
            // Acknowledged once its row is committed.
            services.Incoming.Add({sender.ClientID(), chat->ChatID, chat->Text, chat->UserName, chat->Guid,
                                   QDateTime::currentDateTime(), std::move(ack), MqttStr(sender)});
            // Only direct messages file at once; deferred ones wait for the batch's own flush.
            if (fileNow)
                services.Incoming.Flush();
            // Chat messages return here because their ack was moved into the batch, so the ack
            // below is never reached for them.
            return;
        }
        // A message that cannot be filed gets a second line; nothing half filed stays.
        try {
            if (const auto* info = std::get_if<route::Info>(&routed))
                services.Lists.FileInfo(sender.ClientID(), MqttStr(sender), *info);
            else if (const auto* list = std::get_if<route::ChatList>(&routed))
                services.Lists.FileChats(sender.ClientID(), MqttStr(sender), *list);
            else if (const auto* error = std::get_if<route::PayloadError>(&routed))
                services.Log(Line(sender, QStringLiteral("Payload not filed: ") + error->Reason));
        } catch (const Error& e) {
            services.Log(Line(sender, QStringLiteral("Message not stored: ") + e.message()));
        }
    } catch (const std::exception& e) {
        // Any other failure is logged as a warning, and the message is still acknowledged below.
        qCWarning(lcSession) << "handling a received message failed:" << e.what();
    }
    // Nothing of it is kept on disk: holding it back would only bring it again.
    if (ack)
        ack();
}

} // namespace telvora
