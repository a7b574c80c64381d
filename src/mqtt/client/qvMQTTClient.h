#pragma once

#include "mqtt/client/MQTTMessageStore.h"
#include "mqtt/client/MQTTPacketStore.h"
#include "mqtt/client/Subscriptions.h"
#include "mqtt/client/Timer.h"
#include "mqtt/codec/MQTTParser.h"
#include "net/MQTTSocket.h"

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

// Notify event of the client (`OnOnline`, `OnEnableChange`).
using TMQTTClientNotifyEvent = std::function<void(TqvMQTTClient& Sender)>;

// Which received message an acknowledgement given later is for (see OnDeferredMsg).
struct TMQTTAckToken {
    quint64 Connection = 0; // the connection it arrived on
    quint16 ID = 0;
    TMQTTQOSType Qos = qtAT_MOST_ONCE;
};
using TMQTTDeferredMsgEvent = std::function<void(TqvMQTTClient& Sender, const QString& aTopic,
                                                 const QByteArray& aMessage, TMQTTQOSType aQos, bool aRetained,
                                                 const TMQTTAckToken& aAck)>;

// One MQTT 3.1 connection to one server: switching on and off, connecting and
// reconnecting, QoS 0/1/2 in both directions, the stores of unacknowledged
// packets and unreleased messages, keep-alive and retransmission, the
// subscription list, and a monitor line for everything it does.
//
// Everything runs on the thread that owns the component; the link's I/O
// thread connects, writes and reads, and hands its events over to it, so no
// call here waits for the network. Failures never leave the component as C++
// exceptions: link errors, protocol errors and exhausted retries become
// monitor lines and state changes (offline, reconnect).
class TqvMQTTClient : public QObject {
    Q_OBJECT
public:
    // `timerFactory` makes the three timers; empty means QTimer. Tests pass a
    // driven clock's factory to run the timing without waiting.
    explicit TqvMQTTClient(QObject* anOwner = nullptr, telvora::TimerFactory timerFactory = {});
    // Closes an open connection (with DISCONNECT) without raising any event:
    // the owner may be half destroyed by now.
    ~TqvMQTTClient() override;

    // ---- properties
    QString ClientID() const { return Parser.ClientID; }
    void SetClientID(const QString& aValue) { Parser.ClientID = aValue; }
    quint16 KeepAlive() const { return Parser.KeepAlive(); }
    void SetKeepAlive(quint16 aValue) { Parser.SetKeepAlive(aValue); }
    // Only the low 16 bits of MaxRetries and RetryTime are kept.
    qint32 MaxRetries() const { return Parser.MaxRetries; }
    void SetMaxRetries(qint32 aValue) { Parser.MaxRetries = quint16(aValue); }
    // In ticks of the 100 ms retransmission timer.
    quint32 RetryTime() const { return Parser.RetryTime; }
    void SetRetryTime(quint32 aValue) { Parser.RetryTime = quint16(aValue); }
    bool Clean() const { return Parser.Clean; }
    void SetClean(bool aValue) { Parser.Clean = aValue; }
    bool Broker() const { return FBroker; }
    void SetBroker(bool aValue) { FBroker = aValue; }
    bool AutoSubscribe() const { return FAutoSubscribe; }
    void SetAutoSubscribe(bool aValue) { FAutoSubscribe = aValue; }
    QString Username() const { return Parser.UserName; }
    void SetUsername(const QString& aValue) { Parser.UserName = aValue; }
    QString Password() const { return Parser.Password; }
    void SetPassword(const QString& aValue) { Parser.Password = aValue; }
    QString Host() const { return FHost; }
    void SetHost(const QString& aValue) { FHost = aValue; }
    qint32 Port() const { return FPort; }
    void SetPort(qint32 aValue) { FPort = aValue; }
    bool LocalBounce() const { return FLocalBounce; }
    void SetLocalBounce(bool aValue) { FLocalBounce = aValue; }

    // ---- operations
    // Switches on (first connection attempt 100 ms later, then every 10 s
    // after a failed or lost connection) or off (DISCONNECT, close, timers stop).
    // An attempt that has no accepted CONNACK after 10 s is closed and the
    // next one starts. A connection that receives no byte at all within
    // 1.5 x KeepAlive of a PINGREQ is closed as lost.
    void Activate(bool Enable);
    bool Enabled() const { return FEnable; }
    bool Online() const { return FOnline; }

    // Where the connection stands, for a user to see: switched off, an attempt
    // under way, online, or waiting for the next attempt.
    enum class TLinkState { Off, Connecting, Online, Waiting };
    TLinkState LinkState() const;
    // Why the last attempt or connection ended, in the link's, the server's or
    // the protocol's own words; empty from the next attempt on until one ends.
    QString LastError() const { return FLastError; }
    // While waiting: the delay to the next attempt, counted from the last
    // OnStateChange; -1 otherwise.
    int NextAttemptIn() const;
    // Starts an attempt now instead of waiting out the delay; switches on
    // first when off. Nothing while online or while an attempt is under way.
    void ReconnectNow();

    // The next free message id (1..65535, wrapping, skipping ids held in
    // InFlight); 0 when every id is held, which no packet may carry.
    quint16 NextMessageID();

    // Sends an application message. Offline it is dropped silently (its id is
    // still consumed). Returns false, with a monitor line, only when it was
    // refused: every message id is in flight, or the packet is too large.
    bool Publish(const QString& aTopic, const QString& aMessage, TMQTTQOSType aQos, bool aRetain);
    // The payload as UTF-8 bytes.
    bool Publish(const QString& aTopic, const QByteArray& aMessage, TMQTTQOSType aQos, bool aRetain);
    bool Publish(const QString& aTopic, const char* aMessage, TMQTTQOSType aQos, bool aRetain)
    {
        return Publish(aTopic, QString::fromUtf8(aMessage), aQos, aRetain);
    }
    // Publish that gives the message id the PUBLISH carries, 0 when refused, so
    // the owner can follow the message to its acknowledgement (OnAcknowledged).
    quint16 PublishID(const QString& aTopic, const QByteArray& aMessage, TMQTTQOSType aQos, bool aRetain);

    // One filter, or several with one SUBSCRIBE; each entry of `Topics` carries
    // its requested QoS in the low two bits of its Sub.
    void Subscribe(const QString& aTopic, TMQTTQOSType aQos);
    void Subscribe(const TMQTTTopicList& Topics);
    void Unsubscribe(const QString& aTopic);
    void Unsubscribe(const QStringList& Topics);

    // The will goes into the next CONNECT, when topic and message are both set.
    void SetWill(const QString& aTopic, const QString& aMessage, TMQTTQOSType aQos, bool aRetain);
    void Ping();
    // Raises OnMon with the text.
    void Mon(const QString& aStr);

    // Acknowledges a message handed over by OnDeferredMsg: PUBACK for QoS 1,
    // PUBREC for QoS 2 (its PUBREL is then answered with PUBCOMP at once), both
    // only on the connection it came on: on a later one the server sends it
    // again. QoS 0: nothing. Call it once per message: a second PUBACK would
    // reach the server (a second QoS 2 call does nothing).
    void Acknowledge(const TMQTTAckToken& aAck);
    // Stops (false) or resumes (true) reading from the server, so a server
    // that keeps sending keeps what the owner cannot take yet. While paused,
    // the keep-alive's wait for an answer sleeps: the silence is ours.
    void SetReading(bool aReading);
    bool Reading() const;
    // Before a deliberate close: stops reading and raises now every event of
    // what the link has read already (see TMQTTSocket::TakeReceived), so the
    // owner can take and acknowledge it before the DISCONNECT.
    void TakeReceived(std::chrono::steady_clock::time_point aDeadline);

    // ---- events (raised only when set)
    TMQTTClientIDEvent OnClientID;
    TMQTTMonEvent OnMon;
    TMQTTClientNotifyEvent OnOnline;
    TMQTTDisconnectEvent OnOffline;
    TMQTTClientNotifyEvent OnEnableChange;
    // Raised after every change of LinkState, LastError or the next attempt.
    TMQTTClientNotifyEvent OnStateChange;
    TMQTTFailureEvent OnFailure;
    TMQTTMsgEvent OnMsg;
    // When set, received messages come here instead of OnMsg and the client
    // acknowledges none of them itself: the owner calls Acknowledge once it
    // has taken the message (stored it, say). A QoS 2 message comes at its
    // PUBLISH and nothing of it is held here: the release store stays empty,
    // PUBREC waits for the owner's word, PUBREL is answered at once. A PUBLISH
    // sent again meanwhile is not handed over twice.
    // Unset, the client acknowledges first and then raises OnMsg (QoS 2 at
    // PUBREL, from the release store).
    TMQTTDeferredMsgEvent OnDeferredMsg;
    // A stored PUBLISH was acknowledged: PUBACK (QoS 1) or PUBCOMP (QoS 2) for its id.
    std::function<void(TqvMQTTClient& Sender, quint16 anID)> OnAcknowledged;
    // While OnFailure runs: the id of the packet whose retries ran out.
    quint16 FailedID() const { return FFailedID; }

    // ---- parts, reachable by the owner
    std::unique_ptr<TMQTTSocket> Link;
    TMQTTParser Parser;
    // The retransmission tick runs only while a packet here counts down; one
    // the owner adds itself is counted from the client's next store or CONNACK.
    TMQTTPacketStore InFlight;
    TMQTTMessageStore Releasables;
    // Subscribed filters with their packed Sub values (see Subscriptions.h).
    TMQTTTopicList Subscriptions;

private:
    enum : int { ConnectTimer = 1, PingTimer = 2, RetryTimer = 3, AliveTimer = 4 };

    // The single road out: every packet the parser builds comes through here.
    void DoSend(TMQTTParser& Sender, quint16 anID, qint32 aRetry, const QByteArray& aStream);
    void RxConnAck(quint8 aCode);
    void RxPublish(quint16 anID, const QString& aTopic, const QByteArray& aMessage);
    void RxPubAck(quint16 anID);
    void RxPubRec(quint16 anID);
    void RxPubRel(quint16 anID);
    void DeferredPublish(quint16 anID, const QString& aTopic, const QByteArray& aMessage, bool aRetained);
    void DeferredPubRel(quint16 anID);
    void RxPubComp(quint16 anID);
    void RxSubAck(quint16 anID, const QList<TMQTTQOSType>& Qoss);
    void RxUnsubAck(quint16 anID);
    void RxProtocolError(const QString& aReason);
    void LinkConnected();
    void LinkData(const QByteArray& aBytes);
    void LinkException(const QString& aText);
    void LinkClosed();

    telvora::Timer* GetTimer(int aTag) const;
    void SetTimer(int aTag, int aInterval);
    void KillTimer(int aTag);
    void TimerProc(int aTag);
    void Connect();
    void Retransmit();
    // Runs the retransmission tick while online and a stored packet counts
    // down, on the 100 ms grid counted from the CONNACK, and stops it otherwise.
    void UpdateTick();
    void StateChanged();

    // Closes the connection after a failure; the normal reconnect path follows.
    void Fail(const QString& aMonitorText);
    // Closes the connection and makes sure the offline state follows at once.
    void CloseLink();
    void RecordFilter(const QString& aTopic, quint32 aSub);
    void DeleteFilter(const QString& aTopic);
    quint16 TakeID(const QString& aWhat);
    void Acknowledged(quint16 anID);
    void flowEnded(quint16 anID, const char* kind);
    quint16 PublishText(const QString& aTopic, const QString& aMessage, TMQTTQOSType aQos, bool aRetain);

    std::unique_ptr<telvora::Timer> Timer1;
    std::unique_ptr<telvora::Timer> Timer2;
    // The retransmission tick; asleep while nothing waits to be re-issued.
    std::unique_ptr<telvora::Timer> Timer3;
    // Runs from a PINGREQ until the next received byte; expiry ends the connection.
    std::unique_ptr<telvora::Timer> Timer4;
    QString FHost;
    qint32 FPort = 1883;
    quint16 FMessageID = 0;
    quint16 FFailedID = 0;
    bool FEnable = false;
    bool FOnline = false;
    bool FGraceful = false;
    bool FLinkUp = false; // the link of this attempt has connected
    bool FConnecting = false; // an attempt is under way
    QString FLastError;
    bool FBroker = false;
    bool FAutoSubscribe = false;
    bool FLocalBounce = false;
    // Counts connections, so an acknowledgement of an earlier one is not sent on this one.
    quint64 FConnection = 0;
    // The timer clock at the accepted CONNACK: the tick falls on multiples of
    // 100 ms from here whenever it runs, as if it had never slept. FLastTick
    // counts those multiples up to the last tick that ran (0: the CONNACK).
    qint64 FTickOrigin = 0;
    qint64 FLastTick = 0;
    // Ids of QoS 2 messages handed to OnDeferredMsg and not yet acknowledged,
    // and of those acknowledged with PUBREC whose PUBREL has not come yet.
    QSet<quint16> FHanded;
    QSet<quint16> FRecorded;
};
