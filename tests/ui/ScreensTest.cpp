/*
 * Tests the chat client's screens: how the bubble delegate lays out message rows, how info rows
 * are grouped by caption, how the log memo is fed from a log book in per-frame batches, and how
 * the chat frame opens, sends, shows failures and windows a long history. Widget tests run on
 * UiFixture, which supplies core() and form. The Chat fixture adds one chat row to the chats table
 * and switches to the chats tab before each test. Layout and log batches happen later in the event
 * loop, so several tests poll with QTest::qWaitFor before they check.
 */
#include "UiFixture.h"
#include "support/HandOver.h"

#include "core/BubbleModel.h"
#include "core/ChatConversation.h"
#include "core/LogBook.h"
#include "core/MemTable.h"
#include "ui/BubbleDelegate.h"
#include "ui/Contrast.h"
#include "ui/FrChat.h"
#include "ui/FrChats.h"
#include "ui/FrInfo.h"
#include "ui/FrLog.h"
#include "ui/Lang.h"
#include "ui/ListItemDelegate.h"
#include "ui/PlainText.h"

#include <QDateTime>
#include <QFontMetrics>
#include <QLabel>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSqlDatabase>
#include <QTextDocument>
#include <QToolButton>

namespace {

// Account id used both as the chat row's mqttid and as the account argument of SaveChatIn.
const QString kAccount = QStringLiteral("{00000000-0000-0000-0000-0000000000A1}");
// The chat id ends with the account id, tying this chat to kAccount.
const QString kChat = QStringLiteral("telvora/client/chat/lobby:") + kAccount;

// The fourth field of each added bubble is the outgoing flag, and it alone separates row 0 from
// row 1 here. Outgoing rows lay out with Left set: picture before bubble, bubble centre left of
// 192, half of 384.
TEST(BubbleDelegate, sideAndColoursFollowTheDirection)
{
    TBubbleModel model;
    const QDateTime when(QDate(2024, 5, 1), QTime(9, 30));
    model.Add({when, QStringLiteral("me"), QStringLiteral("sent by me"), true});
    model.Add({when, QStringLiteral("them"), QStringLiteral("received"), false});
    model.Add({when, QStringLiteral("them"), QStringLiteral("a long message ").repeated(30), false});
    TBubbleDelegate delegate;
    QStyleOptionViewItem option;
    // Only the width matters: doLayout computes its own SizeHint, which the wrap check below
    // compares between rows.
    option.rect = QRect(0, 0, 384, 10);
    option.font = QFont();

    const auto out = delegate.doLayout(option, model.index(0));
    EXPECT_TRUE(out.Left);
    // The model's blue, as dark as its white text needs to read.
    EXPECT_NEAR(out.Fill.hueF(), QColor::fromRgba(0xFF1E90FF).hueF(), 0.02);
    EXPECT_EQ(out.Ink, QColor::fromRgba(0xFFFFFFFF));
    // Whatever shade of blue is chosen, white ink on it must reach the readable contrast ratio.
    EXPECT_GE(telvora::ui::ContrastRatio(out.Ink, out.Fill), telvora::ui::kReadable);
    EXPECT_LT(out.Picture.left(), out.Bubble.left());
    EXPECT_LT(out.Bubble.center().x(), 384 / 2);

    const auto in = delegate.doLayout(option, model.index(1));
    EXPECT_FALSE(in.Left);
    EXPECT_EQ(in.Fill, QColor::fromRgba(0xFFDDDDDD));
    EXPECT_EQ(in.Ink, QColor::fromRgba(0xFF000000));
    EXPECT_GT(in.Picture.left(), in.Bubble.right());
    EXPECT_GT(in.Bubble.center().x(), 384 / 2);
    // 383 is the last pixel column of a 384-wide rect, since QRect::right() is left + width - 1,
    // so the picture stays inside the row.
    EXPECT_LE(in.Picture.right(), 383);

    for (const auto& l : {out, in}) {
        EXPECT_EQ(l.Picture.size(), QSize(24, 24));
        EXPECT_TRUE(l.Bubble.contains(l.Text));
        // Three newlines join four parts, and no carriage return may reach the drawn text.
        EXPECT_EQ(l.Lines.count(QLatin1Char('\n')), 3) << "date, sender, empty line, text";
        EXPECT_FALSE(l.Lines.contains(QLatin1Char('\r')));
    }
    // A long text wraps inside the bubble instead of running off the row.
    const auto wrapped = delegate.doLayout(option, model.index(2));
    // Three quarters of 384 caps the bubble at 288 pixels, however long the text.
    EXPECT_LE(wrapped.Bubble.width(), 384 * 3 / 4);
    EXPECT_GE(wrapped.Bubble.left(), 0);
    EXPECT_GT(wrapped.SizeHint.height(), in.SizeHint.height());

    // So does a word wider than the bubble.
    model.Add({when, QStringLiteral("them"), QStringLiteral("https://example.org/") + QString(300, QLatin1Char('x')), false});
    const auto word = delegate.doLayout(option, model.index(3));
    // Re-measures the laid-out Lines in the Text rect with the delegate's own flags. An unbroken
    // 300-character word would measure wider than Text and fail the check.
    const QRect drawn = QFontMetrics(option.font).boundingRect(word.Text, word.Flags, word.Lines);
    EXPECT_TRUE(word.Text.contains(drawn)) << drawn.width() << " wide in " << word.Text.width();
    EXPECT_GE(word.Bubble.left(), 0);
}

using Screens = UiFixture;

// Captions News, News, Alerts, News give headers true, false, true, true. A row starts a group
// when its caption differs from the row before, so the final News gets its own header after
// Alerts.
TEST_F(Screens, infoRowsAreGroupedUnderTheirCaption)
{
    TMemTable& infos = core().FDMemInfos();
    for (const char* caption : {"News", "News", "Alerts", "News"}) {
        infos.Append();
        infos.SetFieldByName(QStringLiteral("Info"), QStringLiteral("text"));
        infos.SetFieldByName(QStringLiteral("Caption"), QString::fromLatin1(caption));
        infos.SetFieldByName(QStringLiteral("MQTTID"), QStringLiteral("127.0.0.1:1883(jdoe)"));
        infos.Post();
    }
    // Text shows the Info field and Detail the MQTTID field of the same row.
    TListItemDelegate* d = form->FrInfo()->Delegate();
    const QList<bool> headers{d->StartsGroup(infos.index(0)), d->StartsGroup(infos.index(1)),
                              d->StartsGroup(infos.index(2)), d->StartsGroup(infos.index(3))};
    EXPECT_EQ(headers, (QList<bool>{true, false, true, true}));
    EXPECT_EQ(d->Text(infos.index(0)), QStringLiteral("text"));
    EXPECT_EQ(d->Detail(infos.index(0)), QStringLiteral("127.0.0.1:1883(jdoe)"));
    EXPECT_EQ(form->FrInfo()->ListView1()->model()->rowCount(), 4);
}

TEST_F(Screens, logLinesAppendAtTheEnd)
{
    core().WriteLog(QStringLiteral("first"));
    core().WriteLog(QStringLiteral("second"));
    // Lines reach the memo in batches, once per frame.
    (void)QTest::qWaitFor([&] { return form->FrLog()->mmLog()->toPlainText().endsWith(QStringLiteral("second")); }, 5000);
    const QString text = form->FrLog()->mmLog()->toPlainText();
    EXPECT_TRUE(text.endsWith(QStringLiteral("first\nsecond"))) << qPrintable(text);
}

// A flood of lines faster than the memo takes them per frame: the memo catches
// up over several frames, in order, and ends holding exactly what the book
// holds, also when the book dropped lines the memo had not shown yet.
TEST(LogView, aFloodIsShownOverSeveralFramesAndEndsAsTheBookHoldsIt)
{
    // bookLines is the book's line capacity and written the number of lines written into it.
    const struct {
        const char* name;
        int bookLines;
        int written;
    } cases[] = {
        {"the book keeps every line", 5000, 1500},
        {"the book drops lines the memo never showed", 300, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 64 MiB byte limit is far above what these lines take, so only the line count trims
        // the book.
        TLogBook book(c.bookLines, qsizetype(64) * 1024 * 1024);
        TFrLog view(book);
        for (int i = 0; i < c.written; ++i)
            book.Write(QStringLiteral("line %1").arg(i));
        QStringList expected;
        for (int i = c.written - qMin(c.bookLines, c.written); i < c.written; ++i)
            expected << QStringLiteral("line %1").arg(i);

        // Each line of the memo is one block of its document.
        const auto memoLines = [&] { return view.mmLog()->document()->blockCount(); };
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view.mmLog()->toPlainText().isEmpty(); }, 5000));
        // The first frame that shows anything must show fewer lines than the final text, proving
        // the flood is split over frames.
        EXPECT_LT(memoLines(), expected.size()) << "one frame took the whole flood";
        EXPECT_TRUE(QTest::qWaitFor([&] { return view.mmLog()->toPlainText().endsWith(expected.last()); }, 20000));
        // Exact equality checks order and that no line the book dropped is left in the memo.
        EXPECT_EQ(view.mmLog()->toPlainText(), expected.join(QLatin1Char('\n')));
        EXPECT_EQ(view.Lines(), expected);
    }
}

// Fixture with one chat row whose fullname, description and mqttid the chat tests read back, with
// the chats tab active.
class Chat : public UiFixture {
protected:
    void SetUp() override
    {
        UiFixture::SetUp();
        TMemTable& chats = core().FDMemChats();
        chats.Append();
        chats.SetFieldByName(QStringLiteral("id"), kChat);
        // The trailing space is kept on purpose; the open test expects FullText to return it
        // unchanged.
        chats.SetFieldByName(QStringLiteral("fullname"), QStringLiteral("Lobby 127.0.0.1:1883(jdoe) "));
        chats.SetFieldByName(QStringLiteral("description"), QStringLiteral("everyone"));
        chats.SetFieldByName(QStringLiteral("mqttid"), kAccount);
        chats.Post();
        activate(form->ChatsTab());
    }
    // Opens the chat the way a click on the first row of the chats list does.
    void openChat() { form->FrChats()->ListView1Click(core().FDMemChats().index(0)); }
    // Looks the chat frame up by object name; it is nullptr until a chat has been opened.
    TFrChat* frame() { return form->findChild<TFrChat*>(QStringLiteral("FrChat")); }
};

TEST_F(Chat, openingShowsTheConversationAndBackReturnsToTheList)
{
    core().SaveChatIn(kAccount, kChat, QStringLiteral("before opening"), QStringLiteral("them"), QStringLiteral("{G1}"));
    // Saving a message alone must not create a chat frame; only opening the chat does.
    EXPECT_EQ(frame(), nullptr) << "a message alone makes no conversation";

    openChat();
    ASSERT_NE(frame(), nullptr);
    TFrChat* view = frame();
    EXPECT_EQ(activeTab(), QStringLiteral("ChatTab"));
    EXPECT_FALSE(form->Header()->isVisible());
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(view->ChatID, kChat);
    EXPECT_EQ(view->lbChat()->FullText(), QStringLiteral("Lobby 127.0.0.1:1883(jdoe) "));
    EXPECT_EQ(view->SendButton()->text(), QStringLiteral("SEND"));
    EXPECT_EQ(view->Bubbles()->model()->rowCount(), 1);
    EXPECT_EQ(QApplication::focusWidget(), view->EditLine());
    // Six Tab presses: focus must never reach a widget inside the main tab control while the
    // conversation is shown.
    for (int i = 0; i < 6; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_FALSE(form->MainTabControl()->isAncestorOf(QApplication::focusWidget()))
            << "the tab strip beneath the conversation takes no keys";
    }

    view->SpeedButton1()->click();
    EXPECT_EQ(activeTab(), QStringLiteral("ChatsTab"));
    EXPECT_TRUE(form->Header()->isVisible());
    EXPECT_FALSE(view->isVisible());

    openChat();
    // Reopening reuses the existing frame rather than creating a second one.
    EXPECT_EQ(frame(), view) << "the same view opens again";
    EXPECT_EQ(form->findChildren<TFrChat*>().size(), 1);
}

TEST_F(Chat, sendsByButtonAndByEnter)
{
    openChat();
    TFrChat* view = frame();
    ASSERT_NE(view, nullptr);
    // Counts bubbles already present so the two sends can be located by offset.
    const int before = view->Conversation()->Bubbles().BubbleCount();
    view->EditLine()->setFocus();
    QTest::keyClicks(view->EditLine(), QStringLiteral("by enter"));
    QTest::keyClick(view->EditLine(), Qt::Key_Return);
    // Enter sends and clears the edit line, just as the button does.
    EXPECT_TRUE(view->EditLine()->text().isEmpty());
    QTest::keyClicks(view->EditLine(), QStringLiteral("by button"));
    view->SendButton()->click();
    EXPECT_TRUE(view->EditLine()->text().isEmpty());
    const TBubbleModel& bubbles = view->Conversation()->Bubbles();
    ASSERT_EQ(bubbles.BubbleCount(), before + 2);
    EXPECT_EQ(bubbles.Bubble(before).Text, QStringLiteral("by enter"));
    EXPECT_TRUE(bubbles.Bubble(before).Outgoing);
    EXPECT_EQ(bubbles.Bubble(before + 1).Text, QStringLiteral("by button"));
}

TEST_F(Chat, aMessageThatFailsLaterShowsItsWholeNoticeInANarrowWindow)
{
    // A 300-pixel-wide window narrows the bubble so the failure notice has to wrap.
    form->resize(300, form->height());
    openChat();
    TFrChat* view = frame();
    ASSERT_NE(view, nullptr);
    QTest::keyClicks(view->EditLine(), QStringLiteral("written offline"));
    QTest::keyClick(view->EditLine(), Qt::Key_Return);
    QApplication::processEvents(); // the list has laid the new bubble out
    TBubbleModel& bubbles = view->Conversation()->Bubbles();
    const QModelIndex index = bubbles.index(bubbles.rowCount() - 1);
    // A positive row id shows the sent message was stored; DeliveryChanged needs this id below.
    const qint64 rowId = index.data(TBubbleModel::RowIdRole).toLongLong();
    ASSERT_GT(rowId, 0);
    QListView* list = view->Bubbles();
    // Height of the row while queued, before the notice appears.
    const int queuedHeight = list->visualRect(index).height();

    // The retries run out while the conversation is on screen.
    bubbles.SetDeliverySource([](qint64) { return TDelivery::Failed; });
    bubbles.DeliveryChanged(rowId);
    QApplication::processEvents();

    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, list->viewport()->width(), 0);
    option.font = list->font();
    const TBubbleDelegate::TLayout l = view->Delegate()->doLayout(option, index);
    // The notice is measured in the Status rect narrowed on the right by one font height plus 4
    // pixels. Its wrapped height must still fit the rect's height.
    const QRect notice = l.Status.adjusted(0, 0, -QFontMetrics(option.font).height() - 4, 0);
    EXPECT_LE(QFontMetrics(option.font).boundingRect(notice, Qt::TextWordWrap, l.StatusText).height(), notice.height())
        << "the notice is not cut";
    // The list's row height matches the new SizeHint, so the view re-laid the row after the
    // change.
    EXPECT_EQ(list->visualRect(index).height(), l.SizeHint.height()) << "the row grew with its bubble";
    EXPECT_GE(list->visualRect(index).height(), queuedHeight);
}

TEST_F(Chat, aSendTheHistoryRefusesKeepsTheTextAndAnAcceptedOneShowsAtTheBottom)
{
    // Thirty stored messages make the list tall enough to scroll.
    for (int i = 0; i < 30; ++i)
        core().SaveChatIn(kAccount, kChat, QStringLiteral("earlier %1").arg(i), QStringLiteral("them"),
                          QStringLiteral("{G%1}").arg(i));
    openChat();
    TFrChat* view = frame();
    ASSERT_NE(view, nullptr);
    QListView* list = view->Bubbles();
    QScrollBar* scroll = list->verticalScrollBar();
    (void)QTest::qWaitFor([&] { return scroll->maximum() > 0; }, 5000);
    ASSERT_GT(scroll->maximum(), 0);
    scroll->setValue(scroll->minimum()); // the user reads older messages
    const TBubbleModel& bubbles = view->Conversation()->Bubbles();
    const int before = bubbles.BubbleCount();

    QSqlQuery refuse(core().Database().FDConnection());
    // This SQLite trigger aborts every insert into chats with the message 'history refuses'. The
    // send therefore fails, and stderr is captured to check the error is reported.
    ASSERT_TRUE(refuse.exec(QStringLiteral(
        "create trigger refuse before insert on chats begin select raise(abort, 'history refuses'); end")));
    QTest::keyClicks(view->EditLine(), QStringLiteral("not lost"));
    testing::internal::CaptureStderr();
    view->SendButton()->click();
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("history refuses"), std::string::npos) << reported;
    // A refused send keeps the typed text and adds no bubble.
    EXPECT_EQ(view->EditLine()->text(), QStringLiteral("not lost"));
    EXPECT_EQ(bubbles.BubbleCount(), before);

    ASSERT_TRUE(refuse.exec(QStringLiteral("drop trigger refuse")));
    // Once the trigger is dropped, the same kept text is sent by clicking again.
    view->SendButton()->click();
    EXPECT_TRUE(view->EditLine()->text().isEmpty());
    ASSERT_EQ(bubbles.BubbleCount(), before + 1);
    EXPECT_EQ(bubbles.Bubble(before).Text, QStringLiteral("not lost"));
    const QModelIndex sent = list->model()->index(list->model()->rowCount() - 1, 0);
    const auto shown = [&] { return list->viewport()->rect().contains(list->visualRect(sent)); };
    (void)QTest::qWaitFor(shown, 5000);
    EXPECT_TRUE(shown()) << "the message just sent is in view, although the user had scrolled up";
    EXPECT_EQ(scroll->value(), scroll->maximum());
}

TEST_F(Chat, aLongHistoryOpensAtTheLastBubbleAndLoadsOlderOnesWhenScrolledUp)
{
    // The history is 150 rows longer than the window, so older rows remain to be loaded.
    const int total = TBubbleModel::WindowSize + 150;
    // A history stored in an earlier run: the view is made when the chat opens.
    TTableCursor& history = core().FDChats();
    // All inserts run in one transaction, committed after the loop. inout alternates between 0 and
    // 1.
    QSqlDatabase::database(history.ConnectionName()).transaction();
    for (int i = 0; i < total; ++i) {
        history.Insert();
        history.SetFieldByName(QStringLiteral("chatid"), kChat);
        history.SetFieldByName(QStringLiteral("text"), QStringLiteral("message %1").arg(i));
        history.SetFieldByName(QStringLiteral("inout"), i % 2);
        history.SetFieldByName(QStringLiteral("guid"), QStringLiteral("{G%1}").arg(i));
        history.SetFieldByName(QStringLiteral("username"), QStringLiteral("them"));
        history.Post();
    }
    QSqlDatabase::database(history.ConnectionName()).commit();
    openChat();
    TFrChat* view = frame();
    ASSERT_NE(view, nullptr);
    QListView* list = view->Bubbles();
    QScrollBar* scroll = list->verticalScrollBar();
    // The view lays its rows out later, in the event loop.
    (void)QTest::qWaitFor([&] { return scroll->maximum() > 0 && scroll->value() == scroll->maximum(); }, 5000);
    // The view sees a window of the newest bubbles, not the whole history.
    EXPECT_EQ(list->model()->rowCount(), TBubbleModel::WindowSize);
    EXPECT_GT(scroll->maximum(), 0);
    EXPECT_EQ(scroll->value(), scroll->maximum());

    scroll->setValue(scroll->minimum());
    // Scrolling to the top loads older rows. Because rows are added above, the scroll value moves
    // off the minimum and the bubble being read stays in place.
    ASSERT_TRUE(QTest::qWaitFor([&] { return scroll->value() > scroll->minimum(); }, 5000));
    EXPECT_GT(list->model()->rowCount(), TBubbleModel::WindowSize);
    EXPECT_GT(scroll->value(), scroll->minimum()) << "the bubble being read stays in place";

    // A new message while the user reads older ones does not yank the view down.
    const int reading = scroll->value();
    const int before = view->Conversation()->Bubbles().BubbleCount();
    core().SaveChatIn(kAccount, kChat, QStringLiteral("new"), QStringLiteral("them"), QStringLiteral("{NEW}"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->Conversation()->Bubbles().BubbleCount() > before; }, 5000));
    // What the view was asked to do with it has run once calls queued behind it have.
    ASSERT_TRUE(telvora::test::deliverHandedOver());
    EXPECT_EQ(scroll->value(), reading);
    // One's own message does: it shows at the bottom.
    QTest::keyClicks(view->EditLine(), QStringLiteral("mine"));
    view->SendButton()->click();
    // Sending one's own message scrolls to the maximum even though the user had scrolled up.
    EXPECT_TRUE(QTest::qWaitFor([&] { return scroll->value() == scroll->maximum(); }, 5000));
}

} // namespace

// Outgoing rows get row ids 1 to 5, so states[rowId - 1] gives each its matching state; the
// incoming row has id 6.
TEST(BubbleDelegate, outgoingBubblesEndInTheirDeliveryStateAndAFailedOneSaysSo)
{
    TBubbleModel model;
    const QDateTime when(QDate(2024, 5, 1), QTime(9, 30));
    const TDelivery states[] = {TDelivery::Queued, TDelivery::Sent, TDelivery::Delivered, TDelivery::Failed,
                                TDelivery::Abandoned};
    constexpr int kOutgoing = int(std::size(states));
    for (int i = 0; i < kOutgoing; ++i)
        model.Add({when, QStringLiteral("me"), QStringLiteral("hi"), true, i + 1});
    model.Add({when, QStringLiteral("them"), QStringLiteral("hi"), false, kOutgoing + 1});
    model.SetDeliverySource([&](qint64 rowId) {
        const TDelivery state = states[rowId - 1];
        // The third argument is true only for the Abandoned state.
        return TDeliveryStatus(state, {}, state == TDelivery::Abandoned);
    });
    TBubbleDelegate delegate;
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 384, 10);
    option.font = QFont();

    for (int row = 0; row < kOutgoing; ++row) {
        const auto l = delegate.doLayout(option, model.index(row));
        EXPECT_EQ(l.Delivery, states[row]);
        EXPECT_TRUE(l.Bubble.contains(l.Status));
        EXPECT_GT(l.Status.top(), l.Text.bottom()) << "below the text";
        // Status text is non-empty exactly for Failed and Abandoned; the other states show an
        // empty notice.
        EXPECT_EQ(l.StatusText.isEmpty(), states[row] != TDelivery::Failed && states[row] != TDelivery::Abandoned);
    }
    // An abandoned message says why and offers nothing: its account is gone.
    EXPECT_EQ(delegate.doLayout(option, model.index(4)).StatusText, TLang::Text(TBubbleDelegate::AbandonedText));
    // Where the notice fits one line, a state change keeps the row's height.
    EXPECT_EQ(delegate.doLayout(option, model.index(0)).SizeHint.height(),
              delegate.doLayout(option, model.index(3)).SizeHint.height());
    // The incoming row has no delivery state, so its Status rect is empty.
    EXPECT_TRUE(delegate.doLayout(option, model.index(kOutgoing)).Status.isEmpty());
}
