// The window without a mouse: the lists, the tabs, quitting, and the account
// editor's Enter and Esc; the editor's port and password boxes.
#include "UiFixture.h"

#include "core/MemTable.h"
#include "support/InstantCredentialStore.h"
#include "ui/FrChats.h"
#include "ui/FrInfo.h"
#include "ui/FrSearch.h"
#include "ui/InfoView.h"
#include "ui/ListItemDelegate.h"

#include <QListView>
#include <QListWidget>

namespace {

class Keyboard : public UiFixture {
protected:
    void SetUp() override
    {
        UiFixture::SetUp();
        QApplication::setActiveWindow(form.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    }
    // Where a user's key goes: the focused control, else the window.
    void press(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : form.get();
        QTest::keyClick(target, key, mods);
    }
    // Puts the focus on a list's row, as the arrow keys would.
    void focusRow(QAbstractItemView* list, int row)
    {
        list->setCurrentIndex(list->model()->index(row, 0));
        list->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), list);
    }
    int rowOf(const QString& id)
    {
        const QAbstractItemModel* model = form->FrServers()->Model();
        for (int row = 0; row < model->rowCount(); ++row)
            if (TListItemDelegate::Field(model->index(row, 0), QStringLiteral("id")).toString() == id)
                return row;
        return -1;
    }
    void openAccount(const QString& id) { form->FrServers()->ListView1Click(form->FrServers()->Model()->index(rowOf(id), 0)); }
};

// One row in each list; each key on it does what a click does.
TEST_F(Keyboard, enterAndSpaceOpenTheCurrentRowOfEveryList)
{
    const QString account = addAccount(QStringLiteral("127.0.0.1"), QStringLiteral("1883"), QStringLiteral("jdoe"));
    TMemTable& infos = core().FDMemInfos();
    infos.Append();
    infos.SetFieldByName(QStringLiteral("ID"), QStringLiteral("i1"));
    infos.SetFieldByName(QStringLiteral("Caption"), QStringLiteral("Weather"));
    infos.SetFieldByName(QStringLiteral("Info"), QStringLiteral("sunny"));
    infos.Post();
    TMemTable& chats = core().FDMemChats();
    chats.Append();
    chats.SetFieldByName(QStringLiteral("id"), QStringLiteral("lobby:") + account);
    chats.SetFieldByName(QStringLiteral("fullname"), QStringLiteral("Lobby"));
    chats.SetFieldByName(QStringLiteral("mqttid"), account);
    chats.Post();
    core().WriteLog(QStringLiteral("10:00 the wombat slept"));

    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        SCOPED_TRACE(QKeySequence(key).toString().toStdString());
        activate(form->InfoTab());
        focusRow(form->FrInfo()->ListView1(), 0);
        press(key);
        ASSERT_NE(form->FrInfo()->OpenedInfo(), nullptr);
        EXPECT_TRUE(form->FrInfo()->OpenedInfo()->isVisible());
        form->FrInfo()->OpenedInfo()->close();

        activate(form->ChatsTab());
        focusRow(form->FrChats()->ListView1(), 0);
        press(key);
        EXPECT_EQ(activeTab(), QStringLiteral("ChatTab"));
        activate(form->ChatsTab());

        activate(form->ServersTab());
        focusRow(form->FrServers()->ListView1(), 0);
        press(key);
        EXPECT_EQ(activeTab(), QStringLiteral("NewServerTab"));
        EXPECT_EQ(editor().AccountId(), account);
        editor().spBack()->click();

        form->OpenSearch();
        TFrSearch& search = *form->FrSearch();
        search.SearchLine()->setText(QStringLiteral("wombat"));
        search.Run();
        int result = -1;
        for (int row = 0; row < search.Results()->count() && result < 0; ++row)
            if (search.ResultAt(row))
                result = row;
        ASSERT_GE(result, 0);
        focusRow(search.Results(), result);
        press(key);
        EXPECT_FALSE(search.isVisible());
        EXPECT_EQ(activeTab(), QStringLiteral("LogTab"));
    }
}

TEST_F(Keyboard, controlTabGoesRoundTheFourTabsAndControlDigitsChooseOne)
{
    const Qt::KeyboardModifiers ctrl = Qt::ControlModifier, back = Qt::ControlModifier | Qt::ShiftModifier;
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        const char* from;
        const char* to;
    } cases[] = {
        {Qt::Key_Tab, ctrl, "InfoTab", "ChatsTab"},       {Qt::Key_Tab, ctrl, "ChatsTab", "ServersTab"},
        {Qt::Key_Tab, ctrl, "ServersTab", "LogTab"},      {Qt::Key_Tab, ctrl, "LogTab", "InfoTab"},
        {Qt::Key_Backtab, back, "InfoTab", "LogTab"},     {Qt::Key_Backtab, back, "LogTab", "ServersTab"},
        {Qt::Key_Backtab, back, "ChatsTab", "InfoTab"},   {Qt::Key_1, ctrl, "LogTab", "InfoTab"},
        {Qt::Key_2, ctrl, "LogTab", "ChatsTab"},          {Qt::Key_3, ctrl, "InfoTab", "ServersTab"},
        {Qt::Key_4, ctrl, "ChatsTab", "LogTab"},          {Qt::Key_5, ctrl, "ChatsTab", "ChatsTab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QKeySequence(c.key | c.mods).toString().toStdString() + " from " + c.from);
        activate(form->MainTabControl()->TabByName(QString::fromLatin1(c.from)));
        press(c.key, c.mods);
        EXPECT_EQ(activeTab(), QString::fromLatin1(c.to));
    }
    // Not while the editor covers the tabs.
    form->sbNewServerClick();
    for (Qt::Key key : {Qt::Key_Tab, Qt::Key_1})
        press(key, ctrl);
    EXPECT_EQ(activeTab(), QStringLiteral("NewServerTab"));
}

// Notes that a widget was asked to close.
struct CloseSpy : QObject {
    bool closed = false;
    bool eventFilter(QObject*, QEvent* event) override
    {
        closed = closed || event->type() == QEvent::Close;
        return false;
    }
};

// From inside a box of the editor too: the window closes as its close button closes it.
TEST_F(Keyboard, controlQClosesTheWindow)
{
    form->sbNewServerClick();
    editor().edHost()->setFocus();
    CloseSpy spy;
    form->installEventFilter(&spy);
    press(Qt::Key_Q, Qt::ControlModifier);
    EXPECT_TRUE(spy.closed);
    EXPECT_FALSE(form->isVisible());
    form->removeEventFilter(&spy);
}

// Enter saves from each box, as the save button does.
TEST_F(Keyboard, enterInAnyBoxOfTheEditorSaves)
{
    QLineEdit* (TfrNewServer::*boxes[])() const = {&TfrNewServer::edHost, &TfrNewServer::edPort,
                                                   &TfrNewServer::edUsername, &TfrNewServer::edPassword};
    int saved = 0;
    for (auto box : boxes) {
        form->sbNewServerClick();
        const QString host = QStringLiteral("h%1.example").arg(saved);
        type(editor().edHost(), host);
        type(editor().edPort(), QStringLiteral("1883"));
        type(editor().edUsername(), QStringLiteral("jdoe"));
        // Typed, not completed: Enter completes it and saves.
        (editor().*box)()->setFocus();
        QTest::keyClicks((editor().*box)(), box == &TfrNewServer::edPort ? QStringLiteral("4") : QStringLiteral("x"));
        press(Qt::Key_Return);
        EXPECT_EQ(activeTab(), QStringLiteral("ServersTab")) << saved;
        ASSERT_EQ(rows().size(), ++saved);
        EXPECT_TRUE(rows().join(QLatin1Char('\n')).contains(box == &TfrNewServer::edHost ? host + QLatin1Char('x') : host))
            << qPrintable(rows().join(QLatin1Char('\n')));
    }
    EXPECT_TRUE(rows().join(QLatin1Char('\n')).contains(QStringLiteral("|18834|"))) << "the port typed last was saved";
}

TEST_F(Keyboard, escapeAsksBeforeDroppingTypedChangesOnly)
{
    const QString id = addAccount(QStringLiteral("127.0.0.1"), QStringLiteral("1883"), QStringLiteral("jdoe"));
    const QStringList before = rows();
    int asked = 0;
    bool discard = false;
    editor().OnDiscard = [&](TfrNewServer&) {
        ++asked;
        return discard;
    };

    // Nothing typed: Esc closes without a question.
    openAccount(id);
    editor().edHost()->setFocus();
    press(Qt::Key_Escape);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(activeTab(), QStringLiteral("ServersTab"));

    // Typing still in the box, or completed in another: asked; "keep editing" keeps it all.
    openAccount(id);
    type(editor().edHost(), QStringLiteral("elsewhere.example"));
    editor().edUsername()->setFocus();
    QTest::keyClicks(editor().edUsername(), QStringLiteral("-x"));
    press(Qt::Key_Escape);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(activeTab(), QStringLiteral("NewServerTab"));
    EXPECT_EQ(editor().edHost()->text(), QStringLiteral("elsewhere.example"));
    EXPECT_EQ(editor().edUsername()->text(), QStringLiteral("jdoe-x"));
    // "Discard" closes and writes nothing.
    discard = true;
    press(Qt::Key_Escape);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(activeTab(), QStringLiteral("ServersTab"));
    EXPECT_EQ(rows(), before);

    // A new account with nothing typed closes at once too.
    form->sbNewServerClick();
    press(Qt::Key_Escape);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(activeTab(), QStringLiteral("ServersTab"));
}

// An empty port would be saved as none and tried as port 0 forever: it is refused like a wrong one.
TEST_F(Keyboard, anEmptyOrOutOfRangePortBlocksTheSave)
{
    for (const char* port : {"", "0", "65536"}) {
        SCOPED_TRACE(port);
        form->sbNewServerClick();
        type(editor().edHost(), QStringLiteral("127.0.0.1"));
        type(editor().edPort(), QString::fromLatin1(port));
        type(editor().edUsername(), QStringLiteral("jdoe"));
        editor().spSave()->click();
        EXPECT_EQ(activeTab(), QStringLiteral("NewServerTab"));
        EXPECT_EQ(editor().ErrorOf(editor().edPort())->text(), TfrNewServer::PortError());
        EXPECT_TRUE(rows().isEmpty());
        editor().spBack()->click();
    }
}

// A credential store that refuses every write, as a locked one does.
class RefusingStore : public telvora::test::InstantCredentialStore {
public:
    void Write(const QString& key, const QString&, TDone done) override
    {
        calls << "refused " + key;
        done(false, QStringLiteral("the store is locked"));
    }
};

// The box never holds a stand-in that passes for a password; its prompt says
// whether one is stored, as this run saved it or as the store answers.
TEST_F(Keyboard, thePasswordBoxSaysWhetherAPasswordIsStored)
{
    auto instant = std::make_unique<telvora::test::InstantCredentialStore>();
    telvora::test::InstantCredentialStore* store = instant.get();
    core().SetCredentialStore(std::move(instant));
    const QString with = addAccount(QStringLiteral("a.example"), QStringLiteral("1883"), QStringLiteral("anna"));
    form->sbNewServerClick();
    type(editor().edHost(), QStringLiteral("b.example"));
    type(editor().edPort(), QStringLiteral("1883"));
    type(editor().edUsername(), QStringLiteral("bert"));
    editor().spSave()->click();
    const QString without = servers().FieldByName(QStringLiteral("id")).toString();
    ASSERT_EQ(store->held.count(with), 1u);
    ASSERT_EQ(store->held.count(without), 0u);

    const auto shows = [&](const QString& id) {
        openAccount(id);
        EXPECT_TRUE(editor().edPassword()->text().isEmpty());
        const QString prompt = editor().edPassword()->placeholderText();
        editor().spBack()->click();
        return prompt;
    };
    EXPECT_EQ(shows(with), TfrNewServer::StoredPasswordPrompt());
    EXPECT_EQ(shows(without), TfrNewServer::PasswordPrompt());
    form->sbNewServerClick();
    EXPECT_EQ(editor().edPassword()->placeholderText(), TfrNewServer::PasswordPrompt()) << "a new account has none";
    editor().spBack()->click();

    // A password the store refused is not stored, whatever the box was told.
    core().SetCredentialStore(std::make_unique<RefusingStore>());
    openAccount(without);
    type(editor().edPassword(), QStringLiteral("secret"));
    editor().spSave()->click();
    EXPECT_EQ(shows(without), TfrNewServer::PasswordPrompt());

    // The next run learns it from the store.
    start(QLocale(QLocale::English, QLocale::UnitedStates));
    auto next = std::make_unique<telvora::test::InstantCredentialStore>();
    next->held[with] = QStringLiteral("secret");
    store = next.get();
    core().SetCredentialStore(std::move(next));
    EXPECT_EQ(shows(with), TfrNewServer::StoredPasswordPrompt());
    EXPECT_EQ(shows(without), TfrNewServer::PasswordPrompt());

    // Typed and emptied again: the prompt no longer says stored, and the save removes it.
    openAccount(with);
    editor().edPassword()->setFocus();
    QTest::keyClicks(editor().edPassword(), QStringLiteral("x"));
    QTest::keyClick(editor().edPassword(), Qt::Key_Backspace);
    EXPECT_EQ(editor().edPassword()->placeholderText(), TfrNewServer::PasswordPrompt());
    editor().spSave()->click();
    EXPECT_TRUE(store->calls.contains(QStringLiteral("remove ") + with)) << qPrintable(store->calls.join(QLatin1Char(',')));
    EXPECT_EQ(shows(with), TfrNewServer::PasswordPrompt());
}

} // namespace
