// What each account last received is kept: a start without a connection shows
// it (with the chats only the history knows), titles never fall back to the
// placeholder while a name is known, and the user's own messages never announce
// themselves as received ones.
#include "CoreFixture.h"

#include "store/Database.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSqlQuery>

namespace {

const QString kChatTopic = QStringLiteral("x/telvora/client/chat/y");

QString base(const QString& id) { return QStringLiteral("$Q/telvora/client/mqtt/") + id; }

QString message(const QString& topic, const QString& text, const QString& user = QStringLiteral("ann"))
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("topic"), topic},
                                                       {QStringLiteral("text"), text},
                                                       {QStringLiteral("guid"), GetNewID()},
                                                       {QStringLiteral("username"), user}})
                                 .toJson(QJsonDocument::Compact));
}

class KnownLists : public CoreFixture {
protected:
    // A new core on the same file, started as the program starts (its clients stay offline).
    void restart()
    {
        TearDown();
        clients.clear();
        makeCore();
        core->OpenStore();
        core->StartMqtts();
    }
    QStringList column(TMemTable& table, const QString& field) const
    {
        QStringList values;
        for (int row = 0; row < table.RecordCount(); ++row)
            values << table.Value(row, field).toString();
        return values;
    }
};

} // namespace

TEST_F(KnownLists, aStartWithoutAConnectionShowsTheLastReceivedListsAndTheChatsOnlyTheHistoryKnows)
{
    const QString id = addAccount(QStringLiteral("127.0.0.1"), 1883, QStringLiteral("ann"));
    core->StartMqtts();
    client(id)->goOnline();
    client(id)->deliver(base(id) + QStringLiteral("/info"), QStringLiteral(R"({"id":"7","info":"old","caption":"c"})"));
    client(id)->deliver(base(id) + QStringLiteral("/info"), QStringLiteral(R"({"id":"7","info":"<b>new</b>","caption":"c"})"));
    client(id)->deliver(base(id) + QStringLiteral("/chats"),
                        QStringLiteral(R"({"chats":[{"topic":"gone","name":"Gone","description":""}]})"));
    client(id)->deliver(base(id) + QStringLiteral("/chats"),
                        QStringLiteral(R"({"chats":[{"topic":"room","name":"<i>Room</i>'; drop table chats;--","description":"d"}]})"));
    // A chat no list names, known only from its history.
    client(id)->deliver(kChatTopic, message(QStringLiteral("side"), QStringLiteral("hello")));
    EXPECT_FALSE(core->ListsAge(true).Offline);

    restart();
    EXPECT_EQ(column(core->FDMemInfos(), QStringLiteral("Info")), QStringList{QStringLiteral("<b>new</b>")});
    // The kept list was replaced whole; "gone" is not offered any more.
    EXPECT_EQ(column(core->FDMemChats(), QStringLiteral("id")),
              (QStringList{QStringLiteral("room:") + id, QStringLiteral("side:") + id}));
    EXPECT_EQ(column(core->FDMemChats(), QStringLiteral("name")),
              (QStringList{QStringLiteral("<i>Room</i>'; drop table chats;--"), QStringLiteral("side")}));
    const TTelvoraCore::TListsAge infos = core->ListsAge(true);
    const TTelvoraCore::TListsAge chats = core->ListsAge(false);
    EXPECT_TRUE(infos.Offline);
    EXPECT_TRUE(chats.Offline);
    EXPECT_TRUE(infos.Updated.isValid());
    EXPECT_LE(qAbs(chats.Updated.secsTo(QDateTime::currentDateTime())), 120);

    // The history-only chat is titled by its topic; once the server names it, by that name.
    TChatConversation* side = core->GetChatFrameByID(QStringLiteral("side:") + id, id);
    ASSERT_TRUE(side);
    EXPECT_TRUE(side->Title().startsWith(QStringLiteral("side "))) << side->Title().toStdString();
    client(id)->goOnline();
    EXPECT_FALSE(core->ListsAge(false).Offline);
    client(id)->deliver(base(id) + QStringLiteral("/chats"),
                        QStringLiteral(R"({"chats":[{"topic":"side","name":"Side room","description":""}]})"));
    EXPECT_TRUE(side->Title().startsWith(QStringLiteral("Side room"))) << side->Title().toStdString();

    // Removing the account takes its kept lists with it.
    core->Accounts().Remove(id);
    EXPECT_EQ(core->FDMemChats().RecordCount(), 0);
    restart();
    EXPECT_EQ(core->FDMemInfos().RecordCount(), 0);
    EXPECT_EQ(core->FDMemChats().RecordCount(), 0);
}

TEST_F(KnownLists, aChatOpenedByIdIsNeverTitledThePlaceholder)
{
    const QString id = addAccount(QStringLiteral("127.0.0.1"), 1883, QStringLiteral("ann"));
    core->StartMqtts();
    TChatConversation* chat = core->GetChatFrameByID(QStringLiteral("lobby:") + id, id);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->Title(), QStringLiteral("lobby"));
}

// What the user wrote comes back from the server once the queue goes out: it
// is the user's own message, never announced as a received one.
TEST_F(KnownLists, ownQueuedMessagesComingBackAreNotAnnounced)
{
    const QString id = addAccount(QStringLiteral("127.0.0.1"), 1883, QStringLiteral("ann"));
    core->StartMqtts();
    TChatConversation* chat = core->GetChatFrameByID(QStringLiteral("lobby:") + id, id);
    ASSERT_TRUE(chat);
    core->ksChatSendButtonClick(*chat, QStringLiteral("mine"));
    QSignalSpy received(core.get(), &TTelvoraCore::chatMessageReceived);
    client(id)->goOnline();
    QList<QByteArray> sent;
    for (const auto& p : client(id)->published)
        if (p.topic != QLatin1String("telvora/register"))
            sent << p.message;
    ASSERT_EQ(sent.size(), 1);
    client(id)->deliver(kChatTopic, sent[0]);
    // The same words under another guid (a server that numbers what it repeats), or written elsewhere.
    client(id)->deliver(kChatTopic, message(QStringLiteral("lobby"), QStringLiteral("mine"), QStringLiteral("ann")));
    // A sentinel behind it: a message of someone else is announced.
    client(id)->deliver(kChatTopic, message(QStringLiteral("lobby"), QStringLiteral("theirs"), QStringLiteral("bob")));
    ASSERT_EQ(received.count(), 1);
    EXPECT_EQ(received[0][3].toString(), QStringLiteral("theirs"));
}

// Infos are kept a stretch at a time, not one transaction each: a burst
// writes nothing until the stretch ends (or the program closes), and an
// account deleted meanwhile takes its waiting infos with it.
TEST_F(KnownLists, infosAreKeptTogetherAndAnAccountDeletedMeanwhileTakesThemAlong)
{
    const QString kept = addAccount(QStringLiteral("127.0.0.1"), 1883, QStringLiteral("ann"));
    const QString gone = addAccount(QStringLiteral("127.0.0.2"), 1883, QStringLiteral("bob"));
    core->StartMqtts();
    const auto keptInfos = [this] {
        QSqlQuery q(core->Database().FDConnection());
        q.exec(QStringLiteral("select account_id || '/' || info_id from known_infos order by 1"));
        QStringList out;
        while (q.next())
            out << q.value(0).toString();
        return out;
    };
    for (const QString& id : {kept, gone}) {
        client(id)->goOnline();
        for (int i = 0; i < 50; ++i)
            client(id)->deliver(base(id) + QStringLiteral("/info"),
                                QStringLiteral(R"({"id":"%1","info":"i","caption":"c"})").arg(i));
    }
    EXPECT_TRUE(keptInfos().isEmpty()) << "a burst waits for the end of its stretch";
    core->Accounts().Remove(gone);

    restart();
    QStringList expected;
    for (int i = 0; i < 50; ++i)
        expected << kept + QLatin1Char('/') + QString::number(i);
    expected.sort();
    EXPECT_EQ(keptInfos(), expected);
    EXPECT_EQ(core->FDMemInfos().RecordCount(), 50);
}
