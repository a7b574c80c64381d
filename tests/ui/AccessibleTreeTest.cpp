// The window as a screen reader sees it: run by tests/ui/accessible_tree.py
// under a private X server and D-Bus session with accessibility on; the reader
// (a child process) walks the AT-SPI tree of this very program and prints
// every node's role and name. Without the driver it skips.
#include "UiFixture.h"

#include "ui/FrChat.h"
#include "ui/FrChats.h"

#include <QListView>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QUuid>

TEST_F(UiFixture, aScreenReaderFindsTheChatRowsAndTheBubblesByName)
{
    const QString reader = qEnvironmentVariable("TELVORA_A11Y_READER");
    if (reader.isEmpty())
        GTEST_SKIP() << "run through tests/ui/accessible_tree.py";

    // No password: the credential store is not part of what is read here.
    telvora::Account account;
    account.host = QStringLiteral("127.0.0.1");
    account.port = 1883;
    account.username = QStringLiteral("ann");
    const QString id = core().Accounts().Save(account);
    auto* client = static_cast<FakeMqttClient*>(core().Mqtts()->Find(id));
    ASSERT_NE(client, nullptr);
    client->deliver(QStringLiteral("$Q/telvora/client/mqtt/") + id + QStringLiteral("/chats"),
                    QStringLiteral(R"({"chats":[{"topic":"lobby","name":"Lobby","description":"d"}]})"));
    const QJsonObject o{{QStringLiteral("topic"), QStringLiteral("lobby")}, {QStringLiteral("text"), QStringLiteral("hello there")},
                        {QStringLiteral("guid"), QUuid::createUuid().toString()}, {QStringLiteral("username"), QStringLiteral("anna")}};
    client->deliver(QStringLiteral("x/telvora/client/chat/y"), QString::fromUtf8(QJsonDocument(o).toJson()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->FrChats() && form->FrChats()->ListView1()->model()->rowCount() == 1; }, 5000));

    // Reads the tree while this program's event loop answers the reader's questions.
    const auto read = [&] {
        QProcess process;
        process.setProgram(qEnvironmentVariable("TELVORA_A11Y_PYTHON", QStringLiteral("python3")));
        process.setArguments({reader, QString::number(QCoreApplication::applicationPid())});
        process.start();
        EXPECT_TRUE(process.waitForStarted(5000));
        const bool done = QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 60000);
        if (!done) {
            process.kill();
            process.waitForFinished(5000);
        }
        EXPECT_TRUE(done) << "the reader did not finish";
        const QString err = QString::fromUtf8(process.readAllStandardError());
        EXPECT_EQ(process.exitCode(), 0) << qPrintable(err);
        return QString::fromUtf8(process.readAllStandardOutput());
    };

    activate(form->ChatsTab());
    const QString listTree = read();
    bool row = false;
    for (const QString& line : listTree.split(QLatin1Char('\n')))
        row = row || (line.startsWith(QStringLiteral("list item\tLobby")) &&
                      line.endsWith(QStringLiteral(", 1 unread, last: hello there")));
    EXPECT_TRUE(row) << qPrintable(listTree.left(4000));

    form->OpenChatByID(QStringLiteral("lobby:") + id, id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return activeTab() == QStringLiteral("ChatTab"); }, 5000));
    const QString chatTree = read();
    bool bubble = false;
    for (const QString& line : chatTree.split(QLatin1Char('\n')))
        bubble = bubble || (line.contains(QStringLiteral("From ")) && line.contains(QStringLiteral("anna")) &&
                            line.endsWith(QStringLiteral(": hello there")));
    EXPECT_TRUE(bubble) << qPrintable(chatTree.left(4000));
    EXPECT_TRUE(chatTree.contains(QStringLiteral("\tMessages"))) << "the bubble list's name";
}
