// The window's place on the desktop: the tray and closing into it, Qt's own
// German texts, run-time messages in the window's language, and what a screen
// reader is told about rows and bubbles.
#include "UiFixture.h"

#include "core/ChatActivity.h"
#include "core/ChatConversation.h"
#include "ui/FrChat.h"
#include "ui/FrChats.h"
#include "ui/Lang.h"
#include "ui/Tray.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QUuid>

namespace {

class Desktop : public UiFixture {
protected:
    void addChats()
    {
        account = addAccount(QStringLiteral("127.0.0.1"), QStringLiteral("1883"), QStringLiteral("ann"));
        deliver(QStringLiteral("$Q/telvora/client/mqtt/") + account + QStringLiteral("/chats"),
                QStringLiteral(R"({"chats":[{"topic":"lobby","name":"Lobby","description":"d"}]})"));
    }
    void deliver(const QString& topic, const QString& payload)
    {
        auto* client = static_cast<FakeMqttClient*>(core().Mqtts()->Find(account));
        ASSERT_NE(client, nullptr);
        client->deliver(topic, payload);
    }
    void say(const QString& text, const QString& user = QStringLiteral("anna"))
    {
        const QJsonObject o{{QStringLiteral("topic"), QStringLiteral("lobby")}, {QStringLiteral("text"), text},
                            {QStringLiteral("guid"), QUuid::createUuid().toString()}, {QStringLiteral("username"), user}};
        deliver(QStringLiteral("x/telvora/client/chat/y"), QString::fromUtf8(QJsonDocument(o).toJson()));
    }
    QString account;
};

QStringList texts(const QMenu& menu)
{
    QStringList out;
    for (QAction* a : menu.actions())
        out << (a->isSeparator() ? QStringLiteral("-") : a->text() + (a->isEnabled() ? QString() : QStringLiteral(" [off]")));
    return out;
}

} // namespace

// The tray's menu: Open, a disabled line per account with its state, Quit; the
// unread total in the tooltip; the click hides and brings back the window.
TEST_F(Desktop, theTrayShowsAccountsUnreadAndTogglesTheWindow)
{
    ASSERT_NE(form->Tray(), nullptr);
    TTray& tray = *form->Tray();
    EXPECT_EQ(texts(*tray.Menu()), (QStringList{"Open", "-", "-", "Quit"})) << "no account yet";
    addChats();
    tray.RefreshAccounts();
    const QStringList entries = texts(*tray.Menu());
    ASSERT_EQ(entries.size(), 5) << qPrintable(entries.join(QLatin1Char('|')));
    EXPECT_TRUE(entries[2].contains(QStringLiteral("ann")) && entries[2].contains(QStringLiteral("127.0.0.1:1883")) &&
                entries[2].endsWith(QStringLiteral(" [off]")))
        << qPrintable(entries[2]);

    EXPECT_EQ(tray.ToolTip(), QStringLiteral("Ostrival telvora"));
    say(QStringLiteral("hello"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tray.ToolTip().endsWith(QStringLiteral("1 unread")); }, 5000))
        << qPrintable(tray.ToolTip());

    tray.Toggle();
    EXPECT_FALSE(form->isVisible());
    tray.Toggle();
    EXPECT_TRUE(form->isVisible());
}

// Closing the window: quits as always unless the switch (kept in the settings)
// says to stay in a tray; the tray's Quit ends the program even then.
TEST_F(Desktop, closingKeepsTheProgramInTheTrayOnlyWhenAskedTo)
{
    form->TrayAvailable = [] { return true; };
    QCheckBox* box = form->FrChats()->cbKeepInTray();
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->isChecked()) << "off by default";

    box->click();
    EXPECT_TRUE(core().Activity().KeepInTray());
    EXPECT_FALSE(form->close()) << "the program stays";
    EXPECT_FALSE(form->isVisible());

    // Without a tray there is nothing to come back from: closing quits.
    form->show();
    form->TrayAvailable = [] { return false; };
    EXPECT_TRUE(form->close());
    form->TrayAvailable = [] { return true; };

    // The switch is read from the file by the next start.
    start(QLocale(QLocale::English, QLocale::UnitedStates));
    form->TrayAvailable = [] { return true; };
    EXPECT_TRUE(form->FrChats()->cbKeepInTray()->isChecked());
    form->Tray()->QuitAction()->trigger();
    EXPECT_FALSE(form->isVisible());
    // On its way out: a close now is a real one, the switch notwithstanding.
    form->show();
    EXPECT_TRUE(form->close());

    start(QLocale(QLocale::English, QLocale::UnitedStates));
    form->FrChats()->cbKeepInTray()->click();
    EXPECT_FALSE(core().Activity().KeepInTray());
    EXPECT_TRUE(form->close()) << "switched off: closing quits";
}

// Under a German locale Qt's own buttons speak German (when the system has Qt's translations).
TEST_F(Desktop, qtsOwnButtonsAreGermanUnderAGermanLocale)
{
    const QString file = QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_de.qm");
    if (!QFile::exists(file))
        GTEST_SKIP() << "no " << qPrintable(file) << " (qt6-translations-l10n)";
    start(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_TRUE(form->Lang()->QtTextsLoaded());
    QMessageBox box(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("q"), QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(box.button(QMessageBox::Yes)->text().remove(QLatin1Char('&')), QStringLiteral("Ja"));
    EXPECT_EQ(box.button(QMessageBox::No)->text().remove(QLatin1Char('&')), QStringLiteral("Nein"));

    // An English window leaves Qt's texts alone.
    start(QLocale(QLocale::English, QLocale::UnitedStates));
    QMessageBox english(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("q"), QMessageBox::Yes);
    EXPECT_EQ(english.button(QMessageBox::Yes)->text().remove(QLatin1Char('&')), QStringLiteral("Yes"));
}

// Messages made at run time read German in the window; their values are kept,
// a value that is itself a known text is translated too, the rest stays as it came.
TEST_F(Desktop, runTimeMessagesAreShownInTheWindowsLanguage)
{
    struct Case {
        QString in, german;
    };
    const QList<Case> cases = {
        {"Timed out: no CONNACK within 10 s.", "Zeit\u00FCberschreitung: kein CONNACK innerhalb von 10 s."},
        {"Certificate refused: the server's certificate has expired (SHA-256 AB:CD)",
         "Zertifikat abgelehnt: das Zertifikat des Servers ist abgelaufen (SHA-256 AB:CD)"},
        {"The password of the account h:1 was not saved: no credential store is reachable (No backend). "
         "The account itself was saved without a password.",
         "Das Passwort des Kontos h:1 wurde nicht gespeichert: kein Schl\u00FCsselbund erreichbar (No backend). "
         "Das Konto selbst wurde ohne Passwort gespeichert."},
        {"Cannot resolve host %2: timed out", "Host %2 nicht aufl\u00F6sbar: Zeit\u00FCberschreitung"},
        {"Connection refused", "Verbindung abgelehnt"},
        {"Something nobody wrote down", "Something nobody wrote down"},
        {"", ""},
    };
    start(QLocale(QLocale::German, QLocale::Germany));
    for (const Case& c : cases)
        EXPECT_EQ(TLang::Shown(c.in), c.german) << qPrintable(c.in);
    start(QLocale(QLocale::English, QLocale::UnitedStates));
    for (const Case& c : cases)
        EXPECT_EQ(TLang::Shown(c.in), c.in);
}

// A screen reader's words: a chat row says its name, unread count and newest
// message; a bubble who wrote it, when, and what; a new message in the open
// chat goes into the live label.
TEST_F(Desktop, rowsAndBubblesHaveSpokenTextsAndNewMessagesAreSaid)
{
    addChats();
    say(QStringLiteral("first\nsecond line"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return core().Activity().Summary(QStringLiteral("lobby:") + account).Unread == 1; }, 5000));
    QListView* chats = form->FrChats()->ListView1();
    EXPECT_FALSE(chats->accessibleName().isEmpty());
    const QString row = chats->model()->index(0, 0).data(Qt::AccessibleTextRole).toString();
    EXPECT_TRUE(row.startsWith(QStringLiteral("Lobby"))) << qPrintable(row);
    EXPECT_TRUE(row.contains(QStringLiteral(", 1 unread, last: first"))) << qPrintable(row);
    EXPECT_FALSE(row.contains(QStringLiteral("second"))) << "the first line only";

    QApplication::setActiveWindow(form.get());
    form->OpenChatByID(QStringLiteral("lobby:") + account, account);
    TFrChat* frame = form->findChild<TFrChat*>();
    ASSERT_NE(frame, nullptr);
    say(QStringLiteral("<b>hi</b>"), QStringLiteral("bob"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->LiveMessage()->text().contains(QStringLiteral("<b>hi</b>")); }, 5000));
    EXPECT_TRUE(form->LiveMessage()->text().startsWith(QStringLiteral("New message from ")));
    QAbstractItemModel* bubbles = frame->Bubbles()->model();
    ASSERT_GE(bubbles->rowCount(), 2);
    const QString last = bubbles->index(bubbles->rowCount() - 1, 0).data(Qt::AccessibleTextRole).toString();
    EXPECT_TRUE(last.startsWith(QStringLiteral("From "))) << qPrintable(last);
    EXPECT_TRUE(last.contains(QStringLiteral("bob"))) << qPrintable(last);
    EXPECT_TRUE(last.endsWith(QStringLiteral(": <b>hi</b>"))) << qPrintable(last);
}
