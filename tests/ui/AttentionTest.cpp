// What tells the user what is going on: unread badges in the chat list and on
// its tab, keys that move around, and the new texts in German.
#include "UiFixture.h"

#include "core/ChatActivity.h"
#include "ui/ChatItemDelegate.h"
#include "ui/FrChat.h"
#include "ui/FrChats.h"
#include "ui/Lang.h"

#include <QCheckBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListView>
#include <QTabBar>
#include <QUuid>

namespace {

// Gives each test one account offered two chats, plus helpers that feed messages through that
// account's fake client.
class Attention : public UiFixture {
protected:
    void offerChats()
    {
        // deliver() and say() look the client up by this id, so offerChats() must run before them.
        account = addAccount(QStringLiteral("127.0.0.1"), QStringLiteral("1883"), QStringLiteral("ann"));
        // The list order fixes the rows: row 0 is Lobby and row 1 is Quiet.
        deliver(QStringLiteral("$Q/telvora/client/mqtt/") + account + QStringLiteral("/chats"),
                QStringLiteral(R"({"chats":[{"topic":"lobby","name":"Lobby","description":"Talk"},)"
                               R"({"topic":"quiet","name":"Quiet","description":"Hush"}]})"));
    }
    void deliver(const QString& topic, const QString& payload)
    {
        auto* client = static_cast<FakeMqttClient*>(core().Mqtts()->Find(account));
        // An ASSERT inside a void helper returns only from the helper, not from the test.
        ASSERT_NE(client, nullptr);
        client->deliver(topic, payload);
    }
    void say(const QString& room, const QString& text)
    {
        // The room goes in the payload's "topic" field. Both rooms use the same MQTT topic and
        // still count apart in the tests below, so the payload picks the chat.
        const QJsonObject o{{QStringLiteral("topic"), room}, {QStringLiteral("text"), text},
                            {QStringLiteral("guid"), QUuid::createUuid().toString()}, {QStringLiteral("username"), QStringLiteral("bob")}};
        deliver(QStringLiteral("x/telvora/client/chat/y"), QString::fromUtf8(QJsonDocument(o).toJson()));
    }
    QListView* list() { return form->FrChats()->ListView1(); }
    TChatItemDelegate* delegate() { return qobject_cast<TChatItemDelegate*>(list()->itemDelegate()); }
    QModelIndex row(int r) { return list()->model()->index(r, 0); }
    QString badge() { return form->MainTabControl()->Badge(form->ChatsTab()); }
    // Clicks the centre of the row's rectangle in the viewport, where a user would click.
    void openRow(int r) { QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, list()->visualRect(row(r)).center()); }

    QString account;
};

} // namespace

TEST(ChatItem, firstLineTimeAndBadgeTexts)
{
    // Each pair is input and expected first line: the first line that is not blank, trimmed, cut
    // at CR or LF; blank input gives an empty string.
    for (const auto& [text, first] : {std::pair{"one line", "one line"}, std::pair{"\n\n  two\nthree", "two"},
                                      std::pair{"a\r\nb", "a"}, std::pair{"", ""}, std::pair{" \n ", ""},
                                      std::pair{"\xe2\x80\xa8 \xe2\x80\xa9 x y \ny", "x y"}})
        EXPECT_EQ(TChatItemDelegate::FirstLine(QString::fromUtf8(text)), QString::fromUtf8(first)) << text;
    // A time on the same day shows as a time, an earlier day as a date, a stored ISO string is
    // parsed the same way, and unparsable text gives an empty string.
    const QDateTime now(QDate(2026, 3, 4), QTime(15, 0));
    EXPECT_EQ(TChatItemDelegate::When(QDateTime(QDate(2026, 3, 4), QTime(9, 5)), now),
              QLocale().toString(QTime(9, 5), QLocale::ShortFormat));
    EXPECT_EQ(TChatItemDelegate::When(QDateTime(QDate(2026, 3, 3), QTime(23, 59)), now),
              QLocale().toString(QDate(2026, 3, 3), QLocale::ShortFormat));
    EXPECT_EQ(TChatItemDelegate::When(QStringLiteral("2026-03-04T10:00:00"), now),
              QLocale().toString(QTime(10, 0), QLocale::ShortFormat)) << "as the driver hands back a stored date";
    EXPECT_EQ(TChatItemDelegate::When(QStringLiteral("no date"), now), QString());
    // Counts above 99 are capped: 7 shows "7", 100 shows "99+".
    EXPECT_EQ(TChatItemDelegate::BadgeText(7), QStringLiteral("7"));
    EXPECT_EQ(TChatItemDelegate::BadgeText(100), QStringLiteral("99+"));
}

// Each chat shows its count and newest line, the tab the total; opening a chat
// reads it; the counts are still there after a restart.
TEST_F(Attention, chatListAndTabShowUnreadUntilTheChatIsOpenedAlsoAfterARestart)
{
    offerChats();
    activate(form->ChatsTab());
    ASSERT_NE(delegate(), nullptr);
    EXPECT_EQ(badge(), QString());
    EXPECT_EQ(delegate()->Detail(row(0)), QStringLiteral("Talk")) << "no message yet: the description";
    // Row 0 holds two unread and shows "second", the first line of its newest message; Quiet holds
    // one, so the tab shows 3.
    say(QStringLiteral("lobby"), QStringLiteral("first"));
    say(QStringLiteral("lobby"), QStringLiteral("second\nmore"));
    say(QStringLiteral("quiet"), QStringLiteral("psst"));
    EXPECT_EQ(delegate()->Summary(row(0)).Unread, 2);
    EXPECT_EQ(delegate()->Detail(row(0)), QStringLiteral("second"));
    EXPECT_EQ(delegate()->Summary(row(1)).Unread, 1);
    EXPECT_EQ(badge(), QStringLiteral("3"));
    EXPECT_EQ(form->MainTabControl()->StripCaptions()[1], QStringLiteral("CHATS")) << "the caption stays";
    list()->grab(); // paints the rows with their badges

    // Opening Lobby reads its two, leaving Quiet's 1. A message arriving while the chat is open
    // does not raise the badge.
    openRow(0);
    ASSERT_EQ(activeTab(), QStringLiteral("ChatTab"));
    EXPECT_EQ(badge(), QStringLiteral("1"));
    say(QStringLiteral("lobby"), QStringLiteral("while reading"));
    EXPECT_EQ(badge(), QStringLiteral("1"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(activeTab(), QStringLiteral("ChatsTab")) << "Esc goes back from a conversation";
    // Once the chat is left, new messages count again: 1 + 1 = 2.
    say(QStringLiteral("lobby"), QStringLiteral("after leaving"));
    EXPECT_EQ(badge(), QStringLiteral("2"));

    // The form is built again; the account id is read back from the servers table for the later
    // lookups.
    start(QLocale(QLocale::English, QLocale::UnitedStates));
    account = core().FDServers().FieldByName(QStringLiteral("id")).toString();
    deliver(QStringLiteral("$Q/telvora/client/mqtt/") + account + QStringLiteral("/chats"),
            QStringLiteral(R"({"chats":[{"topic":"lobby","name":"Lobby","description":"Talk"}]})"));
    // Only Lobby is offered now, yet the badge is still Lobby's 1 plus Quiet's 1 from history.
    activate(form->ChatsTab());
    // "quiet" is no longer offered, but its history lists it (titled by its topic), and it counts.
    EXPECT_EQ(badge(), QStringLiteral("2")) << "the listed chats count, those only the history knows too";
    EXPECT_EQ(delegate()->Detail(row(0)), QStringLiteral("after leaving"));
}

// The tab's badge takes the room its count needs, also when the count grows
// from one digit to more after the badge was made.
TEST_F(Attention, theTabsBadgeGrowsWithItsCount)
{
    offerChats();
    activate(form->ChatsTab());
    auto* bar = form->MainTabControl()->findChild<QTabBar*>();
    ASSERT_NE(bar, nullptr);
    int said = 0;
    // The counts cover one digit, two digits and the capped "99+". said carries over between
    // rounds, so each round sends only the difference: 1, then 11, then 88.
    for (const int unread : {1, 12, 100}) {
        while (said < unread) {
            say(QStringLiteral("lobby"), QStringLiteral("line %1").arg(++said));
        }
        // Lets the label take its new size before the geometry checks.
        QApplication::processEvents();
        auto* label = bar->findChild<QLabel*>(QStringLiteral("ChatsTabBadge"));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), TChatItemDelegate::BadgeText(unread));
        EXPECT_GE(label->width(), label->sizeHint().width()) << qPrintable(label->text());
        // Tab index 1 is the chats tab, whose caption is checked as "CHATS" above.
        EXPECT_TRUE(bar->tabRect(1).contains(label->geometry())) << qPrintable(label->text());
    }
}

TEST_F(Attention, aChatWithAMessageNotYetDeliveredIsMarkedInTheList)
{
    offerChats();
    activate(form->ChatsTab());
    ASSERT_NE(delegate(), nullptr);
    // Checks that the Marked function is set at all before it is called.
    ASSERT_TRUE(delegate()->Marked) << "the chat list's own delegate carries the mark";
    EXPECT_FALSE(delegate()->Marked(row(0)));
    openRow(0);
    ASSERT_EQ(activeTab(), QStringLiteral("ChatTab"));
    // A message typed and sent from Lobby marks row 0 only; Quiet's row stays unmarked.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("waiting for the server"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_EQ(activeTab(), QStringLiteral("ChatsTab"));
    EXPECT_TRUE(delegate()->Marked(row(0))) << "the message waits for its acknowledgement";
    EXPECT_FALSE(delegate()->Marked(row(1)));
    list()->grab(); // paints the mark beside the time
}

// An account pointed at another server: its chats leave the list and its
// open conversation closes, back to the list.
TEST_F(Attention, anOpenConversationClosesWhenItsAccountMoves)
{
    offerChats();
    say(QStringLiteral("lobby"), QStringLiteral("hi"));
    activate(form->ChatsTab());
    openRow(0);
    ASSERT_EQ(activeTab(), QStringLiteral("ChatTab"));
    // The host is changed through the servers table cursor with Edit, SetFieldByName and Post,
    // without going through the editor.
    TTableCursor& s = servers();
    ASSERT_TRUE(s.Locate(QStringLiteral("id"), account));
    s.Edit();
    s.SetFieldByName(QStringLiteral("host"), QStringLiteral("10.9.9.9"));
    s.Post();
    EXPECT_EQ(activeTab(), QStringLiteral("ChatsTab"));
    EXPECT_EQ(list()->model()->rowCount(), 0);
    EXPECT_EQ(badge(), QString());
    // Deleted frames go away only when deferred deletes run; flushing them lets the check see that
    // no TFrChat remains.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(form->findChildren<TFrChat*>().isEmpty());
}

TEST_F(Attention, controlTabMovesBetweenTheVisibleTabsOnlyOutsideTheEditor)
{
    // Key clicks reach the focus widget only in an active window.
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    ASSERT_EQ(activeTab(), QStringLiteral("LogTab"));
    const auto press = [&](Qt::KeyboardModifiers mods) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : form.get();
        // With Shift held, the key is sent as Backtab, as a keyboard delivers it.
        QTest::keyClick(target, (mods & Qt::ShiftModifier) ? Qt::Key_Backtab : Qt::Key_Tab, mods);
    };
    // Moving backwards from LogTab gives ServersTab, then ChatsTab, then InfoTab, and then wraps
    // to LogTab; so the visible order is InfoTab, ChatsTab, ServersTab, LogTab.
    press(Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(activeTab(), QStringLiteral("ServersTab"));
    press(Qt::ControlModifier | Qt::ShiftModifier);
    press(Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(activeTab(), QStringLiteral("InfoTab"));
    press(Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(activeTab(), QStringLiteral("LogTab")) << "round from the first tab to the last";
    press(Qt::ControlModifier);
    EXPECT_EQ(activeTab(), QStringLiteral("InfoTab")) << "and from the last to the first";
    press(Qt::ControlModifier);
    EXPECT_EQ(activeTab(), QStringLiteral("ChatsTab"));
    // After sbNewServerClick, the next Ctrl+Tab from ChatsTab lands on NewServerTab.
    form->sbNewServerClick();
    press(Qt::ControlModifier);
    EXPECT_EQ(activeTab(), QStringLiteral("NewServerTab"));
    // Escape returns to ServersTab and leaves the editor neither adding nor editing.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(activeTab(), QStringLiteral("ServersTab"));
    EXPECT_FALSE(editor().Adding() || editor().Editing());
}

// The new texts in German; a text with values is looked up before they are filled in.
TEST_F(Attention, theNewTextsReadGerman)
{
    start(QLocale(QStringLiteral("de_DE")));
    // The backslash in the user name must appear unchanged in the filled-in question.
    const QString id = addAccount(QStringLiteral("127.0.0.1"), QStringLiteral("1883"), QStringLiteral("DEMO\\neu"));
    form->FrServers()->ListView1Click(form->FrServers()->Model()->index(0, 0));
    EXPECT_EQ(editor().DeleteQuestion(),
              QStringLiteral("Das Konto DEMO\\neu auf 127.0.0.1 löschen? Sein Chatverlauf bleibt auf diesem Computer."));
    // Replacing UnsentOf adds the unsent count to the question: 3 takes the plural sentence, 1 the
    // singular.
    editor().UnsentOf = [](const QString&) { return 3; };
    EXPECT_TRUE(editor().DeleteQuestion().endsWith(QStringLiteral(" 3 Nachrichten wurden noch nicht gesendet.")));
    editor().UnsentOf = [](const QString&) { return 1; };
    EXPECT_TRUE(editor().DeleteQuestion().endsWith(QStringLiteral(" 1 Nachricht wurde noch nicht gesendet.")));
    // An empty host, an empty user name and port 0 make Save show one error under each of the
    // three fields.
    type(editor().edHost(), QString());
    type(editor().edUsername(), QString());
    type(editor().edPort(), QStringLiteral("0"));
    editor().spSave()->click();
    EXPECT_EQ(editor().ErrorOf(editor().edHost())->text(), QStringLiteral("Geben Sie die Adresse des Servers ein."));
    EXPECT_EQ(editor().ErrorOf(editor().edPort())->text(), QStringLiteral("Der Port ist eine Zahl von 1 bis 65535."));
    EXPECT_EQ(editor().ErrorOf(editor().edUsername())->text(), QStringLiteral("Geben Sie Ihren Benutzernamen ein."));
    // The notification switch and the tabs are rows of the window's label table (LangTest).
}
