// The program's own options: what the command line asks for, the texts it
// prints, and that the real program answers them before it needs a display,
// its files or its profile.
#include "app/CommandLine.h"
#include "support/ChildProcess.h"
#include "support/TempHome.h"

#include <QDir>
#include <QProcess>

#include <gtest/gtest.h>

using telvora::CommandLine;
using telvora::ProgramFacts;
using telvora::ReadCommandLine;
using Action = CommandLine::Action;

namespace {

// Fixed facts make the expected texts exact: the version line becomes "telvora 9.8.7\n", and the
// help builds its file paths below this folder.
const ProgramFacts kFacts{QStringLiteral("9.8.7"), QStringLiteral("/home/ana/Dokumente")};
const QLocale kEnglish(QLocale::English, QLocale::UnitedStates);
// Used only for the short options below; the full translation check uses German for Austria, so
// German for another region must get the German texts too.
const QLocale kGerman(QLocale::German, QLocale::Germany);

// Puts a program path first, as a real start passes it, so the cases list only options. The empty
// case must still read as Run, while a stray word like "chat.example" is an error, so this first
// entry must not be read as an argument.
CommandLine read(QStringList arguments, const QLocale& locale = kEnglish)
{
    arguments.prepend(QStringLiteral("/usr/bin/telvora"));
    return ReadCommandLine(arguments, kFacts, locale);
}

struct Case {
    QStringList arguments;
    Action action;
    // For Run the text is empty, and contains() of an empty string is always true.
    QString shown; // a part of the printed text; for an error, the argument it names
};

} // namespace

TEST(CommandLineTest, readsItsOwnOptionsLetsQtsThroughAndRefusesTheRest)
{
    // The cases show the rules. "-help" with one dash is accepted. Help beats version. A Qt option
    // takes its value as the next argument or after '='. "-reverse" takes no value, so
    // "-reverse=yes" is refused. "--" ends the options: whatever follows it is a stray argument,
    // and "--" alone just runs.
    const QList<Case> cases = {
        {{}, Action::Run, {}},
        {{"--version"}, Action::Version, "telvora 9.8.7\n"},
        {{"-v"}, Action::Version, "telvora 9.8.7\n"},
        {{"--help"}, Action::Help, "Usage: telvora"},
        {{"-h"}, Action::Help, "Usage: telvora"},
        {{"-help"}, Action::Help, "Usage: telvora"},
        {{"--version", "--help"}, Action::Help, "Usage: telvora"},
        // Qt's own options, with their values in either form and one dash or two.
        {{"-platform", "offscreen", "-style=fusion", "-reverse", "-session", "1a2b"}, Action::Run, {}},
        {{"--platform", "xcb", "--version"}, Action::Version, "telvora 9.8.7\n"},
        {{"-qmljsdebugger=port:1234"}, Action::Run, {}},
        // An error wins over everything else.
        {{"--bogus"}, Action::Error, "'--bogus'"},
        {{"--help", "-x"}, Action::Error, "'-x'"},
        {{"--version", "--help=all"}, Action::Error, "'--help=all'"},
        {{"-reverse=yes"}, Action::Error, "'-reverse=yes'"},
        {{"-platform"}, Action::Error, "'-platform'"},
        {{"--style"}, Action::Error, "'--style'"},
        {{"chat.example"}, Action::Error, "'chat.example'"},
        {{"-"}, Action::Error, "'-'"},
        {{"--", "--version"}, Action::Error, "'--version'"},
        {{"--"}, Action::Run, {}},
    };
    for (const Case& c : cases) {
        // Names the failing case's arguments, since every case runs in this one test.
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        const CommandLine line = read(c.arguments);
        EXPECT_EQ(line.action, c.action);
        // Only an error exits with 2; help and version exit with 0 like a plain run.
        EXPECT_EQ(line.exitCode, c.action == Action::Error ? 2 : 0);
        EXPECT_TRUE(line.text.contains(c.shown)) << line.text.toStdString();
        if (c.action == Action::Error) {
            // Every error also points the user to the help option.
            EXPECT_TRUE(line.text.contains(QStringLiteral("telvora --help"))) << line.text.toStdString();
        }
        if (c.action == Action::Run) {
            EXPECT_TRUE(line.text.isEmpty());
        }
    }
}

TEST(CommandLineTest, helpNamesTheFilesBelowTheDocumentsFolderAndTheOptions)
{
    const QString help = read({QStringLiteral("--help")}).text;
    EXPECT_TRUE(help.contains(QStringLiteral("/home/ana/Dokumente/telvora/database/telvora.db"))) << help.toStdString();
    EXPECT_TRUE(help.contains(QStringLiteral("/home/ana/Dokumente/telvora/log/telvora.log"))) << help.toStdString();
    EXPECT_TRUE(help.contains(QStringLiteral("-h, --help"))) << help.toStdString();
    EXPECT_TRUE(help.contains(QStringLiteral("-v, --version"))) << help.toStdString();
    // The text ends its last line, so whatever the shell prints next starts on a fresh line.
    EXPECT_TRUE(help.endsWith(QLatin1Char('\n')));
}

// Every line the program prints has its German form: no English line is left
// in the German text (the blank lines aside), and the values are still filled in.
TEST(CommandLineTest, everyPrintedLineHasItsGermanForm)
{
    // These cover the help, an unknown option, a Qt option without its value and a stray argument.
    for (const QStringList& arguments : {QStringList{"--help"}, QStringList{"--bogus"}, QStringList{"-platform"},
                                         QStringList{"stray"}}) {
        SCOPED_TRACE(arguments.join(QLatin1Char(' ')).toStdString());
        const QString english = read(arguments, kEnglish).text;
        const QString german = read(arguments, QLocale(QLocale::German, QLocale::Austria)).text;
        const QStringList germanLines = german.split(QLatin1Char('\n'));
        for (const QString& line : english.split(QLatin1Char('\n')))
            if (!line.isEmpty()) {
                // A line that came out the same in both languages counts as untranslated.
                EXPECT_FALSE(germanLines.contains(line)) << "untranslated: " << line.toStdString();
            }
        // The same number of line breaks means the German text keeps the English layout line for
        // line.
        EXPECT_EQ(german.count(QLatin1Char('\n')), english.count(QLatin1Char('\n')));
        // Even translated, the text still names the argument it is about.
        EXPECT_TRUE(german.contains(arguments.first())) << german.toStdString();
    }
    EXPECT_TRUE(read({QStringLiteral("-h")}, kGerman).text.contains(QStringLiteral("/home/ana/Dokumente/telvora/database/telvora.db")));
    // The version line is the same in every language.
    EXPECT_EQ(read({QStringLiteral("-v")}, kGerman).text, QStringLiteral("telvora 9.8.7\n"));
}

// The real program, with a display it cannot reach and a HOME that does not
// exist: QApplication would abort, and any file it touched would create HOME.
TEST(CommandLineTest, theProgramAnswersWithoutADisplayAndWithoutTouchingItsFiles)
{
    telvora::test::TempHome scratch;
    // This folder never exists, so if it exists after a run, the program created something.
    const QString home = scratch.path() + QStringLiteral("/not-there");
    struct Run {
        QStringList arguments;
        int exitCode;
        QByteArray out;
        QByteArray err;
    };
    // An error leaves stdout empty and goes only to stderr, with exit code 2; help and version
    // write only to stdout.
    const QList<Run> runs = {
        {{"--version"}, 0, "telvora " TELVORA_VERSION "\n", ""},
        {{"--help"}, 0, "/not-there/Documents/telvora/database/telvora.db", ""},
        {{"-platform", "xcb", "-v"}, 0, "telvora " TELVORA_VERSION "\n", ""},
        {{"--no-such-option"}, 2, "", "unknown option '--no-such-option'"},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.arguments.join(QLatin1Char(' ')).toStdString());
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        // A fixed C locale, with no LC_ALL or LC_MESSAGES to override it, keeps the texts English
        // whatever the test's own locale is.
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        env.remove(QStringLiteral("LC_ALL"));
        env.remove(QStringLiteral("LC_MESSAGES"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // An xcb display that cannot be reached, and no Wayland display to fall back to, make any
        // attempt to open a window fail. A clean answer therefore shows the options were handled
        // before that.
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":97531"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        program.setProcessEnvironment(env);
        telvora::test::endWithTestProgram(program);
        program.start(QStringLiteral(TELVORA_PROGRAM), r.arguments);
        ASSERT_TRUE(program.waitForStarted(10000));
        // A program that hangs is killed so it does not outlive the test, and the case then fails.
        if (!program.waitForFinished(15000)) {
            program.kill();
            program.waitForFinished(5000);
            FAIL() << "the program did not end by itself";
        }
        const QByteArray out = program.readAllStandardOutput();
        const QByteArray err = program.readAllStandardError();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), r.exitCode) << err.toStdString();
        EXPECT_TRUE(out.contains(r.out)) << out.toStdString();
        // contains() of an empty expectation is always true, so this emptiness check is what
        // proves a stream stayed silent.
        EXPECT_EQ(out.isEmpty(), r.out.isEmpty()) << out.toStdString();
        EXPECT_TRUE(err.contains(r.err)) << err.toStdString();
        EXPECT_EQ(err.isEmpty(), r.err.isEmpty()) << err.toStdString();
        EXPECT_FALSE(QDir(home).exists()) << "the program touched its files";
    }
}
