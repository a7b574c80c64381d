// The outbox with the real MQTT client: against a real mosquitto (down and back,
// a connection cut between PUBLISH and PUBACK, a restart of the program) and a
// scripted server that never acknowledges. Timers run on a driven clock, so a
// 10-second reconnect or the 54-second retry sequence costs no waiting.
#include "core/QvMqttClientAdapter.h"
#include "core/TelvoraCore.h"
#include "mqtt/client/qvMQTTClient.h"
#include "support/DrivenTimer.h"
#include "support/ForwardingProxy.h"
#include "support/MosquittoBroker.h"
#include "support/ScriptedMqttPeer.h"
#include "support/TempHome.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <memory>

using telvora::test::DrivenClock;
using telvora::test::ForwardingProxy;
using telvora::test::MosquittoBroker;
using telvora::test::ScriptedMqttPeer;
using telvora::test::waitUntil;

namespace {

// What the server side receives on the chat topics, from a plain subscriber.
struct Listener {
    Listener(DrivenClock& clock, const MosquittoBroker& broker)
        : client(nullptr, clock.factory())
    {
        client.SetHost(broker.host());
        client.SetPort(broker.port());
        client.SetClientID(QStringLiteral("listener"));
        client.SetClean(true);
        client.OnMsg = [this](TqvMQTTClient&, const QString& topic, const QByteArray& message, TMQTTQOSType, bool) {
            if (topic != QLatin1String("telvora/register"))
                payloads << QString::fromUtf8(message);
        };
    }
    // A message of its own goes through the broker behind everything the
    // broker has for it; once it is back, nothing earlier is still on the way.
    // Taken out again, so what the test reads is what the program sent.
    bool drain()
    {
        const QString sentinel = QStringLiteral(R"({"text":"end of the listener's wait"})");
        client.Publish(QStringLiteral("room/listener-end"), sentinel, qtAT_MOST_ONCE, false);
        if (!waitUntil([&] { return payloads.contains(sentinel); }, 10000))
            return false;
        const bool last = payloads.last() == sentinel;
        payloads.removeAll(sentinel);
        return last;
    }
    QStringList texts() const { return field(QStringLiteral("text")); }
    QStringList guids() const { return field(QStringLiteral("guid")); }
    QStringList field(const QString& name) const
    {
        QStringList out;
        for (const QString& p : payloads)
            out << QJsonDocument::fromJson(p.toUtf8()).object().value(name).toString();
        return out;
    }

    TqvMQTTClient client;
    QStringList payloads;
};

// The parts of a PUBLISH packet with a message id (QoS 1 or 2).
struct PublishParts {
    QByteArray topic, messageId, payload;
};
PublishParts partsOf(const QByteArray& packet)
{
    qsizetype pos = 1;
    while (pos < packet.size() && (quint8(packet[pos]) & 0x80))
        ++pos;
    ++pos; // past the remaining length
    const int topicLength = (quint8(packet[pos]) << 8) | quint8(packet[pos + 1]);
    pos += 2;
    return {packet.mid(pos, topicLength), packet.mid(pos + topicLength, 2), packet.mid(pos + topicLength + 2)};
}

class OutboxBroker : public ::testing::Test {
protected:
    // A core whose clients are real ones on the driven clock; its store is opened.
    void startCore()
    {
        core = std::make_unique<TTelvoraCore>();
        core->SetMqttClientFactory(
            [this] { return std::make_unique<telvora::QvMqttClientAdapter>(nullptr, clock.factory()); });
        QObject::connect(core.get(), &TTelvoraCore::logLine, [this](const QString& line) { log << line; });
        core->OpenStore();
    }
    void stopCore()
    {
        core->StopMqtts();
        core->FreeRegistries();
        core.reset();
    }
    void TearDown() override
    {
        if (core)
            stopCore();
    }
    // Stores an account for host:port (the editor's way), which switches its client on.
    void addAccount(quint16 port)
    {
        TTableCursor& s = core->FDServers();
        s.Insert();
        s.SetFieldByName(QStringLiteral("host"), QStringLiteral("127.0.0.1"));
        s.SetFieldByName(QStringLiteral("port"), port);
        s.SetFieldByName(QStringLiteral("username"), QStringLiteral("jdoe"));
        s.Post();
        id = s.FieldByName(QStringLiteral("id")).toString();
        chatID = QStringLiteral("room:") + id;
    }
    TChatConversation& chat() { return *core->GetChatFrameByID(chatID, id); }
    void send(const QString& text) { core->ksChatSendButtonClick(chat(), text); }
    bool online() { return core->Mqtts()->Find(id) && core->Mqtts()->Find(id)->Online(); }
    // Runs the clock from timer to timer until the client is online, and no
    // further: later timers (retransmission) would act before the broker's
    // answers are read.
    bool connectNow()
    {
        // A refused attempt sets its next one once the refusal has been read.
        waitUntil([] { return false; }, 50);
        const qsizetype attempts = log.filter(QStringLiteral("Mon: Connecting to")).size();
        for (int step = 0; step < 150 && !online() && log.filter(QStringLiteral("Mon: Connecting to")).size() == attempts; ++step) {
            clock.advance(100);
            waitUntil([] { return false; }, 1);
        }
        return waitUntil([this] { return online(); }, 10000);
    }
    QList<TDelivery> deliveries()
    {
        QList<TDelivery> out;
        const TBubbleModel& b = chat().Bubbles();
        for (int row = 0; row < b.rowCount(); ++row)
            out << TDelivery(b.data(b.index(row), TBubbleModel::DeliveryRole).toInt());
        return out;
    }
    bool allDelivered(int count)
    {
        return waitUntil([&] { return deliveries() == QList<TDelivery>(count, TDelivery::Delivered); }, 10000);
    }
    bool listen(Listener& l, const QString& filter = QStringLiteral("room/#"))
    {
        l.client.Activate(true);
        clock.advance(100);
        if (!waitUntil([&] { return l.client.Online(); }, 10000))
            return false;
        l.client.Subscribe(filter, qtAT_LEAST_ONCE);
        return waitUntil([&] { return l.client.InFlight.Count() == 0; }, 10000);
    }
    QString logText() const { return log.join(QLatin1Char('\n')); }
    void deliversAfterAnOutage(bool restartProgram);

    telvora::test::TempHome home;
    DrivenClock clock;
    MosquittoBroker broker;
    std::unique_ptr<TTelvoraCore> core;
    QString id, chatID;
    QStringList log;
};

} // namespace

// A reply in a chat whose topic a broker refuses (it closes the connection on
// a PUBLISH to it) fails at once with the reason and never reaches the broker;
// the connection stays, and the next message to a valid chat is delivered.
TEST_F(OutboxBroker, aReplyToAChatWhoseTopicTheBrokerRefusesFailsAtOnceAndTheNextIsDelivered)
{
    ASSERT_TRUE(broker.start()) << broker.errorString().toStdString();
    Listener listener(clock, broker);
    ASSERT_TRUE(listen(listener, QStringLiteral("#")));
    startCore();
    addAccount(broker.port());
    ASSERT_TRUE(connectNow()) << logText().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !log.filter(QStringLiteral("ACK Message 1 disposed of.")).isEmpty(); }));

    struct Case {
        QString topic; // of the chat; empty: the chat id begins with the account id
        const char* holds;
    };
    const Case cases[] = {
        {QStringLiteral("room/#"), "holds '#'"},
        {QStringLiteral("c++"), "holds '+'"},
        {QStringLiteral("nul") + QChar(0), "holds a NUL character"},
        {QString(), "is empty"},
    };
    for (const Case& k : cases) {
        TChatConversation* view = core->GetChatFrameByID(k.topic.isEmpty() ? id : k.topic + QLatin1Char(':') + id, id);
        ASSERT_NE(view, nullptr);
        core->ksChatSendButtonClick(*view, QStringLiteral("refused"));
        const QModelIndex bubble = view->Bubbles().index(view->Bubbles().rowCount() - 1);
        EXPECT_EQ(TDelivery(bubble.data(TBubbleModel::DeliveryRole).toInt()), TDelivery::Failed) << k.holds;
        EXPECT_EQ(bubble.data(TBubbleModel::FailureRole).toString(),
                  QStringLiteral("This chat cannot be written to: its topic ") + QString::fromLatin1(k.holds));
    }
    send(QStringLiteral("next"));
    ASSERT_TRUE(allDelivered(1)) << logText().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !listener.payloads.isEmpty(); }, 3000));
    ASSERT_TRUE(listener.drain()); // nothing more follows
    EXPECT_EQ(listener.texts(), QStringList{"next"});
    EXPECT_TRUE(online());
    EXPECT_TRUE(log.filter(QStringLiteral("Now Offline")).isEmpty()) << logText().toStdString();
}

// A message the broker closes the connection on each time (larger than the
// broker takes) fails after three such connections in a row, with the reason;
// the message behind it then goes out and is delivered, on a connection that stays.
TEST_F(OutboxBroker, aMessageTheBrokerClosesOnThreeTimesFailsAndTheQueueGoesOn)
{
    MosquittoBroker strict(MosquittoBroker::Options{{QStringLiteral("max_packet_size 4096")}, {}, true});
    ASSERT_TRUE(strict.start()) << strict.errorString().toStdString();
    Listener listener(clock, strict);
    ASSERT_TRUE(listen(listener));
    startCore();
    addAccount(strict.port());
    ASSERT_TRUE(connectNow()) << logText().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !log.filter(QStringLiteral("ACK Message 1 disposed of.")).isEmpty(); }));

    send(QString(8000, QLatin1Char('x')));
    send(QStringLiteral("after"));
    const auto failed = [&] { return deliveries().value(0) == TDelivery::Failed; };
    const auto lines = [&](const char* text) { return log.filter(QString::fromLatin1(text)).size(); };
    for (int connection = 0; connection < 5 && !failed(); ++connection) {
        ASSERT_TRUE(waitUntil([&] { return !online(); }, 10000)) << logText().toStdString();
        if (failed())
            break;
        // Counted by its lines: the next connection may be over before a look at online() sees it.
        const qsizetype attempts = lines("Mon: Connecting to");
        const qsizetype onlines = lines("Now Online");
        for (int step = 0; step < 150 && lines("Mon: Connecting to") == attempts; ++step) {
            clock.advance(100);
            waitUntil([] { return false; }, 1);
        }
        ASSERT_TRUE(waitUntil([&] { return lines("Now Online") > onlines; }, 10000)) << logText().toStdString();
    }
    ASSERT_TRUE(failed()) << logText().toStdString();
    EXPECT_EQ(log.filter(QStringLiteral("Now Offline")).size(), TOutboxSender::CloseLimit);
    EXPECT_EQ(chat().Bubbles().index(0).data(TBubbleModel::FailureRole).toString(),
              QString::fromLatin1(TOutboxSender::ClosedText));
    EXPECT_FALSE(log.filter(QStringLiteral("Message not sent: ") + QString::fromLatin1(TOutboxSender::ClosedText)).isEmpty());

    ASSERT_TRUE(connectNow()) << logText().toStdString();
    ASSERT_TRUE(waitUntil([&] { return deliveries().value(1) == TDelivery::Delivered; }, 10000)) << logText().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !listener.payloads.isEmpty(); }, 3000));
    ASSERT_TRUE(listener.drain()); // nothing more follows
    EXPECT_EQ(listener.texts(), QStringList{"after"});
    EXPECT_EQ(deliveries().value(0), TDelivery::Failed);
    EXPECT_TRUE(online());
    EXPECT_EQ(log.filter(QStringLiteral("Now Offline")).size(), TOutboxSender::CloseLimit);
}

// Three messages written while the broker is down (and, when asked, the
// program closed and started again) arrive once, in order, with their guids,
// when the broker is back; each bubble goes queued -> sent -> delivered.
void OutboxBroker::deliversAfterAnOutage(bool restartProgram)
{
    ASSERT_TRUE(broker.start()) << broker.errorString().toStdString();
    const quint16 port = broker.port();
    broker.stop();
    startCore();
    addAccount(port);
    clock.advance(100); // the first attempt fails
    for (const char* text : {"one", "two", "three"})
        send(QString::fromLatin1(text));
    EXPECT_EQ(deliveries(), QList<TDelivery>(3, TDelivery::Queued));
    if (restartProgram)
        stopCore();

    ASSERT_TRUE(broker.restart()) << broker.errorString().toStdString();
    Listener listener(clock, broker);
    ASSERT_TRUE(listen(listener));
    if (restartProgram) {
        startCore();
        core->StartMqtts();
        EXPECT_EQ(deliveries(), QList<TDelivery>(3, TDelivery::Queued));
    }
    QSignalSpy seen(&core->Outbox(), &TOutboxSender::stateChanged);
    ASSERT_TRUE(connectNow()) << logText().toStdString();
    ASSERT_TRUE(allDelivered(3)) << logText().toStdString();
    ASSERT_TRUE(waitUntil([&] { return listener.payloads.size() >= 3; }, 10000));
    ASSERT_TRUE(listener.drain()); // nothing more follows
    EXPECT_EQ(listener.texts(), (QStringList{"one", "two", "three"}));
    QStringList stored;
    QSqlQuery q(core->Database().FDConnection());
    ASSERT_TRUE(q.exec(QStringLiteral("select guid from chats order by id")));
    while (q.next())
        stored << q.value(0).toString();
    EXPECT_EQ(listener.guids(), stored);
    ASSERT_EQ(seen.size(), 6);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i][2].value<TDelivery>(), TDelivery::Sent);
        EXPECT_EQ(seen[3 + i][2].value<TDelivery>(), TDelivery::Delivered);
    }
    core->Outbox().Flush();
    QSqlQuery left(core->Database().FDConnection());
    ASSERT_TRUE(left.exec(QStringLiteral("select count(*) from outbox")) && left.next());
    EXPECT_EQ(left.value(0).toInt(), 0);
}

TEST_F(OutboxBroker, writtenWhileTheBrokerIsDownArrivesOnceInOrderWhenItIsBack)
{
    deliversAfterAnOutage(false);
}

TEST_F(OutboxBroker, queuedWhenTheProgramClosesArrivesAfterTheNextStart)
{
    deliversAfterAnOutage(true);
}

TEST_F(OutboxBroker, aConnectionCutBeforeThePubAckResendsTheMessageAfterTheReconnect)
{
    ASSERT_TRUE(broker.start()) << broker.errorString().toStdString();
    ForwardingProxy proxy(broker.port());
    ASSERT_TRUE(proxy.isListening());
    Listener listener(clock, broker);
    ASSERT_TRUE(listen(listener));
    startCore();
    addAccount(proxy.port());
    ASSERT_TRUE(connectNow()) << logText().toStdString();
    // The registration's acknowledgement passes first.
    ASSERT_TRUE(waitUntil([&] { return !log.filter(QStringLiteral("ACK Message 1 disposed of.")).isEmpty(); }));

    proxy.dropNextPubAckAndClose();
    send(QStringLiteral("cut"));
    ASSERT_TRUE(waitUntil([&] { return proxy.droppedPubAcks() == 1 && !online(); }, 10000)) << logText().toStdString();
    EXPECT_EQ(deliveries(), QList<TDelivery>{TDelivery::Queued});

    ASSERT_TRUE(connectNow()) << logText().toStdString();
    ASSERT_TRUE(allDelivered(1)) << logText().toStdString();
    EXPECT_EQ(proxy.connectionCount(), 2);
    ASSERT_TRUE(waitUntil([&] { return listener.payloads.size() >= 2; }, 3000)) << "the server saw it once";
    // The server side holds it twice, with the same guid; a receiver's history
    // takes the second copy for the first (duplicate guid).
    EXPECT_EQ(listener.texts(), (QStringList{"cut", "cut"}));
    EXPECT_EQ(listener.guids().value(0), listener.guids().value(1));
}

TEST_F(OutboxBroker, aMessageNeverAcknowledgedFailsKeepsTheConnectionAndIsDeliveredAfterTheRetry)
{
    ScriptedMqttPeer peer;
    startCore();
    addAccount(peer.port());
    clock.advance(100);
    ASSERT_TRUE(peer.waitForPackets(1)); // CONNECT
    peer.takePacket();
    ASSERT_TRUE(peer.send(telvora::test::unhex("20 02 00 00")));
    ASSERT_TRUE(waitUntil([&] { return online(); }));

    // The server answers pings and acknowledges the registration, never the chat message.
    QList<QByteArray> chatPublishes;
    const auto serve = [&] {
        peer.pump();
        while (peer.packetCount() > 0) {
            const QByteArray p = peer.takePacket();
            const quint8 type = quint8(p[0]) >> 4;
            if (type == 12) {
                peer.send(telvora::test::unhex("D0 00"));
            } else if (type == 3) {
                const PublishParts parts = partsOf(p);
                if (parts.topic == "telvora/register")
                    peer.send(QByteArray::fromHex("4002") + parts.messageId);
                else
                    chatPublishes << p;
            }
        }
    };
    send(QStringLiteral("stuck"));
    // Nine copies (8 retries), then the failure: 54 s on the driven clock.
    for (int second = 0; second < 70 && deliveries() != QList<TDelivery>{TDelivery::Failed}; ++second) {
        clock.advance(1000);
        waitUntil([] { return false; }, 2);
        serve();
    }
    ASSERT_EQ(deliveries(), QList<TDelivery>{TDelivery::Failed}) << logText().toStdString();
    EXPECT_EQ(chatPublishes.size(), 9);
    EXPECT_TRUE(online());
    EXPECT_TRUE(peer.isConnected());
    EXPECT_EQ(peer.connectionCount(), 1);

    // The user's click: the same payload again, under a new message id; this time acknowledged.
    const qint64 rowId = chat().Bubbles().Bubble(0).RowId;
    ASSERT_TRUE(core->RetryOutgoing(rowId));
    ASSERT_TRUE(waitUntil([&] {
        serve();
        return chatPublishes.size() == 10;
    }));
    const PublishParts again = partsOf(chatPublishes.last());
    EXPECT_EQ(again.payload, partsOf(chatPublishes.first()).payload);
    EXPECT_NE(again.messageId, partsOf(chatPublishes.first()).messageId);
    ASSERT_TRUE(peer.send(QByteArray::fromHex("4002") + again.messageId));
    ASSERT_TRUE(allDelivered(1)) << logText().toStdString();
}
