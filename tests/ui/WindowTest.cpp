// The window's place and size on the screen, and what it shows at its narrowest.
#include "UiFixture.h"

#include "core/FakeMqttClient.h"
#include "ui/AccountStateStrip.h"
#include "ui/HealthBar.h"
#include "ui/ListItemDelegate.h"
#include "ui/PlainText.h"
#include "ui/ServerItemDelegate.h"

#include <QLayout>
#include <QListView>
#include <QPushButton>
#include <QTabBar>
#include <QHelpEvent>
#include <QScreen>
#include <QToolTip>

namespace {

using Window = UiFixture;

// The home in the fixture outlives the form, so the place must survive the close and the rebuild
// in start(), which makes a new form over the same profile.
TEST_F(Window, itsPlaceIsRememberedForTheNextWindowOnTheProfile)
{
    const QRect area = form->screen()->availableGeometry();
    // The size is grown to the form's minimum so setGeometry is not clamped and the check that
    // follows compares the asked place.
    const QRect place(area.topLeft() + QPoint(30, 40), QSize(400, 450).expandedTo(form->minimumSize()));
    form->setGeometry(place);
    ASSERT_EQ(form->geometry(), place);
    form->close();
    start(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(form->geometry(), place);
}

// Areas as QScreen::availableGeometry gives them, in device-independent pixels.
TEST(WindowPlace, fitsAnAvailableAreaAndComesBackOnlyWhereAScreenStillIs)
{
    const QSize first = TtelvoraForm::FirstSize;
    const QSize minimum(280, 300);
    const QMargins frame(4, 32, 4, 4);
    const QRect wide(0, 0, 1920, 1040);
    const QRect scaled(0, 0, 683, 360); // 1366x768 at scale 2, less a panel
    const QRect right(1920, 0, 1280, 1024);
    // An empty saved place stands for a first start.
    const QRect none;
    // Sizes lose the frame: for the tiny area, 200 less 4+4 gives 192 wide and 200 less 32+4 gives
    // 164 high, below the 280x300 minimum, so the area wins.
    const struct {
        const char* what;
        QRect saved;
        QList<QRect> areas;
        QRect area;  // where it must lie, frame included
        QSize size;  // the size it must have; empty: any that fits
    } cases[] = {
        {"first start", none, {wide, right}, wide, first},
        {"first start at scale 2", none, {scaled}, scaled, {384, 360 - 36}},
        {"remembered", {100, 120, 400, 600}, {wide}, wide, {400, 600}},
        {"remembered on the second screen", {2000, 100, 400, 600}, {wide, right}, right, {400, 600}},
        {"its screen is gone", {2000, 100, 400, 600}, {wide}, wide, first},
        {"partly off the screen", {1700, 600, 400, 600}, {wide}, wide, {400, 600}},
        {"larger than the screen now", {10, 10, 1200, 600}, {scaled}, scaled, {683 - 8, 360 - 36}},
        {"a tiny area wins over the minimum", none, {QRect(0, 0, 200, 200)}, QRect(0, 0, 200, 200), {192, 164}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // PlaceWindow is static, so these cases need no window.
        const QRect place = TtelvoraForm::PlaceWindow(c.saved, c.areas, first, minimum, frame);
        // The frame is added back so the outer edge, not just the client area, must lie in the
        // expected area.
        EXPECT_TRUE(c.area.contains(place.marginsAdded(frame)))
            << place.x() << "," << place.y() << " " << place.width() << "x" << place.height();
        EXPECT_EQ(place.size(), c.size);
    }
    // The cases check only containment and size, so a place that already fits is checked here for
    // keeping its corner.
    EXPECT_EQ(TtelvoraForm::PlaceWindow({100, 120, 400, 600}, {wide}, first, minimum, frame).topLeft(), QPoint(100, 120))
        << "a place that fits stays where it was";
}

// The narrowest window: the buttons whole, side by side, the title cut; a long
// state line cut too, the whole of it in its tooltip.
TEST_F(Window, atTheNarrowestWidthNothingOverlapsAndLongLinesAreCut)
{
    // start() replaces the form but keeps the home, so the de_DE round still holds the en_US
    // round's account.
    for (const char* language : {"en_US", "de_DE"}) {
        SCOPED_TRACE(language);
        start(QLocale(QString::fromLatin1(language)));
        const QString id = addAccount(QStringLiteral("10.0.0.1"), QStringLiteral("1883"), QStringLiteral("anna"));
        // The cast holds because start() makes every client a FakeMqttClient; a long refusal gives
        // a state line long enough to be cut.
        static_cast<FakeMqttClient*>(core().Mqtts()->Find(id))
            ->fail(QStringLiteral("[TMQTTSocket.Initialize] : Connection refused by the server at 10.0.0.1"), 10000);
        activate(form->ServersTab());
        // Width 1 lets the layouts clamp the window to its minimum width; activating the window's
        // and header's layouts applies the geometry before it is read.
        form->resize(1, form->height());
        form->layout()->activate();
        form->Header()->layout()->activate();
        const int narrowest = form->width();
        EXPECT_LE(narrowest, 384);

        QWidget* controls[] = {form->sbSearch(), form->Label1(), form->sbNewServer()};
        const QRect bar = form->Header()->rect();
        // Each pair of controls is checked once, j starting after i.
        for (int i = 0; i < 3; ++i) {
            const QRect r = controls[i]->geometry();
            EXPECT_TRUE(controls[i]->isVisible()) << i;
            EXPECT_TRUE(bar.contains(r)) << i;
            for (int j = i + 1; j < 3; ++j)
                EXPECT_FALSE(r.intersects(controls[j]->geometry())) << i << " overlaps " << j;
        }
        EXPECT_EQ(form->HealthBar()->toolTip(), telvora::ui::PlainToolTip(form->HealthBar()->FullText()));
        for (QToolButton* button : {form->sbSearch(), form->sbNewServer()})
            EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(button->text())) << "a button is never cut";

        // A server row's state line, cut in the row, is whole in its tooltip.
        QListView* list = form->FrServers()->ListView1();
        // Five pixels above the bottom edge and 20 right of the left edge lie inside the row.
        const QModelIndex row = list->model()->index(list->model()->rowCount() - 1, 0);
        const QPoint at = list->visualRect(row).bottomLeft() + QPoint(20, -5);
        // The tooltip event is sent straight to the viewport, so no hover delay is needed.
        QHelpEvent help(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
        QApplication::sendEvent(list->viewport(), &help);
        EXPECT_EQ(QToolTip::text(), telvora::ui::PlainToolTip(form->FrServers()->HealthDelegate()->StateText(row)));
        // Hidden so the tooltip does not carry into the next round.
        QToolTip::hideText();

        // The account's state in the editor, at this width.
        // The profile keeps the account of the round before: this round's is the one opened.
        const QAbstractItemModel* accounts = form->FrServers()->Model();
        // Only the row whose id is this round's account is clicked.
        for (int row = 0; row < accounts->rowCount(); ++row)
            if (TListItemDelegate::Field(accounts->index(row, 0), QStringLiteral("id")).toString() == id)
                form->FrServers()->ListView1Click(accounts->index(row, 0));
        ASSERT_EQ(editor().AccountId(), id);
        auto* state = form->AccountState()->StateLabel();
        ASSERT_TRUE(state->isVisible());
        form->layout()->activate();
        EXPECT_TRUE(state->FullText().contains(QStringLiteral("10.0.0.1 —"))) << qPrintable(state->FullText());
        EXPECT_EQ(form->width(), narrowest) << "the window does not grow when the editor opens";
        EXPECT_LE(state->width(), narrowest);
        // U+2026 is the ellipsis added when the text is elided.
        EXPECT_TRUE(state->text().endsWith(QChar(0x2026))) << qPrintable(state->text());
        EXPECT_EQ(state->toolTip(), telvora::ui::PlainToolTip(state->FullText()));
        // The shown, cut text must fit the label's contents width.
        EXPECT_LE(state->fontMetrics().horizontalAdvance(state->text()), state->contentsRect().width());
        // Leaving the editor returns the form to the list before the next round starts over.
        editor().spBack()->click();
    }
}

// The controls Tab reaches from `from`, in order, once round.
QList<QWidget*> tabChain(QWidget* from)
{
    QList<QWidget*> chain;
    from->setFocus();
    // The walk stops when focus comes back to a widget already seen, when nothing has focus, or
    // after 40 steps if the chain never closes.
    for (int i = 0; i < 40 && QApplication::focusWidget() && !chain.contains(QApplication::focusWidget()); ++i) {
        chain << QApplication::focusWidget();
        QTest::keyClick(chain.last(), Qt::Key_Tab);
        // Posted events are flushed so the focus move is applied before focusWidget is read again.
        QCoreApplication::sendPostedEvents();
    }
    return chain;
}

// Whether a user can Tab to the widget: shown, usable, taking focus from the keyboard.
bool tabbable(const QWidget* w)
{
    // A widget with a focus proxy is left out, since Tab gives its focus to the proxy.
    return w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy();
}

TEST_F(Window, tabReachesEveryControlInOrderAndAListShowsItsRow)
{
    // Key clicks move focus only in the active window.
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    addAccount(QStringLiteral("10.0.0.1"), QStringLiteral("1883"), QStringLiteral("anna"));
    activate(form->ServersTab());
    QListView* list = form->FrServers()->ListView1();
    // With no selection, the test can see that tabbing into the list selects a row.
    list->selectionModel()->clear();
    const QList<QWidget*> main = tabChain(form->sbSearch());
    ASSERT_GE(main.size(), 4);
    EXPECT_EQ(main.mid(0, 4), (QList<QWidget*>{form->sbSearch(), form->sbNewServer(),
                                               form->MainTabControl()->TabBar(), list}))
        << "the header from left to right, the strip, the list";
    EXPECT_FALSE(list->selectionModel()->selectedRows().isEmpty()) << "the row the keys act on is shown";
    // The window() check leaves out widgets that belong to another top-level window.
    for (QWidget* w : form->findChildren<QWidget*>())
        if (tabbable(w) && w->window() == form.get())
            EXPECT_TRUE(main.contains(w)) << qPrintable(w->objectName());

    // Clicking the first row opens the editor, whose own chain starts at the host box.
    form->FrServers()->ListView1Click(form->FrServers()->Model()->index(0, 0));
    const QList<QWidget*> inEditor = tabChain(editor().edHost());
    for (QWidget* w : editor().findChildren<QWidget*>())
        if (tabbable(w))
            EXPECT_TRUE(inEditor.contains(w)) << qPrintable(w->objectName());
    // The reconnect button lies outside the editor's children, yet must be reached from it.
    EXPECT_TRUE(inEditor.contains(form->AccountState()->ReconnectButton()));
}

} // namespace
