#include "ui/TelvoraForm.h"

#include <QPlainTextEdit>
#include <QVBoxLayout>

TtelvoraForm::TtelvoraForm(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("telvoraForm"));
    setWindowTitle(QStringLiteral("Ostrival telvora"));
    resize(384, 567);
}

TtelvoraForm::~TtelvoraForm()
{
    FormDestroy();
}

void TtelvoraForm::FormCreate()
{
    m_core.CreateRegistries();
    m_core.CreateDB();
    m_core.OpenDB();
    m_core.CreateTables();
    m_core.AlterTables();
    m_core.OpenTables();
    CreateFrames();
    m_core.StartMqtts();
    m_created = true;
}

void TtelvoraForm::FormDestroy()
{
    if (!m_created || m_destroyed)
        return;
    m_destroyed = true;
    m_core.StopMqtts();
    m_core.FreeRegistries();
}

void TtelvoraForm::CreateFrames()
{
    auto* layout = new QVBoxLayout(this);
    m_log = new QPlainTextEdit(this);
    m_log->setObjectName(QStringLiteral("mmLog"));
    m_log->setReadOnly(true);
    layout->addWidget(m_log);
    connect(&m_core, &TTelvoraCore::logLine, m_log, &QPlainTextEdit::appendPlainText);
}
