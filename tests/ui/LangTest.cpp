/*
 * Checks that the window's texts follow the locale: the German locales get the German table, and
 * every other locale stays English. The Lang fixture starts the window in the locale named by the
 * test parameter. expectEveryScreen then walks three screens in order (the first screen, the
 * editor for a new account, the editor for a stored account) and compares each Label's text read
 * off the live form with the expected one. TLang::Text is checked for whole-text, case-sensitive
 * lookup. LangTable checks the German resource itself: its first lines, one translation per source
 * text, a resource name found in any case, and how locales map to language codes.
 */
#include "UiFixture.h"

#include "ui/AccountStateStrip.h"
#include "ui/FrChats.h"
#include "ui/Lang.h"
#include "ui/Welcome.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include <functional>

namespace {

// The four captions of the editor's rows, in order.
QStringList captions(TfrNewServer& editor)
{
    // Each edit box sits in its own row widget, and the first QLabel found in that row is the
    // caption. The fixed box order gives the fixed order of the joined captions.
    QStringList out;
    for (QLineEdit* box : {editor.edHost(), editor.edPort(), editor.edUsername(), editor.edPassword()})
        out << box->parentWidget()->findChild<QLabel*>()->text();
    return out;
}

// One label of the window: where it is read, and what it says in English and
// in German (the same text where the German table leaves it untranslated).
struct Label {
    const char* what;
    // Called only when its group is checked, so it reads the form as the preceding navigation
    // steps left it.
    std::function<QString(TtelvoraForm&)> read;
    QString english;
    QString german;
};

// The test parameter is a locale name such as "de_AT", or "C" for the C locale.
class Lang : public UiFixture, public ::testing::WithParamInterface<const char*> {
protected:
    // The window is built after the locale is chosen, so every caption is set in that language
    // from the start.
    void SetUp() override { start(QLocale(QString::fromLatin1(GetParam()))); }

    // Every label of a screen in the window's language.
    void expectLabels(const QList<Label>& labels, bool german)
    {
        // The label's description is streamed with a failure, which names the one text that
        // differs.
        for (const Label& l : labels)
            EXPECT_EQ(l.read(*form), german ? l.german : l.english) << l.what;
    }
    // The screens screen by screen: the first one (no account yet), the editor
    // for a new account, the editor for a stored one.
    void expectEveryScreen(bool german)
    {
        // Before any account exists, so this is the first screen and the editor's tab is still
        // hidden.
        expectLabels(
            {
                {"window title", [](TtelvoraForm& f) { return f.windowTitle(); }, "Ostrival telvora", "Ostrival telvora"},
                {"add server button", [](TtelvoraForm& f) { return f.sbNewServer()->text(); }, "Add Server", "Add Server"},
                {"tabs", [](TtelvoraForm& f) { return f.MainTabControl()->StripCaptions().join(QLatin1Char('|')); },
                 "INFOS|CHATS|SERVERS|LOG", "INFOS|CHATS|SERVERS|LOG"},
                {"first screen's title", [](TtelvoraForm& f) { return f.Welcome()->Title()->text(); }, "No server yet",
                 "Noch kein Server"},
                {"first screen's hint", [](TtelvoraForm& f) { return f.Welcome()->Hint()->text(); },
                 "To begin, add the account you were given: the server's address, its port and your user name. "
                 "Infos and chats appear as soon as it is connected.",
                 "Fügen Sie zuerst das Konto hinzu, das Sie erhalten haben: die Adresse des Servers, seinen Port und "
                 "Ihren Benutzernamen. Infos und Chats erscheinen, sobald es verbunden ist."},
                {"first screen's button", [](TtelvoraForm& f) { return f.Welcome()->AddServer()->text(); }, "Add Server",
                 "Add Server"},
                {"notification switch", [](TtelvoraForm& f) { return f.FrChats()->cbNotify()->text(); },
                 "Notify me of new messages", "Bei neuen Nachrichten benachrichtigen"},
                {"search button", [](TtelvoraForm& f) { return f.sbSearch()->text(); }, "Search", "Suchen"},
                {"server list's reconnect", [](TtelvoraForm& f) { return f.FrServers()->ReconnectAction()->text(); },
                 "Reconnect now", "Jetzt verbinden"},
            },
            german);

        // Opens the editor for a new account; its save button must read "ADD ACCOUNT" /
        // "HINZUFÜGEN" here.
        form->sbNewServerClick();
        expectLabels(
            {
                {"captions", [](TtelvoraForm& f) { return captions(*f.FrNewServer()).join(QLatin1Char('|')); },
                 "telvora Server Address|telvora Server Port|Username|Password",
                 "telvora Server Adresse|telvora Server Port|Benutzername|Passwort"},
                {"host placeholder", [](TtelvoraForm& f) { return f.FrNewServer()->edHost()->placeholderText(); }, "Address",
                 "Adresse"},
                {"port placeholder", [](TtelvoraForm& f) { return f.FrNewServer()->edPort()->placeholderText(); }, "Port", "Port"},
                {"back", [](TtelvoraForm& f) { return f.FrNewServer()->spBack()->text(); }, "cancel", "abbrechen"},
                {"save a new account", [](TtelvoraForm& f) { return f.FrNewServer()->spSave()->text(); }, "ADD ACCOUNT",
                 "HINZUFÜGEN"},
                {"delete", [](TtelvoraForm& f) { return f.FrNewServer()->spDelete()->text(); }, "Delete", "Delete"},
            },
            german);
        // Back returns to the server list, so the stored account below is opened from the list and
        // not from the new-account editor.
        editor().spBack()->click();

        // Row 0 is the only stored account; a click on it opens the editor in its stored mode,
        // where save reads "SAVE".
        addAccount(QStringLiteral("127.0.0.1"), QStringLiteral("1883"), QStringLiteral("jdoe"));
        form->FrServers()->ListView1Click(form->FrServers()->Model()->index(0, 0));
        expectLabels(
            {
                {"save a stored account", [](TtelvoraForm& f) { return f.FrNewServer()->spSave()->text(); }, "SAVE",
                 "SPEICHERN"},
                {"editor's reconnect", [](TtelvoraForm& f) { return f.AccountState()->ReconnectButton()->text(); },
                 "Reconnect now", "Jetzt verbinden"},
            },
            german);
    }
};

using German = Lang;
using English = Lang;

TEST_P(German, everyScreenReadsGermanExceptForUntranslatedTexts)
{
    // ASSERT, not EXPECT: when the table is not active, every German label below would fail for
    // the same reason.
    ASSERT_TRUE(form->Lang()->Active());
    expectEveryScreen(true);
    // Whole text, case included.
    EXPECT_EQ(TLang::Text("SEND"), QStringLiteral("senden"));
    // "SEND" is in the table but "Send" is not, so a lookup that differs only in case returns its
    // input unchanged.
    EXPECT_EQ(TLang::Text("Send"), QStringLiteral("Send"));
    EXPECT_EQ(TLang::Text("password"), QStringLiteral("password"));
    // A trailing space also prevents a match: the whole text must equal a source text.
    EXPECT_EQ(TLang::Text("Password "), QStringLiteral("Password "));
    // Differs from the editor's "ADD ACCOUNT" / "HINZUFÜGEN": each spelling has its own entry.
    EXPECT_EQ(TLang::Text("Add Account"), QStringLiteral("Benutzerkonto hinzufügen"));
}

TEST_P(English, everyScreenStaysEnglish)
{
    EXPECT_FALSE(form->Lang()->Active());
    expectEveryScreen(false);
    // Without an active table, Text returns its argument as it was given.
    EXPECT_EQ(TLang::Text("SEND"), QStringLiteral("SEND"));
}

INSTANTIATE_TEST_SUITE_P(Locales, German, ::testing::Values("de_DE", "de_AT", "de_CH"));
// French and Dutch have no table here, so they fall back to English just as "C" does.
INSTANTIATE_TEST_SUITE_P(Locales, English, ::testing::Values("en_US", "fr_FR", "nl_NL", "C"));

TEST(LangTable, resourceIsFoundWithoutRegardToCase)
{
    // The table's own nine lines come first, unchanged; the window's later texts follow them.
    const TLang::TLines de = TLang::Resource(QStringLiteral("de"));
    // Guards the indexing of de[8] below.
    ASSERT_GE(de.size(), 9);
    EXPECT_EQ(de[0], qMakePair(QStringLiteral("Password"), QStringLiteral("Passwort")));
    EXPECT_EQ(de[8], qMakePair(QStringLiteral("SEND"), QStringLiteral("senden")));
    // One translation per source text: a second one would never be used.
    QStringList sources;
    for (const auto& line : de)
        sources << line.first;
    // removeDuplicates returns how many entries it dropped; 0 means each source text appears once.
    EXPECT_EQ(sources.removeDuplicates(), 0);
    EXPECT_EQ(TLang::Resource(QStringLiteral("DE")), TLang::Resource(QStringLiteral("De")));
    // English is the source language and has no table, so its resource is empty.
    EXPECT_TRUE(TLang::Resource(QStringLiteral("en")).isEmpty());
    // Only the language part counts: German in Austria yields "de".
    EXPECT_EQ(TLang::LanguageCode(QLocale(QLocale::German, QLocale::Austria)), QStringLiteral("de"));
    EXPECT_EQ(TLang::LanguageCode(QLocale::c()), QStringLiteral("en"));
}

} // namespace
