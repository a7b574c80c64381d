#include "ui/FrLog.h"

#include "core/LogBook.h"
#include "ui/Lang.h"

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QUrl>
#include <QVBoxLayout>

#include <limits>

namespace {
// About one frame at 60 Hz: a flood of lines costs one layout per frame, not one per line.
constexpr int kFrameMs = 16;
// A frame's share of the memo's work: about kFrameWorkUs, at most kFrameLines
// new lines. Laying out a line and dropping an old one cost 20-100 µs (more for
// long lines, more on a busy machine), so the number of lines per frame follows
// what the last frames cost; one append per frame, as each append has a cost of
// its own. A frame's update must leave room for the rest of its turn of the
// event loop. A flood beyond this rate makes the memo lag; lines the book drops
// meanwhile are skipped, as they would leave the memo at once.
constexpr qint64 kFrameLines = 128;
constexpr qint64 kFewestFrameLines = 16;
constexpr qint64 kFrameWorkUs = 4000;
} // namespace

TFrLog::TFrLog(TLogBook& book, QWidget* parent)
    : QWidget(parent)
    , m_book(book)
    , m_mmLog(new QPlainTextEdit(this))
    , m_frame(this)
{
    setObjectName(QStringLiteral("FrLog"));
    m_mmLog->setObjectName(QStringLiteral("mmLog"));
    m_mmLog->setReadOnly(true);
    m_mmLog->setUndoRedoEnabled(false);
    m_mmLog->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_mmLog->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_mmLog, &QWidget::customContextMenuRequested, this, &TFrLog::showContextMenu);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_mmLog);

    m_frame.setSingleShot(true);
    m_frame.setInterval(kFrameMs);
    connect(&m_frame, &QTimer::timeout, this, [this] {
        QElapsedTimer work;
        work.start();
        const qint64 shown = showLines(m_frameLines);
        if (shown > 0) {
            const qint64 us = qMax<qint64>(1, work.nsecsElapsed() / 1000);
            m_frameLines = qBound(kFewestFrameLines, shown * kFrameWorkUs / us, kFrameLines);
        }
        if (m_shownFirst + m_blocks.size() < m_book.NextSeq())
            m_frame.start();
    });
    connect(&m_book, &TLogBook::added, this, &TFrLog::lineAdded);
    m_shownFirst = m_book.FirstSeq();
    ShowPending();
}

void TFrLog::lineAdded()
{
    if (!m_frame.isActive())
        m_frame.start();
}

QString TFrLog::ViewText(const QString& text, qsizetype more)
{
    // One line break form, so the memo's blocks per line can be counted.
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    shown.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    shown.replace(QChar(0xFDD0), QLatin1Char(' ')); // the document's frame marks
    shown.replace(QChar(0xFDD1), QLatin1Char(' '));
    if (more > 0)
        shown += TLang::Text("… (%1 more characters)").arg(more);
    return shown;
}

void TFrLog::ShowPending()
{
    showLines(std::numeric_limits<qint64>::max());
}

qint64 TFrLog::showLines(qint64 most)
{
    m_frame.stop();
    const qint64 first = m_book.FirstSeq();
    const qint64 next = m_book.NextSeq();
    const qint64 shownNext = m_shownFirst + m_blocks.size();

    // Lines the book no longer holds leave the memo first.
    const qint64 dropped = qMin<qint64>(first - m_shownFirst, m_blocks.size());
    if (dropped > 0) {
        if (dropped == m_blocks.size()) {
            m_mmLog->clear();
            m_blocks.clear();
        } else {
            int blocks = 0;
            for (qint64 i = 0; i < dropped; ++i)
                blocks += m_blocks[i];
            // One jump to the first block kept: moving block by block lays out every block passed.
            QTextCursor cursor(m_mmLog->document());
            cursor.setPosition(m_mmLog->document()->findBlockByNumber(blocks).position(), QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
            m_blocks.remove(0, dropped);
        }
    }
    m_shownFirst = first;

    const qint64 from = qMax(first, shownNext);
    if (from >= next)
        return 0;
    const qint64 until = next - from > most ? from + most : next;
    QString batch;
    for (qint64 seq = from; seq < until; ++seq) {
        const TLogBook::TLine& line = m_book.At(seq);
        const QString shown = ViewText(line.Text, line.More);
        if (seq > from)
            batch += QLatin1Char('\n');
        batch += shown;
        m_blocks.append(int(shown.count(QLatin1Char('\n'))) + 1);
    }
    m_mmLog->appendPlainText(batch);
    return until - from;
}

void TFrLog::showContextMenu(const QPoint& at)
{
    QMenu* menu = m_mmLog->createStandardContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addSeparator();
    QAction* open = menu->addAction(TLang::Text("Open log file"));
    open->setObjectName(QStringLiteral("acOpenLogFile"));
    const QString path = m_book.File().Path();
    open->setEnabled(!path.isEmpty());
    connect(open, &QAction::triggered, this, [path] { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); });
    menu->popup(m_mmLog->viewport()->mapToGlobal(at));
}

QStringList TFrLog::Lines() const
{
    // From the book, not the memo: a line logged this frame is already there.
    QStringList lines;
    const qint64 first = m_book.FirstSeq();
    const qint64 next = m_book.NextSeq();
    lines.reserve(qsizetype(next - first));
    for (qint64 seq = first; seq < next; ++seq)
        lines.append(m_book.At(seq).Text);
    return lines;
}

void TFrLog::ShowLine(int line)
{
    ShowPending();
    if (line < 0 || line >= m_blocks.size())
        return;
    // A line of the book may take several blocks of the memo.
    int blockNumber = 0;
    for (int i = 0; i < line; ++i)
        blockNumber += m_blocks[i];
    const QTextBlock block = m_mmLog->document()->findBlockByNumber(blockNumber);
    if (!block.isValid())
        return;
    QTextCursor cursor(block);
    const QTextBlock last = m_mmLog->document()->findBlockByNumber(blockNumber + m_blocks[line] - 1);
    cursor.setPosition(last.isValid() ? last.position() + last.length() - 1 : block.position() + block.length() - 1,
                       QTextCursor::KeepAnchor);
    m_mmLog->setTextCursor(cursor);
    m_mmLog->centerCursor();
}
