#pragma once

#include <QString>

class QWidget;

namespace telvora {

// Whether a person can answer a dialog: false under the offscreen and minimal
// platforms, where a modal box would wait for a click forever.
bool OnDisplay();

// Tells the user about a failed action: always on stderr, and in a message box
// when there is a display to show it on.
void ReportError(QWidget* parent, const QString& text);
// The same, with the dialog showing `shown` (the text in the user's language)
// while stderr keeps `text`, the same words whatever the language.
void ReportError(QWidget* parent, const QString& text, const QString& shown);

} // namespace telvora
