#include "ui/FrLog.h"

#include <QPlainTextEdit>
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
