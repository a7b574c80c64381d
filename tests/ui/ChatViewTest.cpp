// The conversation view as used all day: what is sent, links, the bubble's
// menu, day separators, and colours that read on a dark palette.
#include "UiFixture.h"

#include "TextColourProbe.h"
#include "core/ChatConversation.h"
#include "core/MemTable.h"
#include "ui/AccountStateStrip.h"
#include "ui/BubbleDelegate.h"
#include "ui/Contrast.h"
#include "ui/FrChat.h"
#include "ui/FrChats.h"
#include "ui/FrInfo.h"
#include "ui/FrServers.h"
#include "ui/HealthBar.h"
#include "ui/Links.h"
#include "ui/StorageBanner.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDialog>
#include <QListView>
#include <QMap>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSqlQuery>

using telvora::ui::ContrastRatio;
using telvora::ui::kReadable;

namespace {

// A dark system palette, as a desktop's dark theme gives it.
QPalette darkPalette()
{
    // Every role the views read is set in all three colour groups, so a window that loses focus or
    // a disabled widget paints with the same dark colours as the active one.
    QPalette p;
    const QColor window(0x2d, 0x2d, 0x30), base(0x1e, 0x1e, 0x1e), text(0xe8, 0xe8, 0xe8);
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Window, window);
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, base);
        p.setColor(group, QPalette::AlternateBase, window);
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::Button, window);
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::Highlight, QColor(0x26, 0x4f, 0x78));
        p.setColor(group, QPalette::HighlightedText, Qt::white);
        // Blue #0000ff on the window colour #2d2d30 is a case of the Contrast test that Readable
        // must change, so any view here that paints this link colour unadjusted fails the
        // dark-palette test.
        p.setColor(group, QPalette::Link, QColor(0x00, 0x00, 0xff)); // left at a light theme's blue
        p.setColor(group, QPalette::Mid, QColor(0x44, 0x44, 0x44));
    }
    return p;
}

// The window with one account online and its chat "room" in the chat list.
class ChatView : public UiFixture {
protected:
    // Runs again from the dark-palette test after the palette is swapped, so every step must work
    // on a fresh window.
    void SetUp() override
    {
        UiFixture::SetUp();
        // Posting the server row is what lets the fixture find a FakeMqttClient under the row's
        // id; the assertion below stops the test early if no client was made for it.
        servers().Insert();
        servers().SetFieldByName(QStringLiteral("host"), QStringLiteral("127.0.0.1"));
        servers().SetFieldByName(QStringLiteral("port"), 1883);
        servers().SetFieldByName(QStringLiteral("username"), QStringLiteral("jdoe"));
        servers().Post();
        // The test never sets the id, so it is read back after Post and used both as the client
        // key and in the chat id.
        accountId = servers().FieldByName(QStringLiteral("id")).toString();
        client = static_cast<FakeMqttClient*>(core().Mqtts()->Find(accountId));
        ASSERT_NE(client, nullptr);
        // The client goes online before any chat opens; the sending tests then compare
        // client->published against a baseline taken while online.
        client->goOnline();
        // Chat ids take the form topic, colon, account id; the dark test builds "other:" the same
        // way for a second chat.
        chatId = QStringLiteral("room:") + accountId;
        TMemTable& chats = core().FDMemChats();
        chats.Append();
        chats.SetFieldByName(QStringLiteral("id"), chatId);
        // The fullname "Room" is what the whole-text dialog later shows before the em dash.
        chats.SetFieldByName(QStringLiteral("fullname"), QStringLiteral("Room"));
        chats.SetFieldByName(QStringLiteral("mqttid"), accountId);
        chats.Post();
    }
    // Opens the last row of the chat list by calling the click handler directly rather than
    // clicking pixels; that row is the one SetUp appended, as long as no chat is added before this
    // call.
    TFrChat* open()
    {
        activate(form->ChatsTab());
        form->FrChats()->ListView1Click(core().FDMemChats().index(core().FDMemChats().rowCount() - 1));
        auto* view = form->findChild<TFrChat*>(QStringLiteral("FrChat"));
        // Events are processed only when a frame was found, so the bubbles are laid out before a
        // test measures them; callers assert on a null result.
        if (view)
            QApplication::processEvents();
        return view;
    }
    // Counts every stored chat row, not just this chat's, so callers compare it with a count taken
    // earlier; it returns -1 if the query yields no row.
    int storedRows()
    {
        QSqlQuery q(core().Database().FDConnection());
        EXPECT_TRUE(q.exec(QStringLiteral("select count(*) from chats")));
        return q.next() ? q.value(0).toInt() : -1;
    }
    // On an empty model this gives row -1, an invalid index, which is why one caller checks
    // isValid.
    QModelIndex last(TFrChat* view)
    {
        QAbstractItemModel* model = view->Bubbles()->model();
        return model->index(model->rowCount() - 1, 0);
    }

    QString accountId;
    QString chatId;
    FakeMqttClient* client = nullptr;
};

} // namespace

TEST_F(ChatView, blankTextIsNeverSentAndTheKeysStayInTheEditLine)
{
    TFrChat* view = open();
    ASSERT_NE(view, nullptr);
    TMessageEdit* edit = view->EditLine();
    // The three baselines are taken once, so each blank case below must leave bubbles, stored rows
    // and publications exactly where they started.
    const int bubbles = view->Conversation()->Bubbles().BubbleCount();
    const int rows = storedRows();
    const qsizetype published = client->published.size();

    // The last case holds only characters outside ASCII, so a check that looks only at ASCII
    // spaces would let it through.
    const struct {
        const char* name;
        QString text;
    } blanks[] = {
        {"empty", {}},
        {"spaces and a tab", QStringLiteral("  \t ")},
        {"line breaks", QStringLiteral("\n\n")},
        {"no-break and ideographic spaces", QStringLiteral("\u00A0\u3000")},
    };
    for (const auto& blank : blanks) {
        SCOPED_TRACE(blank.name);
        edit->setText(blank.text);
        edit->setFocus();
        // The button must already be off for each blank text, before any key is pressed.
        EXPECT_FALSE(view->SendButton()->isEnabled());
        QTest::keyClick(edit, Qt::Key_Return);
        // Calling the handler directly checks that it refuses blank text by itself and does not
        // rely on the disabled button alone.
        view->SendClick(); // as a click would, were the button on
        EXPECT_EQ(view->Conversation()->Bubbles().BubbleCount(), bubbles);
        EXPECT_EQ(storedRows(), rows);
        EXPECT_EQ(client->published.size(), published);
    }

    edit->clear();
    QTest::keyClicks(edit, QStringLiteral("hello"));
    ASSERT_TRUE(view->SendButton()->isEnabled());
    // A real mouse click moves focus to the button, which is what the focus check below depends
    // on.
    QTest::mouseClick(view->SendButton(), Qt::LeftButton);
    EXPECT_EQ(view->Conversation()->Bubbles().BubbleCount(), bubbles + 1);
    EXPECT_EQ(storedRows(), rows + 1);
    EXPECT_EQ(client->published.size(), published + 1);
    // If focus stayed on the button, the Space typed next would go to the button and not into the
    // edit line.
    EXPECT_EQ(QApplication::focusWidget(), edit) << "after the click the keys go to the edit line again";
    EXPECT_FALSE(view->SendButton()->isEnabled());
    // A space typed next lands in the edit line; no blank message goes out.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    // A single space in the edit line shows the key reached it, and the unchanged publication
    // count shows no blank message was sent.
    EXPECT_EQ(edit->text(), QStringLiteral(" "));
    EXPECT_EQ(client->published.size(), published + 1);
}

TEST_F(ChatView, shiftEnterStartsALineAndEnterSendsBothLines)
{
    TFrChat* view = open();
    ASSERT_NE(view, nullptr);
    TMessageEdit* edit = view->EditLine();
    edit->setFocus();
    // The one-line height is taken before typing and is the height the edit must return to once
    // the message is sent.
    const int oneLine = edit->height();
    QTest::keyClicks(edit, QStringLiteral("first"));
    // Shift+Return inserts a line break where a plain Return sends, giving the text
    // "first\nsecond".
    QTest::keyClick(edit, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(edit, QStringLiteral("second"));
    EXPECT_EQ(edit->text(), QStringLiteral("first\nsecond"));
    EXPECT_GT(edit->height(), oneLine) << "the edit grows with its lines";
    const qsizetype published = client->published.size();

    QTest::keyClick(edit, Qt::Key_Return);
    const TBubbleModel& bubbles = view->Conversation()->Bubbles();
    EXPECT_EQ(bubbles.Bubble(bubbles.BubbleCount() - 1).Text, QStringLiteral("first\nsecond"));
    ASSERT_EQ(client->published.size(), published + 1);
    // The payload must hold the line break as a backslash followed by n, as JSON escapes it, while
    // the bubble keeps a real line break.
    EXPECT_TRUE(client->published.last().message.contains("first\\nsecond"))
        << client->published.last().message.constData();
    EXPECT_TRUE(edit->text().isEmpty());
    // Once the edit is cleared after sending, it shrinks back to one line.
    EXPECT_EQ(edit->height(), oneLine);
}

TEST(Links, onlyWebAndMailLinksAreFound)
{
    // Worked cases: trailing ".", "," and "!" are dropped; the balanced "(b)" stays while the
    // outer parentheses go; "HTTP" comes back as "http"; a link inside an href is found. The
    // javascript, file, ftp and data schemes, bare hosts, a scheme glued to a word, a scheme with
    // no host, and mailto with no "@" give nothing.
    const struct {
        QString text;
        QStringList links;
    } cases[] = {
        {QStringLiteral("see https://example.org/a?b=1#c."), {QStringLiteral("https://example.org/a?b=1#c")}},
        {QStringLiteral("HTTP://example.org/x, then"), {QStringLiteral("http://example.org/x")}},
        {QStringLiteral("(http://example.org/wiki/A_(b))"), {QStringLiteral("http://example.org/wiki/A_(b)")}},
        {QStringLiteral("write to mailto:jdoe@example.org!"), {QStringLiteral("mailto:jdoe@example.org")}},
        {QStringLiteral("two: http://a.example\nhttps://b.example/"),
         {QStringLiteral("http://a.example"), QStringLiteral("https://b.example/")}},
        {QStringLiteral("<a href=\"http://example.org\">x</a>"), {QStringLiteral("http://example.org")}},
        {QStringLiteral("javascript:alert(1)"), {}},
        {QStringLiteral("file:///etc/passwd"), {}},
        {QStringLiteral("ftp://example.org/file"), {}},
        {QStringLiteral("data:text/html,<b>x</b>"), {}},
        {QStringLiteral("a.b and www.example.org"), {}},
        {QStringLiteral("xhttp://example.org"), {}},
        {QStringLiteral("http:// and https://"), {}},
        {QStringLiteral("mailto:nobody"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        QStringList found;
        for (const telvora::ui::TLink& link : telvora::ui::FindLinks(c.text)) {
            // Links are compared in the order FindLinks returns them, so the two-link case also
            // checks their order.
            found << link.Url.toString();
            // The range is the link as written (up to letter case of the scheme).
            EXPECT_EQ(c.text.mid(link.Start, link.Length).compare(link.Url.toString(), Qt::CaseInsensitive), 0);
        }
        EXPECT_EQ(found, c.links);
    }
}

TEST_F(ChatView, aLinkOpensOnAClickAndTheMenuCopiesTextAndLink)
{
    // The sender's name is no place for a link; the message's are.
    const QString text = QStringLiteral("look at https://example.org/x or\nhttps://example.org/y now");
    // The message is saved before the chat opens, so it is among the bubbles loaded on open and is
    // the last one.
    core().SaveChatIn(accountId, chatId, text, QStringLiteral("http://name.example"), QStringLiteral("{G1}"));
    TFrChat* view = open();
    ASSERT_NE(view, nullptr);
    QList<QUrl> opened;
    // Link opening is swapped for a recorder, so clicks can be checked without starting a browser.
    view->Delegate()->OpenLink = [&](const QUrl& url) { opened << url; };
    const QModelIndex index = last(view);
    ASSERT_TRUE(index.isValid());

    // Where each link is drawn, by looking over the whole text.
    QStyleOptionViewItem option;
    option.initFrom(view->Bubbles());
    option.widget = view->Bubbles();
    option.rect = view->Bubbles()->visualRect(index);
    option.font = view->Bubbles()->font();
    const TBubbleDelegate::TLayout l = view->Delegate()->doLayout(option, index);
    QMap<QString, QPoint> where;
    // Every second pixel of the text area is probed, and the first point found for each URL is
    // kept; since the map's keys come out sorted, the expected list is sorted too, and it holds
    // only the two message links, not the sender's name.
    for (int y = l.Text.top(); y <= l.Text.bottom(); y += 2)
        for (int x = l.Text.left(); x <= l.Text.right(); x += 2)
            if (const std::optional<QUrl> url = view->Delegate()->LinkAt(option, index, {x, y}); url && !where.contains(url->toString()))
                where.insert(url->toString(), {x, y});
    EXPECT_EQ(where.keys(), (QStringList{"https://example.org/x", "https://example.org/y"}));

    // A click on a link opens it; one beside it does not.
    QTest::mouseClick(view->Bubbles()->viewport(), Qt::LeftButton, {}, l.Text.topLeft() + QPoint(1, 1));
    EXPECT_TRUE(opened.isEmpty()) << "the date is no link";
    QTest::mouseClick(view->Bubbles()->viewport(), Qt::LeftButton, {}, where.value(QStringLiteral("https://example.org/y")));
    EXPECT_EQ(opened, (QList<QUrl>{QUrl(QStringLiteral("https://example.org/y"))}));

    // The Menu key opens the bubble's menu; its link is the first one.
    view->Bubbles()->setCurrentIndex(index);
    const QPoint centre = view->Bubbles()->rect().center();
    QContextMenuEvent key(QContextMenuEvent::Keyboard, centre, view->Bubbles()->mapToGlobal(centre));
    QApplication::sendEvent(view->Bubbles(), &key);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    QStringList actions;
    for (QAction* action : menu->actions())
        actions << action->text();
    EXPECT_EQ(actions, (QStringList{"Copy text", "Copy link", "Show whole message"}));
    menu->findChild<QAction*>(QStringLiteral("acCopyText"))->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), text);
    menu->findChild<QAction*>(QStringLiteral("acCopyLink"))->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("https://example.org/x"));
    // Each menu is closed so that the next activePopupWidget lookup finds the newly opened one.
    menu->close();

    // Right-clicking a link copies that one.
    const QPoint onY = where.value(QStringLiteral("https://example.org/y"));
    // A mouse menu event goes to the viewport in viewport coordinates, at the point where the y
    // link was found, so that link is the one copied.
    QContextMenuEvent onLink(QContextMenuEvent::Mouse, onY, view->Bubbles()->viewport()->mapToGlobal(onY));
    QApplication::sendEvent(view->Bubbles()->viewport(), &onLink);
    menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    menu->findChild<QAction*>(QStringLiteral("acCopyLink"))->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("https://example.org/y"));
    menu->close();

    // A bubble without a link offers none; its whole text opens titled by chat and sender.
    core().SaveChatIn(accountId, chatId, QStringLiteral("plain"), QStringLiteral("them"), QStringLiteral("{G2}"));
    // Processing events lets the view add the new bubble before its rect is taken.
    QApplication::processEvents();
    const QRect plain = view->Bubbles()->visualRect(last(view));
    QContextMenuEvent click(QContextMenuEvent::Mouse, plain.center(), view->Bubbles()->viewport()->mapToGlobal(plain.center()));
    QApplication::sendEvent(view->Bubbles()->viewport(), &click);
    menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->findChild<QAction*>(QStringLiteral("acCopyLink")), nullptr);
    menu->findChild<QAction*>(QStringLiteral("acShowWhole"))->trigger();
    menu->close();
    auto* whole = view->findChild<QDialog*>(QStringLiteral("WholeText"));
    ASSERT_NE(whole, nullptr);
    // The title joins the chat's fullname and the sender with an em dash.
    EXPECT_EQ(whole->windowTitle(), QStringLiteral("Room \u2014 them"));
    auto* memo = whole->findChild<QPlainTextEdit*>(QStringLiteral("mmWholeText"));
    EXPECT_TRUE(memo->isReadOnly());
    EXPECT_TRUE(memo->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(memo->textInteractionFlags() & Qt::TextSelectableByKeyboard);
    // The text ends with a blank line and then the message, the same date, name, empty line,
    // message form the bubble uses.
    EXPECT_TRUE(memo->toPlainText().endsWith(QStringLiteral("\n\nplain")));
    whole->close();
}

TEST_F(ChatView, aLongMessageSaysShowMoreWhichOpensItWhole)
{
    // The text is 1041 characters past the display limit, so the bubble shows a cut text with a
    // More area.
    const QString text = QString(TBubbleDelegate::DisplayLimit + 1041, QLatin1Char('w'));
    core().SaveChatIn(accountId, chatId, text, QStringLiteral("them"), QStringLiteral("{G1}"));
    TFrChat* view = open();
    ASSERT_NE(view, nullptr);
    QList<QModelIndex> shown;
    const QModelIndex index = last(view);
    QStyleOptionViewItem option;
    option.initFrom(view->Bubbles()->viewport());
    option.rect = view->Bubbles()->visualRect(index);
    option.font = view->Bubbles()->font();
    const TBubbleDelegate::TLayout l = view->Delegate()->doLayout(option, index);
    ASSERT_FALSE(l.More.isEmpty());
    EXPECT_TRUE(l.Bubble.contains(l.More));
    // Scrolling moves the bubble, so the More area is worked out again from the new visual rect;
    // clicking the earlier l.More could miss it.
    view->Bubbles()->scrollTo(index, QAbstractItemView::PositionAtBottom);
    const QRect more = view->Delegate()->doLayout([&] {
        QStyleOptionViewItem o = option;
        o.rect = view->Bubbles()->visualRect(index);
        return o;
    }(), index).More;
    QTest::mouseClick(view->Bubbles()->viewport(), Qt::LeftButton, {}, more.center());
    auto* whole = view->findChild<QDialog*>(QStringLiteral("WholeText"));
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->windowTitle(), QStringLiteral("Room \u2014 them"));
    // The dialog must hold the entire text, past the display limit, not the cut version.
    EXPECT_TRUE(whole->findChild<QPlainTextEdit*>()->toPlainText().endsWith(text));
    whole->close();
}

TEST(DaySeparators, standBetweenBubblesOfDifferentDaysOnly)
{
    // Both a fixed date and delegate.Today below keep the "Today" and "Yesterday" labels from
    // depending on the clock.
    const QDate today(2026, 3, 10);
    TBubbleModel model;
    const auto at = [](QDate day, int hour) { return QVariant(QDateTime(day, QTime(hour, 0))); };
    model.Add({at(today.addDays(-7), 9), QStringLiteral("a"), QStringLiteral("old"), false});
    model.Add({at(today.addDays(-6), 9), QStringLiteral("a"), QStringLiteral("next day"), false});
    model.Add({at(today.addDays(-6), 18), QStringLiteral("a"), QStringLiteral("same day"), true});
    model.Add({QVariant(QStringLiteral("not a date")), QStringLiteral("a"), QStringLiteral("unreadable"), false});
    model.Add({at(today.addDays(-1), 23), QStringLiteral("a"), QStringLiteral("yesterday"), false});
    model.Add({at(today, 0), QStringLiteral("a"), QStringLiteral("today"), false});
    TBubbleDelegate delegate;
    delegate.Today = today;
    QStyleOptionViewItem option;
    // Only the width matters here; doLayout works out the height.
    option.rect = QRect(0, 0, 384, 10);
    option.font = QFont();
    // Traced by row: the first row gets none; row 1 changes day, so it gets the long date of day
    // -6; row 2 is the same day; row 3's date cannot be read; row 4, yesterday, comes after that
    // unreadable row and gets none; row 5 changes from yesterday to today.
    const QStringList expected{{}, QLocale().toString(today.addDays(-6), QLocale::LongFormat), {}, {}, {},
                               QStringLiteral("Today")};
    QStringList days;
    for (int row = 0; row < model.rowCount(); ++row) {
        const TBubbleDelegate::TLayout l = delegate.doLayout(option, model.index(row));
        days << l.DayText;
        // A day area exists exactly when there is day text.
        EXPECT_EQ(l.Day.isEmpty(), l.DayText.isEmpty());
        if (!l.Day.isEmpty()) {
            EXPECT_GT(l.Bubble.top(), l.Day.bottom()) << "the day stands over its bubble";
        }
        // The bubble text keeps its format: date, name, empty line, message.
        EXPECT_EQ(l.Lines, TBubbleModel::BubbleText(model.Bubble(row)).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    }
    EXPECT_EQ(days, expected) << "no separator touches the row whose date cannot be read";
    // Yesterday gets its own word even though no row above shows it.
    EXPECT_EQ(TBubbleDelegate::DayText(today.addDays(-1), today), QStringLiteral("Yesterday"));
}

TEST(Contrast, ratiosAndReadableColours)
{
    // The ratio is the same in either order; black against white gives the maximum, 21.
    EXPECT_NEAR(ContrastRatio(Qt::black, Qt::white), 21.0, 0.01);
    EXPECT_NEAR(ContrastRatio(Qt::white, Qt::black), 21.0, 0.01);
    EXPECT_NEAR(ContrastRatio(QColor(0x77, 0x77, 0x77), Qt::white), 4.48, 0.01);
    EXPECT_NEAR(ContrastRatio(QColor(0x1e, 0x90, 0xff), Qt::white), 3.24, 0.01);
    // A fully transparent colour laid over white gives plain white.
    EXPECT_EQ(telvora::ui::Over(QColor(0, 0, 0, 0), Qt::white), QColor(Qt::white));

    // Each result must reach kReadable and be fully opaque; only cases marked kept must come back
    // unchanged.
    const struct {
        QColor ink;
        QColor background;
        bool kept; // already readable: unchanged
    } cases[] = {
        {Qt::black, Qt::white, true},
        {QColor(0xe8, 0xe8, 0xe8), QColor(0x1e, 0x1e, 0x1e), true},
        {Qt::white, QColor(0x1e, 0x90, 0xff), false},        // white on the bubble blue
        {QColor(0x1e, 0x88, 0xe5), QColor(0x1e, 0x1e, 0x1e), false}, // the accent on a dark base
        {QColor(0x00, 0x00, 0xff), QColor(0x2d, 0x2d, 0x30), false}, // a light theme's link on dark
        {QColor(0x80, 0x80, 0x80), QColor(0x80, 0x80, 0x80), false}, // no contrast at all
        {QColor(0, 0, 0, 60), Qt::white, false},                      // faint text
        {Qt::black, QColor(0x40, 0x40, 0x40), false},                // towards white, not black
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.ink.name(QColor::HexArgb) + QStringLiteral(" on ") + c.background.name()).toStdString());
        const QColor readable = telvora::ui::Readable(c.ink, c.background);
        EXPECT_GE(ContrastRatio(readable, c.background), kReadable);
        EXPECT_EQ(readable.alpha(), 255);
        if (c.kept) {
            EXPECT_EQ(readable, c.ink);
        }
    }
}

// Every text the conversation and the lists paint on a dark system palette
// reads against what it is drawn on, and the program is dark there too.
TEST_F(ChatView, onADarkPaletteEveryTextTheViewsPaintReads)
{
    // The palette in force is saved and put back at the end, since setPalette changes it for the
    // whole application.
    const QPalette before = QApplication::palette();
    QApplication::setPalette(darkPalette());
    SetUp(); // the window, its account and chat again, under the dark palette
    core().SaveChatIn(accountId, chatId, QStringLiteral("from them, see https://example.org"), QStringLiteral("them"),
                      QStringLiteral("{G1}"));
    TFrChat* view = open();
    ASSERT_NE(view, nullptr);
    // Sending "mine" adds an outgoing bubble, so both directions of bubble are painted.
    QTest::keyClicks(view->EditLine(), QStringLiteral("mine"));
    QTest::keyClick(view->EditLine(), Qt::Key_Return);
    client->goOffline(); // a failed mark and the offline bar
    // Every row then reports a failed delivery, so the failed mark is painted too.
    view->Conversation()->Bubbles().SetDeliverySource([](qint64) { return TDelivery::Failed; });
    QTest::keyClicks(view->EditLine(), QStringLiteral("again"));
    QTest::keyClick(view->EditLine(), Qt::Key_Return);
    // A second chat with an unsent-to-the-eye "unread" message gives the chat list a row with
    // unread content to paint.
    core().FDMemChats().Append();
    core().FDMemChats().SetFieldByName(QStringLiteral("id"), QStringLiteral("other:") + accountId);
    core().FDMemChats().SetFieldByName(QStringLiteral("fullname"), QStringLiteral("Other"));
    core().FDMemChats().SetFieldByName(QStringLiteral("mqttid"), accountId);
    core().FDMemChats().Post();
    core().SaveChatIn(accountId, QStringLiteral("other:") + accountId, QStringLiteral("unread"), QStringLiteral("x"),
                      QStringLiteral("{G2}"));
    TMemTable& infos = core().FDMemInfos();
    infos.Append();
    infos.SetFieldByName(QStringLiteral("Info"), QStringLiteral("an info"));
    infos.SetFieldByName(QStringLiteral("Caption"), QStringLiteral("News"));
    // The MQTTID is the account written as host:port(user).
    infos.SetFieldByName(QStringLiteral("MQTTID"), QStringLiteral("127.0.0.1:1883(jdoe)"));
    infos.Post();
    QApplication::processEvents();

    int texts = 0;
    // Each row is painted twice, unselected and selected, into a probe that records every text
    // with its colour; the background under each text is read from the probe.
    const auto check = [&](const char* what, QListView* list) {
        SCOPED_TRACE(what);
        QAbstractItemModel* model = list->model();
        ASSERT_GT(model->rowCount(), 0);
        for (int row = 0; row < model->rowCount(); ++row) {
            for (const bool selected : {false, true}) {
                const QModelIndex index = model->index(row, 0);
                QStyleOptionViewItem option;
                option.initFrom(list->viewport());
                option.font = list->font();
                option.rect = QRect(0, 0, 300, 10);
                // The row height is taken from the delegate's own size hint, so the probe image
                // fits what it paints.
                option.rect.setHeight(list->itemDelegate()->sizeHint(option, index).height());
                if (selected)
                    option.state |= QStyle::State_Selected;
                TextColourProbe probe(option.rect.size());
                probe.image.fill(option.palette.color(QPalette::Base)); // the view's own background
                {
                    QPainter painter(&probe);
                    list->itemDelegate()->paint(&painter, option, index);
                }
                for (const TextColourProbe::Text& t : probe.texts) {
                    const QColor under = probe.BackgroundOf(t);
                    // The ink is laid over the background first, so translucent text is judged as
                    // it looks on screen.
                    EXPECT_GE(ContrastRatio(telvora::ui::Over(t.colour, under), under), kReadable)
                        << qPrintable(t.text) << " in " << qPrintable(t.colour.name()) << " on "
                        << qPrintable(under.name()) << " (row " << row << (selected ? ", selected)" : ")");
                    ++texts;
                }
            }
        }
    };
    check("conversation", view->Bubbles());
    check("chat list", form->FrChats()->ListView1());
    check("infos", form->FrInfo()->ListView1());
    check("servers", form->FrServers()->ListView1());
    // This guards against a probe that saw nothing, which would pass every check above.
    EXPECT_GT(texts, 20) << "the probe saw the texts";

    // A received bubble is dark on a dark palette (unmarked: opening at the
    // first unread message marks it for a moment).
    view->Conversation()->Bubbles().SetHighlight(0);
    QStyleOptionViewItem option;
    option.initFrom(view->Bubbles()->viewport());
    option.rect = QRect(0, 0, 300, 10);
    const QModelIndex received = view->Bubbles()->model()->index(0, 0);
    const TBubbleDelegate::TLayout l = view->Delegate()->doLayout(option, received);
    // The image height comes from the layout's size hint, so the whole bubble fits.
    QImage image(300, l.SizeHint.height(), QImage::Format_ARGB32);
    image.fill(option.palette.color(QPalette::Base));
    {
        QPainter painter(&image);
        view->Delegate()->paint(&painter, option, received);
    }
    // The sample is 3 pixels inside the bubble's left edge at its vertical centre, a point of fill
    // clear of the text.
    const QColor fill = image.pixelColor(l.Bubble.left() + 3, l.Bubble.center().y());
    // A luminance under 0.2 counts as dark here.
    EXPECT_LT(telvora::ui::Luminance(fill), 0.2) << qPrintable(fill.name());
    EXPECT_GE(ContrastRatio(l.Ink, fill), kReadable);

    // The bars are dark and read as well.
    for (QWidget* bar : std::initializer_list<QWidget*>{form->HealthBar(), form->findChild<TStorageBanner*>(),
                                                        form->findChild<TLogFileBanner*>()}) {
        ASSERT_NE(bar, nullptr);
        SCOPED_TRACE(bar->objectName().toStdString());
        const QPalette p = bar->palette();
        EXPECT_LT(telvora::ui::Luminance(p.color(QPalette::Window)), 0.2);
        EXPECT_GE(ContrastRatio(p.color(QPalette::WindowText), p.color(QPalette::Window)), kReadable);
    }
    // The window is torn down before the saved palette is restored.
    form.reset();
    QApplication::setPalette(before);
}

TEST_F(ChatView, addServerIsNotCutAtTheNarrowestWindow)
{
    // Each locale builds a new window, so the German labels are measured too.
    for (const QLocale& locale : {QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::German, QLocale::Germany)}) {
        start(locale);
        activate(form->ServersTab());
        // The window is narrowed to its minimum width hint before the button is checked.
        form->resize(form->minimumSizeHint().width(), form->height());
        QApplication::processEvents();
        QToolButton* add = form->sbNewServer();
        ASSERT_TRUE(add->isVisible());
        // The button must be at least its text width plus 8 pixels and at least its own size hint,
        // so its label is not cut in either locale.
        EXPECT_GE(add->width(), add->fontMetrics().horizontalAdvance(add->text()) + 8) << qPrintable(add->text());
        EXPECT_GE(add->width(), add->sizeHint().width());
    }
}
