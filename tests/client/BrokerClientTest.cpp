// The client against a real mosquitto broker on loopback: the protocol level,
// QoS 0/1/2 round trips, the will, and reconnecting after a broker restart.
// Timers run on a driven clock so the 10-second reconnect costs no waiting.
#include "mqtt/client/qvMQTTClient.h"
#include "support/DrivenTimer.h"
#include "support/MosquittoBroker.h"
#include "support/QtPrinters.h"
#include "support/ScriptedMqttPeer.h"

#include <QUuid>

#include <gtest/gtest.h>

using telvora::test::DrivenClock;
using telvora::test::MosquittoBroker;
using telvora::test::waitUntil;

namespace {

struct Received {
    QString topic;
    QString message;
    int qos;
    bool retained;
    bool operator==(const Received&) const = default;
};

void PrintTo(const Received& r, std::ostream* os)
{
    *os << r.topic.toStdString() << " " << r.message.toStdString() << " q" << r.qos << " r" << r.retained;
}

// One client with its own record of what happened.
struct Probe {
    Probe(DrivenClock& clock, const MosquittoBroker& broker, const QString& id)
        : client(nullptr, clock.factory())
    {
        client.SetHost(broker.host());
        client.SetPort(broker.port());
        client.SetClientID(id);
        client.SetClean(true);
        client.OnMon = [this](TqvMQTTClient&, const QString& s) { monitor << s; };
        client.OnOnline = [this](TqvMQTTClient&) { ++onlineCount; };
        client.OnOffline = [this](TqvMQTTClient&, bool graceful) { offline << graceful; };
        client.OnMsg = [this](TqvMQTTClient&, const QString& t, const QByteArray& m, TMQTTQOSType q, bool r) {
            received.append({t, QString::fromUtf8(m), int(q), r});
        };
    }

    TqvMQTTClient client;
    QStringList monitor;
    QList<bool> offline;
    QList<Received> received;
    int onlineCount = 0;
};

class BrokerClient : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(broker.start()) << broker.errorString().toStdString(); }

    // Switches on and waits until the broker has accepted the connection.
    bool bringOnline(Probe& probe)
    {
        probe.client.Activate(true);
        clock.advance(100);
        return waitUntil([&] { return probe.client.Online(); }, 10000);
    }
    bool subscribed(Probe& probe, const QString& filter, TMQTTQOSType qos)
    {
        probe.client.Subscribe(filter, qos);
        return waitUntil([&] { return probe.client.InFlight.Count() == 0; }, 10000);
    }

    MosquittoBroker broker;
    DrivenClock clock;
};

TEST_F(BrokerClient, connectsAsLevelThreeWithARecordIdAndReceivesItsOwnPublicationsAtEveryQos)
{
    const QString id = QUuid::createUuid().toString(QUuid::WithBraces).toUpper();
    ASSERT_EQ(id.size(), 38);
    Probe probe(clock, broker, id);
    ASSERT_TRUE(bringOnline(probe)) << probe.monitor.join('\n').toStdString() << broker.log().toStdString();
    EXPECT_TRUE(probe.monitor.contains("Connection ACCEPTED"));
    // The broker names the protocol it accepted: p1 is MQTT 3.1 ("MQIsdp", level 3).
    EXPECT_TRUE(broker.log().contains(QStringLiteral(" as %1 (p1,").arg(id))) << broker.log().toStdString();

    ASSERT_TRUE(subscribed(probe, "own/#", qtEXACTLY_ONCE));
    ASSERT_EQ(probe.client.Subscriptions.size(), 1);
    EXPECT_EQ(probe.client.Subscriptions[0].Sub.Sub, 0xFF02u);  // granted QoS 2

    const QString text = QString::fromUtf8("grüße ✓");
    probe.client.Publish("own/0", text, qtAT_MOST_ONCE, false);
    probe.client.Publish("own/1", text, qtAT_LEAST_ONCE, false);
    probe.client.Publish("own/2", text, qtEXACTLY_ONCE, false);
    ASSERT_TRUE(waitUntil([&] { return probe.received.size() == 3 && probe.client.InFlight.Count() == 0; }, 10000))
        << probe.monitor.join('\n').toStdString();
    // Delivery order across QoS levels is the broker's business; compare as sets.
    QList<Received> expected {{"own/0", text, 0, false}, {"own/1", text, 1, false}, {"own/2", text, 2, false}};
    for (const Received& r : expected)
        EXPECT_TRUE(probe.received.contains(r)) << r.topic.toStdString();
    EXPECT_TRUE(probe.monitor.contains("ACK Message 3 disposed of."));
    EXPECT_TRUE(probe.monitor.contains("COMP Message 4 disposed of."));
    EXPECT_EQ(probe.client.Releasables.Count(), 0);

    probe.client.Activate(false);
    EXPECT_EQ(probe.offline, QList<bool> {true}) << probe.monitor.join('\n').toStdString() << broker.log().toStdString();
}

TEST_F(BrokerClient, willReachesAnotherSubscriberWhenTheConnectionIsCut)
{
    Probe watcher(clock, broker, "watcher");
    ASSERT_TRUE(bringOnline(watcher));
    ASSERT_TRUE(subscribed(watcher, "wills/#", qtAT_LEAST_ONCE));

    Probe leaver(clock, broker, "leaver");
    leaver.client.SetWill("wills/leaver", "gone", qtAT_LEAST_ONCE, false);
    ASSERT_TRUE(bringOnline(leaver));

    // Cut the TCP connection without DISCONNECT, as a crash or a lost line would.
    leaver.client.Link->Close();
    ASSERT_TRUE(waitUntil([&] { return !watcher.received.isEmpty(); }, 10000)) << broker.log().toStdString();
    EXPECT_EQ(watcher.received.value(0), (Received {"wills/leaver", "gone", 1, false}));

    // A goodbye with DISCONNECT drops the will.
    Probe polite(clock, broker, "polite");
    polite.client.SetWill("wills/polite", "gone", qtAT_LEAST_ONCE, false);
    ASSERT_TRUE(bringOnline(polite));
    polite.client.Activate(false);
    // Another cut behind it: its will comes, and the polite one's would have come first.
    Probe last(clock, broker, "last");
    last.client.SetWill("wills/last", "gone", qtAT_LEAST_ONCE, false);
    ASSERT_TRUE(bringOnline(last));
    last.client.Link->Close();
    ASSERT_TRUE(waitUntil([&] { return watcher.received.size() >= 2; }, 10000)) << broker.log().toStdString();
    EXPECT_EQ(watcher.received.size(), 2);
    EXPECT_EQ(watcher.received.value(1), (Received {"wills/last", "gone", 1, false}));
}

TEST_F(BrokerClient, comesBackOnlineAfterTheBrokerRestarts)
{
    Probe probe(clock, broker, "restarter");
    probe.client.SetAutoSubscribe(true);
    ASSERT_TRUE(bringOnline(probe));
    ASSERT_TRUE(subscribed(probe, "back/#", qtAT_LEAST_ONCE));

    broker.stop();
    ASSERT_TRUE(waitUntil([&] { return !probe.client.Online(); }, 10000));
    EXPECT_EQ(probe.offline, QList<bool> {false});

    // Attempts while the broker is down fail quietly and repeat every 10 s.
    probe.monitor.clear();
    clock.advance(10000);
    clock.advance(10000);
    const QString connecting = QStringLiteral("Connecting to 127.0.0.1 on Port %1").arg(broker.port());
    EXPECT_EQ(probe.monitor, (QStringList {connecting, connecting}));
    EXPECT_FALSE(probe.client.Online());

    ASSERT_TRUE(broker.restart()) << broker.errorString().toStdString();
    clock.advance(10000);
    ASSERT_TRUE(waitUntil([&] { return probe.client.Online(); }, 10000)) << probe.monitor.join('\n').toStdString();
    EXPECT_EQ(probe.onlineCount, 2);

    // The subscription came back with it: a publication reaches us again.
    ASSERT_TRUE(waitUntil([&] { return probe.client.InFlight.Count() == 0; }, 10000));
    probe.client.Publish("back/again", "hello", qtAT_LEAST_ONCE, false);
    ASSERT_TRUE(waitUntil([&] { return !probe.received.isEmpty(); }, 10000));
    EXPECT_EQ(probe.received.value(0), (Received {"back/again", "hello", 1, false}));
}

} // namespace
