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

} // namespace telvora
