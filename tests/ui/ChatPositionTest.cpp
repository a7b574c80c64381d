// Where a chat opens: a jump from search lands on the message itself, marked,
// also on the oldest message of a long history; any later open (the chat list,
// a notification) shows the first unread message or the newest, never the
// stretch the search left behind.
#include "UiFixture.h"

#include "core/ChatConversation.h"
#include "core/Search.h"
#include "store/Database.h"
#include "ui/FrChat.h"
#include "ui/FrSearch.h"

#include "ui/FrChats.h"
#include "ui/FrInfo.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListView>
#include <QScrollBar>

namespace {

const QString kAccount = QStringLiteral("{11111111-2222-3333-4444-555555555555}");
const QString kChat = QStringLiteral("long:") + kAccount;

class ChatPosition : public UiFixture {
protected:
    FakeMqttClient* client(const QString& id) { return static_cast<FakeMqttClient*>(core().Mqtts()->Find(id)); }
    // A message of someone else into the chat `room` of the account.
    void say(const QString& id, const QString& room, const QString& text)
    {
        const QJsonObject o{{QStringLiteral("topic"), room}, {QStringLiteral("text"), text},
                            {QStringLiteral("guid"), GetNewID()}, {QStringLiteral("username"), QStringLiteral("bob")}};
        client(id)->deliver(QStringLiteral("x/telvora/client/chat/y"), QString::fromUtf8(QJsonDocument(o).toJson()));
    }
    void offer(const QString& id, const QString& json)
    {
        client(id)->deliver(QStringLiteral("$Q/telvora/client/mqtt/") + id + QStringLiteral("/chats"), json);
    }
    QListView* chatList() { return form->FrChats()->ListView1(); }
    int listRow(const QString& chat) { return core().FDMemChats().IndexOf(QStringLiteral("id"), chat); }
    void openFromList(const QString& chat)
    {
        activate(form->ChatsTab());
        const QModelIndex index = chatList()->model()->index(listRow(chat), 0);
        chatList()->scrollTo(index);
        QTest::mouseClick(chatList()->viewport(), Qt::LeftButton, {}, chatList()->visualRect(index).center());
    }
    // `count` received messages "line 0" … of the chat; returns their row ids in order.
    QList<qint64> fill(int count, const QString& chat = kChat)
    {
        QList<qint64> ids;
        QSqlQuery q(core().Database().FDConnection());
        EXPECT_TRUE(q.exec(QStringLiteral("begin")));
        EXPECT_TRUE(q.prepare(QStringLiteral("insert into chats (chatid, text, inout, guid, username, datetime) "
                                             "values (?, ?, 0, ?, 'anna', '2024-05-06T07:08:09')")));
        for (int i = 0; i < count; ++i) {
            q.bindValue(0, chat);
            q.bindValue(1, QStringLiteral("line %1").arg(i));
            q.bindValue(2, GetNewID());
            EXPECT_TRUE(q.exec());
            ids << q.lastInsertId().toLongLong();
        }
        EXPECT_TRUE(QSqlQuery(core().Database().FDConnection()).exec(QStringLiteral("commit")));
        return ids;
    }
    TSearchResult result(qint64 rowId, const QString& chat = kChat)
    {
        TSearchResult r;
        r.Kind = TSearchResult::TKind::Chat;
        r.ChatID = chat;
        r.AccountID = kAccount;
        r.RowId = rowId;
        return r;
    }
    TFrChat* shownFrame(const QString& chat = kChat)
    {
        TChatConversation* c = core().Chats() ? core().Chats()->Find(chat) : nullptr;
        TFrChat* frame = c ? form->ChatFrame(c) : nullptr;
        return frame && frame->isVisible() ? frame : nullptr;
    }
    // Whether the bubble of the row is within the view's visible area (wholly or in part).
    static bool inSight(TFrChat& frame, qint64 rowId)
    {
        TBubbleModel& bubbles = frame.Conversation()->Bubbles();
        const int row = bubbles.RowOf(rowId);
        if (row < 0)
            return false;
        return frame.Bubbles()->viewport()->rect().intersects(frame.Bubbles()->visualRect(bubbles.index(row)));
    }
    static bool marked(TFrChat& frame, qint64 rowId)
    {
        TBubbleModel& bubbles = frame.Conversation()->Bubbles();
        const int row = bubbles.RowOf(rowId);
        return row >= 0
            && bubbles.index(row).data(TBubbleModel::BubbleColorRole).value<QColor>() == QColor::fromRgba(0xFFFFD54Fu);
    }
    // Lets the view lay out and react as it would on screen (bounded).
    static void settle()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
};

} // namespace

TEST_F(ChatPosition, aSearchJumpLandsOnTheMessageItselfMarkedAlsoOnTheOldestOfALongHistory)
{
    const QList<qint64> ids = fill(500);
    for (int target : {0, 1, 250, 499}) {
        SCOPED_TRACE(target);
        form->OpenSearchResult(result(ids[target]));
        TFrChat* frame = shownFrame();
        ASSERT_TRUE(frame);
        settle();
        EXPECT_TRUE(inSight(*frame, ids[target]));
        EXPECT_TRUE(marked(*frame, ids[target]));
        frame->SpeedButton1Click();
    }
}

// After a jump the chat opens from the chat list at its first unread message,
// then (read) at its newest, and from a notification at the message announced.
TEST_F(ChatPosition, laterOpensShowTheFirstUnreadOrTheNewestOrTheAnnouncedMessageNotTheSearchedStretch)
{
    const QString id = addAccount(QStringLiteral("127.0.0.1"), QStringLiteral("1883"), QStringLiteral("ann"));
    const QString chat = QStringLiteral("long:") + id;
    offer(id, QStringLiteral(R"({"chats":[{"topic":"long","name":"Long","description":""}]})"));
    const QList<qint64> ids = fill(500, chat);
    // The history so far has been read.
    ASSERT_TRUE(QSqlQuery(core().Database().FDConnection())
                    .exec(QStringLiteral("insert or replace into chatreads (chatid, lastread) values ('%1', %2)")
                              .arg(chat)
                              .arg(ids.last())));

    const auto jumpToOldest = [&] {
        TSearchResult r = result(ids[0], chat);
        r.AccountID = id;
        form->OpenSearchResult(r);
        TFrChat* frame = shownFrame(chat);
        ASSERT_TRUE(frame);
        settle();
        ASSERT_TRUE(inSight(*frame, ids[0]));
        frame->SpeedButton1Click();
    };
    jumpToOldest();
    // Messages come while the user is away, more than a screen of them: the newest page does not show the first.
    for (int i = 0; i < 20; ++i)
        say(id, QStringLiteral("long"), QStringLiteral("unread %1").arg(i));
    const qint64 firstUnread = core().Activity().FirstUnread(chat);
    ASSERT_GT(firstUnread, ids.last());
    openFromList(chat);
    TFrChat* frame = shownFrame(chat);
    ASSERT_TRUE(frame);
    settle();
    EXPECT_TRUE(inSight(*frame, firstUnread)) << "the first unread message";
    EXPECT_FALSE(inSight(*frame, ids.last())) << "at the top: the read one before it is out of sight";
    EXPECT_FALSE(inSight(*frame, ids[0]));
    EXPECT_FALSE(inSight(*frame, core().Activity().Summary(chat).LastId));

    frame->SpeedButton1Click();
    jumpToOldest();
    openFromList(chat);
    settle();
    TBubbleModel& bubbles = frame->Conversation()->Bubbles();
    const qint64 newest = bubbles.Bubble(bubbles.BubbleCount() - 1).RowId;
    EXPECT_TRUE(bubbles.AtEnd());
    EXPECT_EQ(bubbles.Bubble(bubbles.BubbleCount() - 1).Text, QStringLiteral("unread 19"));
    EXPECT_TRUE(inSight(*frame, newest)) << "read: the newest message";

    // Several new messages, one notice per message; its click shows the one it announced.
    frame->SpeedButton1Click();
    jumpToOldest();
    say(id, QStringLiteral("long"), QStringLiteral("announced"));
    const qint64 announced = core().Activity().Summary(chat).LastId;
    for (int i = 0; i < 30; ++i)
        fill(1, chat);
    form->OpenChatByID(chat, id);
    ASSERT_EQ(shownFrame(chat), frame);
    settle();
    EXPECT_TRUE(inSight(*frame, announced));
}

// Started without a connection: INFOS and CHATS show what the account last
// received, say how old it is, and list the chats only the history knows,
// titled by their topic; what the server sent stays plain text.
TEST_F(ChatPosition, aStartWithoutAConnectionShowsTheLastKnownListsAndHowOldTheyAre)
{
    const QString id = addAccount(QStringLiteral("127.0.0.1"), QStringLiteral("1883"), QStringLiteral("ann"));
    client(id)->deliver(QStringLiteral("$Q/telvora/client/mqtt/") + id + QStringLiteral("/info"),
                        QStringLiteral(R"({"id":"1","info":"<b>Maintenance</b> at 9","caption":"News"})"));
    offer(id, QStringLiteral(R"({"chats":[{"topic":"lobby","name":"<i>Lobby</i>","description":"Talk"}]})"));
    fill(3, QStringLiteral("side:") + id);

    for (const QLocale& locale : {QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::German, QLocale::Germany)}) {
        SCOPED_TRACE(locale.name().toStdString());
        start(locale);
        ASSERT_TRUE(form->InfosAge() && form->ChatsAge());
        EXPECT_EQ(core().FDMemInfos().RecordCount(), 1);
        EXPECT_EQ(core().FDMemInfos().Value(0, QStringLiteral("Info")).toString(), QStringLiteral("<b>Maintenance</b> at 9"));
        ASSERT_EQ(core().FDMemChats().RecordCount(), 2);
        EXPECT_EQ(core().FDMemChats().Value(0, QStringLiteral("name")).toString(), QStringLiteral("<i>Lobby</i>"));
        const QString line = locale.language() == QLocale::German ? QStringLiteral("offline — zuletzt aktualisiert ")
                                                                  : QStringLiteral("offline — last updated ");
        for (QLabel* age : {form->InfosAge(), form->ChatsAge()}) {
            EXPECT_TRUE(age->text().startsWith(line)) << age->text().toStdString();
            EXPECT_EQ(age->textFormat(), Qt::PlainText);
        }
        activate(form->ChatsTab());
        EXPECT_TRUE(form->ChatsAge()->isVisible());

        openFromList(QStringLiteral("side:") + id);
        TFrChat* frame = shownFrame(QStringLiteral("side:") + id);
        ASSERT_TRUE(frame);
        EXPECT_TRUE(frame->Conversation()->Title().startsWith(QStringLiteral("side "))) << frame->Conversation()->Title().toStdString();
        frame->SpeedButton1Click();

        // Online: the line goes.
        client(id)->goOnline();
        EXPECT_TRUE(form->ChatsAge()->isHidden());
        EXPECT_TRUE(form->InfosAge()->isHidden());
    }
}
