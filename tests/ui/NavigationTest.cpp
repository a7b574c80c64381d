/*
 * Checks the swipe recognizer on its own and then the window's navigation: the state the window
 * opens in, swipes that step between visible tabs, a mouse drag over the log read as a swipe, when
 * the Add Server button shows, and the header that hides while the editor is open. Each stroke
 * case feeds a fresh recognizer a press, a move at the stroke's midpoint and a release. The
 * fixture tests drive the form through activate and read the tab shown through activeTab.
 */
#include "UiFixture.h"

#include "ui/FrLog.h"
#include "ui/SwipeRecognizer.h"

#include <QPlainTextEdit>
#include <QTabBar>
#include <QToolButton>

namespace {

using TDirection = TSwipeRecognizer::TDirection;

struct StrokeCase {
    const char* name;
    QPoint end;       // the stroke starts at (200, 200)
    qint64 duration;  // ms
    TDirection want;
};

TEST(SwipeRecognizer, tellsSwipesFromTapsDragsAndDiagonals)
{
    // The cases sit around the 40-pixel minimum: 39 pixels is short and 40 counts. The diagonal
    // moves 70 left and 60 up, so no direction wins; the tap moves 2 pixels in 80 ms.
    const StrokeCase cases[] = {
        {"leftward stroke", {120, 205}, 200, TDirection::Left},
        {"rightward stroke", {280, 195}, 200, TDirection::Right},
        {"upward stroke", {205, 120}, 200, TDirection::Up},
        {"downward stroke", {200, 290}, 200, TDirection::Down},
        {"tap", {202, 201}, 80, TDirection::None},
        {"just short of the distance", {161, 200}, 200, TDirection::None},
        {"exactly the distance", {160, 200}, 200, TDirection::Left},
        {"diagonal", {130, 140}, 200, TDirection::None},
        {"too slow, a drag", {100, 200}, TSwipeRecognizer::kMaxDuration + 1, TDirection::None},
    };
    for (const StrokeCase& c : cases) {
        // A fresh recognizer for each case, so no stroke carries state into the next; here 80
        // yields a minimum distance of 40.
        TSwipeRecognizer r(80);
        ASSERT_EQ(r.MinDistance(), 40);
        r.Press({200, 200}, 1000);
        // The midpoint move at half the duration gives the recognizer a path between the press and
        // the release.
        r.Move((QPoint{200, 200} + c.end) / 2, 1000 + c.duration / 2);
        EXPECT_EQ(r.Release(c.end, 1000 + c.duration), c.want) << c.name;
    }
    TSwipeRecognizer r;
    // A release with no press before it yields None rather than a direction.
    EXPECT_EQ(r.Release({0, 0}, 10), TDirection::None) << "a release without a press";
}

using Navigation = UiFixture;

TEST_F(Navigation, windowOpensOnTheLogWithHeaderAndWithoutAddServer)
{
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Ostrival telvora"));
    EXPECT_EQ(form->size(), QSize(384, 567));
    EXPECT_EQ(activeTab(), QStringLiteral("LogTab"));
    EXPECT_TRUE(form->Header()->isVisible());
    EXPECT_FALSE(form->sbNewServer()->isVisible());
    EXPECT_FALSE(form->FrNewServer()->isVisible());
    EXPECT_EQ(form->Label1()->text(), QStringLiteral("OSTRIVAL TELVORA"));
    EXPECT_EQ(form->MainTabControl()->StripCaptions(),
              (QStringList{QStringLiteral("INFOS"), QStringLiteral("CHATS"), QStringLiteral("SERVERS"), QStringLiteral("LOG")}));
    // Every named control is findable by its name.
    for (const char* name : {"Header", "Label1", "sbNewServer", "MainTabControl", "Footer", "InfoTab", "ChatsTab",
                             "ServersTab", "NewServerTab", "LogTab", "ChatTab", "FrServers", "FrNewServer", "FrLog",
                             "FrInfo", "FrChats", "mmLog", "ToolBar1", "spBack", "spSave", "spDelete", "lbNewServer",
                             "edHost", "edPort", "edUsername", "edPassword", "ImageIn", "Imageout"})
        EXPECT_NE(form->findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
}

TEST_F(Navigation, swipesMoveOneVisibleTabWithoutWrapping)
{
    struct Case {
        QWidget* from;
        TDirection swipe;
        QWidget* want;
    };
    const Case cases[] = {
        {form->InfoTab(), TDirection::Left, form->InfoTab()},    // first visible tab: nothing
        {form->InfoTab(), TDirection::Right, form->ChatsTab()},
        {form->ChatsTab(), TDirection::Left, form->InfoTab()},   // left is previous, never next
        {form->ServersTab(), TDirection::Right, form->LogTab()}, // skips the hidden editor tab
        {form->LogTab(), TDirection::Left, form->ServersTab()},
        {form->LogTab(), TDirection::Right, form->LogTab()},     // last visible tab: no wrap to the chat tab
        {form->ChatsTab(), TDirection::Up, form->ChatsTab()},    // recognised, runs nothing
    };
    // A swipe Left moves to the previous visible tab and a swipe Right to the next, stopping at
    // either end.
    for (const Case& c : cases) {
        activate(c.from);
        form->GestureManager()->Gesture(c.swipe);
        EXPECT_EQ(activeTab(), c.want->objectName()) << "from " << qPrintable(c.from->objectName());
    }
}

TEST_F(Navigation, aMouseDragOverTheLogIsASwipe)
{
    // Mouse events go to the memo's viewport; 150 pixels leftward in 50 ms is a Left swipe, which
    // moves from the log to the servers tab.
    QWidget* memo = form->FrLog()->mmLog()->viewport();
    QTest::mousePress(memo, Qt::LeftButton, {}, QPoint(250, 100));
    QTest::mouseRelease(memo, Qt::LeftButton, {}, QPoint(100, 104), 50);
    EXPECT_EQ(activeTab(), QStringLiteral("ServersTab"));
    // A move of 2 pixels is below the swipe distance, so the tab does not change.
    QTest::mousePress(memo, Qt::LeftButton, {}, QPoint(250, 100));
    QTest::mouseRelease(memo, Qt::LeftButton, {}, QPoint(252, 101), 50);
    EXPECT_EQ(activeTab(), QStringLiteral("ServersTab")) << "a click is not a swipe";
}

TEST_F(Navigation, addServerShowsWithTheServerListAndStaysOnChats)
{
    activate(form->ServersTab());
    EXPECT_TRUE(form->sbNewServer()->isVisible());
    activate(form->ChatsTab());
    EXPECT_TRUE(form->sbNewServer()->isVisible());
    activate(form->InfoTab());
    EXPECT_FALSE(form->sbNewServer()->isVisible());
    activate(form->ServersTab());
    activate(form->LogTab());
    EXPECT_FALSE(form->sbNewServer()->isVisible());
    // The strip itself switches tabs too.
    form->MainTabControl()->TabBar()->setCurrentIndex(2);
    EXPECT_EQ(activeTab(), QStringLiteral("ServersTab"));
}

TEST_F(Navigation, headerHidesWhileTheEditorIsOpenAndEveryButtonReturnsToTheList)
{
    // A user name with a backslash; row 0 of the list then opens this account's editor.
    addAccount(QStringLiteral("127.0.0.1"), QStringLiteral("1883"), QStringLiteral("ACME\\jdoe"));
    // The ASSERT inside the lambda returns from the lambda only, so the loop goes on to click the
    // button.
    const auto open = [this] {
        activate(form->ServersTab());
        form->FrServers()->ListView1Click(form->FrServers()->Model()->index(0, 0));
        ASSERT_EQ(activeTab(), QStringLiteral("NewServerTab"));
        EXPECT_FALSE(form->Header()->isVisible());
        EXPECT_TRUE(editor().isVisible());
    };
    // Each button is tested on a freshly opened editor, since either click closes it.
    for (QToolButton* button : {editor().spBack(), editor().spSave()}) {
        open();
        button->click();
        EXPECT_EQ(activeTab(), QStringLiteral("ServersTab")) << qPrintable(button->objectName());
        EXPECT_TRUE(form->Header()->isVisible());
        EXPECT_TRUE(form->sbNewServer()->isVisible());
        EXPECT_FALSE(editor().isVisible());
    }
    // Opening the editor for a new account hides the header as well, and back shows it again.
    form->sbNewServer()->click();
    EXPECT_FALSE(form->Header()->isVisible());
    editor().spBack()->click();
    EXPECT_TRUE(form->Header()->isVisible());
}

} // namespace
