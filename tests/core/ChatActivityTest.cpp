#include "CoreFixture.h"

#include "core/CoreFunctions.h"
#include "store/Database.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSqlQuery>

namespace {

const QString kChatTopic = QStringLiteral("x/telvora/client/chat/y");

QString base(const QString& id) { return QStringLiteral("$Q/telvora/client/mqtt/") + id; }

QString message(const QString& room, const QString& text, const QString& user = QStringLiteral("bob"))
{
    const QJsonObject o{{QStringLiteral("topic"), room},
                        {QStringLiteral("text"), text},
                        {QStringLiteral("guid"), GetNewID()},
                        {QStringLiteral("username"), user}};
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

class Activity : public CoreFixture {
protected:
    TChatActivity& activity() { return core->Activity(); }
    int unread(const QString& chatID) { return activity().Summary(chatID).Unread; }
    void restart()
    {
        TearDown();
        makeCore();
        core->OpenStore();
    }
};

const QString kId = QStringLiteral("{AAAAAAAA-2222-3333-4444-555555555555}");

} // namespace

// Counts received messages the user has not looked at, keeps the newest one
// for the list, and keeps both across a restart.
TEST_F(Activity, unreadCountsFollowWhatIsShownAndSurviveARestart)
{
    auto a = makeClient(kId);
    const QString lobby = QStringLiteral("lobby:") + kId;
    const QString quiet = QStringLiteral("quiet:") + kId;
    QSignalSpy changed(&activity(), &TChatActivity::changed);
    a->deliver(kChatTopic, message(QStringLiteral("lobby"), QStringLiteral("one")));
    a->deliver(kChatTopic, message(QStringLiteral("lobby"), QStringLiteral("two\nand more")));
    a->deliver(kChatTopic, message(QStringLiteral("quiet"), QStringLiteral("three")));
    EXPECT_EQ(unread(lobby), 2);
    EXPECT_EQ(unread(quiet), 1);
    EXPECT_EQ(activity().Summary(lobby).LastText, QStringLiteral("two\nand more"));
    EXPECT_TRUE(activity().Summary(lobby).LastDateTime.toDateTime().isValid());
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(unread(QStringLiteral("nothing:") + kId), 0);
    EXPECT_EQ(activity().Summary(QStringLiteral("nothing:") + kId).LastId, 0);

    // Shown: read at once, and what arrives while it is shown is read too.
    activity().SetShownChat(lobby);
    EXPECT_EQ(unread(lobby), 0);
    a->deliver(kChatTopic, message(QStringLiteral("lobby"), QStringLiteral("seen")));
    EXPECT_EQ(unread(lobby), 0);
    EXPECT_EQ(activity().Summary(lobby).LastText, QStringLiteral("seen"));
    // What the user writes is never unread, but is the newest message.
    TChatConversation* conversation = core->GetChatFrameByID(quiet, kId);
    ASSERT_NE(conversation, nullptr);
    core->ksChatSendButtonClick(*conversation, QStringLiteral("mine"));
    EXPECT_EQ(unread(quiet), 1);
    EXPECT_EQ(activity().Summary(quiet).LastText, QStringLiteral("mine"));
    EXPECT_TRUE(activity().Summary(quiet).LastOutgoing);
    activity().SetShownChat(QString());
    a->deliver(kChatTopic, message(QStringLiteral("lobby"), QStringLiteral("later")));
    EXPECT_EQ(unread(lobby), 1);

    restart();
    EXPECT_EQ(unread(lobby), 1);
    EXPECT_EQ(unread(quiet), 1);
    EXPECT_EQ(activity().Summary(lobby).LastText, QStringLiteral("later"));
    activity().MarkRead(quiet);
    restart();
    EXPECT_EQ(unread(quiet), 0);
    EXPECT_EQ(unread(lobby), 1);
}

// A history kept before read marks existed is read; only what comes later counts.
TEST_F(Activity, aHistoryFromBeforeReadMarksCountsAsRead)
{
    auto a = makeClient(kId);
    const QString lobby = QStringLiteral("lobby:") + kId;
    for (const char* text : {"old 1", "old 2"})
        a->deliver(kChatTopic, message(QStringLiteral("lobby"), QString::fromLatin1(text)));
    QSqlQuery drop(core->Database().FDConnection());
    ASSERT_TRUE(drop.exec(QStringLiteral("drop table chatreads")));
    drop.finish();
    restart();
    EXPECT_EQ(unread(lobby), 0);
    EXPECT_EQ(activity().Summary(lobby).LastText, QStringLiteral("old 2"));
    a = makeClient(kId);
    a->deliver(kChatTopic, message(QStringLiteral("lobby"), QStringLiteral("new")));
    EXPECT_EQ(unread(lobby), 1);
}

// Every chat of such a history is found, whatever the order its messages came in.
TEST_F(Activity, aHistoryFromBeforeReadMarksCountsAsReadInEveryChat)
{
    auto a = makeClient(kId);
    const QStringList rooms{QStringLiteral("lobby"), QStringLiteral("lobby2"), QStringLiteral("a"), QStringLiteral("quiet")};
    // Interleaved, so each chat's newest message is somewhere in the middle of the history.
    for (int round = 0; round < 3; ++round)
        for (const QString& room : rooms)
            a->deliver(kChatTopic, message(room, room + QString::number(round)));
    QSqlQuery drop(core->Database().FDConnection());
    ASSERT_TRUE(drop.exec(QStringLiteral("drop table chatreads")));
    drop.finish();
    restart();
    for (const QString& room : rooms) {
        EXPECT_EQ(unread(room + QLatin1Char(':') + kId), 0) << room.toStdString();
        EXPECT_EQ(activity().Summary(room + QLatin1Char(':') + kId).LastText, room + QStringLiteral("2"));
    }
    a = makeClient(kId);
    a->deliver(kChatTopic, message(QStringLiteral("lobby2"), QStringLiteral("new")));
    for (const QString& room : rooms)
        EXPECT_EQ(unread(room + QLatin1Char(':') + kId), room == QStringLiteral("lobby2") ? 1 : 0) << room.toStdString();
}

TEST_F(Activity, theNotificationSwitchIsOnUntilTurnedOffAndKept)
{
    EXPECT_TRUE(activity().NotificationsEnabled());
    activity().SetNotificationsEnabled(false);
    restart();
    EXPECT_FALSE(activity().NotificationsEnabled());
    activity().SetNotificationsEnabled(true);
    restart();
    EXPECT_TRUE(activity().NotificationsEnabled());
}

TEST_F(Activity, aStoredMessageIsAnnouncedOnceAndADuplicateNotAtAll)
{
    auto a = makeClient(kId);
    QSignalSpy received(core.get(), &TTelvoraCore::chatMessageReceived);
    const QString payload = message(QStringLiteral("lobby"), QStringLiteral("hi"), QStringLiteral("ann"));
    a->deliver(kChatTopic, payload);
    a->deliver(kChatTopic, payload);
    ASSERT_EQ(received.count(), 1);
    EXPECT_EQ(received[0], (QVariantList{kId, QStringLiteral("lobby:") + kId, QStringLiteral("ann"), QStringLiteral("hi")}));
}

// An account deleted, or pointed at another server or user: what it received
// leaves the lists and its conversations close; other accounts keep theirs.
TEST_F(Activity, anAccountThatGoesOrMovesTakesItsInfosChatsAndConversations)
{
    core->StartMqtts();
    enum class Change { Delete, Host, Port, Username, Password };
    for (Change change : {Change::Delete, Change::Host, Change::Port, Change::Username, Change::Password}) {
        SCOPED_TRACE(int(change));
        const QString gone = addAccount(QStringLiteral("10.0.0.1"), 1883, QStringLiteral("ann"));
        const QString kept = addAccount(QStringLiteral("10.0.0.2"), 1883, QStringLiteral("bob"));
        for (const QString& id : {gone, kept}) {
            client(id)->deliver(base(id) + QStringLiteral("/info"), QStringLiteral(R"({"id":"7","info":"i","caption":"c"})"));
            client(id)->deliver(base(id) + QStringLiteral("/chats"),
                                QStringLiteral(R"({"chats":[{"topic":"room","name":"Room","description":"d"}]})"));
            client(id)->deliver(kChatTopic, message(QStringLiteral("room"), QStringLiteral("hello")));
        }
        ASSERT_EQ(core->FDMemInfos().RecordCount(), 2);
        ASSERT_EQ(core->FDMemChats().RecordCount(), 2);
        QPointer<TChatConversation> goneChat = core->GetChatFrameByID(QStringLiteral("room:") + gone, gone);
        QPointer<TChatConversation> keptChat = core->GetChatFrameByID(QStringLiteral("room:") + kept, kept);
        ASSERT_TRUE(goneChat && keptChat);
        QSignalSpy closed(core.get(), &TTelvoraCore::chatClosed);

        TTableCursor& s = core->FDServers();
        ASSERT_TRUE(s.Locate(QStringLiteral("id"), gone));
        if (change == Change::Delete) {
            s.Delete();
        } else {
            const std::pair<const char*, QVariant> edits[] = {{"host", QStringLiteral("10.0.0.9")},
                                                              {"port", 1884},
                                                              {"username", QStringLiteral("carol")},
                                                              {"password", QStringLiteral("new secret")}};
            const auto& [field, value] = edits[int(change) - 1];
            s.Edit();
            s.SetFieldByName(QString::fromLatin1(field), value);
            s.Post();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        const bool forgotten = change != Change::Password;
        EXPECT_EQ(core->FDMemInfos().RecordCount(), forgotten ? 1 : 2);
        EXPECT_EQ(core->FDMemChats().RecordCount(), forgotten ? 1 : 2);
        EXPECT_EQ(core->FDMemChats().IndexOf(QStringLiteral("mqttid"), kept), forgotten ? 0 : 1);
        EXPECT_EQ(closed.count(), forgotten ? 1 : 0);
        EXPECT_EQ(goneChat.isNull(), forgotten);
        EXPECT_FALSE(keptChat.isNull());
        EXPECT_EQ(core->Chats()->Find(QStringLiteral("room:") + gone) != nullptr, !forgotten);

        // Clean slate for the next case.
        for (const QString& id : {gone, kept}) {
            if (s.Locate(QStringLiteral("id"), id))
                s.Delete();
        }
        ASSERT_EQ(core->FDMemChats().RecordCount(), 0);
    }
}

// A chat nobody ever read (rows written beside the program, say) is counted
// only up to the bound: no screen shows more, and the start does not wait.
TEST_F(Activity, unreadIsCountedUpToItsBound)
{
    const QString room = QStringLiteral("flood:") + kId;
    QSqlQuery q(core->Database().FDConnection());
    ASSERT_TRUE(q.exec(QStringLiteral("begin")));
    ASSERT_TRUE(q.prepare(QStringLiteral("insert into chats (chatid, text, inout) values (?, 'x', 0)")));
    for (int i = 0; i <= TChatSummary::MaxCountedUnread; ++i) {
        q.addBindValue(room);
        ASSERT_TRUE(q.exec());
    }
    ASSERT_TRUE(QSqlQuery(core->Database().FDConnection()).exec(QStringLiteral("commit")));
    EXPECT_EQ(unread(room), TChatSummary::MaxCountedUnread);
}
