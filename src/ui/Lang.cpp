/*
 * Serves the interface's translations from a built-in table of source and translated line pairs,
 * one table per language code. It also translates run-time messages that were built from those
 * source texts by filling in placeholders. Apply picks the table for a locale's language and
 * installs this object as an application translator. On the first successful call it also installs
 * Qt's own translations for that language. translate answers only lookups under kContext, and Text
 * is the entry point for them. Shown matches a finished message against patterns made from the
 * source texts, translates the template and translates each captured value before filling it back
 * in.
 */
#include "ui/Lang.h"

#include <QCoreApplication>
#include <QHash>
#include <QLibraryInfo>
#include <QRegularExpression>

namespace {

// Each resource: its name and its lines, source text = translated text, in order.
struct TResource {
    // Compared with a language code without regard to case, so the code "de" finds "DE".
    const char* Name;
    // Source and translation pairs. translate scans them in order and returns the first pair whose
    // source matches exactly, so a repeated source would only ever use its first translation.
    TLang::TLines Lines;
};

// Built on the first call and kept for the program's life. Resource looks languages up in it, and
// patterns() turns the source side of every line into a matcher.
const QList<TResource>& resources()
{
    // Lookup is an exact string comparison, so each source must equal, character for character,
    // the text passed to Text or the message produced at run time. A translation must keep the
    // same placeholder numbers as its source, because shown fills the translated template by those
    // numbers. English has no entry, and a lookup that finds nothing returns its source unchanged.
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
             {QStringLiteral("offline — last updated %1"), QStringLiteral("offline — zuletzt aktualisiert %1")},
             {QStringLiteral("offline — nothing received yet"), QStringLiteral("offline — noch nichts empfangen")},
             // The command line's texts (telvora --help and its errors).
             {QStringLiteral("Usage: telvora [options]"), QStringLiteral("Aufruf: telvora [Optionen]")},
             {QStringLiteral("A desktop client for the Telvora information and chat service. For each stored\n"
                             "server account it keeps one MQTT connection and shows the server's infos, your\n"
                             "chats and a log of every connection event."),
              QStringLiteral("Ein Desktop-Programm für den Telvora Informations- und Chat-Dienst. Für jedes\n"
                             "gespeicherte Serverkonto hält es eine MQTT-Verbindung und zeigt die Infos des\n"
                             "Servers, Ihre Chats und ein Protokoll jedes Verbindungsereignisses.")},
             {QStringLiteral("Options:"), QStringLiteral("Optionen:")},
             {QStringLiteral("Show this help and exit."), QStringLiteral("Diese Hilfe zeigen und beenden.")},
             {QStringLiteral("Show the version and exit."), QStringLiteral("Die Version zeigen und beenden.")},
             {QStringLiteral("Qt's own options (for example -platform NAME, -style NAME) are passed on to Qt."),
              QStringLiteral("Optionen von Qt selbst (zum Beispiel -platform NAME, -style NAME) gehen an Qt weiter.")},
             {QStringLiteral("Files:"), QStringLiteral("Dateien:")},
             {QStringLiteral("Database: %1"), QStringLiteral("Datenbank: %1")},
             {QStringLiteral("Log:      %1"), QStringLiteral("Protokoll: %1")},
             {QStringLiteral("Passwords are kept in the desktop's credential store, never in these files."),
              QStringLiteral("Passwörter liegen im Schlüsselbund des Desktops, nie in diesen Dateien.")},
             {QStringLiteral("One program runs per database folder; a second start brings its window to the front."),
              QStringLiteral("Pro Datenbankordner läuft ein Programm; ein zweiter Start holt dessen Fenster nach vorn.")},
             {QStringLiteral("Try 'telvora --help' for more information."),
              QStringLiteral("Mehr dazu mit 'telvora --help'.")},
             {QStringLiteral("telvora: unexpected argument '%1'"), QStringLiteral("telvora: unerwartetes Argument '%1'")},
             {QStringLiteral("telvora: option '%1' needs a value"), QStringLiteral("telvora: Option '%1' braucht einen Wert")},
             {QStringLiteral("telvora: unknown option '%1'"), QStringLiteral("telvora: unbekannte Option '%1'")},
             // Connection states; "%1" and "%2" are filled in after the lookup.
             {QStringLiteral("connecting"), QStringLiteral("verbindet")},
             {QStringLiteral("online since %1"), QStringLiteral("online seit %1")},
             {QStringLiteral("switched off"), QStringLiteral("ausgeschaltet")},
             {QStringLiteral("switched off — %1"), QStringLiteral("ausgeschaltet — %1")},
             {QStringLiteral("no connection"), QStringLiteral("keine Verbindung")},
             {QStringLiteral("offline — %1"), QStringLiteral("offline — %1")},
             {QStringLiteral("offline — %1 — next try in %2 s"),
              QStringLiteral("offline — %1 — nächster Versuch in %2 s")},
             {QStringLiteral("%1 of %2 server offline"), QStringLiteral("%1 von %2 Server offline")},
             {QStringLiteral("%1 of %2 servers offline"), QStringLiteral("%1 von %2 Servern offline")},
             {QStringLiteral("Reconnect now"), QStringLiteral("Jetzt verbinden")},
             // The account editor: the password box's prompt, and Esc with typed changes.
             {QStringLiteral("stored in the credential store"), QStringLiteral("im Schlüsselbund gespeichert")},
             {QStringLiteral("Discard the changes to this account?"),
              QStringLiteral("Die Änderungen an diesem Konto verwerfen?")},
             {QStringLiteral("Discard"), QStringLiteral("Verwerfen")},
             {QStringLiteral("Keep editing"), QStringLiteral("Weiter bearbeiten")},
             // The first screen and an info in full.
             {QStringLiteral("No server yet"), QStringLiteral("Noch kein Server")},
             {QStringLiteral("To begin, add the account you were given: the server's address, its port and your "
                             "user name. Infos and chats appear as soon as it is connected."),
              QStringLiteral("Fügen Sie zuerst das Konto hinzu, das Sie erhalten haben: die Adresse des Servers, "
                             "seinen Port und Ihren Benutzernamen. Infos und Chats erscheinen, sobald es verbunden ist.")},
             {QStringLiteral("Close"), QStringLiteral("Schließen")},
             // Unread counts and notifications; the account editor's messages and its delete question.
             {QStringLiteral("Notify me of new messages"), QStringLiteral("Bei neuen Nachrichten benachrichtigen")},
             {QStringLiteral("Enter the server's address."), QStringLiteral("Geben Sie die Adresse des Servers ein.")},
             {QStringLiteral("The port is a number from 1 to 65535."), QStringLiteral("Der Port ist eine Zahl von 1 bis 65535.")},
             {QStringLiteral("Enter your username."), QStringLiteral("Geben Sie Ihren Benutzernamen ein.")},
             {QStringLiteral("Delete the account %1 on %2? Its chat history stays on this computer."),
              QStringLiteral("Das Konto %1 auf %2 löschen? Sein Chatverlauf bleibt auf diesem Computer.")},
             {QStringLiteral("1 message has not been sent yet."), QStringLiteral("1 Nachricht wurde noch nicht gesendet.")},
             {QStringLiteral("%1 messages have not been sent yet."), QStringLiteral("%1 Nachrichten wurden noch nicht gesendet.")},
             // The search screen.
             {QStringLiteral("Search"), QStringLiteral("Suchen")},
             {QStringLiteral("Search chats, infos and the log"), QStringLiteral("Chats, Infos und Protokoll durchsuchen")},
             {QStringLiteral("Chats"), QStringLiteral("Chats")},
             {QStringLiteral("Infos"), QStringLiteral("Infos")},
             {QStringLiteral("Log"), QStringLiteral("Protokoll")},
             {QStringLiteral("No results"), QStringLiteral("Keine Treffer")},
             {QStringLiteral("Indexing the history: %1 %"), QStringLiteral("Verlauf wird indiziert: %1 %")},
             // The storage banner.
             {QStringLiteral("The message file is locked by another program."),
              QStringLiteral("Die Nachrichtendatei ist von einem anderen Programm gesperrt.")},
             {QStringLiteral("The disk is full."), QStringLiteral("Der Datenträger ist voll.")},
             {QStringLiteral("The message file is read-only."),
              QStringLiteral("Die Nachrichtendatei ist schreibgeschützt.")},
             {QStringLiteral("The message file is damaged."), QStringLiteral("Die Nachrichtendatei ist beschädigt.")},
             {QStringLiteral("The message file was deleted or replaced. Restart the program."),
              QStringLiteral("Die Nachrichtendatei wurde gelöscht oder ersetzt. Bitte das Programm neu starten.")},
             {QStringLiteral("The message file cannot be written."),
              QStringLiteral("Die Nachrichtendatei kann nicht geschrieben werden.")},
             {QStringLiteral("%1 received messages wait to be stored."),
              QStringLiteral("%1 empfangene Nachrichten warten darauf, gespeichert zu werden.")},
             // The log file's banner and the reasons it gives.
             {QStringLiteral("The log file cannot be written: %1. Messages are still stored."),
              QStringLiteral("Die Protokolldatei kann nicht geschrieben werden: %1. Nachrichten werden weiterhin gespeichert.")},
             {QStringLiteral("disk full"), QStringLiteral("Datenträger voll")},
             {QStringLiteral("permission denied"), QStringLiteral("keine Berechtigung")},
             {QStringLiteral("read-only file system"), QStringLiteral("schreibgeschütztes Dateisystem")},
             {QStringLiteral("a folder has its name"), QStringLiteral("ein Ordner trägt ihren Namen")},
             {QStringLiteral("its folder cannot be made"), QStringLiteral("ihr Ordner kann nicht angelegt werden")},
             {QStringLiteral("input/output error"), QStringLiteral("Ein-/Ausgabefehler")},
             // The account editor's secure connection part and the certificate refusals.
             {QStringLiteral("Secure connection (TLS)"), QStringLiteral("Sichere Verbindung (TLS)")},
             {QStringLiteral("CA file (PEM)"), QStringLiteral("CA-Datei (PEM)")},
             {QStringLiteral("System trust store"), QStringLiteral("Vertrauensspeicher des Systems")},
             {QStringLiteral("Client certificate (PEM)"), QStringLiteral("Client-Zertifikat (PEM)")},
             {QStringLiteral("None"), QStringLiteral("Keines")},
             {QStringLiteral("Client key (PEM)"), QStringLiteral("Client-Schlüssel (PEM)")},
             {QStringLiteral("In the certificate file"), QStringLiteral("In der Zertifikatsdatei")},
             {QStringLiteral("Show server certificate"), QStringLiteral("Serverzertifikat anzeigen")},
             {QStringLiteral("Accept only this certificate (pin)"), QStringLiteral("Nur dieses Zertifikat annehmen (Pin)")},
             {QStringLiteral("No server certificate seen yet"), QStringLiteral("Noch kein Serverzertifikat gesehen")},
             {QStringLiteral("Server certificate SHA-256: %1"), QStringLiteral("Serverzertifikat SHA-256: %1")},
             {QStringLiteral("Fetching the certificate…"), QStringLiteral("Zertifikat wird abgerufen…")},
             {QStringLiteral("Cannot fetch the certificate: %1"), QStringLiteral("Zertifikat nicht abrufbar: %1")},
             {QStringLiteral("Valid until %1"), QStringLiteral("Gültig bis %1")},
             {QStringLiteral("Trusted"), QStringLiteral("Vertrauenswürdig")},
             {QStringLiteral("The file %1 cannot be read."), QStringLiteral("Die Datei %1 kann nicht gelesen werden.")},
             {QStringLiteral("the server's certificate has expired"),
              QStringLiteral("das Zertifikat des Servers ist abgelaufen")},
             {QStringLiteral("the server's certificate is not valid yet"),
              QStringLiteral("das Zertifikat des Servers ist noch nicht gültig")},
             {QStringLiteral("the server's certificate has an unknown issuer"),
              QStringLiteral("das Zertifikat des Servers hat einen unbekannten Aussteller")},
             {QStringLiteral("the server's certificate is for another host name"),
              QStringLiteral("das Zertifikat des Servers gilt für einen anderen Hostnamen")},
             {QStringLiteral("Open log file"), QStringLiteral("Logdatei öffnen")},
             {QStringLiteral("… (%1 more characters)"), QStringLiteral("… (%1 weitere Zeichen)")},
             {QStringLiteral("Show more"), QStringLiteral("Mehr anzeigen")},
             {QStringLiteral("Copy text"), QStringLiteral("Text kopieren")},
             {QStringLiteral("Copy link"), QStringLiteral("Link kopieren")},
             {QStringLiteral("Show whole message"), QStringLiteral("Ganze Nachricht anzeigen")},
             {QStringLiteral("Today"), QStringLiteral("Heute")},
             {QStringLiteral("Yesterday"), QStringLiteral("Gestern")},
             {QStringLiteral("Not delivered \u2014 click to send again"),
              QStringLiteral("Nicht zugestellt \u2014 klicken, um erneut zu senden")},
             {QStringLiteral("Not sent \u2014 the account was deleted"),
              QStringLiteral("Nicht gesendet \u2014 das Konto wurde gel\u00F6scht")},
             {QStringLiteral("The message is too large to send."),
              QStringLiteral("Die Nachricht ist zu gro\u00DF zum Senden.")},
             {QStringLiteral("The message was not stored: %1"),
              QStringLiteral("Die Nachricht wurde nicht gespeichert: %1")},
             {QStringLiteral("This chat cannot be written to: its topic is empty"),
              QStringLiteral("In diesen Chat kann nicht geschrieben werden: sein Topic ist leer")},
             {QStringLiteral("This chat cannot be written to: its topic holds '#'"),
              QStringLiteral("In diesen Chat kann nicht geschrieben werden: sein Topic enth\u00E4lt '#'")},
             {QStringLiteral("This chat cannot be written to: its topic holds '+'"),
              QStringLiteral("In diesen Chat kann nicht geschrieben werden: sein Topic enth\u00E4lt '+'")},
             {QStringLiteral("This chat cannot be written to: its topic holds a NUL character"),
              QStringLiteral("In diesen Chat kann nicht geschrieben werden: sein Topic enth\u00E4lt ein NUL-Zeichen")},
             {QStringLiteral("This chat cannot be written to: its topic holds a control character"),
              QStringLiteral("In diesen Chat kann nicht geschrieben werden: sein Topic enth\u00E4lt ein Steuerzeichen")},
             {QStringLiteral("This chat cannot be written to: its topic is not valid text"),
              QStringLiteral("In diesen Chat kann nicht geschrieben werden: sein Topic ist kein g\u00FCltiger Text")},
             {QStringLiteral("This chat cannot be written to: its topic is too long"),
              QStringLiteral("In diesen Chat kann nicht geschrieben werden: sein Topic ist zu lang")},
             {QStringLiteral("The server closed the connection on this message three times"),
              QStringLiteral("Der Server hat die Verbindung bei dieser Nachricht dreimal geschlossen")},
             {QStringLiteral("Key passphrase"), QStringLiteral("Passphrase des Schl\u00FCssels")},
             {QStringLiteral("Only for an encrypted key"),
              QStringLiteral("Nur f\u00FCr einen verschl\u00FCsselten Schl\u00FCssel")},
             // The tray, and the switch that keeps the program there.
             {QStringLiteral("Keep running in the tray when the window is closed"),
              QStringLiteral("Im Infobereich weiterlaufen, wenn das Fenster geschlossen wird")},
             {QStringLiteral("Open"), QStringLiteral("\u00D6ffnen")},
             {QStringLiteral("Quit"), QStringLiteral("Beenden")},
             {QStringLiteral("%1 unread"), QStringLiteral("%1 ungelesen")},
             {QStringLiteral("%1: %2"), QStringLiteral("%1: %2")},
             // What a screen reader says for a bubble, a chat row, a new message.
             {QStringLiteral("From %1, %2: %3"), QStringLiteral("Von %1, %2: %3")},
             {QStringLiteral("Sent by you, %1: %2"), QStringLiteral("Von Ihnen gesendet, %1: %2")},
             {QStringLiteral("%1, %2 unread, last: %3"), QStringLiteral("%1, %2 ungelesen, zuletzt: %3")},
             {QStringLiteral("%1, last: %2"), QStringLiteral("%1, zuletzt: %2")},
             {QStringLiteral("New message from %1: %2"), QStringLiteral("Neue Nachricht von %1: %2")},
             {QStringLiteral("Messages"), QStringLiteral("Nachrichten")},
             {QStringLiteral("New message"), QStringLiteral("Neue Nachricht")},
             // Made at run time by the connection, the link and the credential store; the log keeps
             // them in English, the window shows them through TLang::Shown.
             {QStringLiteral("Timed out: no CONNACK within %1 s."),
              QStringLiteral("Zeit\u00FCberschreitung: kein CONNACK innerhalb von %1 s.")},
             {QStringLiteral("Timed out: nothing received within %1 s of PINGREQ."),
              QStringLiteral("Zeit\u00FCberschreitung: nichts empfangen innerhalb von %1 s nach PINGREQ.")},
             {QStringLiteral("CONNECT refused: client id, user name, password or will too long."),
              QStringLiteral("CONNECT abgelehnt: Client-ID, Benutzername, Passwort oder Will zu lang.")},
             {QStringLiteral("Protocol error: %1"), QStringLiteral("Protokollfehler: %1")},
             {QStringLiteral("Connection timed out"), QStringLiteral("Zeit\u00FCberschreitung der Verbindung")},
             // The system's own words for the usual socket failures (strerror, as the link reports them).
             {QStringLiteral("Connection refused"), QStringLiteral("Verbindung abgelehnt")},
             {QStringLiteral("Connection reset by peer"), QStringLiteral("Verbindung von der Gegenstelle zur\u00FCckgesetzt")},
             {QStringLiteral("Network is unreachable"), QStringLiteral("Netzwerk nicht erreichbar")},
             {QStringLiteral("No route to host"), QStringLiteral("Keine Route zum Host")},
             {QStringLiteral("Broken pipe"), QStringLiteral("Verbindung unterbrochen")},
             {QStringLiteral("Cannot resolve host %1: timed out"),
              QStringLiteral("Host %1 nicht aufl\u00F6sbar: Zeit\u00FCberschreitung")},
             {QStringLiteral("TLS handshake timed out: does the server speak TLS on this port?"),
              QStringLiteral("TLS-Handshake mit Zeit\u00FCberschreitung: spricht der Server auf diesem Port TLS?")},
             {QStringLiteral("TLS: cannot read the system's trust store"),
              QStringLiteral("TLS: der Vertrauensspeicher des Systems ist nicht lesbar")},
             {QStringLiteral("TLS: cannot read the client certificate %1"),
              QStringLiteral("TLS: das Client-Zertifikat %1 ist nicht lesbar")},
             {QStringLiteral("TLS: the client key does not belong to the client certificate"),
              QStringLiteral("TLS: der Client-Schl\u00FCssel geh\u00F6rt nicht zum Client-Zertifikat")},
             {QStringLiteral("Certificate refused: %1 (SHA-256 %2)"),
              QStringLiteral("Zertifikat abgelehnt: %1 (SHA-256 %2)")},
             {QStringLiteral("Certificate refused: it is not the pinned certificate (SHA-256 %1)"),
              QStringLiteral("Zertifikat abgelehnt: es ist nicht das angeheftete Zertifikat (SHA-256 %1)")},
             {QStringLiteral("the server's certificate is not trusted: %1"),
              QStringLiteral("dem Zertifikat des Servers wird nicht vertraut: %1")},
             {QStringLiteral("no credential store is reachable (%1)"),
              QStringLiteral("kein Schl\u00FCsselbund erreichbar (%1)")},
             {QStringLiteral("The password of the account %1 was not saved: %2. "
                             "The account itself was saved without a password."),
              QStringLiteral("Das Passwort des Kontos %1 wurde nicht gespeichert: %2. "
                             "Das Konto selbst wurde ohne Passwort gespeichert.")},
             {QStringLiteral("The key passphrase of the account %1 was not saved: %2. It is used until the "
                             "program ends."),
              QStringLiteral("Die Passphrase des Schl\u00FCssels f\u00FCr das Konto %1 wurde nicht gespeichert: %2. "
                             "Sie gilt, bis das Programm endet.")},
             // Why start-up left the database file alone (raised by the store).
             {QStringLiteral("This database was written by a newer version of Telvora (%1). Nothing was changed. "
                             "Start that version, or move the file aside to begin a new one."),
              QStringLiteral("Diese Datenbank wurde von einer neueren Version von Telvora geschrieben (%1). "
                             "Es wurde nichts ge\u00E4ndert. Starten Sie diese Version, oder verschieben Sie die "
                             "Datei, um eine neue zu beginnen.")},
             {QStringLiteral("This database has a table the program cannot write to (%1). Nothing was changed. "
                             "Start the version of Telvora that wrote it, or move the file aside to begin a new one."),
              QStringLiteral("Diese Datenbank hat eine Tabelle, in die das Programm nicht schreiben kann (%1). "
                             "Es wurde nichts ge\u00E4ndert. Starten Sie die Version von Telvora, die sie "
                             "geschrieben hat, oder verschieben Sie die Datei, um eine neue zu beginnen.")},
             {QStringLiteral("The database %1 and the log beside it (%2) do not fit together: %3. Nothing was "
                             "changed. Move the log aside to open the database as it was last saved, or move both "
                             "aside to begin a new one."),
              QStringLiteral("Die Datenbank %1 und das Protokoll daneben (%2) passen nicht zusammen: %3. Es wurde "
                             "nichts ge\u00E4ndert. Verschieben Sie das Protokoll, um die Datenbank im zuletzt "
                             "gespeicherten Stand zu \u00F6ffnen, oder verschieben Sie beide, um eine neue zu "
                             "beginnen.")},
         }},
    };
    // A reference to the one static table: callers get no copy, and the table outlives every
    // caller.
    return all;
}

// The context every interface text is looked up under.
constexpr const char* kContext = "telvora";

} // namespace

// Until Apply succeeds, m_lines is empty and translate answers nothing, so every lookup returns
// its source text.
TLang::TLang(QObject* parent)
    : QTranslator(parent)
{
    setObjectName(QStringLiteral("Lang"));
}

// A linear search over the table. An unknown name, such as "en", returns an empty list, which
// Apply treats as having no translation.
TLang::TLines TLang::Resource(const QString& name)
{
    for (const TResource& r : resources())
        if (name.compare(QLatin1String(r.Name), Qt::CaseInsensitive) == 0)
            return r.Lines;
    return {};
}

// "de_DE", "de_AT" and "de" all give "de", because only the part before the first underscore is
// kept.
QString TLang::LanguageCode(const QLocale& locale)
{
    // "de_DE", "de_AT", "de" ... ; the C locale and unreadable names count as English.
    const QString code = locale.name().section(QLatin1Char('_'), 0, 0);
    // An empty name or the C locale's "C" yields "en", which has no resource, so the interface
    // stays in its source language.
    if (code.isEmpty() || code == QLatin1String("C"))
        return QStringLiteral("en");
    return code;
}

bool TLang::Apply(const QLocale& locale)
{
    // For a language without a resource, m_lines becomes empty and Apply returns false. If this
    // translator was installed by an earlier call, it stays installed but answers nothing, so
    // lookups fall back to the source texts.
    m_lines = Resource(LanguageCode(locale));
    if (m_lines.isEmpty())
        return false;
    // Installed before the table is read by any lookup, so texts looked up after Apply, through
    // Text or tr-style calls under kContext, come out translated.
    QCoreApplication::installTranslator(this);
    // Qt's own texts in the same language, from the system's Qt translations
    // (a separate package): without them the message boxes' buttons, the file
    // dialogs and the edit lines' context menus stay English.
    if (!m_qt) {
        // Created on the first successful Apply only. A later Apply with another language keeps
        // this translator as it was first loaded.
        m_qt = new QTranslator(this);
        // For "de" this loads "qtbase_de" from Qt's translations directory. If the load fails,
        // m_qtLoaded stays false and nothing is installed, but Apply still returns true because
        // the program's own texts were found.
        m_qtLoaded = m_qt->load(QStringLiteral("qtbase_") + LanguageCode(locale),
                                QLibraryInfo::path(QLibraryInfo::TranslationsPath));
        if (m_qtLoaded)
            QCoreApplication::installTranslator(m_qt);
    }
    return true;
}

// Qt calls this for every translation lookup. An empty result tells Qt this translator has
// nothing, so it moves on to other translators and then to the source. Plurals are separate source
// lines, as in SummaryText, and the plural count and disambiguation are ignored.
QString TLang::translate(const char* context, const char* sourceText, const char* disambiguation, int n) const
{
    Q_UNUSED(disambiguation)
    Q_UNUSED(n)
    // Only our own texts: Qt's built-in dialogs and widgets keep theirs.
    if (m_lines.isEmpty() || !sourceText || qstrcmp(context, kContext) != 0)
        return {};
    // The source bytes are read as UTF-8, matching Text and shown, which both pass UTF-8 text.
    const QString source = QString::fromUtf8(sourceText);
    // A linear scan per lookup, and the first pair whose source matches wins.
    for (const auto& line : m_lines)
        if (line.first == source)
            return line.second;
    return {};
}

// `source` must be UTF-8 text, equal to a source in the table. With no translation installed, or
// none for this text, the source itself comes back.
QString TLang::Text(const char* source)
{
    return QCoreApplication::translate(kContext, source);
}

namespace {

// The source texts with placeholders, as patterns that take the filled-in
// text apart; made once.
struct TPattern {
    // An anchored pattern of the source's literal text, escaped, with one lazy capture for each
    // placeholder.
    QRegularExpression Match;
    QString Source;
    // Order keeps the placeholder numbers in the order they appear. A source reading "%2 then %1"
    // gives Order {2, 1}, so capture 1 fills placeholder 2.
    QList<int> Order; // the placeholder number of each captured group
};

// Built once, on the first Shown, from every resource's lines.
const QList<TPattern>& patterns()
{
    static const QList<TPattern> all = [] {
        QList<TPattern> out;
        // Only one-digit placeholders are seen. In "%10" the marker would match "%1" and leave the
        // "0" as literal text.
        static const QRegularExpression marker(QStringLiteral("%([1-9])"));
        for (const TResource& r : resources()) {
            for (const auto& line : r.Lines) {
                const QString& source = line.first;
                // For "online since %1", the expression becomes "^", the escaped "online since ",
                // "(.+?)", then the escaped empty rest and "$", with Order {1}.
                QString expression = QStringLiteral("^");
                QList<int> order;
                qsizetype at = 0;
                for (auto it = marker.globalMatch(source); it.hasNext();) {
                    const QRegularExpressionMatch m = it.next();
                    // The literal text between markers is escaped, so characters such as "(", "."
                    // or "+" in a source are matched as themselves.
                    expression += QRegularExpression::escape(source.mid(at, m.capturedStart() - at));
                    // The captures are lazy. In "%1 of %2 servers offline", the first capture ends
                    // at the earliest " of " after at least one character, so a first value that
                    // itself holds " of " is split there.
                    expression += QStringLiteral("(.+?)");
                    order << m.captured(1).toInt();
                    at = m.capturedEnd();
                }
                // "%1" alone or "%1: %2" would take any text apart.
                if (order.isEmpty() || source.size() - 3 * order.size() < 6)
                    continue;
                // With DotMatchesEverythingOption, a captured value that holds line breaks still
                // matches.
                expression += QRegularExpression::escape(source.mid(at)) + QStringLiteral("$");
                out.append({QRegularExpression(expression, QRegularExpression::DotMatchesEverythingOption),
                            source, order});
            }
        }
        // Patterns keep the order of the table, which is the order shown tries them in.
        return out;
    }();
    return all;
}

// Translates one message. If the whole message is a source text, it gets that text's translation.
// Otherwise the first matching pattern takes the message apart, and the template and each captured
// value are translated, the values through further calls.
QString shown(const QString& message, int depth)
{
    // An empty message, or one reached more than two levels deep inside captured values, comes
    // back as it is. This bounds the recursion on values that themselves look like templates.
    if (message.isEmpty() || depth > 2)
        return message;
    const QByteArray source = message.toUtf8();
    // Qt returns the source itself when no translation exists, so a different result means a line
    // was found. A line whose translation is identical to its source, such as "Chats", falls
    // through to the patterns, which give the same words.
    const QString exact = QCoreApplication::translate(kContext, source.constData());
    if (exact != message)
        return exact;
    // Patterns are tried in table order, and the first match decides, even if a later, longer
    // pattern would also match.
    for (const TPattern& pattern : patterns()) {
        const QRegularExpressionMatch m = pattern.Match.match(message);
        if (!m.hasMatch())
            continue;
        // "Certificate refused: the server's certificate has expired (SHA-256 X)" matches the
        // template "Certificate refused: %1 (SHA-256 %2)". The template is looked up here and its
        // two captures are translated below.
        const QByteArray key = pattern.Source.toUtf8();
        QString out = QCoreApplication::translate(kContext, key.constData());
        // An unchanged template means the active language has no line for it. The captured values
        // are then left untranslated as well.
        if (out == pattern.Source)
            return message; // the language has no line for it: the words as they came
        // Filled in one pass, so a value holding "%2" is not filled again.
        QStringList values;
        // Values are stored by placeholder number, not by capture order. For Order {2, 1}, capture
        // 1 goes to values[1] and capture 2 to values[0].
        for (int i = 0; i < pattern.Order.size(); ++i) {
            const int n = pattern.Order[i];
            // The list grows to the highest number seen. A source using only "%2" leaves values[0]
            // empty, which fills "%1" with nothing.
            if (values.size() < n)
                values.resize(n);
            // Each value is translated on its own. In the certificate example, "the server's
            // certificate has expired" matches exactly, while "X" has no line and comes back as it
            // is.
            values[n - 1] = shown(m.captured(i + 1), depth + 1);
        }
        // Templates with one to three values are filled. A template with more values comes back as
        // the message that was received.
        switch (values.size()) {
        case 1: return out.arg(values[0]);
        case 2: return out.arg(values[0], values[1]);
        case 3: return out.arg(values[0], values[1], values[2]);
        default: return message;
        }
    }
    return message;
}

} // namespace

// Starts at depth 0, so a message and up to two levels of nested values are translated.
QString TLang::Shown(const QString& message)
{
    return shown(message, 0);
}
