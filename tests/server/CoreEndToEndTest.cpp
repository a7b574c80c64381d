// The application core with its real MQTT client against the local Telvora
// server: registration, infos, chat list, chat messages both ways.
#include "core/ChatConversation.h"
#include "core/TelvoraCore.h"
#include "support/TelvoraServer.h"
#include "support/TempHome.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <gtest/gtest.h>

using telvora::server::ChatMessage;
using telvora::test::TelvoraServer;

namespace {

TEST(CoreEndToEnd, newcomerRegistersReceivesInfosAndChatsAndTalksInAChat)
{
    TelvoraServer server;
    ASSERT_TRUE(server.start()) << server.errorString().toStdString();
    telvora::test::TempHome home;
    TTelvoraCore core;
    core.OpenStore();

    // Stored as the account editor does; saving it starts its connection.
    TTableCursor& s = core.FDServers();
    s.Insert();
    s.SetFieldByName(QStringLiteral("host"), server.host());
    s.SetFieldByName(QStringLiteral("port"), server.port());
    s.SetFieldByName(QStringLiteral("username"), QStringLiteral("DEMO\\newcomer"));
    s.Post();
    const QString id = s.FieldByName(QStringLiteral("id")).toString();

    const auto registration = server.waitForRegistration(id, 10000);
    ASSERT_TRUE(registration);
    const QJsonObject reg = QJsonDocument::fromJson(*registration).object();
    EXPECT_EQ(reg[QStringLiteral("username")].toString(), QStringLiteral("newcomer"));
    EXPECT_EQ(reg[QStringLiteral("domain")].toString(), QStringLiteral("DEMO"));
    EXPECT_EQ(reg[QStringLiteral("version")].toString(), QStringLiteral("6.0.0"));

    const QString lobby = QStringLiteral("telvora/client/chat/lobby");
    ASSERT_TRUE(server.sendInfo(id, QStringLiteral("welcome"), QStringLiteral("Welcome"), QStringLiteral("Hello")));
    ASSERT_TRUE(server.sendChatList(id, {{lobby, QStringLiteral("Lobby"), QStringLiteral("Everyone")}}));
    const ChatMessage incoming{lobby, QStringLiteral("Good morning"), telvora::server::newGuid(), QStringLiteral("DEMO\\anna")};
    ASSERT_TRUE(server.sendChatMessage(id, incoming));
    const QString chatId = lobby + QLatin1Char(':') + id;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return core.FDMemInfos().RecordCount() == 1 && core.FDMemChats().RecordCount() == 1
                && core.Database().History().Holds(chatId, incoming.guid);
        },
        5000));
    EXPECT_EQ(core.FDMemInfos().FieldByName(QStringLiteral("Caption")).toString(), QStringLiteral("Welcome"));
    EXPECT_EQ(core.FDMemChats().FieldByName(QStringLiteral("id")).toString(), chatId);
    TChatConversation* chat = core.GetChatFrameByID(chatId, id);
    EXPECT_EQ(chat->Bubbles().rowCount(), 1);

    // Written by the user: published on "<chat topic>/<client id>" with its guid,
    // and shown once when the server delivers it back.
    core.ksChatSendButtonClick(*chat, QStringLiteral("Hi, I am new"));
    const auto sent = server.waitForPublished(
        [&](const TelvoraServer::Published& p) { return p.topic == lobby + QLatin1Char('/') + id; });
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->clientId, id);
    const auto message = telvora::server::parseChatMessage(sent->payload);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text, QStringLiteral("Hi, I am new"));
    EXPECT_EQ(message->username, QStringLiteral("DEMO\\newcomer"));
    ASSERT_TRUE(server.sendChatMessage(id, *message));
    const ChatMessage marker{lobby, QStringLiteral("after"), telvora::server::newGuid(), QStringLiteral("DEMO\\anna")};
    ASSERT_TRUE(server.sendChatMessage(id, marker));
    // The marker comes after the echo: once it shows, a second bubble of the echo would have too.
    const auto lastText = [&] {
        const int n = chat->Bubbles().BubbleCount();
        return n > 0 ? chat->Bubbles().Bubble(n - 1).Text : QString();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return lastText() == QStringLiteral("after"); }, 5000));
    EXPECT_EQ(chat->Bubbles().rowCount(), 3);

    core.StopMqtts();
    core.FreeRegistries();
}

} // namespace
