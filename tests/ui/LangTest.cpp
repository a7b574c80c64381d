#include "UiFixture.h"

#include "ui/Lang.h"

#include <QLabel>
#include <QToolButton>

namespace {

// The four captions of the editor's rows, in order.
QStringList captions(TfrNewServer& editor)
{
    QStringList out;
    for (QLineEdit* box : {editor.edHost(), editor.edPort(), editor.edUsername(), editor.edPassword()})
        out << box->parentWidget()->findChild<QLabel*>()->text();
    return out;
}

class Lang : public UiFixture, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override { start(QLocale(QString::fromLatin1(GetParam()))); }
};

using German = Lang;
using English = Lang;

TEST_P(German, editorReadsGermanExceptForUntranslatedTexts)
{
    ASSERT_TRUE(form->Lang()->Active());
    form->sbNewServerClick();
    EXPECT_EQ(captions(editor()), (QStringList{QStringLiteral("telvora Server Adresse"), QStringLiteral("telvora Server Port"),
                                               QStringLiteral("Benutzername"), QStringLiteral("Passwort")}));
    EXPECT_EQ(editor().edHost()->placeholderText(), QStringLiteral("Adresse"));
    EXPECT_EQ(editor().edPort()->placeholderText(), QStringLiteral("Port"));
    EXPECT_EQ(editor().spBack()->text(), QStringLiteral("abbrechen"));
    EXPECT_EQ(editor().spSave()->text(), QStringLiteral("HINZUFÜGEN"));
    EXPECT_EQ(editor().spDelete()->text(), QStringLiteral("Delete"));
    editor().spBack()->click();

    addAccount(QStringLiteral("127.0.0.1"), QStringLiteral("1883"), QStringLiteral("jdoe"));
    form->FrServers()->ListView1Click(form->FrServers()->Model()->index(0, 0));
    EXPECT_EQ(editor().spSave()->text(), QStringLiteral("SPEICHERN"));

    EXPECT_EQ(form->windowTitle(), QStringLiteral("Ostrival telvora"));
    EXPECT_EQ(form->sbNewServer()->text(), QStringLiteral("Add Server"));
    EXPECT_EQ(form->MainTabControl()->StripCaptions(),
              (QStringList{QStringLiteral("INFOS"), QStringLiteral("CHATS"), QStringLiteral("SERVERS"), QStringLiteral("LOG")}));
    // Whole text, case included.
    EXPECT_EQ(TLang::Text("SEND"), QStringLiteral("senden"));
    EXPECT_EQ(TLang::Text("Send"), QStringLiteral("Send"));
    EXPECT_EQ(TLang::Text("password"), QStringLiteral("password"));
    EXPECT_EQ(TLang::Text("Password "), QStringLiteral("Password "));
    EXPECT_EQ(TLang::Text("Add Account"), QStringLiteral("Benutzerkonto hinzufügen"));
}

TEST_P(English, everyTextStaysEnglish)
{
    EXPECT_FALSE(form->Lang()->Active());
    form->sbNewServerClick();
    EXPECT_EQ(captions(editor()), (QStringList{QStringLiteral("telvora Server Address"), QStringLiteral("telvora Server Port"),
                                               QStringLiteral("Username"), QStringLiteral("Password")}));
    EXPECT_EQ(editor().edHost()->placeholderText(), QStringLiteral("Address"));
    EXPECT_EQ(editor().spBack()->text(), QStringLiteral("cancel"));
    EXPECT_EQ(editor().spSave()->text(), QStringLiteral("ADD ACCOUNT"));
    EXPECT_EQ(TLang::Text("SEND"), QStringLiteral("SEND"));
}

INSTANTIATE_TEST_SUITE_P(Locales, German, ::testing::Values("de_DE", "de_AT", "de_CH"));
INSTANTIATE_TEST_SUITE_P(Locales, English, ::testing::Values("en_US", "fr_FR", "nl_NL", "C"));

TEST(LangTable, resourceIsFoundWithoutRegardToCase)
{
    // The table's own nine lines come first, unchanged; the window's later texts follow them.
    const TLang::TLines de = TLang::Resource(QStringLiteral("de"));
    ASSERT_GE(de.size(), 9);
    EXPECT_EQ(de[0], qMakePair(QStringLiteral("Password"), QStringLiteral("Passwort")));
    EXPECT_EQ(de[8], qMakePair(QStringLiteral("SEND"), QStringLiteral("senden")));
    // One translation per source text: a second one would never be used.
    QStringList sources;
    for (const auto& line : de)
        sources << line.first;
    EXPECT_EQ(sources.removeDuplicates(), 0);
    EXPECT_EQ(TLang::Resource(QStringLiteral("DE")), TLang::Resource(QStringLiteral("De")));
    EXPECT_TRUE(TLang::Resource(QStringLiteral("en")).isEmpty());
    EXPECT_EQ(TLang::LanguageCode(QLocale(QLocale::German, QLocale::Austria)), QStringLiteral("de"));
    EXPECT_EQ(TLang::LanguageCode(QLocale::c()), QStringLiteral("en"));
}

} // namespace
