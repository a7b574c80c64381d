/*
 * A plain-text message edit with a fixed height that fit recomputes whenever the text or its
 * layout size changes. The height counts visual lines, wrapped ones included, up to MaxLines;
 * beyond that the edit scrolls. Enter emits returnPressed, and Shift+Enter inserts a line break.
 */
#include "ui/MessageEdit.h"

#include <QKeyEvent>
#include <QTextBlock>
#include <QTextDocument>

TMessageEdit::TMessageEdit(QWidget* parent)
    : QPlainTextEdit(parent)
{
    setTabChangesFocus(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The vertical size comes from fit through setFixedHeight, not from the layout.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    document()->setDocumentMargin(3);
    connect(this, &QPlainTextEdit::textChanged, this, &TMessageEdit::fit);
    // Wrapped lines count once the width is known.
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this, &TMessageEdit::fit);
    setFixedHeight(heightFor(1));
}

bool TMessageEdit::IsBlank() const
{
    return toPlainText().trimmed().isEmpty();
}

int TMessageEdit::heightFor(int lines) const
{
    const QMargins frame = contentsMargins();
    // Example: line spacing 17, document margin 3, frame 1 and 1: one line gives 17 + 6 + 2 + 2 =
    // 27.
    return lines * fontMetrics().lineSpacing() + 2 * int(document()->documentMargin()) + frame.top() + frame.bottom() + 2;
}

void TMessageEdit::fit()
{
    // QPlainTextEdit counts lines in its layout's own unit: one per visual line.
    int lines = 0;
    // Counting stops at MaxLines. A block without a layout, or with zero lines, counts as one.
    for (QTextBlock block = document()->begin(); block.isValid() && lines < MaxLines; block = block.next())
        lines += qMax(1, block.layout() ? block.layout()->lineCount() : 1);
    const int height = heightFor(qBound(1, lines, MaxLines));
    if (height != this->height())
        setFixedHeight(height);
}

QSize TMessageEdit::sizeHint() const
{
    // Reports the height fit set, so layouts follow it.
    return {QPlainTextEdit::sizeHint().width(), height()};
}

QSize TMessageEdit::minimumSizeHint() const
{
    return {fontMetrics().averageCharWidth() * 4, heightFor(1)};
}

void TMessageEdit::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (event->modifiers() & Qt::ShiftModifier) {
            // textChanged then runs fit, which grows the edit by one line.
            insertPlainText(QStringLiteral("\n"));
        } else {
            emit returnPressed();
        }
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}
