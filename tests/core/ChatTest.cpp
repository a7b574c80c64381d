#include "CoreFixture.h"

#include "core/ChatActivity.h"
#include "core/CoreFunctions.h"
#include "core/UnreadTotal.h"
#include "store/Database.h"
#include "base/Error.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QPointer>
#include <QSqlQuery>

#include <functional>

namespace {

const QString kChatTopic = QStringLiteral("x/telvora/client/chat/y");

class Chats : public CoreFixture {
protected:
    QList<QStringList> rows(const QString& chatID)
    {
        QSqlQuery q(core->Database().FDConnection());
        q.prepare(QStringLiteral("select text, inout, guid, username, datetime from chats where chatid = ? order by id"));
        q.addBindValue(chatID);
        EXPECT_TRUE(q.exec());
        QList<QStringList> out;
        while (q.next())
            out.append({q.value(0).toString(), q.value(1).toString(), q.value(2).toString(), q.value(3).toString(),
                        q.value(4).toString()});
        return out;
    }
    void insertRaw(const QString& chatID, const QString& text, const QVariant& inout, const QVariant& datetime)
    {
        QSqlQuery q(core->Database().FDConnection());
        q.prepare(QStringLiteral("insert into chats (chatid, text, inout, guid, username, datetime) values (?,?,?,?,?,?)"));
        for (const QVariant& v : {QVariant(chatID), QVariant(text), inout, QVariant(GetNewID()), QVariant(QStringLiteral("u")), datetime})
            q.addBindValue(v);
        ASSERT_TRUE(q.exec());
    }
    static QString message(const QString& topic, const QString& text, const QString& guid, const QString& user = {})
    {
        QJsonObject o{{QStringLiteral("topic"), topic}, {QStringLiteral("text"), text}, {QStringLiteral("guid"), guid}};
        if (!user.isNull())
            o.insert(QStringLiteral("username"), user);
        return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
    }
};

const QString kId = QStringLiteral("{11111111-2222-3333-4444-555555555555}");

} // namespace

TEST_F(Chats, aMessageIsStoredOnceAndARepeatedGuidOnlyLogs)
{
    auto a = makeClient(kId);
    QSignalSpy created(core.get(), &TTelvoraCore::chatCreated);
    const QString chatID = QStringLiteral("room:") + kId;
    a->deliver(kChatTopic, message(QStringLiteral("room"), QStringLiteral("hello"), QStringLiteral("{G1}")));
    a->deliver(kChatTopic, message(QStringLiteral("room"), QStringLiteral("hello again"), QStringLiteral("{G1}"), QStringLiteral("bob")));

    const auto stored = rows(chatID);
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].mid(0, 4), (QStringList{QStringLiteral("hello"), QStringLiteral("0"), QStringLiteral("{G1}"), QStringLiteral("unknown")}));
    EXPECT_FALSE(stored[0][4].isEmpty());
    const QStringList knowing = linesContaining(QStringLiteral("Incoming knowing chat from: "));
    ASSERT_EQ(knowing.size(), 1);
    EXPECT_TRUE(knowing[0].endsWith(QStringLiteral(": Incoming knowing chat from: bob@") + chatID + QStringLiteral("/{G1}")));

    // A message alone makes no conversation; opening the chat reads it, once; no name is listed: its topic titles it.
    EXPECT_EQ(created.size(), 0);
    EXPECT_EQ(core->Chats()->Find(chatID), nullptr);
    TChatConversation* view = core->GetChatFrameByID(chatID, kId);
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(created.size(), 1);
    EXPECT_EQ(view->MqttID, kId);
    EXPECT_EQ(view->Title(), QStringLiteral("room"));
    ASSERT_EQ(view->Bubbles().BubbleCount(), 1);
    EXPECT_TRUE(TBubbleModel::BubbleText(view->Bubbles().Bubble(0)).endsWith(QStringLiteral("\r\nunknown\r\n\r\nhello")));

    // Later messages land in the existing conversation as one new bubble each; the same guid in another chat is stored.
    a->deliver(kChatTopic, message(QStringLiteral("room"), QStringLiteral("second"), QStringLiteral("{G2}"), QStringLiteral("bob")));
    a->deliver(kChatTopic, message(QStringLiteral("other"), QStringLiteral("elsewhere"), QStringLiteral("{G1}")));
    EXPECT_EQ(view->Bubbles().BubbleCount(), 2);
    EXPECT_EQ(rows(QStringLiteral("other:") + kId).size(), 1);
    EXPECT_EQ(created.size(), 1);
}

TEST_F(Chats, theBubbleOfTheMessageThatCreatedTheConversationShowsItsDateLikeTheNextOnes)
{
    // The first bubble comes back from the history as stored text, the next one as the moment
    // kept in memory; both must read in the user's format.
    auto a = makeClient(kId);
    const QString chatID = QStringLiteral("room:") + kId;
    a->deliver(kChatTopic, message(QStringLiteral("room"), QStringLiteral("first"), QStringLiteral("{G1}")));
    ASSERT_NE(core->GetChatFrameByID(chatID, kId), nullptr);
    a->deliver(kChatTopic, message(QStringLiteral("room"), QStringLiteral("second"), QStringLiteral("{G2}")));
    const auto stored = rows(chatID);
    ASSERT_EQ(stored.size(), 2);
    const TBubbleModel& b = core->Chats()->Find(chatID)->Bubbles();
    ASSERT_EQ(b.BubbleCount(), 2);
    for (int i = 0; i < 2; ++i) {
        const QDateTime when = QDateTime::fromString(stored[i][4], Qt::ISODateWithMs);
        ASSERT_TRUE(when.isValid()) << stored[i][4].toStdString();
        EXPECT_EQ(TBubbleModel::BubbleText(b.Bubble(i)).section(QStringLiteral("\r\n"), 0, 0), DateTimeStr(when)) << i;
    }
}

TEST_F(Chats, openingAChatLoadsItsHistoryOnceInStoredOrder)
{
    auto a = makeClient(kId);
    a->deliver(QStringLiteral("$Q/telvora/client/mqtt/") + kId + QStringLiteral("/chats"),
               QStringLiteral(R"({"chats":[{"topic":"it's 100%","name":"Odd","description":"d"}]})"));
    const QString chatID = QStringLiteral("it's 100%:") + kId; // quote and wildcard are data
    insertRaw(chatID, QStringLiteral("late"), 1, QStringLiteral("2030-01-01T10:00:00.000"));
    insertRaw(chatID, QStringLiteral("early"), 0, QStringLiteral("2001-01-01T10:00:00.000"));
    insertRaw(chatID, QStringLiteral("nodate"), QVariant(), QVariant());
    insertRaw(QStringLiteral("it's 100%:x"), QStringLiteral("not mine"), 0, QVariant());

    core->FDMemChats().SetRecNo(0);
    TChatConversation* view = core->GetChatFrame();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->ChatID, chatID);
    EXPECT_EQ(view->Title(), QStringLiteral("Odd 10.0.0.5:1883(ACME\\jdoe) "));
    const TBubbleModel& b = view->Bubbles();
    ASSERT_EQ(b.BubbleCount(), 3);
    EXPECT_EQ(b.Bubble(0).Text, QStringLiteral("late"));
    EXPECT_TRUE(b.Bubble(0).Outgoing);
    EXPECT_FALSE(b.Bubble(1).Outgoing);
    EXPECT_FALSE(b.Bubble(2).Outgoing);
    EXPECT_TRUE(TBubbleModel::BubbleText(b.Bubble(2)).startsWith(QStringLiteral("\r\nu\r\n\r\nnodate")));

    insertRaw(chatID, QStringLiteral("not reloaded"), 0, QVariant());
    EXPECT_EQ(core->GetChatFrame(), view);
    EXPECT_EQ(core->GetChatFrameByID(chatID, kId), view);
    EXPECT_EQ(b.BubbleCount(), 3);
}

TEST_F(Chats, sendingStoresShowsPublishesAndTheEchoIsNotShownTwice)
{
    const QString id = addAccount(QStringLiteral("127.0.0.1"), 1883, QStringLiteral("ACME\\jdoe"));
    FakeMqttClient* c = client(id);
    ASSERT_NE(c, nullptr);
    const QString chatID = QStringLiteral("t/1:") + id;
    TChatConversation* view = core->GetChatFrameByID(chatID, id);
    // Published at once only while online (offline it waits in the outbox).
    c->goOnline();
    c->published.clear();

    core->ksChatSendButtonClick(*view, QString());
    const auto stored = rows(chatID);
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0][1], QStringLiteral("1"));
    EXPECT_EQ(stored[0][3], QStringLiteral("ACME\\jdoe"));
    const QString guid = stored[0][2];
    EXPECT_EQ(guid.size(), 38);
    ASSERT_EQ(view->Bubbles().BubbleCount(), 1);
    EXPECT_TRUE(view->Bubbles().Bubble(0).Outgoing);

    ASSERT_EQ(c->published.size(), 1);
    const auto& p = c->published[0];
    EXPECT_EQ(p.topic, QStringLiteral("t/1/") + id);
    EXPECT_EQ(p.qos, qtAT_LEAST_ONCE);
    EXPECT_FALSE(p.retain);
    EXPECT_EQ(p.message, QStringLiteral(R"({"topic":"t/1","text":"","guid":"%1","username":"ACME\\jdoe"})").arg(guid).toUtf8());

    c->deliver(kChatTopic, QString::fromUtf8(p.message));
    EXPECT_EQ(rows(chatID).size(), 1);
    EXPECT_EQ(view->Bubbles().BubbleCount(), 1);
    EXPECT_EQ(linesContaining(QStringLiteral("Incoming knowing chat from: ACME\\jdoe@")).size(), 1);
}

TEST_F(Chats, withoutAClientTheMessageIsStoredUnderUnkownAndNotPublished)
{
    const QString id = addAccount(QStringLiteral("127.0.0.1"), 1883, QStringLiteral("jdoe"));
    TChatConversation* view = core->GetChatFrameByID(QStringLiteral("t:") + id, id);
    core->StopMqtt(id);
    core->ksChatSendButtonClick(*view, QStringLiteral("hi"));
    const auto stored = rows(QStringLiteral("t:") + id);
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0][3], QStringLiteral("unkown"));
    EXPECT_EQ(view->Bubbles().BubbleCount(), 1);
}

TEST_F(Chats, theTopicOfASentMessageIsWhatPrecedesTheAccountId)
{
    const QString id = addAccount(QStringLiteral("h"), 1, QStringLiteral("u"));
    FakeMqttClient* c = client(id);
    struct Case {
        QString chatID;
        QString topic;
    };
    const Case cases[] = {
        {QStringLiteral("a/b:") + id, QStringLiteral("a/b")},
        {QStringLiteral("no-id-here"), QStringLiteral("no-id-here")},
        {id + QStringLiteral(":tail"), QString()},
    };
    for (const Case& k : cases) {
        c->published.clear();
        core->SendChat(id, k.chatID, QStringLiteral("x"), QStringLiteral("{G}"));
        ASSERT_EQ(c->published.size(), 1);
        EXPECT_EQ(c->published[0].topic, k.topic + QLatin1Char('/') + id);
        EXPECT_EQ(QJsonDocument::fromJson(c->published[0].message).object().value(QStringLiteral("topic")).toString(), k.topic);
    }
}

// A row the database itself refuses holds the messages behind it too (in
// their order), as a full disk would, until the history takes them.
TEST_F(Chats, aMessageTheHistoryRefusesWaitsWithTheNextOneUntilTheHistoryTakesThem)
{
    auto a = makeClient(kId);
    const QString chatID = QStringLiteral("room:") + kId;
    QSqlQuery q(core->Database().FDConnection());
    ASSERT_TRUE(q.exec(QStringLiteral("create temp trigger refuse before insert on chats when new.text = 'x' "
                                      "begin select raise(abort, 'refused'); end")));
    a->deliver(kChatTopic, message(QStringLiteral("room"), QStringLiteral("x"), QStringLiteral("{G1}")));
    a->deliver(kChatTopic, message(QStringLiteral("room"), QStringLiteral("y"), QStringLiteral("{G2}"), QStringLiteral("bob")));
    EXPECT_TRUE(rows(chatID).isEmpty());
    EXPECT_EQ(core->Incoming().Waiting(), 2);
    EXPECT_EQ(core->StorageProblem(), TStorageFault::Io);

    ASSERT_TRUE(q.exec(QStringLiteral("drop trigger refuse")));
    EXPECT_TRUE(core->Incoming().Flush());
    const auto stored = rows(chatID);
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[0][0], QStringLiteral("x"));
    EXPECT_EQ(stored[1][0], QStringLiteral("y"));
    EXPECT_EQ(core->StorageProblem(), TStorageFault::None);
}

TEST_F(Chats, valuesLongerThanTheDeclaredSizesAreStoredWholeAndTheirChatWorks)
{
    const QString id = addAccount(QStringLiteral("h"), 1883, QStringLiteral("u"));
    FakeMqttClient* a = client(id);
    ASSERT_NE(a, nullptr);
    const QString topic = QStringLiteral("room/") + QString(300, QLatin1Char('t'));
    const QString chatID = topic + QLatin1Char(':') + id;
    const QString user(1000, QChar(0x00FC));
    a->deliver(kChatTopic, message(topic, QStringLiteral("in"), QStringLiteral("{G-LONG}"), user));

    TChatConversation* view = core->GetChatFrameByID(chatID, id);
    ASSERT_NE(view, nullptr) << log.join(QLatin1Char('\n')).toStdString();
    a->goOnline();
    a->published.clear();
    core->ksChatSendButtonClick(*view, QStringLiteral("out"));

    const auto stored = rows(chatID);
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[0][3], user);
    EXPECT_EQ(stored[1][0], QStringLiteral("out"));
    EXPECT_EQ(view->Bubbles().BubbleCount(), 2);
    ASSERT_EQ(a->published.size(), 1);
    EXPECT_EQ(a->published[0].topic, topic + QLatin1Char('/') + id);
    EXPECT_TRUE(linesContaining(QStringLiteral("not stored")).isEmpty());
}

TEST_F(Chats, aConversationWhoseHistoryFailsToLoadIsNotKeptAndOpensLater)
{
    const QString chatID = QStringLiteral("room:") + kId;
    insertRaw(chatID, QStringLiteral("old"), 1, QStringLiteral("2020-01-02T03:04:05.000"));
    QSignalSpy created(core.get(), &TTelvoraCore::chatCreated);
    QSqlQuery q(core->Database().FDConnection());
    ASSERT_TRUE(q.exec(QStringLiteral("alter table chats rename to chats_away")));
    try {
        core->GetChatFrameByID(chatID, kId);
        ADD_FAILURE() << "the load did not fail";
    } catch (const telvora::Error& e) {
        // The reason is the database's own, not a parameter count mismatch.
        EXPECT_TRUE(e.message().contains(QStringLiteral("no such table"))) << e.message().toStdString();
    }
    EXPECT_EQ(core->Chats()->Find(chatID), nullptr);
    EXPECT_EQ(created.size(), 0);

    ASSERT_TRUE(q.exec(QStringLiteral("alter table chats_away rename to chats")));
    TChatConversation* view = core->GetChatFrameByID(chatID, kId);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(core->Chats()->Find(chatID), view);
    EXPECT_EQ(created.size(), 1);
    ASSERT_EQ(view->Bubbles().BubbleCount(), 1);
    EXPECT_EQ(view->Bubbles().Bubble(0).Text, QStringLiteral("old"));
}

TEST_F(Chats, aLongHistoryOpensAtItsNewestPageAndGivesOlderPagesInOrder)
{
    const QString chatID = QStringLiteral("room:") + kId;
    const int total = 2 * TBubbleModel::WindowSize + 50;
    QSqlDatabase db = core->Database().FDConnection();
    ASSERT_TRUE(db.transaction());
    for (int i = 0; i < total; ++i) {
        insertRaw(chatID, QString::number(i), i % 2, QStringLiteral("2020-01-02T03:04:05.000"));
        if (i % 7 == 0) // another chat's rows in between must not show
            insertRaw(QStringLiteral("other:") + kId, QStringLiteral("x"), 0, QVariant());
    }
    ASSERT_TRUE(db.commit());

    TChatConversation* view = core->GetChatFrameByID(chatID, kId);
    ASSERT_NE(view, nullptr);
    TBubbleModel& bubbles = view->Bubbles();
    const auto texts = [&] {
        QStringList out;
        for (int i = 0; i < bubbles.BubbleCount(); ++i)
            out << bubbles.Bubble(i).Text;
        return out;
    };
    const auto expected = [&](int from) {
        QStringList out;
        for (int i = from; i < total; ++i)
            out << QString::number(i);
        return out;
    };
    EXPECT_EQ(texts(), expected(total - TBubbleModel::WindowSize));
    EXPECT_FALSE(bubbles.AtStart());
    EXPECT_TRUE(bubbles.FetchOlder());
    EXPECT_EQ(texts(), expected(total - 2 * TBubbleModel::WindowSize));
    EXPECT_TRUE(bubbles.FetchOlder());
    EXPECT_EQ(texts(), expected(0));
    EXPECT_TRUE(bubbles.AtStart());
    EXPECT_FALSE(bubbles.FetchOlder());
}

TEST_F(Chats, liveMessagesIntoAnUnreadConversationKeepABoundedWindowAndScrollingBackReadsTheRest)
{
    const QString chatID = QStringLiteral("room:") + kId;
    const int total = TBubbleModel::HeldLimit + TBubbleModel::WindowSize + 7;
    TChatConversation* view = core->GetChatFrameByID(chatID, kId);
    ASSERT_NE(view, nullptr);
    for (int i = 0; i < total; ++i)
        core->SaveChatIn(kId, chatID, QString::number(i), QStringLiteral("bob"), QStringLiteral("{L%1}").arg(i));
    TBubbleModel& bubbles = view->Bubbles();
    EXPECT_LE(bubbles.BubbleCount(), TBubbleModel::HeldLimit);
    EXPECT_LE(bubbles.rowCount(), TBubbleModel::HeldLimit);
    EXPECT_FALSE(bubbles.AtStart());

    for (int guard = 0; guard < total && bubbles.FetchOlder(); ++guard) {
    }
    QStringList texts, expected;
    for (int i = 0; i < bubbles.BubbleCount(); ++i)
        texts << bubbles.Bubble(i).Text;
    for (int i = 0; i < total; ++i)
        expected << QString::number(i);
    EXPECT_EQ(texts, expected) << "every message once, in order, after scrolling back";
    EXPECT_TRUE(bubbles.AtStart());
}

// A server's lists are as long as it likes: every chat of a long list is
// listed, messages to thousands of chats never opened are each filed once and
// make no conversation, and of the conversations opened only the newest few
// stay (never the one on screen).
TEST_F(Chats, longListsAndManyChatsAreFiledWholeAndOnlyTheNewestConversationsStay)
{
    auto a = makeClient(kId);
    constexpr int kListed = 10'000;
    constexpr int kNewChats = 5'000;
    QJsonArray offered;
    for (int i = 0; i < kListed; ++i)
        offered.append(QJsonObject{{QStringLiteral("topic"), QStringLiteral("room%1").arg(i)},
                                   {QStringLiteral("name"), QStringLiteral("Room %1").arg(i)},
                                   {QStringLiteral("description"), QString()}});
    a->deliver(QStringLiteral("$Q/telvora/client/mqtt/") + kId + QStringLiteral("/chats"),
               QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("chats"), offered}}).toJson()));
    TUnreadTotal unread(core->FDMemChats(), core->Activity());
    ASSERT_EQ(core->FDMemChats().RecordCount(), kListed);
    EXPECT_EQ(core->FDMemChats().IndexOf(QStringLiteral("id"), QStringLiteral("ROOM9999:") + kId), -1)
        << "ids keep their case";
    EXPECT_EQ(core->FDMemChats().IndexOf(QStringLiteral("id"), QStringLiteral("room9999:") + kId), kListed - 1);

    QSignalSpy created(core.get(), &TTelvoraCore::chatCreated);
    for (int i = 0; i < kNewChats; ++i)
        a->deliver(kChatTopic, message(QStringLiteral("new%1").arg(i), QStringLiteral("hi"), QStringLiteral("{N%1}").arg(i)));
    a->deliver(kChatTopic, message(QStringLiteral("room7"), QStringLiteral("listed"), QStringLiteral("{L1}")));
    a->deliver(kChatTopic, message(QStringLiteral("room7"), QStringLiteral("again"), QStringLiteral("{L2}")));
    QSqlQuery q(core->Database().FDConnection());
    ASSERT_TRUE(q.exec(QStringLiteral("select count(*), count(distinct chatid), count(distinct guid) from chats")));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), kNewChats + 2);
    EXPECT_EQ(q.value(1).toInt(), kNewChats + 1);
    EXPECT_EQ(q.value(2).toInt(), kNewChats + 2);
    EXPECT_EQ(created.size(), 0);
    EXPECT_EQ(core->Chats()->Count(), 0);
    EXPECT_EQ(unread.Total(), 2) << "only the listed chats count";

    // Opened one after another: the oldest go, the one on screen stays whatever its age.
    QSignalSpy closed(core.get(), &TTelvoraCore::chatClosed);
    const QString onScreen = QStringLiteral("room7:") + kId;
    QPointer<TChatConversation> shown = core->GetChatFrameByID(onScreen, kId);
    core->Activity().SetShownChat(onScreen);
    EXPECT_EQ(unread.Total(), 0) << "shown means read";
    QList<QPointer<TChatConversation>> opened;
    for (int i = 0; i < TTelvoraCore::KeepConversations + 3; ++i)
        opened << core->GetChatFrameByID(QStringLiteral("new%1:").arg(i) + kId, kId);
    EXPECT_EQ(core->Chats()->Count(), TTelvoraCore::KeepConversations);
    EXPECT_EQ(closed.size(), 4);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown->Bubbles().BubbleCount(), 2);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(opened[i].isNull()) << i;
    EXPECT_FALSE(opened.last().isNull());
    // Opening one again makes it the newest: it outlives those opened before it.
    core->GetChatFrameByID(QStringLiteral("new4:") + kId, kId);
    core->GetChatFrameByID(QStringLiteral("new100:") + kId, kId);
    EXPECT_NE(core->Chats()->Find(QStringLiteral("new4:") + kId), nullptr);
    EXPECT_EQ(core->Chats()->Find(QStringLiteral("NEW5:") + kId), nullptr) << "released; found without regard to case";
    EXPECT_NE(core->Chats()->Find(QStringLiteral("NEW6:") + kId), nullptr);
}

// The running unread total of the listed chats always equals a count made anew.
TEST_F(Chats, theUnreadTotalFollowsRowsMessagesAndReadsAsAFreshCountWould)
{
    auto a = makeClient(kId);
    const auto list = [&](const QStringList& rooms) {
        QJsonArray offered;
        for (const QString& room : rooms)
            offered.append(QJsonObject{{QStringLiteral("topic"), room},
                                       {QStringLiteral("name"), room},
                                       {QStringLiteral("description"), QString()}});
        a->deliver(QStringLiteral("$Q/telvora/client/mqtt/") + kId + QStringLiteral("/chats"),
                   QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("chats"), offered}}).toJson()));
    };
    int said = 0;
    const auto say = [&](const QString& room) {
        a->deliver(kChatTopic, message(room, QStringLiteral("t"), QStringLiteral("{U%1}").arg(++said)));
    };
    say(QStringLiteral("early"));
    TUnreadTotal unread(core->FDMemChats(), core->Activity());
    const auto fresh = [&] {
        int total = 0;
        for (int row = 0; row < core->FDMemChats().RecordCount(); ++row) {
            const QString id = core->FDMemChats().Value(row, QStringLiteral("id")).toString();
            QSqlQuery q(core->Database().FDConnection());
            q.prepare(QStringLiteral("select count(*) from chats where chatid = ? and inout = 0 and id > "
                                     "coalesce((select lastread from chatreads where chatid = ?), 0)"));
            q.addBindValue(id);
            q.addBindValue(id);
            EXPECT_TRUE(q.exec() && q.next());
            total += q.value(0).toInt();
        }
        return total;
    };
    const std::function<void()> steps[] = {
        [&] { list({QStringLiteral("early"), QStringLiteral("b")}); },
        [&] { say(QStringLiteral("b")); },
        [&] { say(QStringLiteral("unlisted")); },
        [&] { list({QStringLiteral("unlisted")}); },
        [&] { core->Activity().MarkRead(QStringLiteral("early:") + kId); },
        [&] { say(QStringLiteral("early")); },
        [&] { core->FDMemChats().RemoveWhere(QStringLiteral("mqttid"), kId); },
        [&] { list({QStringLiteral("b"), QStringLiteral("early")}); },
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        steps[i]();
        EXPECT_EQ(unread.Total(), fresh()) << "after step " << i;
    }
    EXPECT_GT(unread.Total(), 0);
}
