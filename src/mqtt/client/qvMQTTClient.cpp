#include "mqtt/client/qvMQTTClient.h"

#include "mqtt/client/ClientID.h"
#include "mqtt/client/SetDup.h"
#include "mqtt/client/TopicMatch.h"
#include "net/MQTTSocket.h"

#include <QDateTime>
#include <QLoggingCategory>

#include <algorithm>
#include <bitset>
#include <utility>

Q_LOGGING_CATEGORY(lcClient, "telvora.mqtt.client")

namespace {

constexpr int FirstAttemptMs = 100;
constexpr int ReconnectMs = 10000;
// An attempt is given this long to bring us online.
constexpr int AttemptMs = 10000;
constexpr int TickMs = 100;

QString num(qint64 value)
{
    return QString::number(value);
}

} // namespace

TqvMQTTClient::TqvMQTTClient(QObject* anOwner, telvora::TimerFactory timerFactory)
    : QObject(anOwner)
{
    Parser.OnSend = [this](TMQTTParser& Sender, quint16 anID, qint32 Retry, const QByteArray& aStream) {
        DoSend(Sender, anID, Retry, aStream);
    };
    Parser.OnConnAck = [this](TMQTTParser&, quint8 aCode) { RxConnAck(aCode); };
    Parser.OnPublish = [this](TMQTTParser&, quint16 anID, const QString& aTopic, const QByteArray& aMessage) {
        RxPublish(anID, aTopic, aMessage);
    };
    Parser.OnSubAck = [this](TMQTTParser&, quint16 anID, const QList<TMQTTQOSType>& Qoss) { RxSubAck(anID, Qoss); };
    Parser.OnUnsubAck = [this](TMQTTParser&, quint16 anID) { RxUnsubAck(anID); };
    Parser.OnPubAck = [this](TMQTTParser&, quint16 anID) { RxPubAck(anID); };
    Parser.OnPubRel = [this](TMQTTParser&, quint16 anID) { RxPubRel(anID); };
    Parser.OnPubRec = [this](TMQTTParser&, quint16 anID) { RxPubRec(anID); };
    Parser.OnPubComp = [this](TMQTTParser&, quint16 anID) { RxPubComp(anID); };
    Parser.OnProtocolError = [this](TMQTTParser&, const QString& aReason) { RxProtocolError(aReason); };
    Parser.SetKeepAlive(10);

    if (!timerFactory)
        timerFactory = telvora::makeQtTimer;
    Timer1 = timerFactory(this);
    Timer2 = timerFactory(this);
    Timer3 = timerFactory(this);
    Timer4 = timerFactory(this);
    Timer1->onTimeout = [this] { TimerProc(ConnectTimer); };
    Timer2->onTimeout = [this] { TimerProc(PingTimer); };
    Timer3->onTimeout = [this] { TimerProc(RetryTimer); };
    Timer4->onTimeout = [this] { TimerProc(AliveTimer); };

    Link = std::make_unique<TMQTTSocket>();
    Link->OnDataReceived = [this](const QByteArray& aBytes) { LinkData(aBytes); };
    Link->OnException = [this](const QString& aText) { LinkException(aText); };
    Link->OnDisconnect = [this](TMQTTSocket&) { LinkClosed(); };
    Link->IdSocket().OnConnected = [this](TMQTTSocket&) { LinkConnected(); };
    Link->IdSocket().OnDisconnected = [this](TMQTTSocket&) { LinkClosed(); };
}

TqvMQTTClient::~TqvMQTTClient()
{
    // The owner has usually switched us off already. If not, say goodbye to the
    // server, but raise nothing: the owner may be half destroyed by now.
    OnClientID = nullptr;
    OnMon = nullptr;
    OnOnline = nullptr;
    OnOffline = nullptr;
    OnEnableChange = nullptr;
    OnStateChange = nullptr;
    OnFailure = nullptr;
    OnMsg = nullptr;
    OnDeferredMsg = nullptr;
    OnAcknowledged = nullptr;
    FEnable = false;
    KillTimer(ConnectTimer);
    KillTimer(PingTimer);
    KillTimer(RetryTimer);
    KillTimer(AliveTimer);
    Link->OnDataReceived = nullptr;
    Link->OnException = nullptr;
    Link->OnDisconnect = nullptr;
    Link->OnConnected = nullptr;
    Link->OnDisconnected = nullptr;
    try {
        if (Link->Connected())
            Parser.SendDisconnect();
        Link->CloseDelayed();
    } catch (const std::exception& e) {
        qCDebug(lcClient) << "closing on destruction failed:" << e.what();
    }
    Link.reset();
    Parser.OnSend = nullptr;
}

// ---------------------------------------------------------------- operations

void TqvMQTTClient::Activate(bool Enable)
{
    if (Enable == FEnable)
        return;
    FEnable = Enable;
    if (Link->Connected()) {
        Parser.SendDisconnect();
        FGraceful = true;
    }
    CloseLink();
    // Switched on, the first attempt is as good as under way; switched off,
    // the reason of the last failure stays readable.
    FConnecting = Enable;
    if (Enable) {
        FLastError.clear();
        SetTimer(ConnectTimer, FirstAttemptMs);
    } else {
        KillTimer(ConnectTimer);
        KillTimer(PingTimer);
        KillTimer(RetryTimer);
        KillTimer(AliveTimer);
    }
    if (OnEnableChange)
        OnEnableChange(*this);
    StateChanged();
}

TqvMQTTClient::TLinkState TqvMQTTClient::LinkState() const
{
    if (!FEnable)
        return TLinkState::Off;
    if (FOnline)
        return TLinkState::Online;
    return FConnecting ? TLinkState::Connecting : TLinkState::Waiting;
}

int TqvMQTTClient::NextAttemptIn() const
{
    return LinkState() == TLinkState::Waiting && Timer1->isActive() ? Timer1->interval() : -1;
}

void TqvMQTTClient::ReconnectNow()
{
    if (FOnline)
        return;
    if (!FEnable)
        Activate(true);
    else if (FConnecting)
        return;
    KillTimer(ConnectTimer);
    Connect();
}

void TqvMQTTClient::StateChanged()
{
    if (OnStateChange)
        OnStateChange(*this);
}

quint16 TqvMQTTClient::NextMessageID()
{
    const auto advance = [this] {
        ++FMessageID;
        if (FMessageID == 0)
            FMessageID = 1;
        return FMessageID;
    };
    // The usual case: a few packets in flight, a couple of list scans.
    if (InFlight.Count() < 64) {
        for (int tries = 0; tries <= InFlight.Count(); ++tries) {
            const quint16 id = advance();
            if (!InFlight.GetPacket(id))
                return id;
        }
        return 0;  // not reached: fewer packets than tries
    }
    // Many in flight: one pass to collect them, then at most one lap of ids.
    std::bitset<65536> used;
    for (const auto& packet : InFlight.List)
        used.set(packet->ID);
    for (int tries = 0; tries < 65535; ++tries) {
        const quint16 id = advance();
        if (!used.test(id))
            return id;
    }
    return 0;
}

quint16 TqvMQTTClient::TakeID(const QString& aWhat)
{
    const quint16 id = NextMessageID();
    if (id == 0)
        Mon(QStringLiteral("All message ids in use, ") + aWhat + QStringLiteral(" refused."));
    return id;
}

bool TqvMQTTClient::Publish(const QString& aTopic, const QString& aMessage, TMQTTQOSType aQos, bool aRetain)
{
    return PublishText(aTopic, aMessage, aQos, aRetain) != 0;
}

quint16 TqvMQTTClient::PublishID(const QString& aTopic, const QByteArray& aMessage, TMQTTQOSType aQos, bool aRetain)
{
    return PublishText(aTopic, QString::fromUtf8(aMessage), aQos, aRetain);
}

quint16 TqvMQTTClient::PublishText(const QString& aTopic, const QString& message, TMQTTQOSType aQos, bool aRetain)
{
    if (FLocalBounce && OnMsg) {
        for (const TMQTTTopicEntry& entry : std::as_const(Subscriptions)) {
            if (IsSubscribed(entry.Topic, aTopic)) {
                // The bytes a subscriber would receive from the server.
                OnMsg(*this, aTopic, message.toUtf8(), aQos, false);
                break;
            }
        }
    }
    const quint16 id = TakeID(QStringLiteral("PUBLISH to ") + aTopic);
    if (id == 0)
        return 0;
    if (!Parser.SendPublish(id, aTopic, message, aQos, false, aRetain)) {
        Mon(QStringLiteral("Message ") + num(id) + QStringLiteral(" refused: topic or payload too long."));
        return 0;
    }
    return id;
}

bool TqvMQTTClient::Publish(const QString& aTopic, const QByteArray& aMessage, TMQTTQOSType aQos, bool aRetain)
{
    return PublishID(aTopic, aMessage, aQos, aRetain) != 0;
}

void TqvMQTTClient::SetWill(const QString& aTopic, const QString& aMessage, TMQTTQOSType aQos, bool aRetain)
{
    Parser.SetWill(aTopic, aMessage, aQos, aRetain);
}

void TqvMQTTClient::Ping()
{
    Parser.SendPing();
    // The answer, or any other byte, must follow within one and a half
    // keep-alive periods. Not restarted by later pings: a peer that stays
    // silent through them is still gone at the first deadline. Not while we
    // read nothing ourselves.
    if (KeepAlive() > 0 && Link->Connected() && Link->Reading() && !Timer4->isActive())
        SetTimer(AliveTimer, int(KeepAlive()) * 1500);
}

void TqvMQTTClient::Mon(const QString& aStr)
{
    if (OnMon)
        OnMon(*this, aStr);
}

void TqvMQTTClient::Acknowledge(const TMQTTAckToken& aAck)
{
    switch (aAck.Qos) {
    case qtAT_LEAST_ONCE:
        if (aAck.Connection == FConnection && Link->Connected())
            Parser.SendPubAck(aAck.ID);
        break;
    case qtEXACTLY_ONCE:
        // PUBREC says the message is ours now, so only the owner's word sends it,
        // and only on the connection it came on (the server sends it again on a later one).
        if (aAck.Connection != FConnection || !FHanded.remove(aAck.ID) || !Link->Connected())
            break;
        FRecorded.insert(aAck.ID);
        Mon(QStringLiteral("Message ") + num(aAck.ID) + QStringLiteral(" stored and idle."));
        Parser.SendPubRec(aAck.ID);
        break;
    default:
        break;
    }
}

void TqvMQTTClient::SetReading(bool aReading)
{
    if (aReading == Link->Reading())
        return;
    Link->SetReading(aReading);
    if (!aReading)
        KillTimer(AliveTimer);
}

void TqvMQTTClient::TakeReceived(std::chrono::steady_clock::time_point aDeadline)
{
    Link->TakeReceived(aDeadline);
}

bool TqvMQTTClient::Reading() const
{
    return Link->Reading();
}

// ------------------------------------------------------------- subscriptions

void TqvMQTTClient::RecordFilter(const QString& aTopic, quint32 aSub)
{
    for (TMQTTTopicEntry& entry : Subscriptions) {
        if (entry.Topic == aTopic) {
            entry.Sub.Sub = aSub;
            return;
        }
    }
    Subscriptions.append(TMQTTTopicEntry {aTopic, TMQTTSub(aSub)});
}

void TqvMQTTClient::DeleteFilter(const QString& aTopic)
{
    for (qsizetype i = Subscriptions.size() - 1; i >= 0; --i) {
        if (Subscriptions[i].Topic == aTopic) {
            Subscriptions.removeAt(i);
            return;
        }
    }
}

void TqvMQTTClient::Subscribe(const QString& aTopic, TMQTTQOSType aQos)
{
    if (aTopic.isEmpty())
        return;
    const quint16 id = TakeID(QStringLiteral("SUBSCRIBE to ") + aTopic);
    if (id == 0)
        return;
    RecordFilter(aTopic, quint32(id) * 65536 + (aQos & 3));
    if (!Parser.SendSubscribe(id, aTopic, aQos))
        Mon(QStringLiteral("Message ") + num(id) + QStringLiteral(" refused: topic too long."));
}

void TqvMQTTClient::Subscribe(const TMQTTTopicList& Topics)
{
    const quint16 id = TakeID(QStringLiteral("SUBSCRIBE"));
    if (id == 0)
        return;
    for (qsizetype i = 0; i < Topics.size(); ++i) {
        const quint32 q = Topics[i].Sub.Sub & 3;
        // Only 255 positions fit the packed value; later filters just keep their QoS.
        RecordFilter(Topics[i].Topic, i <= 254 ? quint32(id) * 65536 + quint32(i) * 256 + q : q);
    }
    if (!Parser.SendSubscribe(id, Topics))
        Mon(QStringLiteral("Message ") + num(id) + QStringLiteral(" refused: topic list too long."));
}

void TqvMQTTClient::Unsubscribe(const QString& aTopic)
{
    if (aTopic.isEmpty())
        return;
    DeleteFilter(aTopic);
    const quint16 id = TakeID(QStringLiteral("UNSUBSCRIBE from ") + aTopic);
    if (id != 0 && !Parser.SendUnsubscribe(id, aTopic))
        Mon(QStringLiteral("Message ") + num(id) + QStringLiteral(" refused: topic too long."));
}

void TqvMQTTClient::Unsubscribe(const QStringList& Topics)
{
    for (const QString& topic : Topics)
        DeleteFilter(topic);
    const quint16 id = TakeID(QStringLiteral("UNSUBSCRIBE"));
    if (id != 0 && !Parser.SendUnsubscribe(id, Topics))
        Mon(QStringLiteral("Message ") + num(id) + QStringLiteral(" refused: topic list too long."));
}

// ------------------------------------------------------------------ sending

void TqvMQTTClient::DoSend(TMQTTParser&, quint16 anID, qint32 aRetry, const QByteArray& aStream)
{
    if (!Link->Connected())
        return;
    // `aStream` is usually the parser's transmit buffer, which a monitor
    // handler that sends rebuilds; our own (shared) copy stays this packet.
    const QByteArray bytes = aStream;
    KillTimer(PingTimer);
    if (KeepAlive() > 0)
        SetTimer(PingTimer, int(KeepAlive()) * 750);
    if (!bytes.isEmpty()) {
        const quint8 header = quint8(bytes[0]);
        const int qos = (header >> 1) & 3;
        const int type = header >> 4;
        if ((qos == 1 || qos == 2) && (type == mtPUBLISH || type == mtSUBSCRIBE || type == mtUNSUBSCRIBE)
            && anID != 0) {
            InFlight.AddPacket(anID, bytes, quint32(aRetry), RetryTime());
            UpdateTick();
            Mon(QStringLiteral("Message ") + num(anID) + QStringLiteral(" created."));
        }
    }
    try {
        Link->Send(bytes);
    } catch (const telvora::Error& e) {
        // A write error would otherwise escape from a timer or a parser event
        // into the event loop. Report it and let the reconnect path take over.
        Fail(QStringLiteral("Exception with message: ") + e.message());
    }
}

void TqvMQTTClient::Fail(const QString& aMonitorText)
{
    FLastError = aMonitorText;
    Mon(aMonitorText);
    CloseLink();
}

void TqvMQTTClient::CloseLink()
{
    try {
        Link->CloseDelayed();
    } catch (const std::exception& e) {
        qCDebug(lcClient) << "closing the link failed:" << e.what();
    }
    // The close above announces the end when the link had told us of the
    // connection; should it have had nothing to announce, go offline now all
    // the same, in order.
    if (FOnline)
        LinkClosed();
}

// ---------------------------------------------------------------- receiving

void TqvMQTTClient::RxConnAck(quint8 aCode)
{
    Mon(QStringLiteral("Connection ") + CodeNames(aCode));
    if (aCode != rcACCEPTED) {
        FLastError = CodeNames(aCode);
        FConnecting = false;
        Activate(false);
        StateChanged();
        return;
    }
    // The link still hands over bytes it read before a close. An acceptance
    // that arrives after the connection has ended belongs to no connection;
    // going online now would leave us online with the link shut (and, when
    // switched off, ticking for good).
    if (!Link->Connected())
        return;
    KillTimer(ConnectTimer);
    FOnline = true;
    FConnecting = false;
    FLastError.clear();
    FGraceful = false;
    // Packets kept from an earlier connection count down from here on.
    FTickOrigin = Timer3->clockMs();
    FLastTick = 0;
    UpdateTick();
    if (OnOnline)
        OnOnline(*this);
    if (FAutoSubscribe && !Subscriptions.isEmpty()) {
        // A copy: a handler may change the list while the packets go out.
        const TMQTTTopicList topics = Subscriptions;
        for (const TMQTTTopicEntry& entry : topics) {
            const quint16 id = TakeID(QStringLiteral("SUBSCRIBE to ") + entry.Topic);
            if (id == 0)
                return;
            Parser.SendSubscribe(id, entry.Topic, TMQTTQOSType(entry.Sub.Sub & 3));
        }
    }
    StateChanged();
}

void TqvMQTTClient::RxPublish(quint16 anID, const QString& aTopic, const QByteArray& aMessage)
{
    const bool retained = Parser.RxRetain;
    if (OnDeferredMsg && Parser.RxQos == qtEXACTLY_ONCE) {
        DeferredPublish(anID, aTopic, aMessage, retained);
        return;
    }
    if (OnDeferredMsg && (Parser.RxQos == qtAT_MOST_ONCE || Parser.RxQos == qtAT_LEAST_ONCE)) {
        OnDeferredMsg(*this, aTopic, aMessage, Parser.RxQos, retained, {FConnection, anID, Parser.RxQos});
        return;
    }
    switch (Parser.RxQos) {
    case qtAT_MOST_ONCE:
        if (OnMsg)
            OnMsg(*this, aTopic, aMessage, qtAT_MOST_ONCE, retained);
        break;
    case qtAT_LEAST_ONCE:
        Parser.SendPubAck(anID);
        if (OnMsg)
            OnMsg(*this, aTopic, aMessage, qtAT_LEAST_ONCE, retained);
        break;
    case qtEXACTLY_ONCE:
        Parser.SendPubRec(anID);
        if (Releasables.GetMsg(anID)) {
            Mon(QStringLiteral("Message ") + num(anID) + QStringLiteral(" already stored."));
        } else {
            Releasables.AddMsg(anID, aTopic, aMessage, qtEXACTLY_ONCE, 0, 0, retained);
            Mon(QStringLiteral("Message ") + num(anID) + QStringLiteral(" stored and idle."));
        }
        break;
    case qtReserved3:
        break;
    }
}

void TqvMQTTClient::RxPubRel(quint16 anID)
{
    if (OnDeferredMsg) {
        DeferredPubRel(anID);
        return;
    }
    if (TMQTTMessage* stored = Releasables.GetMsg(anID)) {
        // Out of the store before delivery, so a handler cannot see it twice.
        const std::unique_ptr<TMQTTMessage> message = Releasables.Remove(stored);
        Mon(QStringLiteral("REL Message ") + num(anID) + QStringLiteral(" publishing @ ")
            + QOSNames[message->Qos & 3]);
        if (OnMsg)
            OnMsg(*this, message->Topic, message->Message, message->Qos, message->Retained);
        Mon(QStringLiteral("REL Message ") + num(anID) + QStringLiteral(" removed from storage."));
    } else {
        Mon(QStringLiteral("REL Message ") + num(anID) + QStringLiteral(" has been already removed from storage."));
    }
    Parser.SendPubComp(anID);
}

void TqvMQTTClient::DeferredPublish(quint16 anID, const QString& aTopic, const QByteArray& aMessage, bool aRetained)
{
    if (FRecorded.contains(anID)) {
        // Our PUBREC was lost on the way: the owner has the message already.
        Mon(QStringLiteral("Message ") + num(anID) + QStringLiteral(" already stored."));
        Parser.SendPubRec(anID);
        return;
    }
    if (FHanded.contains(anID)) {
        // Sent again before the owner has taken the first: its PUBREC follows then.
        Mon(QStringLiteral("Message ") + num(anID) + QStringLiteral(" waits to be taken."));
        return;
    }
    FHanded.insert(anID);
    OnDeferredMsg(*this, aTopic, aMessage, qtEXACTLY_ONCE, aRetained, {FConnection, anID, qtEXACTLY_ONCE});
}

void TqvMQTTClient::DeferredPubRel(quint16 anID)
{
    // The message was the owner's before our PUBREC went out: nothing is held
    // for the release, which is answered at once (also for an id we never saw).
    if (FRecorded.remove(anID))
        Mon(QStringLiteral("REL Message ") + num(anID) + QStringLiteral(" removed from storage."));
    else
        Mon(QStringLiteral("REL Message ") + num(anID) + QStringLiteral(" has been already removed from storage."));
    Parser.SendPubComp(anID);
}

void TqvMQTTClient::Acknowledged(quint16 anID)
{
    if (OnAcknowledged)
        OnAcknowledged(*this, anID);
}

void TqvMQTTClient::RxPubAck(quint16 anID)
{
    flowEnded(anID, "ACK");
}

// The last packet of an outgoing QoS 1 (PUBACK) or QoS 2 (PUBCOMP) flow.
void TqvMQTTClient::flowEnded(quint16 anID, const char* kind)
{
    const bool held = InFlight.GetPacket(anID) != nullptr;
    InFlight.DelPacket(anID);
    UpdateTick();
    Mon(QLatin1String(kind) + QStringLiteral(" Message ") + num(anID) + QStringLiteral(" disposed of."));
    if (held)
        Acknowledged(anID);
}

void TqvMQTTClient::RxPubRec(quint16 anID)
{
    if (TMQTTPacket* packet = InFlight.GetPacket(anID)) {
        packet->Counter = RetryTime();
        UpdateTick();  // a packet whose retries had run out counts down again
        if (packet->Publishing) {
            packet->Publishing = false;
            Mon(QStringLiteral("REC Message ") + num(anID) + QStringLiteral(" recorded."));
        } else {
            Mon(QStringLiteral("REC Message ") + num(anID) + QStringLiteral(" already recorded."));
        }
    } else {
        Mon(QStringLiteral("REC Message ") + num(anID) + QStringLiteral(" not found."));
    }
    Parser.SendPubRel(anID, false);
}

void TqvMQTTClient::RxPubComp(quint16 anID)
{
    flowEnded(anID, "COMP");
}

void TqvMQTTClient::RxSubAck(quint16 anID, const QList<TMQTTQOSType>& Qoss)
{
    InFlight.DelPacket(anID);
    UpdateTick();
    Mon(QStringLiteral("Message ") + num(anID) + QStringLiteral(" disposed of."));
    for (qsizetype i = 0; i < Qoss.size() && i <= 254; ++i) {
        for (TMQTTTopicEntry& entry : Subscriptions) {
            const quint32 sub = entry.Sub.Sub;
            if (hiword(sub) == anID && ((sub >> 8) & 0xFF) == quint32(i))
                entry.Sub.Sub = 0xFF00 + (Qoss[i] & 3);
        }
    }
}

void TqvMQTTClient::RxUnsubAck(quint16 anID)
{
    InFlight.DelPacket(anID);
    UpdateTick();
    Mon(QStringLiteral("Message ") + num(anID) + QStringLiteral(" disposed of."));
}

void TqvMQTTClient::RxProtocolError(const QString& aReason)
{
    // The stream cannot be resynchronised; start over on a fresh connection.
    Fail(QStringLiteral("Protocol error: ") + aReason);
}

// --------------------------------------------------------------------- link

void TqvMQTTClient::LinkConnected()
{
    FLinkUp = true;
    FGraceful = false;
    Parser.Reset();
    QString id = Parser.ClientID;
    if (id.isEmpty())
        id = telvora::GeneratedClientID(QDateTime::currentDateTime());
    if (OnClientID)
        OnClientID(*this, id);
    Parser.ClientID = id;
    ++FConnection;
    if (Parser.Clean) {
        InFlight.Clear();
        Releasables.Clear();
    }
    // The owner's QoS 2 messages of an earlier connection come again on this one.
    FHanded.clear();
    FRecorded.clear();
    const bool built = FBroker
        ? Parser.SendBrokerConnect(id, Parser.UserName, Parser.Password, Parser.KeepAlive(), Parser.Clean)
        : Parser.SendConnect(id, Parser.UserName, Parser.Password, Parser.KeepAlive(), Parser.Clean);
    if (!built)
        Fail(QStringLiteral("CONNECT refused: client id, user name, password or will too long."));
}

void TqvMQTTClient::LinkData(const QByteArray& aBytes)
{
    // Any byte shows the server alive, even one of a packet still incomplete,
    // so a large transfer on a slow line is not taken for a dead one.
    KillTimer(AliveTimer);
    Parser.Parse(aBytes);
}

void TqvMQTTClient::LinkException(const QString& aText)
{
    // Switched off, the connection is one we are closing ourselves; a link
    // that noticed the end before the close is no news.
    if (!FEnable)
        return;
    FLastError = aText;
    // An attempt that failed to connect is announced by its "Connecting" line
    // here; the owner shows LastError in the state it reports.
    if (!FLinkUp) {
        qCDebug(lcClient) << "connection attempt failed:" << aText;
        return;
    }
    Mon(QStringLiteral("Exception with message: ") + aText);
}

void TqvMQTTClient::LinkClosed()
{
    FLinkUp = false;
    FConnecting = false;
    KillTimer(PingTimer);
    KillTimer(RetryTimer);
    KillTimer(AliveTimer);
    // Offline before the handler runs: a handler that switches us off closes
    // the link again, and that close must not announce this end a second time.
    const bool wasOnline = std::exchange(FOnline, false);
    if (wasOnline && OnOffline)
        OnOffline(*this, FGraceful);
    if (FEnable)
        SetTimer(ConnectTimer, ReconnectMs);
    StateChanged();
}

// ------------------------------------------------------------------- timers

telvora::Timer* TqvMQTTClient::GetTimer(int aTag) const
{
    switch (aTag) {
    case ConnectTimer:
        return Timer1.get();
    case PingTimer:
        return Timer2.get();
    case RetryTimer:
        return Timer3.get();
    case AliveTimer:
        return Timer4.get();
    default:
        return nullptr;
    }
}

void TqvMQTTClient::SetTimer(int aTag, int aInterval)
{
    if (telvora::Timer* timer = GetTimer(aTag))
        timer->start(aInterval);
}

void TqvMQTTClient::KillTimer(int aTag)
{
    if (telvora::Timer* timer = GetTimer(aTag))
        timer->stop();
}

void TqvMQTTClient::TimerProc(int aTag)
{
    KillTimer(aTag);
    switch (aTag) {
    case ConnectTimer:
        // Still not online: this attempt is given up and the next one starts.
        // A link that connected but got no acceptance is closed first; one
        // still connecting, or whose failure is yet to be reported, is
        // abandoned by the next Initialize.
        if (Link->Connected())
            Fail(QStringLiteral("Timed out: no CONNACK within ") + num(AttemptMs / 1000) + QStringLiteral(" s."));
        if (FEnable) // a monitor handler may have switched us off
            Connect();
        break;
    case PingTimer:
        Ping();
        break;
    case RetryTimer:
        // The point of the grid this tick stands for: a coarse timer may fire a
        // few ms early, a busy thread takes it late.
        FLastTick = (std::max<qint64>(Timer3->clockMs() - FTickOrigin, 0) + TickMs / 10) / TickMs;
        Retransmit();
        break;
    case AliveTimer:
        // Bytes the link holds for this thread were received in time: the
        // server spoke, this thread has only not taken them yet (the link
        // reads no more while too many wait, a silence of our own).
        if (Link->Connected() && Link->ReceivedWaiting() == 0)
            Fail(QStringLiteral("Timed out: nothing received within ") + QString::number(KeepAlive() * 1.5)
                 + QStringLiteral(" s of PINGREQ."));
        break;
    default:
        break;
    }
}

void TqvMQTTClient::Connect()
{
    Mon(QStringLiteral("Connecting to ") + FHost + QStringLiteral(" on Port ") + num(FPort));
    FConnecting = true;
    FLastError.clear();
    StateChanged();
    try {
        // Returns at once; the link reports the connection or its failure.
        Link->Initialize(FHost, FPort);
        SetTimer(ConnectTimer, AttemptMs);
    } catch (const std::exception& e) {
        // Announced by the line above; the next attempt follows in 10 s.
        qCDebug(lcClient) << "connection attempt failed:" << e.what();
        FLastError = QString::fromLocal8Bit(e.what());
        LinkClosed();
    }
}

void TqvMQTTClient::Retransmit()
{
    // From the last entry to the first: a re-issued copy is appended at the end
    // and so never visited twice in one pass.
    for (int i = InFlight.Count() - 1; i >= 0; --i) {
        // Once a failure has closed the link, a re-issue could only drop the
        // stored packet; the rest keep their countdowns for the next connection.
        if (!Link->Connected())
            break;
        TMQTTPacket* packet = InFlight.GetItem(i);
        if (!packet || packet->Counter == 0)
            continue;
        if (--packet->Counter > 0)
            continue;
        ++packet->Retries;
        if (packet->Retries > MaxRetries()) {
            // The packet stays, idle, holding its id until acknowledged or cleared.
            bool CloseClient = true;
            FFailedID = packet->ID;
            if (OnFailure)
                OnFailure(*this, frMAXRETRIES, CloseClient);
            FFailedID = 0;
            if (CloseClient)
                CloseLink();
        } else if (packet->Publishing) {
            std::unique_ptr<TMQTTPacket> old = InFlight.Remove(packet);
            const QString id = num(old->ID);
            Mon(QStringLiteral("Message ") + id + QStringLiteral(" disposed of.."));
            Mon(QStringLiteral("Re-issuing Message ") + id + QStringLiteral(" Retry ") + num(old->Retries));
            SetDup(old->Msg, true);
            DoSend(Parser, old->ID, old->Retries, old->Msg);
        } else {
            Mon(QStringLiteral("Re-issuing PUBREL Message ") + num(packet->ID) + QStringLiteral(" Retry ")
                + num(packet->Retries));
            packet->Counter = RetryTime();
            Parser.SendPubRel(packet->ID, true);
        }
    }
    // Ticks into a closed link would only throw stored packets away; the next
    // accepted CONNACK starts the tick again.
    UpdateTick();
}

void TqvMQTTClient::UpdateTick()
{
    // Idle packets (retries run out, or RetryTime 0) are never counted down:
    // a tick would only wake the thread for nothing.
    const auto counting = [this] {
        for (int i = InFlight.Count() - 1; i >= 0; --i) {
            if (const TMQTTPacket* packet = InFlight.GetItem(i); packet && packet->Counter > 0)
                return true;
        }
        return false;
    };
    if (!FOnline || !counting()) {
        KillTimer(RetryTimer);
        return;
    }
    if (Timer3->isActive())
        return;
    // Where the tick would have fallen had it run all along, so a packet's
    // re-issue comes at the same moment whether the tick slept before it or
    // not; never the point of a tick that has run already.
    const qint64 since = std::max<qint64>(Timer3->clockMs() - FTickOrigin, 0);
    const qint64 next = std::max(FLastTick + 1, since / TickMs + 1);
    SetTimer(RetryTimer, int(next * TickMs - since));
}
