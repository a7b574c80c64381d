#include "ui/Lang.h"

#include <QCoreApplication>

namespace {

// Each resource: its name and its lines, source text = translated text, in order.
struct TResource {
    const char* Name;
    TLang::TLines Lines;
};

const QList<TResource>& resources()
{
    static const QList<TResource> all = {
        {"DE",
         {
             {QStringLiteral("Password"), QStringLiteral("Passwort")},
             {QStringLiteral("Add Account"), QStringLiteral("Benutzerkonto hinzufügen")},
             {QStringLiteral("Username"), QStringLiteral("Benutzername")},
             {QStringLiteral("ADD ACCOUNT"), QStringLiteral("HINZUFÜGEN")},
             {QStringLiteral("cancel"), QStringLiteral("abbrechen")},
             {QStringLiteral("SAVE"), QStringLiteral("SPEICHERN")},
             {QStringLiteral("Address"), QStringLiteral("Adresse")},
             {QStringLiteral("telvora Server Address"), QStringLiteral("telvora Server Adresse")},
             {QStringLiteral("SEND"), QStringLiteral("senden")},
         }},
    };
    return all;
}

// The context every interface text is looked up under.
constexpr const char* kContext = "telvora";

} // namespace

TLang::TLang(QObject* parent)
    : QTranslator(parent)
{
    setObjectName(QStringLiteral("Lang"));
}

TLang::TLines TLang::Resource(const QString& name)
{
    for (const TResource& r : resources())
        if (name.compare(QLatin1String(r.Name), Qt::CaseInsensitive) == 0)
            return r.Lines;
    return {};
}

QString TLang::LanguageCode(const QLocale& locale)
{
    // "de_DE", "de_AT", "de" ... ; the C locale and unreadable names count as English.
    const QString code = locale.name().section(QLatin1Char('_'), 0, 0);
    if (code.isEmpty() || code == QLatin1String("C"))
        return QStringLiteral("en");
    return code;
}

bool TLang::Apply(const QLocale& locale)
{
    m_lines = Resource(LanguageCode(locale));
    if (m_lines.isEmpty())
        return false;
    QCoreApplication::installTranslator(this);
    return true;
}

QString TLang::translate(const char* context, const char* sourceText, const char* disambiguation, int n) const
{
    Q_UNUSED(disambiguation)
    Q_UNUSED(n)
    // Only our own texts: Qt's built-in dialogs and widgets keep theirs.
    if (m_lines.isEmpty() || !sourceText || qstrcmp(context, kContext) != 0)
        return {};
    const QString source = QString::fromUtf8(sourceText);
    for (const auto& line : m_lines)
        if (line.first == source)
            return line.second;
    return {};
}

QString TLang::Text(const char* source)
{
    return QCoreApplication::translate(kContext, source);
}
