/*
 * Implements WCAG contrast: linear undoes sRGB gamma, Luminance weights the channels,
 * ContrastRatio compares two luminances. Over flattens alpha onto a background, and Readable
 * builds on both, stepping a colour towards black or white until it reaches the ratio; Accent,
 * AccentFill and DressBar's text take their colours from it.
 */
#include "ui/Contrast.h"

#include <QPalette>
#include <QWidget>

#include <cmath>

namespace telvora::ui {

namespace {

double linear(double channel)
{
    // A channel of 0.5 becomes about 0.214, so mid-grey is far darker in linear light than its
    // value suggests.
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

QColor mix(const QColor& from, const QColor& to, double t)
{
    const auto at = [t](double a, double b) { return a + (b - a) * t; };
    return QColor::fromRgbF(float(at(from.redF(), to.redF())), float(at(from.greenF(), to.greenF())),
                            float(at(from.blueF(), to.blueF())));
}

const QColor kAccent(0x1e, 0x88, 0xe5);

} // namespace

double Luminance(const QColor& colour)
{
    const QColor c = colour.toRgb();
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

double ContrastRatio(const QColor& a, const QColor& b)
{
    const double la = Luminance(a);
    const double lb = Luminance(b);
    // The 0.05 keeps black from dividing by zero: black on white gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor Over(const QColor& colour, const QColor& background)
{
    const QColor c = colour.toRgb();
    const double a = c.alphaF();
    const QColor opaque(c.red(), c.green(), c.blue());
    return a >= 1.0 ? opaque : mix(background.toRgb(), opaque, a);
}

QColor Readable(const QColor& colour, const QColor& background, double ratio)
{
    // The background is flattened onto white first, so a translucent one still gives an opaque
    // result and a definite ratio.
    const QColor bg = Over(background, Qt::white);
    const QColor start = Over(colour, bg);
    if (ContrastRatio(start, bg) >= ratio)
        return start;
    // Towards the end of the scale that lies farther from the background.
    const QColor end = ContrastRatio(Qt::black, bg) >= ContrastRatio(Qt::white, bg) ? QColor(Qt::black) : QColor(Qt::white);
    // Twenty 5% steps; the first mix reaching the ratio wins, so the colour changes no more than
    // the steps need.
    for (int step = 1; step <= 20; ++step) {
        const QColor c = mix(start, end, step / 20.0);
        if (ContrastRatio(c, bg) >= ratio)
            return c;
    }
    return end;
}

bool IsDark(const QPalette& palette)
{
    return Luminance(palette.color(QPalette::Base)) < 0.2;
}

QColor Accent(const QColor& background)
{
    return Readable(kAccent, background);
}

QColor AccentFill()
{
    // White text on it: the accent darkened until the count reads.
    return Readable(kAccent, Qt::white);
}

void DressBar(QWidget& bar, const QColor& hue, double strength)
{
    QPalette pal = bar.palette();
    const QColor window = pal.color(QPalette::Window);
    const QColor fill = mix(window, hue, strength);
    pal.setColor(QPalette::Window, fill);
    pal.setColor(QPalette::WindowText, Readable(hue, fill));
    bar.setPalette(pal);
    bar.setAutoFillBackground(true);
}

} // namespace telvora::ui
