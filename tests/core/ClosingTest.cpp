// A deliberate close (the account switched off or saved anew, the program
// quitting) takes what the connection has already read: it is filed and
// acknowledged before the DISCONNECT, so nothing the server sent before the
// goodbye is dropped with the clean session.
#include "core/QvMqttClientAdapter.h"
#include "core/TelvoraCore.h"
#include "mqtt/client/qvMQTTClient.h"
#include "support/DrivenTimer.h"
#include "support/ScriptedMqttPeer.h"
#include "support/TempHome.h"

#include <QSqlQuery>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using telvora::test::chatPublish;
using telvora::test::DrivenClock;
using telvora::test::ScriptedMqttPeer;
using telvora::test::unhex;
using telvora::test::waitUntil;

namespace {

// A close scenario: `close` ends the connection of the account with the given id in its own way.
// `fileRefuses` makes the database connection read-only first, so nothing received can be stored.
struct Case {
    const char* name;
    std::function<void(TTelvoraCore& core, const QString& id)> close;
    bool fileRefuses = false;
};

} // namespace

TEST(Closing, whatTheConnectionHasReadIsStoredAndAcknowledgedBeforeTheGoodbye)
{
    // The first two cases close by saving the account, either disabled or with only its
    // description changed. The last two stop every client.
    const Case cases[] = {
        {"switched off",
         [](TTelvoraCore& core, const QString& id) {
             telvora::Account account = *core.Accounts().Find(id);
             account.enabled = false;
             core.Accounts().Save(account);
         }},
        {"saved anew",
         [](TTelvoraCore& core, const QString& id) {
             telvora::Account account = *core.Accounts().Find(id);
             account.description = QStringLiteral("edited");
             core.Accounts().Save(account);
         }},
        {"the program quitting", [](TTelvoraCore& core, const QString&) { core.StopMqtts(); }},
        // Nothing acknowledged that is not stored, and the log says what was given up.
        {"the program quitting while the file refuses writes",
         [](TTelvoraCore& core, const QString&) { core.StopMqtts(); }, true},
    };
    // Each case builds its own home, clock, peer and core, so no database, connection or log
    // carries over from one case to the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        telvora::test::TempHome home;
        DrivenClock clock;
        ScriptedMqttPeer peer;
        TTelvoraCore core;
        core.SetMqttClientFactory(
            [&clock] { return std::make_unique<telvora::QvMqttClientAdapter>(nullptr, clock.factory()); });
        QStringList log;
        QObject::connect(&core, &TTelvoraCore::logLine, [&log](const QString& line) { log << line; });
        core.OpenStore();
        telvora::Account account = telvora::Accounts::NewAccount();
        account.host = peer.host();
        account.port = peer.port();
        account.username = QStringLiteral("jdoe");
        const QString id = core.Accounts().Save(account);
        // The client starts connecting only once the driven clock moves. The test then waits for
        // its first packet, answers it, and waits for the registration the core publishes on going
        // online.
        clock.advance(100);
        ASSERT_TRUE(peer.waitForPackets(1)); // CONNECT
        peer.takePacket();
        ASSERT_TRUE(peer.send(unhex("20 02 00 00")));
        ASSERT_TRUE(peer.waitForPackets(1)); // the registration
        // Cleared so that `packets()` below holds only what the client sends in reply to the
        // stream and on closing.
        peer.clearPackets();

        // The link reads the stream while the window's thread is busy elsewhere:
        // everything waits in the link, nothing has been taken yet.
        const int count = 40;
        QByteArray stream;
        // Message ids run from 1 to 40, so each fits two bytes and the expected replies can be
        // built in the same order.
        for (int i = 1; i <= count; ++i)
            stream += chatPublish(quint16(i), "{C" + QByteArray::number(i) + "}");
        ASSERT_TRUE(peer.send(stream));
        auto* adapter = dynamic_cast<telvora::QvMqttClientAdapter*>(core.Mqtts()->Find(id));
        ASSERT_NE(adapter, nullptr);
        // Polls for up to ten seconds until the link has buffered the whole stream. This thread
        // only sleeps and runs no events, so the core takes none of the messages before the close.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (adapter->Client().Link->ReceivedWaiting() < stream.size() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(adapter->Client().Link->ReceivedWaiting(), stream.size());

        QSqlQuery q(core.Database().FDConnection());
        // query_only makes SQLite refuse writes on this connection. It is set through the same
        // connection the core's database hands out, so the core's inserts fail.
        if (c.fileRefuses)
            ASSERT_TRUE(q.exec(QStringLiteral("pragma query_only = 1")));
        c.close(core, id);
        ASSERT_TRUE(peer.waitForClientClose());
        peer.pump();
        // With writes refused nothing is stored, and so nothing may be acknowledged. Otherwise all
        // 40 are stored.
        const int stored = c.fileRefuses ? 0 : count;
        QList<QByteArray> expected;
        for (int i = 1; i <= stored; ++i)
            expected << unhex("40 02") + char(i >> 8) + char(i & 0xFF);
        expected << unhex("E0 00");
        EXPECT_EQ(peer.packets(), expected);
        // Writes are allowed again before counting, so the query below reads the file as the core
        // left it.
        ASSERT_TRUE(q.exec(QStringLiteral("pragma query_only = 0")));
        ASSERT_TRUE(q.exec(QStringLiteral("select count(distinct guid) from chats")) && q.next());
        EXPECT_EQ(q.value(0).toInt(), stored);
        // The log line names the number given up (40 here). It must appear exactly once when
        // writes were refused and never otherwise.
        EXPECT_EQ(log.filter(QStringLiteral("%1 received messages could not be stored and are given up: ").arg(count)).size(),
                  c.fileRefuses ? 1 : 0);
        // Stopped and freed inside the loop, before this case's core is destroyed and while its
        // peer, clock and home still exist.
        core.StopMqtts();
        core.FreeRegistries();
    }
}
