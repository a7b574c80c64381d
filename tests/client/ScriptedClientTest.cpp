// The client against a scripted in-process server: exact bytes on the wire,
// the order of monitor lines and events, and all timing on a driven clock.
#include "mqtt/client/qvMQTTClient.h"
#include "support/DrivenTimer.h"
#include "support/HandOver.h"
#include "support/QtPrinters.h"
#include "support/ScriptedMqttPeer.h"

#include <QDeadlineTimer>
#include <QThread>

#include <gtest/gtest.h>

using telvora::test::DrivenClock;
using telvora::test::deliverHandedOver;
using telvora::test::hex;
using telvora::test::ScriptedMqttPeer;
using telvora::test::unhex;
using telvora::test::waitUntil;

namespace {

// Server-side packets, built by the codec's own builders.
QByteArray build(const std::function<void(TMQTTParser&)>& make)
{
    TMQTTParser parser;
    QByteArray out;
    parser.OnSend = [&](TMQTTParser&, quint16, qint32, const QByteArray& bytes) { out = bytes; };
    make(parser);
    return out;
}
QByteArray connAck(quint8 code) { return build([&](TMQTTParser& p) { p.SendConnAck(code); }); }
QByteArray pubAck(quint16 id) { return build([&](TMQTTParser& p) { p.SendPubAck(id); }); }
QByteArray pubRec(quint16 id) { return build([&](TMQTTParser& p) { p.SendPubRec(id); }); }
QByteArray pubRel(quint16 id) { return build([&](TMQTTParser& p) { p.SendPubRel(id); }); }
QByteArray pubComp(quint16 id) { return build([&](TMQTTParser& p) { p.SendPubComp(id); }); }
QByteArray subAck(quint16 id, QList<TMQTTQOSType> granted)
{
    return build([&](TMQTTParser& p) { p.SendSubAck(id, granted); });
}
QByteArray unsubAck(quint16 id) { return build([&](TMQTTParser& p) { p.SendUnsubAck(id); }); }
QByteArray publish(quint16 id, const QString& topic, const QString& message, TMQTTQOSType qos, bool retain = false)
{
    return build([&](TMQTTParser& p) { p.SendPublish(id, topic, message, qos, false, retain); });
}
// A PUBLISH of up to 127 body bytes carrying any payload bytes (the builder takes text).
QByteArray rawPublish(quint16 id, const QByteArray& topic, const QByteArray& payload, TMQTTQOSType qos)
{
    QByteArray body = QByteArray(1, char(topic.size() >> 8)) + char(topic.size() & 0xFF) + topic;
    if (qos != qtAT_MOST_ONCE)
        body += QByteArray(1, char(id >> 8)) + char(id & 0xFF);
    body += payload;
    Q_ASSERT(body.size() < 128);
    return QByteArray(1, char(0x30 | (qos << 1))) + char(body.size()) + body;
}

class ScriptedClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(peer.isListening());
        client = std::make_unique<TqvMQTTClient>(nullptr, clock.factory());
        client->SetHost(peer.host());
        client->SetPort(peer.port());
        client->SetClientID(QStringLiteral("tester"));
        client->OnMon = [this](TqvMQTTClient&, const QString& s) { events << s; };
        client->OnOnline = [this](TqvMQTTClient&) { events << "@online"; };
        client->OnOffline = [this](TqvMQTTClient&, bool graceful) {
            events << QStringLiteral("@offline graceful=%1").arg(graceful);
        };
        client->OnEnableChange = [this](TqvMQTTClient& c) {
            events << QStringLiteral("@enabled=%1").arg(c.Enabled());
        };
        client->OnMsg = [this](TqvMQTTClient&, const QString& t, const QByteArray& m, TMQTTQOSType q, bool r) {
            events << QStringLiteral("@msg %1 %2 q%3 r%4").arg(t, QString::fromUtf8(m)).arg(int(q)).arg(r);
        };
        client->OnFailure = [this](TqvMQTTClient&, qint32 reason, bool& close) {
            events << QStringLiteral("@failure %1").arg(reason);
            close = closeOnFailure;
        };
    }

    // Switches on, lets the first attempt run and returns the CONNECT.
    QByteArray connect()
    {
        const int before = peer.packetCount();
        client->Activate(true);
        clock.advance(100);
        EXPECT_TRUE(peer.waitForPackets(before + 1));
        return peer.packets().value(before);
    }

    void goOnline()
    {
        connect();
        ASSERT_TRUE(peer.send(connAck(0)));
        ASSERT_TRUE(waitUntil([this] { return client->Online(); }));
        peer.clearPackets();
        events.clear();
    }

    // The server sends bytes; waits until the client has written `replies` packets.
    void serverSends(const QByteArray& bytes, int replies)
    {
        const int before = peer.packetCount();
        ASSERT_TRUE(peer.send(bytes));
        ASSERT_TRUE(peer.waitForPackets(before + replies)) << "after " << hex(bytes).toStdString();
    }
    // The server sends bytes; waits until the client has emitted `line`.
    void serverSendsUntil(const QByteArray& bytes, const QString& line)
    {
        ASSERT_TRUE(peer.send(bytes));
        ASSERT_TRUE(waitUntil([&] { return events.contains(line); })) << line.toStdString();
        peer.pump();
    }

    // Advances the clock in 100 ms steps, reading what the client wrote after
    // each step; returns each new packet with the time (ms from start) it came.
    QList<QPair<qint64, QByteArray>> runFor(qint64 ms)
    {
        QList<QPair<qint64, QByteArray>> seen;
        const qint64 start = clock.now();
        for (qint64 t = 0; t < ms; t += 100) {
            clock.advance(100);
            peer.pump();
            while (peer.packetCount() > 0)
                seen.append({clock.now() - start, peer.takePacket()});
        }
        return seen;
    }

    QStringList takeEvents() { return std::exchange(events, {}); }

    DrivenClock clock;
    ScriptedMqttPeer peer;
    std::unique_ptr<TqvMQTTClient> client;
    QStringList events;
    bool closeOnFailure = true;
};

QString connectingLine(const ScriptedMqttPeer& peer)
{
    return QStringLiteral("Connecting to 127.0.0.1 on Port %1").arg(peer.port());
}

TEST_F(ScriptedClient, connectsWithExactConnectBytesAndGoesOnlineAtConnAckZero)
{
    const QByteArray connectPacket = connect();
    EXPECT_EQ(hex(connectPacket), hex(unhex("12 14 00 06 4D 51 49 73 64 70 03 00 00 0A 00 06 74 65 73 74 65 72")));
    EXPECT_EQ(takeEvents(), (QStringList {"@enabled=1", connectingLine(peer)}));
    EXPECT_FALSE(client->Online());

    serverSendsUntil(connAck(0), "@online");
    EXPECT_EQ(takeEvents(), (QStringList {"Connection ACCEPTED", "@online"}));
    EXPECT_TRUE(client->Online());
}

TEST_F(ScriptedClient, connectCarriesBrokerTypeCleanFlagCredentialsAndWill)
{
    client->SetBroker(true);
    client->SetClean(true);
    client->SetUsername("u");
    client->SetPassword("p");
    client->SetKeepAlive(30);
    client->SetWill("w/t", "bye", qtAT_LEAST_ONCE, true);
    // type 0, flags user|password|will retain|will qos 1|will|clean = EE
    EXPECT_EQ(hex(connect()), hex(unhex("02 24 00 06 4D 51 49 73 64 70 03 EE 00 1E"
                                        " 00 06 74 65 73 74 65 72 00 03 77 2F 74 00 03 62 79 65"
                                        " 00 01 75 00 01 70")));
}

TEST_F(ScriptedClient, emptyClientIdIsGeneratedOnceOrTakenFromTheHandler)
{
    client->SetClientID("");
    QStringList offered;
    client->OnClientID = [&](TqvMQTTClient&, QString& id) { offered << id; };
    connect();
    ASSERT_EQ(offered.size(), 1);
    const QString generated = offered[0];
    EXPECT_EQ(generated.size(), 15);
    EXPECT_TRUE(generated.startsWith("CID"));
    EXPECT_EQ(client->ClientID(), generated);

    // A lost connection reconnects with the same id; a handler may replace it.
    client->OnClientID = [&](TqvMQTTClient&, QString& id) {
        offered << id;
        id = "chosen";
    };
    peer.clearPackets();
    peer.closeConnection();
    clock.advance(0);
    ASSERT_TRUE(waitUntil([&] { return clock.nextDue() == 10000; }));
    clock.advance(10000);
    ASSERT_TRUE(peer.waitForPackets(1));
    EXPECT_EQ(offered.value(1), generated);
    EXPECT_TRUE(peer.packets()[0].endsWith(QByteArray("\x00\x06" "chosen", 8)));
    EXPECT_EQ(client->ClientID(), "chosen");
}

TEST_F(ScriptedClient, refusedConnAckSwitchesOffForGood)
{
    const struct {
        quint8 code;
        const char* line;
    } cases[] = {{4, "Connection BAD LOGIN"}, {9, "Connection RESERVED 9"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const int connections = peer.connectionCount();
        connect();
        events.clear();
        peer.clearPackets();
        serverSends(connAck(c.code), 1);
        EXPECT_EQ(hex(peer.takePacket()), "E0 00");  // DISCONNECT
        EXPECT_EQ(takeEvents(), (QStringList {c.line, "@enabled=0"}));  // no @offline
        EXPECT_FALSE(client->Enabled());
        EXPECT_EQ(client->LinkState(), TqvMQTTClient::TLinkState::Off);
        EXPECT_EQ(QStringLiteral("Connection ") + client->LastError(), c.line);
        EXPECT_EQ(clock.activeCount(), 0);
        clock.advance(60000);
        EXPECT_EQ(peer.connectionCount(), connections + 1);
        EXPECT_TRUE(events.isEmpty());
    }
}

TEST_F(ScriptedClient, activateTwiceChangesNothingAndSwitchingOffWhileOnlineIsGraceful)
{
    client->Activate(false);
    EXPECT_TRUE(events.isEmpty());
    goOnline();
    client->Activate(true);
    EXPECT_TRUE(events.isEmpty());

    client->Activate(false);
    EXPECT_EQ(takeEvents(), (QStringList {"@offline graceful=1", "@enabled=0"}));
    ASSERT_TRUE(peer.waitForClientClose());
    EXPECT_EQ(hex(peer.takePacket()), "E0 00");
    EXPECT_EQ(clock.activeCount(), 0);
    clock.advance(60000);
    EXPECT_EQ(peer.connectionCount(), 1);
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(ScriptedClient, switchingOffRightAfterTheServerClosedStillReportsOfflineOnceAndInOrder)
{
    goOnline();
    peer.closeConnection();
    // The reader notices the end, but its report waits in the event queue.
    QDeadlineTimer deadline(5000);
    while (client->Link->Connected() && !deadline.hasExpired())
        QThread::usleep(200);
    ASSERT_FALSE(client->Link->Connected());

    client->Activate(false);
    EXPECT_EQ(takeEvents(), (QStringList {"@offline graceful=0", "@enabled=0"}));
    ASSERT_TRUE(deliverHandedOver());  // the late report arrives
    EXPECT_TRUE(events.isEmpty()) << events.join('|').toStdString();
    EXPECT_EQ(clock.activeCount(), 0);
}

TEST_F(ScriptedClient, anAcceptanceHandedOverAfterOurCloseDoesNotBringItOnline)
{
    // The link still hands over bytes it read before we closed it. A CONNACK
    // among them belongs to no connection: switched off, or switched off and
    // on again, the component must not go online with its link shut.
    for (bool reenable : {false, true}) {
        SCOPED_TRACE(reenable);
        connect();
        client->Activate(false);
        if (reenable)
            client->Activate(true);
        events.clear();
        client->Parser.Parse(connAck(0));  // what LinkData does with the late bytes
        EXPECT_FALSE(client->Online());
        EXPECT_EQ(takeEvents(), QStringList {"Connection ACCEPTED"});
        EXPECT_EQ(clock.activeCount(), reenable ? 1 : 0);  // no retransmission tick
        client->Activate(false);
    }
}

TEST_F(ScriptedClient, unreachableServerIsTriedEveryTenSecondsWithoutGoingOffline)
{
    peer.stopListening();
    client->Activate(true);
    QList<qint64> attempts;
    client->OnMon = [&](TqvMQTTClient&, const QString& s) {
        if (s == connectingLine(peer))
            attempts << clock.now();
    };
    clock.advance(30100);
    EXPECT_EQ(attempts, (QList<qint64> {100, 10100, 20100, 30100}));
    EXPECT_FALSE(client->Online());
    EXPECT_FALSE(events.contains("@offline graceful=0"));

    // The server comes up: the next attempt connects.
    ASSERT_TRUE(peer.listenAgain());
    clock.advance(10000);
    EXPECT_TRUE(peer.waitForPackets(1));
}

TEST_F(ScriptedClient, lostConnectionGoesOfflineAndReconnectsAfterTenSeconds)
{
    goOnline();
    peer.closeConnection();
    ASSERT_TRUE(waitUntil([&] { return events.contains("@offline graceful=0"); }));
    ASSERT_TRUE(events.value(0).startsWith("Exception with message: ")) << events.join('|').toStdString();
    EXPECT_FALSE(client->Online());
    EXPECT_EQ(clock.activeCount(), 1);  // only the connection timer: no ticks offline
    events.clear();
    clock.advance(9900);
    EXPECT_TRUE(events.isEmpty());
    clock.advance(100);
    EXPECT_EQ(events, QStringList {connectingLine(peer)});
    EXPECT_TRUE(peer.waitForPackets(1));
    EXPECT_EQ(peer.connectionCount(), 2);
}

TEST_F(ScriptedClient, anOfflineHandlerThatSwitchesOffHearsOfflineOnceWhicheverWayTheLinkEnded)
{
    // The handler's switch-off closes the link again; that close must find
    // the client offline already.
    client->SetMaxRetries(0);  // the first expiry, 6 s after sending, fails
    const struct {
        const char* how;
        std::function<void()> endLink;
    } cases[] = {
        {"server closes", [&] {
             peer.closeConnection();
             ASSERT_TRUE(waitUntil([&] { return events.contains("@enabled=0"); }));
         }},
        {"retry limit", [&] {
             client->Publish("r", "x", qtAT_LEAST_ONCE, false);
             clock.advance(6000);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        client->OnOffline = [this](TqvMQTTClient& sender, bool graceful) {
            events << QStringLiteral("@offline graceful=%1").arg(graceful);
            sender.Activate(false);
        };
        goOnline();
        c.endLink();
        ASSERT_FALSE(client->Link->Connected());
        ASSERT_TRUE(deliverHandedOver());  // a late report of the close, if any
        EXPECT_EQ(events.count("@offline graceful=0"), 1) << events.join('|').toStdString();
        ASSERT_GE(events.size(), 2);
        EXPECT_EQ(events.mid(events.size() - 2), (QStringList {"@offline graceful=0", "@enabled=0"}));
        EXPECT_FALSE(client->Enabled());
        EXPECT_FALSE(client->Online());
        EXPECT_EQ(clock.activeCount(), 0);  // no reconnection
    }
}

TEST_F(ScriptedClient, protocolErrorClosesWithAMonitorLineAndReconnects)
{
    goOnline();
    serverSendsUntil(unhex("30 FF FF FF FF 7F"), "@offline graceful=0");
    ASSERT_FALSE(events.isEmpty());
    EXPECT_TRUE(events[0].startsWith("Protocol error: ")) << events.join('|').toStdString();
    ASSERT_TRUE(peer.waitForClientClose());
    clock.advance(10000);
    EXPECT_TRUE(peer.waitForPackets(1));
    EXPECT_EQ(peer.connectionCount(), 2);
}

// Over every path (at once, after the PUBACK, out of the release store, and
// deferred) the owner gets the bytes that came: a leading byte order mark,
// controls, a four-byte emoji and stray bytes would each be lost or changed by
// a decode and re-encode.
TEST_F(ScriptedClient, aPayloadReachesTheOwnerAsTheBytesThatCame)
{
    const QByteArray payload("\xEF\xBB\xBF" "\x01\x7F\xC2\xA0 \xF0\x9F\x98\x80 \xFF\xC0\xAF\xED\xA0\x80");
    QList<QByteArray> got;
    client->OnMsg = [&](TqvMQTTClient&, const QString&, const QByteArray& m, TMQTTQOSType, bool) { got << m; };
    goOnline();
    for (const bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred" : "at once");
        if (deferred) {
            client->OnDeferredMsg = [&](TqvMQTTClient& c, const QString&, const QByteArray& m, TMQTTQOSType, bool,
                                        const TMQTTAckToken& ack) {
                got << m;
                c.Acknowledge(ack);
            };
        }
        got.clear();
        ASSERT_TRUE(peer.send(rawPublish(0, "b/0", payload, qtAT_MOST_ONCE)
                              + rawPublish(1, "b/1", payload, qtAT_LEAST_ONCE)
                              + rawPublish(2, "b/2", payload, qtEXACTLY_ONCE) + pubRel(2)));
        ASSERT_TRUE(waitUntil([&] { return got.size() == 3; }));
        EXPECT_EQ(got, QList<QByteArray>(3, payload));
        EXPECT_EQ(client->Releasables.Count(), 0);
    }
}

TEST_F(ScriptedClient, incomingQos0And1AreDeliveredQos1AfterItsPubAckAndQos3Ignored)
{
    goOnline();
    QStringList seenOnDelivery;
    client->OnMsg = [&](TqvMQTTClient&, const QString& t, const QByteArray& m, TMQTTQOSType q, bool r) {
        peer.pump();  // what the client wrote before delivering
        seenOnDelivery << QStringLiteral("%1 %2 q%3 r%4 acks=%5").arg(t, QString::fromUtf8(m)).arg(int(q)).arg(r).arg(
                              hex(peer.packets().value(0)));
    };
    ASSERT_TRUE(peer.send(publish(0, "a/b", "zero", qtAT_MOST_ONCE, true) + publish(3, "a/c", "one", qtAT_LEAST_ONCE)
                          + unhex("36 07 00 03 61 2F 64 00 09")));
    ASSERT_TRUE(waitUntil([&] { return seenOnDelivery.size() == 2; }));
    EXPECT_EQ(seenOnDelivery, (QStringList {"a/b zero q0 r1 acks=", "a/c one q1 r0 acks=40 02 00 03"}));
    // Nothing answers the QoS 3 PUBLISH: the next packet answers the one behind it.
    ASSERT_TRUE(peer.send(publish(10, "a/z", "behind", qtAT_LEAST_ONCE)));
    ASSERT_TRUE(peer.waitForPackets(2));
    EXPECT_EQ(peer.packets().value(1), pubAck(10));
    EXPECT_EQ(seenOnDelivery.size(), 3);
}

TEST_F(ScriptedClient, incomingQos2IsStoredOnceAndDeliveredOnceAtPubRel)
{
    goOnline();
    serverSends(publish(5, "t", "two", qtEXACTLY_ONCE) + publish(5, "t", "two", qtEXACTLY_ONCE), 2);
    EXPECT_EQ(peer.takePacket(), pubRec(5));
    EXPECT_EQ(peer.takePacket(), pubRec(5));
    EXPECT_EQ(takeEvents(), (QStringList {"Message 5 stored and idle.", "Message 5 already stored."}));

    serverSends(pubRel(5), 1);
    EXPECT_EQ(peer.takePacket(), pubComp(5));
    EXPECT_EQ(takeEvents(), (QStringList {"REL Message 5 publishing @ EXACTLY_ONCE", "@msg t two q2 r0",
                                          "REL Message 5 removed from storage."}));
    serverSends(pubRel(5), 1);
    EXPECT_EQ(peer.takePacket(), pubComp(5));
    EXPECT_EQ(takeEvents(), QStringList {"REL Message 5 has been already removed from storage."});
    EXPECT_EQ(client->Releasables.Count(), 0);
}

TEST_F(ScriptedClient, outgoingQos1And2FlowsWithTheirMonitorLines)
{
    goOnline();
    // The stored packet's line comes before its bytes reach the link.
    QList<int> packetsWhenCreated;
    client->OnMon = [&](TqvMQTTClient&, const QString& s) {
        if (s.endsWith(" created.")) {
            peer.pump();
            packetsWhenCreated << peer.packetCount();
        }
        events << s;
    };
    client->Publish("q/1", QByteArray("one"), qtAT_LEAST_ONCE, false);
    ASSERT_TRUE(peer.waitForPackets(1));
    EXPECT_EQ(hex(peer.takePacket()), hex(unhex("32 0A 00 03 71 2F 31 00 01 6F 6E 65")));
    EXPECT_EQ(packetsWhenCreated, QList<int> {0});
    serverSendsUntil(pubAck(1), "ACK Message 1 disposed of.");
    serverSendsUntil(pubAck(9), "ACK Message 9 disposed of.");
    EXPECT_EQ(client->InFlight.Count(), 0);

    client->Publish("q/2", "two", qtEXACTLY_ONCE, true);
    ASSERT_TRUE(peer.waitForPackets(1));
    EXPECT_EQ(hex(peer.takePacket()), hex(unhex("35 0A 00 03 71 2F 32 00 02 74 77 6F")));
    serverSends(pubRec(2), 1);
    EXPECT_EQ(hex(peer.takePacket()), "62 02 00 02");
    serverSends(pubRec(2), 1);
    EXPECT_EQ(hex(peer.takePacket()), "62 02 00 02");
    serverSends(pubRec(77), 1);
    EXPECT_EQ(hex(peer.takePacket()), "62 02 00 4D");
    serverSendsUntil(pubComp(2), "COMP Message 2 disposed of.");
    EXPECT_EQ(takeEvents(), (QStringList {"Message 1 created.", "ACK Message 1 disposed of.",
                                          "ACK Message 9 disposed of.", "Message 2 created.",
                                          "REC Message 2 recorded.", "REC Message 2 already recorded.",
                                          "REC Message 77 not found.", "COMP Message 2 disposed of."}));
    EXPECT_EQ(client->InFlight.Count(), 0);
}

TEST_F(ScriptedClient, aPublishFromTheCreatedLineHandlerGoesOutOnceAheadOfThePacketItInterrupted)
{
    goOnline();
    bool published = false;
    client->OnMon = [&](TqvMQTTClient& sender, const QString& s) {
        events << s;
        if (!std::exchange(published, true))
            sender.Publish("in", "handler", qtAT_LEAST_ONCE, false);
    };
    client->Publish("out", "first", qtAT_LEAST_ONCE, false);
    ASSERT_TRUE(peer.waitForPackets(2));
    // Nothing more may follow: a QoS 0 publish of our own goes out behind anything that would.
    const QStringList before = events;
    client->Publish("end", "sentinel", qtAT_MOST_ONCE, false);
    ASSERT_TRUE(peer.waitForPackets(3));
    EXPECT_EQ(peer.packets().value(2), publish(0, "end", "sentinel", qtAT_MOST_ONCE));
    const_cast<QList<QByteArray>&>(peer.packets()).removeLast();
    events = before;
    // The line comes before its packet's bytes, so what the handler sends
    // leaves first; each packet once, as stored, without DUP.
    const QByteArray inner = publish(2, "in", "handler", qtAT_LEAST_ONCE);
    const QByteArray outer = publish(1, "out", "first", qtAT_LEAST_ONCE);
    EXPECT_EQ(peer.packets(), (QList<QByteArray> {inner, outer}));
    EXPECT_EQ(events, (QStringList {"Message 1 created.", "Message 2 created."}));
    ASSERT_EQ(client->InFlight.Count(), 2);
    EXPECT_EQ(client->InFlight.GetPacket(1)->Msg, outer);
    EXPECT_EQ(client->InFlight.GetPacket(2)->Msg, inner);
}

TEST_F(ScriptedClient, unacknowledgedPublishIsReissuedEverySixSecondsThenFailsAtFiftyFour)
{
    goOnline();
    client->Publish("r", "x", qtAT_LEAST_ONCE, false);
    ASSERT_TRUE(peer.waitForPackets(1));
    const QByteArray first = peer.takePacket();
    QByteArray dup = first;
    dup[0] = char(0x3A);
    events.clear();

    const auto seen = runFor(54000);
    QList<qint64> times;
    for (const auto& [at, bytes] : seen) {
        times << at;
        EXPECT_EQ(hex(bytes), hex(dup)) << at;
    }
    EXPECT_EQ(times, (QList<qint64> {6000, 12000, 18000, 24000, 30000, 36000, 42000, 48000}));

    QStringList expected;
    for (int retry = 1; retry <= 8; ++retry)
        expected << "Message 1 disposed of.." << QStringLiteral("Re-issuing Message 1 Retry %1").arg(retry)
                 << "Message 1 created.";
    expected << "@failure 1" << "@offline graceful=0";
    EXPECT_EQ(events, expected);
    // The failed packet stays, idle, keeping its id.
    ASSERT_EQ(client->InFlight.Count(), 1);
    EXPECT_EQ(client->InFlight.GetItem(0)->Counter, 0u);
    EXPECT_EQ(client->NextMessageID(), 2);
    // Offline the tick stays stopped; the reconnect follows 10 s later.
    EXPECT_EQ(clock.activeCount(), 1);
    EXPECT_EQ(clock.nextDue(), 10000);
}

TEST_F(ScriptedClient, pubRecAfterTwoReissuesContinuesWithPubRelRetryThree)
{
    goOnline();
    client->Publish("r", "x", qtEXACTLY_ONCE, false);
    ASSERT_TRUE(peer.waitForPackets(1));
    peer.takePacket();
    EXPECT_EQ(runFor(12000).size(), 2);
    events.clear();

    serverSends(pubRec(1), 1);
    EXPECT_EQ(hex(peer.takePacket()), "62 02 00 01");
    const auto seen = runFor(6000);
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].first, 6000);
    EXPECT_EQ(hex(seen[0].second), "6A 02 00 01");
    EXPECT_EQ(events, (QStringList {"REC Message 1 recorded.", "Re-issuing PUBREL Message 1 Retry 3"}));

    serverSendsUntil(pubComp(1), "COMP Message 1 disposed of.");
    EXPECT_EQ(client->InFlight.Count(), 0);
}

// Asleep while nothing waits: every kind of packet the tick re-issues wakes it
// when stored, on the 100 ms grid it would have kept from the CONNACK had it
// run all along, and its acknowledgement puts it back to sleep. KeepAlive 0:
// no ping, so online the tick is the only timer that can run.
TEST_F(ScriptedClient, theRetransmissionTickRunsOnlyWhileAPacketWaitsForItsAcknowledgement)
{
    struct Flow {
        const char* what;
        std::function<void()> send;
        QList<QByteArray> answers;  // each but the last answered by a PUBREL, the tick running on
        QString done;
    };
    const QList<Flow> flows {
        {"QoS 1 PUBLISH", [&] { client->Publish("a", "1", qtAT_LEAST_ONCE, false); }, {pubAck(1)},
         "ACK Message 1 disposed of."},
        {"QoS 2 PUBLISH, then its PUBREL", [&] { client->Publish("b", "2", qtEXACTLY_ONCE, false); },
         {pubRec(2), pubComp(2)}, "COMP Message 2 disposed of."},
        {"SUBSCRIBE", [&] { client->Subscribe("s", qtAT_LEAST_ONCE); }, {subAck(3, {qtAT_LEAST_ONCE})},
         "Message 3 disposed of."},
        {"UNSUBSCRIBE", [&] { client->Unsubscribe("s"); }, {unsubAck(4)}, "Message 4 disposed of."},
    };
    client->SetKeepAlive(0);
    goOnline();
    const qint64 online = clock.now();
    for (const Flow& flow : flows) {
        SCOPED_TRACE(flow.what);
        EXPECT_EQ(clock.activeCount(), 0);
        clock.advance(250);  // the phase moves on: 50, 0, 50, 0 ms past the grid
        const qint64 since = clock.now() - online;
        flow.send();
        ASSERT_TRUE(peer.waitForPackets(1));
        peer.clearPackets();
        EXPECT_EQ(clock.activeCount(), 1);
        EXPECT_EQ(clock.nextDue(), (since / 100 + 1) * 100 - since) << "the next point of the grid";
        for (qsizetype i = 0; i + 1 < flow.answers.size(); ++i) {
            serverSends(flow.answers[i], 1);
            peer.clearPackets();
            EXPECT_EQ(clock.activeCount(), 1);
        }
        serverSendsUntil(flow.answers.last(), flow.done);
        EXPECT_EQ(client->InFlight.Count(), 0);
        EXPECT_EQ(clock.activeCount(), 0);
    }
}

// A packet stored while the tick slept is re-issued when an always running
// tick would have done it: on its 60th tick, 5.9 to 6 s after the store, then
// every 6 s with DUP, and it fails after the 8th. Kept open by the failure
// handler, the idle packet wakes nothing.
TEST_F(ScriptedClient, aPacketStoredWhileTheTickSleptIsReissuedOnTheGridOfTheConnAck)
{
    struct Case {
        qint64 storedAt;  // ms after the CONNACK
        qint64 firstAfter;  // ms after the store
    };
    const Case cases[] {{0, 6000}, {1250, 5950}, {1299, 5901}, {1300, 6000}};
    client->SetKeepAlive(0);
    client->SetClean(true);  // nothing kept from the case before
    for (const Case& c : cases) {
        SCOPED_TRACE(c.storedAt);
        if (client->Enabled()) {
            client->Activate(false);
            ASSERT_TRUE(peer.waitForClientClose());
        }
        goOnline();
        clock.advance(c.storedAt);
        const qint64 stored = clock.now();
        QList<qint64> reissued;
        qint64 failedAt = -1;
        client->OnMon = [&](TqvMQTTClient&, const QString& s) {
            if (s.startsWith("Re-issuing Message "))
                reissued << clock.now() - stored;
        };
        client->OnFailure = [&](TqvMQTTClient&, qint32, bool& close) {
            failedAt = clock.now() - stored;
            close = false;
        };
        client->Publish("r", "x", qtAT_LEAST_ONCE, false);
        ASSERT_TRUE(peer.waitForPackets(1));
        QByteArray dup = peer.takePacket();
        dup[0] = char(0x3A);

        clock.advance(c.firstAfter + 8 * 6000);
        QList<qint64> expected;
        for (int retry = 0; retry < 8; ++retry)
            expected << c.firstAfter + retry * 6000;
        EXPECT_EQ(reissued, expected);
        EXPECT_EQ(failedAt, c.firstAfter + 8 * 6000);
        ASSERT_TRUE(peer.waitForPackets(8));
        for (const QByteArray& bytes : peer.packets())
            EXPECT_EQ(hex(bytes), hex(dup));
        peer.clearPackets();
        EXPECT_TRUE(client->Online());
        EXPECT_EQ(client->InFlight.Count(), 1);
        EXPECT_EQ(clock.activeCount(), 0);
        client->OnMon = nullptr;
        client->OnFailure = nullptr;
    }
}

TEST_F(ScriptedClient, retryLimitsAndKeepAliveEdgeSettings)
{
    // RetryTime 0: never re-issued, never failed. MaxRetries 0: fails at the first
    // expiry; a handler keeping the link open leaves the packet idle for good.
    // KeepAlive 0: no ping, ever.
    client->SetKeepAlive(0);
    client->SetRetryTime(0);
    goOnline();
    client->Publish("r", "x", qtAT_LEAST_ONCE, false);
    ASSERT_TRUE(peer.waitForPackets(1));
    peer.clearPackets();
    EXPECT_TRUE(runFor(70000).isEmpty());
    EXPECT_EQ(client->InFlight.Count(), 1);
    EXPECT_FALSE(events.contains("@failure 1"));

    client->InFlight.Clear();
    client->SetRetryTime(60);
    client->SetMaxRetries(0);
    closeOnFailure = false;
    events.clear();
    client->Publish("r", "y", qtAT_LEAST_ONCE, false);
    ASSERT_TRUE(peer.waitForPackets(1));
    peer.clearPackets();
    EXPECT_TRUE(runFor(60000).isEmpty());
    EXPECT_EQ(events, (QStringList {"Message 2 created.", "@failure 1"}));
    EXPECT_TRUE(client->Online());
}

TEST_F(ScriptedClient, aFailureThatClosesTheLinkKeepsTheOtherPacketsOfThatTick)
{
    goOnline();
    client->Publish("a", "1", qtAT_LEAST_ONCE, false);
    client->Publish("b", "2", qtAT_LEAST_ONCE, false);
    client->InFlight.GetPacket(2)->Retries = client->MaxRetries();  // fails at its next expiry
    events.clear();

    clock.advance(6000);  // both expire in one tick; the pass visits id 2 first
    EXPECT_EQ(events, (QStringList {"@failure 1", "@offline graceful=0"}));
    ASSERT_EQ(client->InFlight.Count(), 2);
    EXPECT_EQ(client->InFlight.GetPacket(1)->Retries, 0);
    EXPECT_EQ(client->InFlight.GetPacket(1)->Counter, 1u);
}

TEST_F(ScriptedClient, pingFollowsThreeQuartersOfKeepAliveAfterTheLastSend)
{
    goOnline();  // CONNECT went out at 100 ms
    const auto seen = runFor(16000);
    QList<qint64> times;
    for (const auto& [at, bytes] : seen) {
        EXPECT_EQ(hex(bytes), "C0 00");
        times << at;
    }
    // The clock stood at 100 ms when the test took over.
    EXPECT_EQ(times, (QList<qint64> {7500, 15000}));
    // A send postpones the next ping; received traffic does not.
    client->Publish("p", "", qtAT_MOST_ONCE, false);
    EXPECT_EQ(runFor(3000).size(), 1);  // the PUBLISH, no ping yet
    ASSERT_TRUE(peer.send(publish(0, "in", "x", qtAT_MOST_ONCE)));
    ASSERT_TRUE(waitUntil([&] { return events.contains("@msg in x q0 r0"); }));  // handled 3 s after the send
    const auto after = runFor(4500);
    ASSERT_EQ(after.size(), 1);
    EXPECT_EQ(after[0].first, 4500);
    EXPECT_EQ(hex(after[0].second), "C0 00");
}

TEST_F(ScriptedClient, cleanSessionDropsStoredPacketsAtReconnectOtherwiseTheySurvive)
{
    for (bool clean : {true, false}) {
        SCOPED_TRACE(clean);
        client->SetClean(clean);
        if (client->Enabled()) {
            client->Activate(false);
            ASSERT_TRUE(peer.waitForClientClose());
        }
        goOnline();
        client->InFlight.Clear();
        client->Publish("c", "x", qtAT_LEAST_ONCE, false);
        client->Releasables.AddMsg(4, "t", "m", qtEXACTLY_ONCE, 0, 0, false);
        peer.closeConnection();
        ASSERT_TRUE(waitUntil([&] { return !client->Online(); }));
        peer.clearPackets();
        clock.advance(10000);
        ASSERT_TRUE(peer.waitForPackets(1));
        EXPECT_EQ(client->InFlight.Count(), clean ? 0 : 1);
        EXPECT_EQ(client->Releasables.Count(), clean ? 0 : 1);
    }
}

TEST_F(ScriptedClient, messageIdsWrapSkipIdsInFlightAndRunOutVisibly)
{
    EXPECT_EQ(client->NextMessageID(), 1);
    for (int i = 2; i < 65535; ++i)
        client->NextMessageID();
    EXPECT_EQ(client->NextMessageID(), 65535);
    client->InFlight.AddPacket(1, "x", 0, 0);
    client->InFlight.AddPacket(2, "x", 0, 0);
    EXPECT_EQ(client->NextMessageID(), 3);
    // Offline publishing still takes an id, for QoS 0 too, and stores nothing.
    client->Publish("t", "x", qtAT_MOST_ONCE, false);
    client->Publish("t", "x", qtAT_LEAST_ONCE, false);
    EXPECT_EQ(client->NextMessageID(), 6);
    EXPECT_EQ(client->InFlight.Count(), 2);

    goOnline();
    client->InFlight.Clear();
    for (int id = 1; id <= 65535; ++id)
        client->InFlight.AddPacket(quint16(id), "x", 0, 0);
    EXPECT_EQ(client->NextMessageID(), 0);
    EXPECT_FALSE(client->Publish("full", "x", qtAT_LEAST_ONCE, false));
    EXPECT_EQ(events, QStringList {"All message ids in use, PUBLISH to full refused."});
    client->InFlight.DelPacket(40000);
    EXPECT_EQ(client->NextMessageID(), 40000);
    peer.pump();
    EXPECT_EQ(peer.packetCount(), 0);
}

TEST_F(ScriptedClient, subscribeRecordsPackedValuesAndSubAckRecordsGrantedQos)
{
    goOnline();
    for (int i = 0; i < 6; ++i)
        client->NextMessageID();
    client->Subscribe(TMQTTTopicList {{"a", TMQTTSub(1)}, {"b", TMQTTSub(2)}});
    ASSERT_TRUE(peer.waitForPackets(1));
    EXPECT_EQ(hex(peer.takePacket()), "82 0A 00 07 00 01 61 01 00 01 62 02");
    ASSERT_EQ(client->Subscriptions.size(), 2);
    EXPECT_EQ(client->Subscriptions[0].Sub.Sub, 7u * 65536 + 0 * 256 + 1);
    EXPECT_EQ(client->Subscriptions[1].Sub.Sub, 7u * 65536 + 1 * 256 + 2);

    // An unknown id and a short grant list leave entries alone.
    client->Subscribe("c", qtAT_LEAST_ONCE);  // id 8
    serverSendsUntil(subAck(99, {qtAT_MOST_ONCE}), "Message 99 disposed of.");
    serverSendsUntil(subAck(7, {qtAT_LEAST_ONCE, qtAT_MOST_ONCE}), "Message 7 disposed of.");
    EXPECT_EQ(client->Subscriptions[0].Sub.Sub, 0xFF01u);
    EXPECT_EQ(client->Subscriptions[1].Sub.Sub, 0xFF00u);
    EXPECT_EQ(client->Subscriptions[2].Sub.Sub, 8u * 65536 + 1);
    serverSendsUntil(subAck(8, {}), "Message 8 disposed of.");
    EXPECT_EQ(client->Subscriptions[2].Sub.Sub, 8u * 65536 + 1);

    // Subscribing a listed filter again replaces its value.
    client->Subscribe("a", qtEXACTLY_ONCE);  // id 9
    EXPECT_EQ(client->Subscriptions.size(), 3);
    EXPECT_EQ(client->Subscriptions[0].Sub.Sub, 9u * 65536 + 2);

    // Unsubscribing drops the entry at once; an unlisted filter still goes out.
    peer.pump();
    peer.clearPackets();
    client->Unsubscribe("b");          // id 10
    client->Unsubscribe("nothing");    // id 11
    client->Unsubscribe(QStringList {"a", "c"});  // id 12
    ASSERT_TRUE(peer.waitForPackets(3));
    EXPECT_EQ(hex(peer.packets()[0]), "A2 05 00 0A 00 01 62");
    EXPECT_EQ(hex(peer.packets()[1]), "A2 0B 00 0B 00 07 6E 6F 74 68 69 6E 67");
    EXPECT_EQ(hex(peer.packets()[2]), "A2 08 00 0C 00 01 61 00 01 63");
    EXPECT_TRUE(client->Subscriptions.isEmpty());
    serverSendsUntil(unsubAck(10), "Message 10 disposed of.");
    EXPECT_EQ(client->InFlight.Count(), 3);  // 9 (SUBSCRIBE a), 11, 12
    client->Subscribe("", qtAT_LEAST_ONCE);
    client->Unsubscribe("");
    EXPECT_EQ(client->NextMessageID(), 13);
}

TEST_F(ScriptedClient, autoSubscribeSendsOneSubscribePerEntryAfterOnline)
{
    client->SetAutoSubscribe(true);
    client->Subscribe("x/1", qtAT_MOST_ONCE);      // ids 1..3 taken offline
    client->Subscribe("x/2", qtAT_LEAST_ONCE);
    client->Subscribe("x/3", qtEXACTLY_ONCE);
    connect();
    peer.clearPackets();
    events.clear();
    serverSends(connAck(0), 3);
    EXPECT_EQ(hex(peer.packets()[0]), "82 08 00 04 00 03 78 2F 31 00");
    EXPECT_EQ(hex(peer.packets()[1]), "82 08 00 05 00 03 78 2F 32 01");
    EXPECT_EQ(hex(peer.packets()[2]), "82 08 00 06 00 03 78 2F 33 02");
    EXPECT_EQ(events.mid(0, 3), (QStringList {"Connection ACCEPTED", "@online", "Message 4 created."}));
    EXPECT_EQ(client->Subscriptions[1].Sub.Sub, 2u * 65536 + 1);  // unchanged
}

TEST_F(ScriptedClient, localBounceDeliversOwnPublicationOnceWhenAFilterMatches)
{
    client->SetLocalBounce(true);
    client->Subscribe("a/#", qtAT_LEAST_ONCE);
    client->Subscribe("a/+", qtAT_LEAST_ONCE);
    client->Publish("a/b", "hi", qtAT_LEAST_ONCE, true);
    client->Publish("x", "no", qtAT_MOST_ONCE, false);
    EXPECT_EQ(events, QStringList {"@msg a/b hi q1 r0"});
}

TEST_F(ScriptedClient, noConnAckWithinTenSecondsClosesTheAttemptAndTheNextOneFollows)
{
    const QByteArray connectPacket = connect();  // at 100 ms, never answered
    peer.clearPackets();
    events.clear();
    clock.advance(9900);
    EXPECT_TRUE(events.isEmpty()) << events.join('|').toStdString();
    clock.advance(100);
    EXPECT_EQ(takeEvents(), (QStringList {"Timed out: no CONNACK within 10 s.", connectingLine(peer)}));
    ASSERT_TRUE(waitUntil([&] { return peer.connectionCount() == 2 && peer.packets().contains(connectPacket); }));
    EXPECT_FALSE(client->Online());

    // Answered this time: online, and no attempt deadline left behind.
    serverSendsUntil(connAck(0), "@online");
    events.clear();
    clock.advance(10000);
    EXPECT_TRUE(client->Online());
    EXPECT_EQ(peer.connectionCount(), 2);
    EXPECT_FALSE(events.join('|').contains("Timed out")) << events.join('|').toStdString();
}

TEST_F(ScriptedClient, aServerThatStopsReadingIsGivenUpWhilePublishesReturnAtOnce)
{
    client->Link->SetStallLimit(300);  // instead of 15 s
    goOnline();
    peer.setReading(false);
    // Far more than the system buffers; with blocking writes the first
    // publishes that do not fit would hold the window until the peer reads.
    const QByteArray mib(1 << 20, 'x');
    for (int i = 0; i < 24; ++i)
        client->Publish("bulk", mib, qtAT_MOST_ONCE, false);
    ASSERT_TRUE(waitUntil([&] { return events.contains("@offline graceful=0"); }, 10000));
    EXPECT_EQ(events, (QStringList {"Exception with message: [TMQTTSocket.Send] : Write stalled: the peer took "
                                    "nothing for 0.3 s",
                                    "@offline graceful=0"}));
    EXPECT_EQ(clock.activeCount(), 1);
    EXPECT_EQ(clock.nextDue(), 10000);
}

// The server sends one PUBLISH in pieces, each right after a PINGREQ (which
// the client sends 7.5 s after its last packet), far slower than the 15 s
// the client waits for a byte after a PINGREQ.
class ScriptedLiveness : public ScriptedClient {
protected:
    void SetUp() override
    {
        ScriptedClient::SetUp();
        goOnline();  // the clock stands at 100 ms, the next PINGREQ is due at 7600
        const QByteArray whole = publish(0, "big", payload, qtAT_MOST_ONCE);
        for (qsizetype at = 0; at < whole.size(); at += whole.size() / 8 + 1)
            pieces << whole.mid(at, whole.size() / 8 + 1);
    }

    // Runs to the next PINGREQ and hands over one piece; returns once the
    // client has it (its wait for a byte has stopped).
    void pingThenPiece(const QByteArray& piece)
    {
        clock.advance(7500);
        peer.pump();
        ASSERT_EQ(peer.takePacket(), QByteArray("\xC0\x00", 2));
        ASSERT_EQ(clock.activeCount(), 2);  // ping, wait for a byte (nothing in flight: no tick)
        ASSERT_TRUE(peer.send(piece));
        ASSERT_TRUE(waitUntil([&] { return clock.activeCount() == 1; }));
    }

    const QString payload = QString(64 * 1024, QLatin1Char('b'));
    QList<QByteArray> pieces;
};

TEST_F(ScriptedLiveness, aSlowTransferStaysOpenByteByByte)
{
    for (const QByteArray& piece : std::as_const(pieces))
        pingThenPiece(piece);
    ASSERT_TRUE(waitUntil([&] { return !events.isEmpty(); }));
    EXPECT_EQ(events, QStringList {QStringLiteral("@msg big %1 q0 r0").arg(payload)});
    EXPECT_TRUE(client->Online());
    EXPECT_EQ(peer.connectionCount(), 1);
}

TEST_F(ScriptedLiveness, aPacketThatStopsHalfWayIsClosedFifteenSecondsAfterTheNextPing)
{
    for (int i = 0; i < 4; ++i)
        pingThenPiece(pieces[i]);
    clock.advance(7500);  // PINGREQ, then nothing comes
    clock.advance(14900);
    EXPECT_TRUE(client->Online());
    EXPECT_TRUE(events.isEmpty()) << events.join('|').toStdString();
    clock.advance(100);
    EXPECT_EQ(events, (QStringList {"Timed out: nothing received within 15 s of PINGREQ.", "@offline graceful=0"}));
    EXPECT_TRUE(peer.waitForClientClose());
    EXPECT_EQ(clock.activeCount(), 1);
    EXPECT_EQ(clock.nextDue(), 10000);
}

// The window's thread busy past the deadline while the answer waits in the
// link for it (the link reads no more while too much waits there): the
// server did answer, so the connection stays.
TEST_F(ScriptedLiveness, anAnswerWaitingInTheLinkForABusyThreadKeepsTheConnection)
{
    clock.advance(7500);
    peer.pump();
    ASSERT_EQ(peer.takePacket(), QByteArray("\xC0\x00", 2));
    ASSERT_TRUE(peer.send(QByteArray("\xD0\x00", 2)));
    const QDeadlineTimer deadline(5000); // no event loop: the answer stays in the link
    while (client->Link->ReceivedWaiting() == 0 && !deadline.hasExpired())
        QThread::msleep(1);
    ASSERT_EQ(client->Link->ReceivedWaiting(), 2);
    clock.advance(15000);
    EXPECT_TRUE(client->Online());
    EXPECT_TRUE(events.isEmpty()) << events.join('|').toStdString();
    ASSERT_TRUE(waitUntil([&] { return client->Link->ReceivedWaiting() == 0; }));
    EXPECT_TRUE(client->Online());
    EXPECT_EQ(peer.connectionCount(), 1);
}

// What the owner can read of the connection at a state change.
QString stateOf(const TqvMQTTClient& c)
{
    static const char* const names[] = {"off", "connecting", "online", "waiting"};
    QString s = QString::fromLatin1(names[int(c.LinkState())]);
    if (!c.LastError().isEmpty())
        s += QStringLiteral(" / ") + c.LastError();
    if (c.NextAttemptIn() >= 0)
        s += QStringLiteral(" / next in %1").arg(c.NextAttemptIn());
    return s;
}

class ScriptedState : public ScriptedClient {
protected:
    void SetUp() override
    {
        ScriptedClient::SetUp();
        client->OnStateChange = [this](TqvMQTTClient& c) {
            if (states.isEmpty() || states.last() != stateOf(c))
                states << stateOf(c);
        };
    }
    // The peer accepts the next connection's CONNECT and brings the client online.
    void acceptAgain()
    {
        ASSERT_TRUE(peer.waitForPackets(1));
        ASSERT_TRUE(peer.send(connAck(0)));
        ASSERT_TRUE(waitUntil([this] { return client->Online(); }));
        peer.clearPackets();
    }
    QStringList takeStates() { return std::exchange(states, {}); }

    QStringList states;
};

TEST_F(ScriptedState, aSilentPeerIsTakenForGoneAndTheNextAttemptFollowsTheDelay)
{
    goOnline();
    EXPECT_EQ(takeStates(), (QStringList {"connecting", "online"}));
    // The peer stops answering without closing: PINGREQ at 7.6 s, then nothing.
    clock.advance(7500);
    peer.pump();
    ASSERT_EQ(peer.takePacket(), QByteArray("\xC0\x00", 2));
    clock.advance(14900);
    EXPECT_TRUE(client->Online());
    clock.advance(100);
    EXPECT_EQ(takeEvents(), (QStringList {"Timed out: nothing received within 15 s of PINGREQ.", "@offline graceful=0"}));
    EXPECT_EQ(takeStates(), (QStringList {"waiting / Timed out: nothing received within 15 s of PINGREQ. / next in 10000"}));
    ASSERT_TRUE(peer.waitForClientClose());
    peer.clearPackets();

    clock.advance(9900);
    EXPECT_EQ(peer.connectionCount(), 1);
    clock.advance(100);
    acceptAgain();
    EXPECT_EQ(peer.connectionCount(), 2);
    EXPECT_EQ(takeStates(), (QStringList {"connecting", "online"}));
    EXPECT_EQ(client->LastError(), QString());
}

TEST_F(ScriptedState, reconnectNowTriesAtOnceFromWaitingAndFromSwitchedOff)
{
    goOnline();
    takeStates();
    client->ReconnectNow();  // online: nothing to do
    EXPECT_EQ(peer.connectionCount(), 1);
    EXPECT_TRUE(states.isEmpty());

    peer.closeConnection();
    ASSERT_TRUE(waitUntil([this] { return client->LinkState() == TqvMQTTClient::TLinkState::Waiting; }));
    EXPECT_EQ(takeStates(), (QStringList {"waiting / Connection closed by peer / next in 10000"}));
    const qint64 at = clock.now();
    client->ReconnectNow();
    client->ReconnectNow();  // under way: no second attempt
    acceptAgain();
    EXPECT_EQ(clock.now(), at) << "no waiting out the delay";
    EXPECT_EQ(peer.connectionCount(), 2);
    EXPECT_EQ(takeStates(), (QStringList {"connecting", "online"}));
    EXPECT_EQ(clock.activeCount(), 1) << "the ping only (nothing in flight: no tick); no attempt left pending";

    // Refused by the server, it is switched off; reconnecting switches it on and tries at once.
    peer.clearPackets();
    peer.closeConnection();
    ASSERT_TRUE(waitUntil([this] { return !client->Online(); }));
    client->ReconnectNow();
    ASSERT_TRUE(peer.waitForPackets(1));
    peer.clearPackets();
    ASSERT_TRUE(peer.send(connAck(5)));
    ASSERT_TRUE(waitUntil([this] { return !client->Enabled(); }));
    EXPECT_EQ(states.last(), QStringLiteral("off / NOT AUTHORISED"));
    ASSERT_TRUE(peer.waitForClientClose());
    peer.clearPackets();
    client->ReconnectNow();
    EXPECT_TRUE(client->Enabled());
    EXPECT_EQ(states.last(), QStringLiteral("connecting"));
    acceptAgain();
    EXPECT_EQ(peer.connectionCount(), 4);
}

TEST_F(ScriptedClient, destroyedWhileOnlineSaysGoodbyeWithoutRaisingEvents)
{
    goOnline();
    client.reset();
    EXPECT_TRUE(events.isEmpty());
    ASSERT_TRUE(peer.waitForClientClose());
    EXPECT_EQ(hex(peer.takePacket()), "E0 00");
}

} // namespace

namespace {

TEST(QtTimer, firesOnceAfterItsIntervalAndNotAfterStop)
{
    QObject owner;
    std::unique_ptr<telvora::Timer> timer = telvora::makeQtTimer(&owner);
    int fired = 0;
    timer->onTimeout = [&] { ++fired; };
    timer->start(5);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 5);
    ASSERT_TRUE(waitUntil([&] { return fired == 1; }, 2000));
    EXPECT_FALSE(timer->isActive());

    // A second timer started later with a longer interval fires after any
    // second firing of the first would have: once it has, none came.
    std::unique_ptr<telvora::Timer> behind = telvora::makeQtTimer(&owner);
    int behindFired = 0;
    behind->onTimeout = [&] { ++behindFired; };
    behind->start(10);
    ASSERT_TRUE(waitUntil([&] { return behindFired == 1; }, 2000));
    EXPECT_EQ(fired, 1);

    timer->start(5);
    timer->stop();
    behind->start(10);
    ASSERT_TRUE(waitUntil([&] { return behindFired == 2; }, 2000));
    EXPECT_EQ(fired, 1);
}

} // namespace

// The owner's word decides when a received message is acknowledged.
class DeferredClient : public ScriptedClient {
protected:
    void SetUp() override
    {
        ScriptedClient::SetUp();
        client->OnDeferredMsg = [this](TqvMQTTClient&, const QString& t, const QByteArray& m, TMQTTQOSType q, bool,
                                       const TMQTTAckToken& ack) {
            events << QStringLiteral("@taken %1 %2 q%3").arg(t, QString::fromUtf8(m)).arg(int(q));
            tokens << ack;
        };
        goOnline();
    }
    // What the client has written so far: a QoS 0 publish of the test's own
    // goes out behind it, and once that has arrived, so has everything before.
    QList<QByteArray> written()
    {
        const QByteArray sentinel = publish(0, "written/end", "", qtAT_MOST_ONCE);
        const qsizetype before = events.size();
        client->Publish("written/end", "", qtAT_MOST_ONCE, false);
        events.remove(before, events.size() - before); // its own monitor lines
        EXPECT_TRUE(waitUntil([&] { return peer.packets().contains(sentinel); })) << "the sentinel never arrived";
        QList<QByteArray> out = std::exchange(const_cast<QList<QByteArray>&>(peer.packets()), {});
        out.removeAll(sentinel);
        return out;
    }
    // The server ends the connection; the client is online again on the next one.
    void reconnect()
    {
        peer.closeConnection();
        ASSERT_TRUE(waitUntil([&] { return !client->Online(); }));
        clock.advance(10000);
        ASSERT_TRUE(peer.waitForPackets(1));
        ASSERT_TRUE(peer.send(connAck(0)));
        ASSERT_TRUE(waitUntil([&] { return client->Online(); }));
        peer.clearPackets();
    }
    QList<TMQTTAckToken> tokens;
};

TEST_F(DeferredClient, aQos1MessageIsAcknowledgedOnlyWhenTheOwnerSaysAndNotOnALaterConnection)
{
    ASSERT_TRUE(peer.send(publish(3, "a/c", "one", qtAT_LEAST_ONCE) + publish(0, "a/z", "zero", qtAT_MOST_ONCE)
                          + publish(4, "a/d", "two", qtAT_LEAST_ONCE)));
    ASSERT_TRUE(waitUntil([&] { return tokens.size() == 3; }));
    EXPECT_EQ(takeEvents(), (QStringList {"@taken a/c one q1", "@taken a/z zero q0", "@taken a/d two q1"}));
    EXPECT_TRUE(written().isEmpty()) << "nothing acknowledged before the owner's word";

    // Out of order, as the owner's batches commit; QoS 0 has nothing to say.
    client->Acknowledge(tokens[2]);
    client->Acknowledge(tokens[1]);
    client->Acknowledge(tokens[0]);
    EXPECT_EQ(written(), (QList<QByteArray> {pubAck(4), pubAck(3)}));

    // A message of a connection that has ended is sent again by the server: its
    // late acknowledgement must not reach the next connection.
    ASSERT_TRUE(peer.send(publish(7, "a/e", "lost", qtAT_LEAST_ONCE)));
    ASSERT_TRUE(waitUntil([&] { return tokens.size() == 4; }));
    ASSERT_NO_FATAL_FAILURE(reconnect());
    client->Acknowledge(tokens[3]);
    EXPECT_TRUE(written().isEmpty());
}

// A QoS 2 message is the owner's at its PUBLISH: PUBREC only on its word,
// nothing held in the release store, PUBREL answered at once; a PUBLISH sent
// again is not handed over twice, and a late word reaches no later connection.
TEST_F(DeferredClient, aQos2MessageIsHandedOverAtPublishAndRecordedOnlyOnTheOwnersWord)
{
    ASSERT_TRUE(peer.send(publish(5, "t", "two", qtEXACTLY_ONCE) + publish(5, "t", "two", qtEXACTLY_ONCE)));
    ASSERT_TRUE(waitUntil([&] { return events.contains("Message 5 waits to be taken."); }));
    EXPECT_TRUE(written().isEmpty()) << "no PUBREC before the owner's word";
    EXPECT_EQ(tokens.size(), 1);
    EXPECT_EQ(client->Releasables.Count(), 0);

    client->Acknowledge(tokens[0]);
    client->Acknowledge(tokens[0]);
    EXPECT_EQ(written(), QList<QByteArray> {pubRec(5)});
    // Our PUBREC lost: the PUBLISH again is answered, not handed over.
    ASSERT_TRUE(peer.send(publish(5, "t", "two", qtEXACTLY_ONCE)));
    ASSERT_TRUE(waitUntil([&] { return events.contains("Message 5 already stored."); }));
    EXPECT_EQ(written(), QList<QByteArray> {pubRec(5)});
    serverSends(pubRel(5) + pubRel(6), 2);
    EXPECT_EQ(peer.takePacket(), pubComp(5));
    EXPECT_EQ(peer.takePacket(), pubComp(6));
    EXPECT_EQ(tokens.size(), 1);
    EXPECT_EQ(takeEvents(), (QStringList {"@taken t two q2", "Message 5 waits to be taken.", "Message 5 stored and idle.",
                                          "Message 5 already stored.", "REL Message 5 removed from storage.",
                                          "REL Message 6 has been already removed from storage."}));

    // Handed over, then the connection ends: the word comes too late, and the
    // server's PUBLISH on the next connection is handed over again.
    ASSERT_TRUE(peer.send(publish(8, "t", "late", qtEXACTLY_ONCE)));
    ASSERT_TRUE(waitUntil([&] { return tokens.size() == 2; }));
    ASSERT_NO_FATAL_FAILURE(reconnect());
    client->Acknowledge(tokens[1]);
    ASSERT_TRUE(peer.send(publish(8, "t", "late", qtEXACTLY_ONCE)));
    ASSERT_TRUE(waitUntil([&] { return tokens.size() == 3; }));
    EXPECT_TRUE(written().isEmpty());
    client->Acknowledge(tokens[2]);
    EXPECT_EQ(written(), QList<QByteArray> {pubRec(8)});
}

TEST_F(DeferredClient, whileReadingIsPausedNothingArrivesAndTheSilenceDoesNotEndTheConnection)
{
    client->SetReading(false);
    waitUntil([] { return false; }, 50); // the link's thread has seen it
    ASSERT_TRUE(peer.send(publish(9, "p", "held", qtAT_LEAST_ONCE)));
    // Far past the keep-alive's deadline: PINGREQs go out, no answer is read, and that is ours.
    for (int i = 0; i < 6; ++i)
        clock.advance(7500);
    waitUntil([] { return false; }, 100);
    EXPECT_TRUE(client->Online());
    EXPECT_TRUE(tokens.isEmpty());
    client->SetReading(true);
    ASSERT_TRUE(waitUntil([&] { return tokens.size() == 1; }));
    EXPECT_EQ(tokens[0].ID, 9);
    EXPECT_TRUE(client->Online());
}
