/*
 * Drives the local Telvora server with raw libmosquitto clients to check what it routes and to
 * whom. PlainClient connects when it is constructed and records CONNACK, SUBACK and incoming
 * messages from the library's network thread under one mutex, while the test thread polls them
 * through QTest::qWaitFor, which keeps the Qt event loop running. Several tests end with a marker
 * message, so that once the marker arrives, anything misrouted or forged would already have
 * arrived before it. The tests cover routing to one connection without a subscription, what the
 * backend sees, access to backend topics, routing after a restart and the demo backend's relay.
 */
#include "support/TelvoraServer.h"

#include "DemoBackend.h"
#include "RouteTopics.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <mosquitto.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

using telvora::server::ChatEntry;
using telvora::server::ChatMessage;
using telvora::test::TelvoraServer;

namespace {

// One delivered message as the message callback stores it, with the payload copied out of the
// library's buffer.
struct Received {
    QString topic;
    QByteArray payload;
};

// A plain MQTT 3.1 client as the Telvora clients connect: a 38-character
// braced client id, a user name, no password, and no subscription unless a
// test makes one.
class PlainClient {
public:
    PlainClient(const TelvoraServer& server, QString clientId, const QString& user = QStringLiteral("DEMO\\newcomer"),
                const QString& password = {})
        : m_id(std::move(clientId))
    {
        mosquitto_lib_init();
        // A clean session is requested, and this object is the user data passed to every callback
        // below, so it must stay in place while the loop thread runs; the destructor stops that
        // thread first.
        m_mosq = mosquitto_new(m_id.toUtf8().constData(), true, this);
        // Protocol 3.1 is set before connecting, so the CONNACK codes are those of MQTT 3.1, where
        // 5 means not authorized.
        mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V31);
        // An empty user sends no credentials at all, which is the anonymous case; an empty
        // password is sent as none rather than as an empty string.
        if (!user.isEmpty())
            mosquitto_username_pw_set(m_mosq, user.toUtf8().constData(),
                                      password.isEmpty() ? nullptr : password.toUtf8().constData());
        // All three callbacks run on the network thread started below, so each takes m_mutex
        // before writing what the test thread reads.
        mosquitto_connect_callback_set(m_mosq, [](mosquitto*, void* self, int rc) {
            auto* c = static_cast<PlainClient*>(self);
            std::lock_guard lock(c->m_mutex);
            c->m_connack = rc;
        });
        // Only the first granted QoS is kept, since subscribe() sends one filter at a time.
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto*, void* self, int, int, const int* granted) {
            auto* c = static_cast<PlainClient*>(self);
            std::lock_guard lock(c->m_mutex);
            c->m_granted = granted[0];
        });
        mosquitto_message_callback_set(m_mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* c = static_cast<PlainClient*>(self);
            std::lock_guard lock(c->m_mutex);
            c->m_received.append({QString::fromUtf8(m->topic),
                                  QByteArray(static_cast<const char*>(m->payload), m->payloadlen)});
        });
        // Keepalive is 30 seconds. If connecting or starting the loop fails, m_looping stays false
        // and no callback ever fires, so waitConnack() returns -1 after its timeout.
        if (mosquitto_connect(m_mosq, server.host().toUtf8().constData(), server.port(), 30) == MOSQ_ERR_SUCCESS)
            m_looping = mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS;
    }
    ~PlainClient()
    {
        // Disconnect and stop only when the loop thread was started, and stop that thread before
        // the handle is destroyed.
        if (m_looping) {
            mosquitto_disconnect(m_mosq);
            mosquitto_loop_stop(m_mosq, true);
        }
        mosquitto_destroy(m_mosq);
        // Every constructor calls mosquitto_lib_init, so each destructor pairs it with one
        // cleanup.
        mosquitto_lib_cleanup();
    }

    const QString& id() const { return m_id; }
    // The CONNACK return code, or -1 when none came in time.
    int waitConnack()
    {
        // qWaitFor processes Qt events between polls; the value is read again after the wait
        // because the callback sets it on the other thread.
        return QTest::qWaitFor([this] { return connack() >= 0; }, 5000) ? connack() : -1;
    }
    bool publish(const QString& topic, const QByteArray& payload)
    {
        // QoS 1 and not retained; success means the library accepted the message for sending, not
        // that the broker delivered it.
        return mosquitto_publish(m_mosq, nullptr, topic.toUtf8().constData(), payload.size(), payload.constData(), 1,
                                 false)
            == MOSQ_ERR_SUCCESS;
    }
    // Waits for the SUBACK; false when none came.
    bool subscribe(const QString& filter)
    {
        // The request's own result is not checked, so a failure shows only as no SUBACK within
        // five seconds. m_granted is never reset, so only the first call on a client actually
        // waits for its own SUBACK.
        mosquitto_subscribe(m_mosq, nullptr, filter.toUtf8().constData(), 1);
        return QTest::qWaitFor([this] { std::lock_guard l(m_mutex); return m_granted >= 0; }, 5000);
    }
    QList<Received> received() const
    {
        std::lock_guard lock(m_mutex);
        // Returns a copy, so callers can iterate while the network thread keeps appending.
        return m_received;
    }
    // Passes once at least count messages have arrived; more may have come, so callers that need
    // an exact number check size() afterwards.
    bool waitForCount(qsizetype count, int timeoutMs = 5000)
    {
        return QTest::qWaitFor([&] { return received().size() >= count; }, timeoutMs);
    }

private:
    int connack() const
    {
        std::lock_guard lock(m_mutex);
        return m_connack;
    }

    QString m_id;
    mosquitto* m_mosq = nullptr;
    bool m_looping = false;
    mutable std::mutex m_mutex;
    // -1 until a CONNACK arrives, then its return code, 0 for accepted.
    int m_connack = -1;
    // -1 until the first SUBACK, then the QoS granted for its filter.
    int m_granted = -1;
    QList<Received> m_received;
};

// A fresh braced GUID, the 38-character form the Telvora clients use as client id, as the size
// check in the first test confirms.
QString newClientId()
{
    return telvora::server::newGuid();
}

class TelvoraServerTest : public ::testing::Test {
protected:
    // A failed start ends the test here, before any client tries to connect.
    void SetUp() override { ASSERT_TRUE(server.start()) << server.errorString().toStdString(); }

    TelvoraServer server;
};

TEST_F(TelvoraServerTest, routedMessageReachesOnlyTheNamedConnectionWithoutSubscription)
{
    PlainClient a(server, newClientId());
    PlainClient b(server, newClientId());
    ASSERT_EQ(a.waitConnack(), 0);
    ASSERT_EQ(b.waitConnack(), 0);
    ASSERT_EQ(a.id().size(), 38);

    // Routed in this order; the one for a (not connected) third id goes nowhere.
    ASSERT_TRUE(server.sendInfo(newClientId(), QStringLiteral("x"), QStringLiteral("nobody"), QStringLiteral("-")));
    ASSERT_TRUE(server.sendInfo(b.id(), QStringLiteral("i1"), QStringLiteral("for b"), QStringLiteral("B")));
    ASSERT_TRUE(server.sendChatList(a.id(), {{QStringLiteral("telvora/client/chat/lobby"), QStringLiteral("Lobby"),
                                             QStringLiteral("All")}}));
    ASSERT_TRUE(server.sendInfo(a.id(), QStringLiteral("i1"), QStringLiteral("for a"), QStringLiteral("A")));

    // A last info to each, routed behind the others: anything misrouted comes before it.
    ASSERT_TRUE(server.sendInfo(a.id(), QStringLiteral("end"), QStringLiteral("end of a"), QStringLiteral("-")));
    ASSERT_TRUE(server.sendInfo(b.id(), QStringLiteral("end"), QStringLiteral("end of b"), QStringLiteral("-")));
    // True once the last message a client holds carries the given end caption; the test relies on
    // the send order, so everything sent before that marker has arrived by then.
    const auto ended = [](const PlainClient& c, const QString& caption) {
        const QList<Received> got = c.received();
        return !got.isEmpty() && QJsonDocument::fromJson(got.last().payload)["caption"].toString() == caption;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended(a, QStringLiteral("end of a")) && ended(b, QStringLiteral("end of b")); }, 5000));
    QList<Received> gotA = a.received();
    // a expects the chat list, its info and its end marker; removing the marker leaves two
    // messages, whose order and topics are checked, with the chat list first as it was sent.
    ASSERT_EQ(gotA.size(), 3);
    gotA.removeLast();
    QList<Received> gotB = b.received();
    gotB.removeLast();
    ASSERT_EQ(gotA.size(), 2);
    EXPECT_EQ(gotA[0].topic, QStringLiteral("$Q/telvora/client/mqtt/%1/chats").arg(a.id()));
    EXPECT_EQ(QJsonDocument::fromJson(gotA[0].payload)["chats"][0]["name"].toString(), QStringLiteral("Lobby"));
    EXPECT_EQ(gotA[1].topic, QStringLiteral("$Q/telvora/client/mqtt/%1/info").arg(a.id()));
    EXPECT_EQ(QJsonDocument::fromJson(gotA[1].payload)["caption"].toString(), QStringLiteral("for a"));
    // b holds only its own info: neither a's messages nor the one for the unconnected id reached
    // it.
    ASSERT_EQ(gotB.size(), 1);
    EXPECT_EQ(QJsonDocument::fromJson(gotB[0].payload)["caption"].toString(), QStringLiteral("for b"));
}

TEST_F(TelvoraServerTest, backendSeesWhatEachClientPublishesUnderItsClientId)
{
    PlainClient a(server, newClientId());
    ASSERT_EQ(a.waitConnack(), 0);
    // The registration is compared byte for byte, so the server must pass the payload on
    // unchanged.
    const QByteArray registration = R"({"username":"newcomer","computername":"pc","domain":"DEMO","version":"6.0.0"})";
    ASSERT_TRUE(a.publish(QStringLiteral("telvora/register"), registration));
    EXPECT_EQ(server.waitForRegistration(a.id()), registration);

    // Chat messages go to the chat topic with the sender's client id appended, and the backend
    // must report that same id as the publisher.
    const QString chatTopic = QStringLiteral("telvora/client/chat/lobby/") + a.id();
    ASSERT_TRUE(a.publish(chatTopic, "{}"));
    const auto chat = server.waitForPublished([&](const TelvoraServer::Published& p) { return p.topic == chatTopic; });
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->clientId, a.id());
}

TEST_F(TelvoraServerTest, onlyTheBackendAccountMayUseTheRouteAndInboundTopics)
{
    PlainClient target(server, newClientId());
    ASSERT_EQ(target.waitConnack(), 0);
    // A route topic is kRoutePrefix, then the target's id, then the info topic the server would
    // deliver to it; publishing here must stay reserved to the backend account.
    const QString route = QString::fromUtf8(telvora::server::kRoutePrefix.data()) + target.id()
        + QStringLiteral("/$Q/telvora/client/mqtt/") + target.id() + QStringLiteral("/info");

    struct Case {
        const char* name;
        QString user;
        QString password;
    };
    // Three ways to try the backend's topics without being it: no credentials, an ordinary user,
    // and the backend's user name with a password that does not match.
    const QList<Case> outsiders = {
        {"anonymous", {}, {}},
        {"user without password", QStringLiteral("DEMO\\mallory"), {}},
        {"backend name, wrong password", QStringLiteral("telvora-backend"), QStringLiteral("guess")},
    };
    std::vector<std::unique_ptr<PlainClient>> connected;
    for (const Case& c : outsiders) {
        SCOPED_TRACE(c.name);
        auto outsider = std::make_unique<PlainClient>(server, newClientId(), c.user, c.password);
        const int connack = outsider->waitConnack();
        // Only the case with a password expects a refusal (5); the other two are let in and go on
        // to probe the topics.
        if (!c.password.isEmpty()) {
            EXPECT_EQ(connack, 5) << "a wrong backend password must be refused";
            continue;
        }
        ASSERT_EQ(connack, 0);
        // MQTT 3.1 has no refusal code in SUBACK: the broker answers but does not subscribe.
        ASSERT_TRUE(outsider->subscribe(QStringLiteral("$telvora/#")));
        // The forged info is aimed at target; had the broker let it through, target would hold one
        // more message in the count checked at the end.
        ASSERT_TRUE(outsider->publish(route, "forged"));
        // Nor may anyone borrow the backend's client id to push it off.
        PlainClient impostor(server, QStringLiteral("telvora-backend-test"), c.user);
        EXPECT_EQ(impostor.waitConnack(), 5);
        // Kept alive until the end, so anything they overhear later is still collected for the
        // last check.
        connected.push_back(std::move(outsider));
    }

    // The backend is still connected and its route works; the forged messages
    // came to nothing, and no outsider overheard the route or what target publishes.
    ASSERT_TRUE(target.publish(QStringLiteral("telvora/register"), "{}"));
    // A registration that reaches the backend shows it is still connected after the impostor
    // attempts.
    ASSERT_TRUE(server.waitForRegistration(target.id()));
    ASSERT_TRUE(server.sendInfo(target.id(), QStringLiteral("ok"), QStringLiteral("genuine"), QStringLiteral("-")));
    // Then a last one: anything forged that got through would have come before it.
    ASSERT_TRUE(server.sendInfo(target.id(), QStringLiteral("end"), QStringLiteral("end"), QStringLiteral("-")));
    // Exactly two, in order: a forged info would have added one ahead of the end marker.
    ASSERT_TRUE(target.waitForCount(2));
    ASSERT_EQ(target.received().size(), 2);
    EXPECT_EQ(QJsonDocument::fromJson(target.received()[0].payload)["caption"].toString(), QStringLiteral("genuine"));
    EXPECT_EQ(QJsonDocument::fromJson(target.received()[1].payload)["caption"].toString(), QStringLiteral("end"));
    // The topic of the first overheard message is printed only when the expectation fails, that
    // is, only when the list is not empty.
    for (const auto& outsider : connected)
        EXPECT_TRUE(outsider->received().isEmpty()) << outsider->received().front().topic.toStdString();
}

TEST_F(TelvoraServerTest, routingWorksAgainAfterTheBrokerRestarts)
{
    // The restarted broker must come back on the same port, and routing must work again for a
    // client that connects afterwards.
    const quint16 port = server.port();
    ASSERT_TRUE(server.restart()) << server.errorString().toStdString();
    EXPECT_EQ(server.port(), port);
    PlainClient a(server, newClientId());
    ASSERT_EQ(a.waitConnack(), 0);
    ASSERT_TRUE(server.sendInfo(a.id(), QStringLiteral("i"), QStringLiteral("again"), QStringLiteral("-")));
    EXPECT_TRUE(a.waitForCount(1));
}

TEST_F(TelvoraServerTest, demoBackendWelcomesANewcomerAndRelaysChatMessagesToEveryone)
{
    // The demo backend gets its own link, built from the settings the server gives for the name
    // demo and opened before DemoBackend uses it.
    telvora::server::BackendLink link(server.backendSettings(QStringLiteral("demo")));
    ASSERT_TRUE(link.open()) << link.errorString().toStdString();
    // Answers wait 50 ms, well within the five-second waits below.
    telvora::server::DemoBackend demo(link, {.answerDelayMs = 50, .chatterIntervalMs = 0});

    PlainClient alice(server, newClientId(), QStringLiteral("DEMO\\alice"));
    PlainClient bob(server, newClientId(), QStringLiteral("DEMO\\bob"));
    ASSERT_EQ(alice.waitConnack(), 0);
    ASSERT_EQ(bob.waitConnack(), 0);
    // Registering starts the welcome; the payload carries only a user name.
    for (PlainClient* c : {&alice, &bob})
        ASSERT_TRUE(c->publish(QStringLiteral("telvora/register"), R"({"username":"x"})"));

    // Infos, then the chat list, then each chat's recent messages.
    const auto welcomed = [&](const PlainClient& c) {
        // Each comparison adds 1 when true. A client counts as welcomed with at least three infos,
        // exactly one chat list and two or more chat messages; a second chat list, for example,
        // fails the check.
        int infos = 0, lists = 0, messages = 0;
        for (const Received& r : c.received()) {
            infos += r.topic == telvora::server::infoTopic(c.id());
            lists += r.topic == telvora::server::chatsTopic(c.id());
            messages += r.topic.contains(QStringLiteral("telvora/client/chat/"));
        }
        return infos >= 3 && lists == 1 && messages >= 2;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return welcomed(alice) && welcomed(bob); }, 5000));
    // Taken after both clients are welcomed, so any growth beyond it comes from the relay.
    const qsizetype bobBefore = bob.received().size();

    // The first chat the demo backend offers serves as the lobby.
    const QString lobby = demo.chats().front().topic;
    const ChatMessage written{lobby, QStringLiteral("hello"), newClientId(), QStringLiteral("DEMO\\alice")};
    // Published on the lobby topic with alice's client id appended, as the clients send chat
    // messages.
    ASSERT_TRUE(alice.publish(lobby + QLatin1Char('/') + alice.id(), telvora::server::chatMessagePayload(written)));

    // Both get the message with alice's guid, then a participant's answer.
    const auto relayed = [&](const PlainClient& c) {
        // own becomes true at the relayed copy with alice's guid and user name; answer counts only
        // lobby messages that mention alice and are seen with or after that copy.
        bool own = false, answer = false;
        for (const Received& r : c.received()) {
            const QJsonObject o = QJsonDocument::fromJson(r.payload).object();
            own |= r.topic == lobby && o["guid"].toString() == written.guid && o["username"] == written.username;
            answer |= own && r.topic == lobby && o["text"].toString().contains(QStringLiteral("alice"));
        }
        return own && answer;
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return relayed(alice) && relayed(bob); }, 5000));
    EXPECT_GT(bob.received().size(), bobBefore);

    // A message whose payload names a chat other than its topic is not relayed.
    const qsizetype before = bob.received().size();
    // Its topic names the lobby but its payload names another chat, so the backend must drop it;
    // the next publish is not JSON at all and must be dropped too.
    ASSERT_TRUE(alice.publish(lobby + QLatin1Char('/') + alice.id(),
                              telvora::server::chatMessagePayload({QStringLiteral("telvora/client/chat/secret"),
                                                                   QStringLiteral("x"), newClientId(), {}})));
    ASSERT_TRUE(alice.publish(lobby + QLatin1Char('/') + alice.id(), "not json"));
    // Then one that is relayed: the backend takes alice's messages in order, so
    // the first new one bob gets is this one (a participant may answer it after).
    const ChatMessage sentinel{lobby, QStringLiteral("sentinel"), newClientId(), QStringLiteral("DEMO\alice")};
    // The backend takes alice's messages in order, so the sentinel is the first thing bob can get
    // after the two dropped ones.
    ASSERT_TRUE(alice.publish(lobby + QLatin1Char('/') + alice.id(), telvora::server::chatMessagePayload(sentinel)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bob.received().size() > before; }, 5000));
    // Index before is the first message bob got after the two rejected publishes; a relay of
    // either would stand there instead of the sentinel.
    EXPECT_EQ(QJsonDocument::fromJson(bob.received()[before].payload)["guid"].toString(), sentinel.guid)
        << bob.received()[before].topic.toStdString() << " " << bob.received()[before].payload.toStdString();
}

} // namespace
