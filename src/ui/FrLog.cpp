#include "ui/FrLog.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QVBoxLayout>

TFrLog::TFrLog(QWidget* parent)
    : QWidget(parent)
    , m_mmLog(new QPlainTextEdit(this))
{
    setObjectName(QStringLiteral("FrLog"));
    m_mmLog->setObjectName(QStringLiteral("mmLog"));
    m_mmLog->setReadOnly(true);
    m_mmLog->setUndoRedoEnabled(false);
    m_mmLog->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_mmLog);
}

void TFrLog::AddLine(const QString& line)
{
    m_mmLog->appendPlainText(line);
}

QStringList TFrLog::Lines() const
{
    QStringList lines;
    const QTextDocument* doc = m_mmLog->document();
    lines.reserve(doc->blockCount());
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next())
        lines.append(block.text());
    return lines;
}

void TFrLog::ShowLine(int line)
{
    const QTextBlock block = m_mmLog->document()->findBlockByNumber(line);
    if (!block.isValid())
        return;
    QTextCursor cursor(block);
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    m_mmLog->setTextCursor(cursor);
    m_mmLog->centerCursor();
}
