#pragma once

#include <QColor>

class QPalette;

// Colours chosen against the palette they are drawn on, so a dark system
// palette gives readable text as much as a light one. Ratios are WCAG's:
// 1 (same luminance) to 21 (black on white); text wants at least 4.5.
namespace telvora::ui {

constexpr double kReadable = 4.5;

// Relative luminance of the colour (its alpha ignored), 0 black to 1 white.
double Luminance(const QColor& colour);
// The contrast ratio of two opaque colours, 1 to 21, the same either way round.
double ContrastRatio(const QColor& a, const QColor& b);
// A colour with alpha as it shows over an opaque background.
QColor Over(const QColor& colour, const QColor& background);
// `colour` itself when it reaches `ratio` against `background` (after its alpha), else
// the nearest mix of it towards black or white that does (black or white when none does).
// The result is opaque.
QColor Readable(const QColor& colour, const QColor& background, double ratio = kReadable);
// Whether the palette's base is dark: then fills drawn on it go darker too.
bool IsDark(const QPalette& palette);
// The program's accent (links, unread marks, badges) for text on `background`.
QColor Accent(const QColor& background);
// A fill for white text in the accent colour (the unread badge).
QColor AccentFill();
// A bar in a hue on the palette's window: a pale tint on a light palette, a dark
// one on a dark palette, its text in the hue as far as it reads. Sets the
// widget's Window and WindowText.
void DressBar(QWidget& bar, const QColor& hue, double strength);

} // namespace telvora::ui
