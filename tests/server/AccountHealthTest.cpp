// Each account's connection state, kept by the core from its real client
// against a real broker: refused, online, lost, reconnected at once, refused
// by the server, switched off; and what of it reaches the log.
#include "core/TelvoraCore.h"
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
        return s.FieldByName(QStringLiteral("id")).toString();
    }
    TAccountHealth::TState state(const QString& id) { return core.Health().State(id); }
    bool waitFor(const QString& id, Phase phase, int ms = 10000)
    {
        return QTest::qWaitFor([&] { return state(id).Phase == phase; }, ms);
    }

    telvora::test::TempHome home;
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
        EXPECT_GT(s.NextTry, QDateTime::currentDateTime().addSecs(-1));
        EXPECT_LE(s.NextTry, QDateTime::currentDateTime().addSecs(10));
    }
    EXPECT_EQ(core.Health().OfflineCount(), 2);
    // The reason reaches the log too, once per failed attempt.
    const QString failed = QStringLiteral("(DEMO\\anna) : Connection failed: Connection refused");
    EXPECT_GE(log.filter(failed).size(), 1) << log.join('\n').toStdString();

    // Back up: "reconnect now" does not wait out the ten seconds.
    ASSERT_TRUE(broker.restart()) << broker.errorString().toStdString();
    const QDateTime before = QDateTime::currentDateTime();
    core.ReconnectNow(a);
    ASSERT_TRUE(waitFor(a, Phase::Online, 5000));
    const TAccountHealth::TState online = state(a);
    EXPECT_GE(online.Since, before.addMSecs(-1));
    EXPECT_TRUE(online.Reason.isEmpty());
    if (QDateTime::currentDateTime() < state(b).NextTry)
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
    core.ReconnectNow(a);
    ASSERT_TRUE(waitFor(a, Phase::Online, 5000));
    EXPECT_GE(state(a).Since, online.Since);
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
