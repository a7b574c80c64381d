#include "ui/InfoView.h"

#include "ui/Lang.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

TInfoView::TInfoView(const QString& caption, const QString& text, QWidget* parent)
    : QDialog(parent)
    , m_text(new QTextBrowser(this))
{
    setObjectName(QStringLiteral("InfoView"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(caption);
    // Plain text: what the server sent is shown, never interpreted as markup.
    m_text->setObjectName(QStringLiteral("InfoText"));
    m_text->setPlainText(text);
    m_text->setLineWrapMode(QTextEdit::WidgetWidth);
    m_text->setOpenLinks(false);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* close = buttons->addButton(TLang::Text("Close"), QDialogButtonBox::RejectRole);
    close->setObjectName(QStringLiteral("InfoClose"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_text, 1);
    layout->addWidget(buttons);
    // About the size of the window it opens over, which is laid out like a phone.
    if (parent)
        resize(parent->window()->width() - 24, parent->window()->height() * 2 / 3);
}
