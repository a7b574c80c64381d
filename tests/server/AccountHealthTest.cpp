// Each account's connection state, kept by the core from its real client
// against a real broker: refused, online, lost, reconnected at once, refused
// by the server, switched off; and what of it reaches the log.
#include "core/QvMqttClientAdapter.h"
#include "core/TelvoraCore.h"
#include "support/DrivenTimer.h"
#include "support/MosquittoBroker.h"
#include "support/TempHome.h"

#include <QTest>

#include <gtest/gtest.h>

using telvora::test::MosquittoBroker;
using Phase = TAccountHealth::TPhase;

namespace {

class AccountHealthE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two clocks the test drives: the clients' timers (a next attempt
        // comes only when the test says so) and the moments the states carry.
        core.SetMqttClientFactory([this] { return std::make_unique<telvora::QvMqttClientAdapter>(nullptr, timers.factory()); });
        core.Health().SetClock([this] { return now; });
        core.OpenStore();
        QObject::connect(&core, &TTelvoraCore::logLine, [this](const QString& line) { log << line; });
    }
    void TearDown() override
    {
        core.StopMqtts();
        core.FreeRegistries();
    }

    QString addAccount(quint16 port, const QString& user)
    {
        TTableCursor& s = core.FDServers();
        s.Insert();
        s.SetFieldByName(QStringLiteral("host"), QStringLiteral("127.0.0.1"));
        s.SetFieldByName(QStringLiteral("port"), port);
        s.SetFieldByName(QStringLiteral("username"), user);
        s.Post();
        timers.advance(100); // the client's first attempt
        return s.FieldByName(QStringLiteral("id")).toString();
    }
    TAccountHealth::TState state(const QString& id) { return core.Health().State(id); }
    bool waitFor(const QString& id, Phase phase, int ms = 10000)
    {
        return QTest::qWaitFor([&] { return state(id).Phase == phase; }, ms);
    }

    telvora::test::TempHome home;
    telvora::test::DrivenClock timers; // outlives the clients
    QDateTime now{QDate(2026, 3, 2), QTime(14, 0, 0)};
    TTelvoraCore core;
    QStringList log;
};

TEST_F(AccountHealthE2E, refusedOnlineLostAndReconnectedNow)
{
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.errorString().toStdString();
    broker.stop();  // the port is known now, and nobody listens on it

    const QString a = addAccount(broker.port(), QStringLiteral("DEMO\\anna"));
    const QString b = addAccount(broker.port(), QStringLiteral("DEMO\\bert"));
    EXPECT_EQ(core.Health().Count(), 2);
    for (const QString& id : {a, b}) {
        ASSERT_TRUE(waitFor(id, Phase::Offline)) << int(state(id).Phase);
        const TAccountHealth::TState s = state(id);
        EXPECT_EQ(s.Reason, QStringLiteral("Connection refused"));
        EXPECT_GT(s.NextTry, now);
        EXPECT_LE(s.NextTry, now.addSecs(10));
    }
    EXPECT_EQ(core.Health().OfflineCount(), 2);
    // The reason reaches the log too, once per failed attempt.
    const QString failed = QStringLiteral("(DEMO\\anna) : Connection failed: Connection refused");
    EXPECT_GE(log.filter(failed).size(), 1) << log.join('\n').toStdString();

    // Back up: "reconnect now" does not wait out the ten seconds.
    ASSERT_TRUE(broker.restart()) << broker.errorString().toStdString();
    now = now.addSecs(3);
    core.ReconnectNow(a);
    ASSERT_TRUE(waitFor(a, Phase::Online, 5000));
    const TAccountHealth::TState online = state(a);
    EXPECT_EQ(online.Since, now);
    EXPECT_TRUE(online.Reason.isEmpty());
    // Its next attempt has not come: the clients' time stands still.
    EXPECT_EQ(state(b).Phase, Phase::Offline) << "the other account waits for its own attempt";
    core.ReconnectNow(b);
    ASSERT_TRUE(waitFor(b, Phase::Online, 5000));
    EXPECT_EQ(core.Health().OfflineCount(), 0);

    // Lost: the broker goes away under both.
    log.clear();
    broker.stop();
    for (const QString& id : {a, b}) {
        ASSERT_TRUE(waitFor(id, Phase::Offline));
        EXPECT_FALSE(state(id).Reason.isEmpty());
        EXPECT_FALSE(state(id).NextTry.isNull());
    }
    EXPECT_EQ(log.filter(QStringLiteral("(DEMO\\anna) : Now Offline")).size(), 1);
    EXPECT_EQ(log.filter(QStringLiteral("(DEMO\\anna) : Mon: Exception with message: ")).size(), 1)
        << log.join('\n').toStdString();

    // Back again, and reconnected at once; then switched off at the end.
    ASSERT_TRUE(broker.restart()) << broker.errorString().toStdString();
    now = now.addSecs(60);
    core.ReconnectNow(a);
    ASSERT_TRUE(waitFor(a, Phase::Online, 5000));
    EXPECT_EQ(state(a).Since, now) << "a new connection, a new moment";
    core.StopMqtts();
    EXPECT_EQ(state(a).Phase, Phase::Off);
    EXPECT_EQ(state(b).Phase, Phase::Off);
}

TEST_F(AccountHealthE2E, aServerThatRefusesTheLoginSwitchesTheAccountOffWithItsCode)
{
    MosquittoBroker::Options options;
    options.allowAnonymous = false;
    MosquittoBroker broker(options);
    ASSERT_TRUE(broker.start()) << broker.errorString().toStdString();
    // No password is stored, so the broker refuses the user name alone.
    const QString a = addAccount(broker.port(), QStringLiteral("DEMO\\anna"));
    ASSERT_TRUE(waitFor(a, Phase::Off)) << int(state(a).Phase);
    EXPECT_FALSE(state(a).Reason.isEmpty());
    EXPECT_EQ(log.filter(QStringLiteral("(DEMO\\anna) : Mon: Connection ") + state(a).Reason).size(), 1)
        << log.join('\n').toStdString();

    // Deleted, the account leaves the states.
    core.FDServers().Delete();
    EXPECT_EQ(core.Health().Count(), 0);
}

} // namespace
