#include "ui/PlainText.h"

#include <QEvent>
#include <QTextDocument>

namespace telvora::ui {

namespace {
// A text shaped for the width shown only: a name of ten thousand characters
// costs no more to draw than one that fits.
constexpr int kShapedChars = 512;
} // namespace

QLabel* PlainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(parent);
    MakePlain(label);
    label->setText(text);
    return label;
}

void MakePlain(QLabel* label)
{
    label->setTextFormat(Qt::PlainText);
    label->setOpenExternalLinks(false);
}

QString PlainToolTip(const QString& text)
{
    if (text.isEmpty())
        return text;
    return Qt::convertFromPlainText(text.left(4096), Qt::WhiteSpaceNormal);
}

TElidedLabel::TElidedLabel(QWidget* parent)
    : QLabel(parent)
{
    MakePlain(this);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void TElidedLabel::SetFullText(const QString& text)
{
    m_full = text;
    setToolTip(PlainToolTip(text));
    setAccessibleName(text.left(kShapedChars));
    elide();
}

QSize TElidedLabel::sizeHint() const
{
    return {fontMetrics().averageCharWidth() * 12, QLabel::sizeHint().height()};
}

QSize TElidedLabel::minimumSizeHint() const
{
    return {0, QLabel::minimumSizeHint().height()};
}

void TElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    elide();
}

void TElidedLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        elide();
}

void TElidedLabel::elide()
{
    // One line: breaks in the name would only make the title taller.
    QString line = m_full.left(kShapedChars);
    for (QChar& c : line)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    const int room = qMax(0, contentsRect().width());
    const QString shown = fontMetrics().elidedText(line, Qt::ElideRight, room);
    if (shown != text())
        setText(shown);
}

} // namespace telvora::ui
