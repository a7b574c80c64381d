// The core with its real MQTT client against the local Telvora server on a real broker.
#include "core/TelvoraCore.h"
#include "support/TelvoraServer.h"
#include "support/TempHome.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QSysInfo>
#include <QTest>

#include <gtest/gtest.h>

using telvora::server::ChatMessage;
using telvora::test::TelvoraServer;

namespace {

// Starts a real server and opens a core with one account whose username holds a domain,
// "ACME\\jdoe"; `id` is the new row's id.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start()) << server.errorString().toStdString();
        QObject::connect(&core, &TTelvoraCore::logLine, [this](const QString& line) { log << line; });
        core.OpenStore();
        TTableCursor& s = core.FDServers();
        s.Insert();
        s.SetFieldByName(QStringLiteral("host"), server.host());
        s.SetFieldByName(QStringLiteral("port"), server.port());
        s.SetFieldByName(QStringLiteral("username"), QStringLiteral("ACME\\jdoe"));
        s.Post();
        id = s.FieldByName(QStringLiteral("id")).toString();
    }
    void TearDown() override
    {
        // Stops and frees the clients only when the core created them.
        if (core.Mqtts()) {
            core.StopMqtts();
            core.FreeRegistries();
        }
    }
    int historyRows(const QString& chatID, int inout)
    {
        QSqlQuery q(core.Database().FDConnection());
        q.prepare(QStringLiteral("select count(*) from chats where chatid = ? and inout = ?"));
        q.addBindValue(chatID);
        q.addBindValue(inout);
        // Returns -1 when the query fails, so it never equals a real count.
        return q.exec() && q.next() ? q.value(0).toInt() : -1;
    }
    // Index of the first log line at or after `from` containing `text`, or -1.
    int indexOfLine(const QString& text, int from = 0) const
    {
        for (int i = from; i < log.size(); ++i)
            if (log[i].contains(text))
                return i;
        return -1;
    }

    // Members are built in this order and destroyed in reverse, so the core goes before the home
    // and the server.
    TelvoraServer server;
    telvora::test::TempHome home;
    TTelvoraCore core;
    QString id;
    QStringList log;
};

} // namespace

TEST_F(EndToEnd, registersFilesInfosChatsAndMessagesAndSendsOnce)
{
    const auto registration = server.waitForRegistration(id, 10000);
    ASSERT_TRUE(registration);
    // The username is split at the backslash into domain and name. The host name is JSON-escaped
    // by wrapping it in a compact one-element array and cutting off the brackets, e.g. ["box"]
    // gives "box".
    EXPECT_EQ(QString::fromUtf8(*registration),
              QStringLiteral(R"({"username":"jdoe","computername":%1,"domain":"ACME","version":"6.0.0"})")
                  .arg(QString::fromUtf8(QJsonDocument(QJsonArray{QSysInfo::machineHostName()}).toJson(QJsonDocument::Compact).mid(1).chopped(1))));

    ASSERT_TRUE(server.sendInfo(id, QStringLiteral("n1"), QStringLiteral("First"), QStringLiteral("one")));
    // Two infos with the same id "n1" leave one record holding the second caption.
    ASSERT_TRUE(server.sendInfo(id, QStringLiteral("n1"), QStringLiteral("Second"), QStringLiteral("two")));
    const QString lobby = QStringLiteral("telvora/client/chat/lobby");
    ASSERT_TRUE(server.sendChatList(id, {{lobby, QStringLiteral("Lobby"), QStringLiteral("old")}}));
    // A repeated chat list updates the one chat instead of adding a second.
    ASSERT_TRUE(server.sendChatList(id, {{lobby, QStringLiteral("Lobby"), QStringLiteral("new")}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return core.FDMemChats().Value(0, QStringLiteral("description")) == QStringLiteral("new"); }, 5000));
    ASSERT_EQ(core.FDMemInfos().RecordCount(), 1);
    EXPECT_EQ(core.FDMemInfos().Value(0, QStringLiteral("Caption")).toString(), QStringLiteral("Second"));
    EXPECT_EQ(core.FDMemChats().RecordCount(), 1);

    // History rows key a chat by its topic, a colon and the account id.
    const QString chatID = lobby + QLatin1Char(':') + id;
    const ChatMessage incoming{lobby, QStringLiteral("Good morning"), telvora::server::newGuid(), QStringLiteral("anna")};
    ASSERT_TRUE(server.sendChatMessage(id, incoming));
    // The same message, guid included, sent twice gives one incoming history row.
    ASSERT_TRUE(server.sendChatMessage(id, incoming));
    ASSERT_TRUE(QTest::qWaitFor([&] { return indexOfLine(QStringLiteral("Incoming knowing chat from: anna@") + chatID) >= 0; }, 5000));
    EXPECT_EQ(historyRows(chatID, 0), 1);

    core.FDMemChats().SetRecNo(0);
    TChatConversation* chat = core.GetChatFrame();
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(chat->Bubbles().BubbleCount(), 1);
    server.clearPublished();
    core.ksChatSendButtonClick(*chat, QStringLiteral("Hi all"));
    // The outgoing row is stored as soon as the button is clicked, before the broker sees
    // anything.
    EXPECT_EQ(historyRows(chatID, 1), 1);
    const auto sent = server.waitForPublished([&](const TelvoraServer::Published& p) { return p.topic == lobby + QLatin1Char('/') + id; });
    ASSERT_TRUE(sent);
    const auto message = telvora::server::parseChatMessage(sent->payload);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->username, QStringLiteral("ACME\\jdoe"));
    EXPECT_EQ(message->topic, lobby);
    // When the core's own message comes back, it adds a bubble but no second history row in either
    // direction.
    ASSERT_TRUE(server.sendChatMessage(id, *message)); // the server's echo
    ASSERT_TRUE(QTest::qWaitFor([&] { return indexOfLine(QStringLiteral("Incoming knowing chat from: ACME\\jdoe@")) >= 0; }, 5000));
    EXPECT_EQ(chat->Bubbles().BubbleCount(), 2);
    EXPECT_EQ(historyRows(chatID, 0), 1);
    EXPECT_EQ(historyRows(chatID, 1), 1);
}

TEST_F(EndToEnd, aReconnectionIsLoggedAndRegistersAgain)
{
    ASSERT_TRUE(server.waitForRegistration(id, 10000));
    server.clearPublished();
    // Log lines before this index come from the first connection and are ignored.
    const int before = int(log.size());
    ASSERT_TRUE(server.restart()) << server.errorString().toStdString();
    // The client retries every 10 seconds after losing the connection.
    ASSERT_TRUE(server.waitForRegistration(id, 25000));
    const int offline = indexOfLine(QStringLiteral(": Now Offline"), before);
    ASSERT_GE(offline, 0);
    const int online = indexOfLine(QStringLiteral(": Now Online"), offline);
    ASSERT_GT(online, offline);
    // The "Mon" line must come after the offline line and before the online one.
    EXPECT_GE(indexOfLine(QStringLiteral(": Mon: "), offline), offline + 1);
    EXPECT_LT(indexOfLine(QStringLiteral(": Mon: "), offline), online);
    // The line right after going online must name the client id.
    EXPECT_TRUE(log[online + 1].endsWith(QStringLiteral(": ClientID: ") + id));
}
