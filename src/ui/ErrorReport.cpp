/*
 * Reports a failure twice: the message always goes to stderr, and a plain-text warning box follows
 * only when the Qt platform can show one.
 */
#include "ui/ErrorReport.h"

#include <QGuiApplication>
#include <QMessageBox>

#include <cstdio>

namespace telvora {

bool OnDisplay()
{
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void ReportError(QWidget* parent, const QString& text)
{
    ReportError(parent, text, text);
}

void ReportError(QWidget* parent, const QString& text, const QString& shown)
{
    // stderr gets `text`, not `shown`, so the log reads the same in any language.
    std::fprintf(stderr, "telvora: %s\n", qPrintable(text));
    if (!OnDisplay())
        return;
    // Plain: the text may quote what a server sent.
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Ostrival telvora"), shown, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace telvora
