// The outbox against the bare MQTT client, in the same run, on the same broker:
//
//   outbox_bench [COUNT]        (default 10,000)
//
// 1. outbox: COUNT chat messages are written through the core (a conversation
//    open, as the user would) while the broker is down, so each is stored with
//    its outbox entry; then the broker starts and the time from the account's
//    "Now Online" until the last acknowledgement is taken.
// 2. bare: a plain client, once online, publishes the same COUNT payloads at
//    QoS 1 (offline it would drop them) and the time until the last PUBACK is taken.
// Prints both, the ratio outbox/bare and the mean cost of writing one message
// while offline. A private mosquitto on a free loopback port; nothing else is touched.
#include "core/QvMqttClientAdapter.h"
#include "core/TelvoraCore.h"
#include "mqtt/client/qvMQTTClient.h"
#include "support/MosquittoBroker.h"
#include "support/ScriptedMqttPeer.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>

using telvora::test::MosquittoBroker;
using telvora::test::waitUntil;

namespace {

int fail(const char* what)
{
    std::fprintf(stderr, "outbox_bench: %s\n", what);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int count = app.arguments().value(1, QStringLiteral("10000")).toInt();
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DOCUMENTS_DIR", (home.path() + QStringLiteral("/Documents")).toUtf8());

    MosquittoBroker broker;
    if (!broker.start())
        return fail("mosquitto did not start");
    const quint16 port = broker.port();
    broker.stop();

    // ---- the outbox
    TTelvoraCore core;
    bool online = false;
    QElapsedTimer sinceOnline;
    QObject::connect(&core, &TTelvoraCore::logLine, [&](const QString& line) {
        if (!online && line.endsWith(QLatin1String("Now Online"))) {
            online = true;
            sinceOnline.start();
        }
    });
    core.OpenStore();
    TTableCursor& s = core.FDServers();
    s.Insert();
    s.SetFieldByName(QStringLiteral("host"), QStringLiteral("127.0.0.1"));
    s.SetFieldByName(QStringLiteral("port"), port);
    s.SetFieldByName(QStringLiteral("username"), QStringLiteral("bench"));
    s.Post();
    const QString id = s.FieldByName(QStringLiteral("id")).toString();
    TChatConversation* chat = core.GetChatFrameByID(QStringLiteral("room:") + id, id);
    QStringList payloads;
    QElapsedTimer writing;
    writing.start();
    for (int i = 0; i < count; ++i)
        core.ksChatSendButtonClick(*chat, QStringLiteral("message %1 with some ordinary text in it").arg(i));
    const double perMessageMs = double(writing.nsecsElapsed()) / 1e6 / count;
    if (core.UnsentCount(id) != count)
        return fail("not every message was queued");

    if (!broker.restart())
        return fail("mosquitto did not restart");
    // The client tries again within 10 s; the clock starts when it is online.
    if (!waitUntil([&] { return online; }, 20000))
        return fail("the account did not come online");
    if (!waitUntil([&] { return core.UnsentCount(id) == 0; }, 300000))
        return fail("the outbox was not delivered");
    const double outboxMs = double(sinceOnline.nsecsElapsed()) / 1e6;
    core.StopMqtts();

    // ---- the bare client, same payloads
    QSqlQuery q(core.Database().FDConnection());
    if (!q.exec(QStringLiteral("select guid, text from chats order by id")))
        return fail("history not readable");
    QList<QByteArray> messages;
    while (q.next())
        messages << QStringLiteral(R"({"topic":"room","text":"%1","guid":"%2","username":"bench"})")
                        .arg(q.value(1).toString(), q.value(0).toString())
                        .toUtf8();
    TqvMQTTClient bare;
    bare.SetHost(QStringLiteral("127.0.0.1"));
    bare.SetPort(port);
    bare.SetClientID(QStringLiteral("bare"));
    bare.SetClean(true);
    int acknowledged = 0;
    bare.OnAcknowledged = [&](TqvMQTTClient&, quint16) { ++acknowledged; };
    bare.Activate(true);
    if (!waitUntil([&] { return bare.Online(); }, 20000))
        return fail("the bare client did not come online");
    QElapsedTimer bareTime;
    bareTime.start();
    const QString topic = QStringLiteral("room/") + id;
    for (const QByteArray& m : std::as_const(messages))
        bare.Publish(topic, m, qtAT_LEAST_ONCE, false);
    if (!waitUntil([&] { return acknowledged == messages.size(); }, 300000))
        return fail("the bare client's messages were not acknowledged");
    const double bareMs = double(bareTime.nsecsElapsed()) / 1e6;
    bare.Activate(false);

    // The floor of queueing one message: one durable commit of one row on the
    // same disk (write-ahead log, full sync), as the history's file is kept.
    double commitMs = 0;
    {
        const QString name = QStringLiteral("floor");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(home.filePath(QStringLiteral("floor.db")));
            if (!db.open())
                return fail("floor database not opened");
            QSqlQuery f(db);
            f.exec(QStringLiteral("pragma journal_mode=wal"));
            f.exec(QStringLiteral("pragma synchronous=full"));
            f.exec(QStringLiteral("create table t (text)"));
            const int commits = qMin(count, 1000);
            QElapsedTimer floorTime;
            floorTime.start();
            for (int i = 0; i < commits; ++i) {
                db.transaction();
                f.prepare(QStringLiteral("insert into t values (?)"));
                f.addBindValue(QStringLiteral("message %1 with some ordinary text in it").arg(i));
                f.exec();
                db.commit();
            }
            commitMs = double(floorTime.nsecsElapsed()) / 1e6 / commits;
        }
        QSqlDatabase::removeDatabase(name);
    }

    std::printf("messages=%d outbox_ms=%.1f bare_ms=%.1f ratio=%.2f queue_one_offline_ms=%.3f "
                "one_durable_commit_ms=%.3f\n",
                count, outboxMs, bareMs, outboxMs / bareMs, perMessageMs, commitMs);
    return 0;
}
