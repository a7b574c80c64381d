/*
 * Parses the program's arguments into a run, help, version or error result, letting Qt's own
 * options and their values through so QApplication can handle them. Texts are translated through
 * the language table directly, and the help text lists the database and log paths built from the
 * Documents folder. ReadCommandLine walks the arguments once, stops at the first bad one, and only
 * then decides between help and version.
 */
#include "CommandLine.h"

#include "ui/Lang.h"

#include <QDir>

namespace telvora {

namespace {

// Qt's own options that take a value, as the next argument or after "=".
const QStringList& qtValueOptions()
{
    // Names are compared after the leading dashes and any "=value" have been stripped.
    static const QStringList names = {
        QStringLiteral("platform"),   QStringLiteral("platformpluginpath"), QStringLiteral("platformtheme"),
        QStringLiteral("plugin"),     QStringLiteral("qwindowgeometry"),    QStringLiteral("qwindowicon"),
        QStringLiteral("qwindowtitle"), QStringLiteral("session"),          QStringLiteral("display"),
        QStringLiteral("geometry"),   QStringLiteral("name"),               QStringLiteral("visual"),
        QStringLiteral("title"),      QStringLiteral("style"),              QStringLiteral("stylesheet"),
    };
    return names;
}

// Qt's own options that stand alone (qmljsdebugger only in its "=" form).
const QStringList& qtFlagOptions()
{
    static const QStringList names = {
        QStringLiteral("reverse"), QStringLiteral("widgetcount"), QStringLiteral("sync"),
        QStringLiteral("nograb"),  QStringLiteral("dograb"),      QStringLiteral("testability"),
    };
    return names;
}

// The language table's form of an interface text; a template is looked up
// before its values are filled in. The window's translator is not installed
// yet when the command line is read, so the table is asked directly.
class Texts {
public:
    explicit Texts(const QLocale& locale)
        : m_lines(TLang::Resource(TLang::LanguageCode(locale)))
    {
    }
    QString operator()(const char* source) const
    {
        // Linear search over the table; a text with no entry comes back as its source.
        const QString text = QString::fromUtf8(source);
        for (const auto& line : m_lines)
            if (line.first == text)
                return line.second;
        return text;
    }

private:
    TLang::TLines m_lines;
};

CommandLine error(const Texts& tr, const QString& message)
{
    // The hint line is appended to every error message.
    return {CommandLine::Action::Error,
            message + QLatin1Char('\n') + tr("Try 'telvora --help' for more information.") + QLatin1Char('\n'), 2};
}

QString helpText(const Texts& tr, const ProgramFacts& facts)
{
    QString out;
    const auto line = [&out](const QString& text) { out += text + QLatin1Char('\n'); };
    line(tr("Usage: telvora [options]"));
    line({});
    line(tr("A desktop client for the Telvora information and chat service. For each stored\n"
            "server account it keeps one MQTT connection and shows the server's infos, your\n"
            "chats and a log of every connection event."));
    line({});
    line(tr("Options:"));
    line(QStringLiteral("  -h, --help       ") + tr("Show this help and exit."));
    line(QStringLiteral("  -v, --version    ") + tr("Show the version and exit."));
    line(tr("Qt's own options (for example -platform NAME, -style NAME) are passed on to Qt."));
    line({});
    line(tr("Files:"));
    line(QStringLiteral("  ") + tr("Database: %1").arg(QDir::toNativeSeparators(DatabasePathIn(facts.documentsFolder))));
    line(QStringLiteral("  ") + tr("Log:      %1").arg(QDir::toNativeSeparators(LogPathIn(facts.documentsFolder))));
    line(tr("Passwords are kept in the desktop's credential store, never in these files."));
    line(tr("One program runs per database folder; a second start brings its window to the front."));
    return out;
}

} // namespace

QString DatabasePathIn(const QString& documentsFolder)
{
    // Joined under the Documents folder with forward slashes; the help text turns them into native
    // separators.
    return QDir(documentsFolder).filePath(QStringLiteral("telvora/database/telvora.db"));
}

QString LogPathIn(const QString& documentsFolder)
{
    return QDir(documentsFolder).filePath(QStringLiteral("telvora/log/telvora.log"));
}

CommandLine ReadCommandLine(const QStringList& arguments, const ProgramFacts& facts, const QLocale& locale)
{
    const Texts tr(locale);
    bool help = false;
    bool version = false;
    bool optionsEnded = false;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        // Checked before anything else: after "--" any argument is an error, as is a lone "-" or
        // anything not starting with a dash.
        if (optionsEnded || !argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("-"))
            return error(tr, tr("telvora: unexpected argument '%1'").arg(argument));
        if (argument == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        // One dash or two, as Qt reads its own options.
        const QString option = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
        const qsizetype equals = option.indexOf(QLatin1Char('='));
        const QString name = equals < 0 ? option : option.left(equals);
        // With "=" only qmljsdebugger counts as a standalone Qt option; without it, the flag list
        // decides.
        const bool qtFlag = equals < 0 ? qtFlagOptions().contains(name) : name == QLatin1String("qmljsdebugger");
        // "--help=x" has an equals sign, so it falls through to the unknown-option error.
        if (equals < 0 && (name == QLatin1String("h") || name == QLatin1String("help"))) {
            help = true;
        } else if (equals < 0 && (name == QLatin1String("v") || name == QLatin1String("version"))) {
            version = true;
        } else if (qtValueOptions().contains(name)) {
            // A value option without "=" consumes the next argument: "-style Fusion" skips
            // "Fusion", while "-style" at the end is an error.
            if (equals < 0 && ++i >= arguments.size())
                return error(tr, tr("telvora: option '%1' needs a value").arg(argument));
        } else if (!qtFlag) {
            return error(tr, tr("telvora: unknown option '%1'").arg(argument));
        }
    }
    // Any error has already returned from inside the loop, which is how an error outranks --help;
    // help is checked before version.
    if (help)
        return {CommandLine::Action::Help, helpText(tr, facts), 0};
    if (version)
        return {CommandLine::Action::Version, QStringLiteral("telvora %1\n").arg(facts.version), 0};
    // Default-constructed: Run with empty text and exit code 0.
    return {};
}

} // namespace telvora
