/*
 * Drives the account editor and the servers list the way a user would, through the editor's boxes
 * and buttons, mouse clicks, keys and focus, and checks three outcomes after each step. Those
 * outcomes are the stored rows from rows(), the list model of FrServers() and the active tab. The
 * editor is in one of two modes, Adding or Editing, and every way of leaving it (back, Escape, a
 * successful save or delete) must leave neither mode set. Checks of the entered values happen on
 * save, not while typing, and a refused save keeps the editor open with every typed value in
 * place.
 */
#include "UiFixture.h"

#include "ui/FrServers.h"
#include "ui/ListItemDelegate.h"

#include <QLabel>
#include <QListView>
#include <QToolButton>

namespace {

using Editor = UiFixture;

// The new-account editor hides Delete and labels its button ADD ACCOUNT. A saved account is
// expected as a row "id|host|port|username|…" that must not end in the password. The user name
// with a backslash must be stored as typed.
TEST_F(Editor, addingStoresTheAccountAndTheListShowsIt)
{
    form->sbNewServerClick();
    EXPECT_FALSE(editor().spDelete()->isVisible());
    EXPECT_EQ(editor().spSave()->text(), QStringLiteral("ADD ACCOUNT"));
    EXPECT_TRUE(editor().Adding());
    EXPECT_TRUE(editor().edHost()->text().isEmpty());
    EXPECT_TRUE(editor().edPassword()->text().isEmpty()) << "a new account shows no masked stand-in";
    EXPECT_EQ(editor().edPassword()->echoMode(), QLineEdit::Password);

    const QString id = addAccount(QStringLiteral("127.0.0.1"), QStringLiteral("1884"), QStringLiteral("ACME\\jdoe"));
    const QStringList stored = rows();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_TRUE(stored[0].startsWith(id + QStringLiteral("|127.0.0.1|1884|ACME\\jdoe|"))) << qPrintable(stored[0]);
    EXPECT_FALSE(stored[0].endsWith(QStringLiteral("|secret"))) << "the password never stands in the table";
    QAbstractItemModel* model = form->FrServers()->Model();
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_EQ(TListItemDelegate::Field(model->index(0, 0), QStringLiteral("host")).toString(), QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(form->FrServers()->ListView1()->uniformItemSizes());
}

// Typing into a new account and going back must store nothing, add no list row and end both modes.
TEST_F(Editor, cancelInAddingModeLeavesNoRow)
{
    form->sbNewServerClick();
    type(editor().edHost(), QStringLiteral("127.0.0.1"));
    type(editor().edUsername(), QStringLiteral("jdoe"));
    editor().spBack()->click();
    EXPECT_TRUE(rows().isEmpty());
    EXPECT_EQ(form->FrServers()->Model()->rowCount(), 0);
    EXPECT_FALSE(editor().Adding() || editor().Editing());
}

// As the user does it: mouse clicks on the real controls, the focus moving
// between the boxes and away from them when the editor closes.
TEST_F(Editor, cancelDropsTheChangeHoweverTheTypingEnded)
{
    addAccount(QStringLiteral("127.0.0.1"), QStringLiteral("1883"), QStringLiteral("jdoe"));
    const QStringList stored = rows();
    // The window must be active before any mouse click, so that a click actually moves the
    // keyboard focus.
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    activate(form->ServersTab());
    QListView* list = form->FrServers()->ListView1();
    // A default, null point makes QTest click the middle of the widget.
    const auto click = [](QWidget* widget, QPoint at = {}) { QTest::mouseClick(widget, Qt::LeftButton, {}, at); };
    // Clicks the middle of the first row in the list's viewport, which opens that account in the
    // editor.
    const auto openAccount = [&] { click(list->viewport(), list->visualRect(list->model()->index(0, 0)).center()); };
    // An ASSERT inside this lambda only returns from the lambda, so the loop goes on after a
    // failure here. selectAll makes the keys replace the box's text rather than append to it.
    const auto typeUnfinished = [&](QLineEdit* box, const QString& text) {
        click(box);
        ASSERT_EQ(QApplication::focusWidget(), box) << "the focus follows the click";
        box->selectAll();
        QTest::keyClicks(box, text);
    };

    // (Enter saves the account: see KeyboardTest.)
    enum class End { StillInTheBox, Tab };
    // Runs the same check twice. In the first pass back is clicked while the focus is still in the
    // box. In the second pass Tab has already moved the focus out, so the box has finished its
    // editing.
    for (End end : {End::StillInTheBox, End::Tab}) {
        // Marks each failure with 0 for StillInTheBox or 1 for Tab.
        SCOPED_TRACE(int(end));
        openAccount();
        ASSERT_EQ(activeTab(), QStringLiteral("NewServerTab"));
        typeUnfinished(editor().edUsername(), QStringLiteral("mallory"));
        if (end == End::Tab)
            QTest::keyClick(editor().edUsername(), Qt::Key_Tab);
        click(editor().spBack());
        EXPECT_EQ(activeTab(), QStringLiteral("ServersTab"));
        EXPECT_FALSE(editor().Adding() || editor().Editing()) << "nothing is pending once the editor is closed";
        // The stored user name must still be the one from the addAccount call above.
        EXPECT_EQ(servers().FieldByName(QStringLiteral("username")).toString(), QStringLiteral("jdoe"));

        // Reopening the account must show the stored name, not the cancelled one.
        openAccount();
        ASSERT_EQ(activeTab(), QStringLiteral("NewServerTab")) << "the account opens again";
        EXPECT_EQ(editor().edUsername()->text(), QStringLiteral("jdoe"));
        click(editor().spBack());

        // Second half of the pass: a host typed into a new account and then cancelled. Afterwards
        // the stored rows must still equal the snapshot taken before the loop.
        click(form->sbNewServer());
        EXPECT_TRUE(editor().Adding());
        EXPECT_TRUE(editor().edUsername()->text().isEmpty());
        typeUnfinished(editor().edHost(), QStringLiteral("elsewhere.example"));
        click(editor().spBack());
        EXPECT_FALSE(editor().Adding() || editor().Editing());
        EXPECT_EQ(rows(), stored) << "the cancelled change is not written by a later post";
    }
}

// Opens an existing account, passes the focus between boxes without typing, and saves.
// Accounts::changed must never fire and the rows must stay as they were. The editor still closes
// back to the servers tab.
TEST_F(Editor, savingWithoutChangesWritesNothing)
{
    addAccount(QStringLiteral("127.0.0.1"), QStringLiteral("1883"), QStringLiteral("jdoe"));
    const QStringList before = rows();
    int posts = 0;
    // Counts every change signal, so that any write during the save shows up as a nonzero count.
    QObject::connect(&core().Accounts(), &telvora::Accounts::changed, [&] { ++posts; });
    form->FrServers()->ListView1Click(form->FrServers()->Model()->index(0, 0));
    EXPECT_TRUE(editor().spDelete()->isVisible());
    EXPECT_EQ(editor().spSave()->text(), QStringLiteral("SAVE"));
    EXPECT_EQ(editor().edHost()->text(), QStringLiteral("127.0.0.1"));
    // Leaving a box without typing completes nothing.
    editor().edHost()->setFocus();
    editor().edPort()->setFocus();
    editor().spSave()->click();
    EXPECT_EQ(posts, 0);
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(activeTab(), QStringLiteral("ServersTab"));
}

// The host is typed and the focus never leaves the box. The save click alone must carry the typed
// text into the stored row, with port and user name unchanged.
TEST_F(Editor, editingWritesTheTypedFieldsOnSave)
{
    const QString id = addAccount(QStringLiteral("127.0.0.1"), QStringLiteral("1883"), QStringLiteral("jdoe"));
    form->FrServers()->ListView1Click(form->FrServers()->Model()->index(0, 0));
    // Typed but not completed: the save button completes it.
    editor().edHost()->setFocus();
    editor().edHost()->selectAll();
    QTest::keyClicks(editor().edHost(), QStringLiteral("localhost"));
    editor().spSave()->click();
    ASSERT_EQ(rows().size(), 1);
    EXPECT_TRUE(rows()[0].startsWith(id + QStringLiteral("|localhost|1883|jdoe|")));
}

TEST_F(Editor, deleteRemovesExactlyTheOpenedAccount)
{
    // The three accounts get generated ids. Sorting them assumes that the list orders its rows the
    // same way, so ids[1] belongs to the second row.
    QStringList ids;
    for (const char* host : {"a.example", "b.example", "c.example"})
        ids << addAccount(QString::fromLatin1(host), QStringLiteral("1883"), QStringLiteral("u"));
    ids.sort();
    QListView* list = form->FrServers()->ListView1();
    const QModelIndex second = list->model()->index(1, 0);
    // Taken from the row before the delete, so that the remaining rows can be checked against the
    // host that was removed.
    const QString openedHost = TListItemDelegate::Field(second, QStringLiteral("host")).toString();
    form->FrServers()->ListView1Click(second);
    ASSERT_EQ(editor().AccountId(), ids[1]);
    editor().spDelete()->click();
    const QStringList left = rows();
    ASSERT_EQ(left.size(), 2);
    // The rows on each side of the deleted one must survive, and so must their order.
    EXPECT_TRUE(left[0].startsWith(ids[0]));
    EXPECT_TRUE(left[1].startsWith(ids[2]));
    ASSERT_EQ(list->model()->rowCount(), 2);
    for (int r = 0; r < 2; ++r)
        EXPECT_NE(TListItemDelegate::Field(list->model()->index(r, 0), QStringLiteral("host")).toString(), openedHost);
    EXPECT_EQ(activeTab(), QStringLiteral("ServersTab"));
}

// A save without a user name must stay on the editor. It shows UsernameError beneath that box,
// keeps Adding set, and writes no row. Host and password must stay as typed.
TEST_F(Editor, aFailedSaveShowsTheErrorAndKeepsTheEditorOpen)
{
    form->sbNewServerClick();
    type(editor().edHost(), QStringLiteral("127.0.0.1"));
    type(editor().edPort(), QStringLiteral("1883"));
    type(editor().edPassword(), QStringLiteral("secret"));
    editor().spSave()->click(); // the user name is required
    EXPECT_EQ(activeTab(), QStringLiteral("NewServerTab"));
    EXPECT_TRUE(editor().isVisible());
    EXPECT_EQ(editor().ErrorOf(editor().edUsername())->text(), TfrNewServer::UsernameError());
    EXPECT_TRUE(editor().Adding());
    EXPECT_EQ(editor().edHost()->text(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(editor().edPassword()->text(), QStringLiteral("secret")) << "the typed password is kept, not wiped";
    EXPECT_TRUE(rows().isEmpty());
    // Corrected, it saves.
    type(editor().edUsername(), QStringLiteral("jdoe"));
    editor().spSave()->click();
    EXPECT_EQ(rows().size(), 1);
    EXPECT_FALSE(editor().isVisible());
}

// Checked when saving, not while typing: a port out of range is neither
// written nor told until the save, and then told once, beneath its box.
TEST_F(Editor, thePortTakesOnlyNumbersFrom1To65535)
{
    form->sbNewServerClick();
    type(editor().edHost(), QStringLiteral("127.0.0.1"));
    type(editor().edUsername(), QStringLiteral("jdoe"));
    QLabel* portError = editor().ErrorOf(editor().edPort());
    ASSERT_NE(portError, nullptr);
    // Each value lies outside 1 to 65535. The typing itself must leave Pending().port empty and
    // the error label blank. Only the save shows PortError beneath the box, and lbError stays
    // hidden.
    for (const char* bad : {"65536", "0", "99999"}) {
        type(editor().edPort(), QString::fromLatin1(bad));
        EXPECT_TRUE(portError->text().isEmpty()) << bad << ": nothing is said while typing";
        EXPECT_FALSE(editor().Pending().port.has_value()) << bad;
        editor().spSave()->click();
        EXPECT_EQ(activeTab(), QStringLiteral("NewServerTab")) << bad << ": a refused port blocks the save";
        EXPECT_EQ(portError->text(), TfrNewServer::PortError()) << bad;
        EXPECT_EQ(editor().edPort()->text(), QString::fromLatin1(bad)) << "what was typed stays to be corrected";
        EXPECT_FALSE(editor().lbError()->isVisible()) << "told once, beneath the box only";
    }
    // Only digits are taken at all.
    for (const auto& [typed, shown] : {std::pair{"-1", "1"}, std::pair{"abc", ""}, std::pair{"18 83", "1883"},
                                       std::pair{"1e3", "13"}, std::pair{"1234567", "12345"}}) {
        editor().edPort()->clear();
        QTest::keyClicks(editor().edPort(), QString::fromLatin1(typed));
        EXPECT_EQ(editor().edPort()->text(), QString::fromLatin1(shown)) << typed;
    }
    // Both ends of the range, 1 and 65535, and a typical port must each reach Pending().port as
    // that number.
    for (const auto& [text, port] : {std::pair{"1", 1}, std::pair{"65535", 65535}, std::pair{"1883", 1883}}) {
        type(editor().edPort(), QString::fromLatin1(text));
        EXPECT_EQ(editor().Pending().port, std::optional<int>(port)) << text;
    }
    EXPECT_TRUE(portError->text().isEmpty()) << "correcting the box takes its message away";
    // Going back from a new account, even with all values valid, stores nothing.
    editor().spBack()->click();
    EXPECT_TRUE(rows().isEmpty());
}

// What a new user runs into: nothing typed, then one box after another.
TEST_F(Editor, savingTellsEachMissingValueBeneathItsBoxWithoutMovingTheForm)
{
    form->sbNewServerClick();
    // The boxes in the order the save checks them. Their places are recorded before any message
    // appears.
    QLineEdit* boxes[] = {editor().edHost(), editor().edPort(), editor().edUsername(), editor().edPassword()};
    QList<QRect> places;
    for (QLineEdit* box : boxes)
        places << QRect(box->mapTo(&editor(), QPoint()), box->size());
    // A partial host and port 0 are typed straight in. The save must leave the host without a
    // message, because it is not empty. It must refuse port 0 and the missing user name, and say
    // nothing about the empty password.
    QTest::keyClicks(editor().edHost(), QStringLiteral("127.0."));
    QTest::keyClicks(editor().edPort(), QStringLiteral("0"));
    editor().spSave()->click();
    EXPECT_EQ(editor().ErrorOf(editor().edHost())->text(), QString());
    EXPECT_EQ(editor().ErrorOf(editor().edPort())->text(), TfrNewServer::PortError());
    EXPECT_EQ(editor().ErrorOf(editor().edUsername())->text(), TfrNewServer::UsernameError());
    EXPECT_EQ(editor().ErrorOf(editor().edPassword())->text(), QString());
    // Port is the first of the four boxes with a message, so the focus must land there.
    EXPECT_EQ(QApplication::focusWidget(), editor().edPort()) << "the focus goes to the first box concerned";
    EXPECT_EQ(editor().edHost()->text(), QStringLiteral("127.0.")) << "no typed text is lost";
    // Showing the messages must not move any of the four boxes.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(QRect(boxes[i]->mapTo(&editor(), QPoint()), boxes[i]->size()), places[i]) << "box " << i << " moved";

    // The host emptied and the port fixed: now only the host is refused, and the focus moves to
    // it.
    type(editor().edHost(), QString());
    type(editor().edPort(), QStringLiteral("1883"));
    editor().spSave()->click();
    EXPECT_EQ(editor().ErrorOf(editor().edHost())->text(), TfrNewServer::HostError());
    EXPECT_EQ(editor().ErrorOf(editor().edPort())->text(), QString());
    EXPECT_EQ(QApplication::focusWidget(), editor().edHost());
    EXPECT_TRUE(rows().isEmpty());

    // Typing takes a box's message away; Enter in the last box saves.
    QTest::keyClicks(editor().edHost(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(editor().ErrorOf(editor().edHost())->text(), QString());
    type(editor().edUsername(), QStringLiteral("jdoe"));
    editor().edPassword()->setFocus();
    QTest::keyClicks(editor().edPassword(), QStringLiteral("secret"));
    // Return in the password box saves, closes the editor and writes exactly one row.
    QTest::keyClick(editor().edPassword(), Qt::Key_Return);
    EXPECT_EQ(activeTab(), QStringLiteral("ServersTab"));
    ASSERT_EQ(rows().size(), 1);
    EXPECT_TRUE(rows()[0].contains(QStringLiteral("|127.0.0.1|1883|jdoe|"))) << qPrintable(rows()[0]);
}

// Escape, pressed after both host and user name have changed, must close the editor without
// writing anything.
TEST_F(Editor, escapeCancelsTheEditorAndWritesNothing)
{
    addAccount(QStringLiteral("127.0.0.1"), QStringLiteral("1883"), QStringLiteral("jdoe"));
    const QStringList before = rows();
    form->FrServers()->ListView1Click(form->FrServers()->Model()->index(0, 0));
    type(editor().edHost(), QStringLiteral("elsewhere.example"));
    QTest::keyClicks(editor().edUsername(), QStringLiteral("mallory"));
    QTest::keyClick(editor().edUsername(), Qt::Key_Escape);
    EXPECT_EQ(activeTab(), QStringLiteral("ServersTab"));
    EXPECT_FALSE(editor().Adding() || editor().Editing());
    EXPECT_EQ(rows(), before);
}

// One question names the account and, when there are any, its unsent
// messages; only yes deletes.
TEST_F(Editor, deleteAsksFirstNamingTheAccountAndItsUnsentMessages)
{
    const QString id = addAccount(QStringLiteral("127.0.0.1"), QStringLiteral("1883"), QStringLiteral("DEMO\\newcomer"));
    QStringList asked;
    bool answer = false;
    // Stands in for the question dialog. It records each question and answers with the current
    // value of answer.
    editor().OnConfirm = [&](TfrNewServer&, const QString& question) {
        asked << question;
        return answer;
    };
    int unsent = 0;
    QString askedFor;
    // Records which account the unsent count was asked for and returns the count set for this
    // pass.
    editor().UnsentOf = [&](const QString& account) {
        askedFor = account;
        return unsent;
    };
    const QString base = QStringLiteral("Delete the account DEMO\\newcomer on 127.0.0.1? Its chat history stays on this computer.");
    // Counts 0, 1 and 3 check that no tail, the singular tail and the plural tail are added to the
    // base question.
    for (const auto& [count, tail] : {std::pair{0, ""}, std::pair{1, " 1 message has not been sent yet."},
                                      std::pair{3, " 3 messages have not been sent yet."}}) {
        unsent = count;
        form->FrServers()->ListView1Click(form->FrServers()->Model()->index(0, 0));
        editor().spDelete()->click();
        ASSERT_FALSE(asked.isEmpty());
        EXPECT_EQ(asked.takeLast(), base + QString::fromLatin1(tail));
        EXPECT_EQ(askedFor, id);
        // A no answer must keep the row and the open editor. Back then closes it so that the next
        // pass can reopen the account.
        EXPECT_EQ(rows().size(), 1) << "no keeps the account";
        EXPECT_EQ(activeTab(), QStringLiteral("NewServerTab")) << "and the editor open";
        editor().spBack()->click();
    }
    // With yes the single account is removed and the view returns to the servers tab.
    answer = true;
    form->FrServers()->ListView1Click(form->FrServers()->Model()->index(0, 0));
    editor().spDelete()->click();
    EXPECT_TRUE(rows().isEmpty());
    EXPECT_EQ(activeTab(), QStringLiteral("ServersTab"));
}

// Opens the first account with a real click and checks the focus order. The focus starts in the
// host box, and Tab from the password box goes to the save button.
TEST_F(Editor, keysStayInTheEditorAndCannotReachTheScreensBeneath)
{
    for (const char* host : {"a.example", "b.example"})
        addAccount(QString::fromLatin1(host), QStringLiteral("1883"), QStringLiteral("u"));
    activate(form->ServersTab());
    QListView* list = form->FrServers()->ListView1();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(0, 0)).center());
    ASSERT_EQ(activeTab(), QStringLiteral("NewServerTab"));
    const QString opened = editor().AccountId();
    EXPECT_EQ(QApplication::focusWidget(), editor().edHost()) << "typing starts in the first box";
    editor().edPassword()->setFocus();
    QTest::keyClick(editor().edPassword(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), editor().spSave()) << "after the last box comes the save button";
    editor().edHost()->setFocus();
    // Round the focus chain, pressing the keys that switch tabs or move a list.
    for (int i = 0; i < 12; ++i) {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        EXPECT_FALSE(form->MainTabControl()->isAncestorOf(focus)) << qPrintable(focus->objectName());
        QTest::keyClick(focus, Qt::Key_Tab);
        for (Qt::Key key : {Qt::Key_Right, Qt::Key_Down})
            QTest::keyClick(QApplication::focusWidget(), key);
    }
    EXPECT_EQ(activeTab(), QStringLiteral("NewServerTab"));
    EXPECT_EQ(editor().AccountId(), opened);
    editor().spBack()->click();
    // Once the editor is closed the tab control must be enabled again.
    EXPECT_TRUE(form->MainTabControl()->isEnabled()) << "the list works again once the editor is closed";
}

} // namespace
