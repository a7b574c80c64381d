#pragma once

#include <QList>
#include <QLocale>
#include <QPair>
#include <QString>
#include <QTranslator>

// The translation component of the main window. It carries the language
// resources (only "DE") and, once installed, answers Qt's translation hook:
// a text is replaced only when it equals a source text exactly, case included.
class TLang : public QTranslator {
    Q_OBJECT
public:
    using TLines = QList<QPair<QString, QString>>;

    explicit TLang(QObject* parent = nullptr);

    // The lines of a language resource, found by name without regard to case;
    // empty when there is no such resource.
    static TLines Resource(const QString& name);
    // The ISO 639 code of a locale ("de" for every German locale), "en" when unknown.
    static QString LanguageCode(const QLocale& locale);

    // Chooses the table for the platform's language and installs this
    // translator when there is one. Returns whether a table was set.
    bool Apply(const QLocale& locale);
    bool Active() const { return !m_lines.isEmpty(); }

    QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                      int n = -1) const override;
    bool isEmpty() const override { return m_lines.isEmpty(); }

    // The lookup every interface text passes through when a control takes it.
    static QString Text(const char* source);
    // A message made at run time (a connection's failure, the credential
    // store's answer) as a control shows it: a source text with "%1"… whose
    // filled-in form it is comes back translated, its values translated in
    // turn (a certificate problem inside a refusal); anything else unchanged.
    // Only for widgets: the log keeps the program's own words.
    static QString Shown(const QString& message);

    // Whether Qt's own German texts (standard buttons, file dialogs, context
    // menus) were found and installed by Apply.
    bool QtTextsLoaded() const { return m_qtLoaded; }

private:
    TLines m_lines;
    QTranslator* m_qt = nullptr;
    bool m_qtLoaded = false;
};
