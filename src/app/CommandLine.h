#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>

namespace telvora {

// What the command line asks for. Everything but Run is answered by printing
// `text` and ending with `exitCode`, before the program opens a window, touches
// its files or claims its profile.
struct CommandLine {
    enum class Action {
        Run,     // start the program
        Help,    // print `text` to stdout, exit 0
        Version, // print `text` to stdout, exit 0
        Error,   // print `text` to stderr, exit 2
    };
    Action action = Action::Run;
    QString text;
    int exitCode = 0;
};

// What the help text tells about this installation.
struct ProgramFacts {
    QString version;
    QString documentsFolder; // the user's Documents folder; the program's files live below it
};

// Reads the arguments (argv[0] first). The program's own options are -h/--help
// and -v/--version; Qt's own options (-platform NAME, -style=NAME, -session ID,
// ...) are let through for QApplication, with their values. Anything else, an
// option without its value or a plain argument, is an error. An error wins over
// --help, and --help over --version. Texts are German for a German `locale`.
CommandLine ReadCommandLine(const QStringList& arguments, const ProgramFacts& facts, const QLocale& locale);

// Where the program keeps its files below the Documents folder; the folders
// are not created.
QString DatabasePathIn(const QString& documentsFolder);
QString LogPathIn(const QString& documentsFolder);

} // namespace telvora
