/*
 * Builds the screen shown while no account is stored: a bold title 1.2 times its usual size, a
 * wrapped hint and a button, all centred in one column with 24-pixel margins and 12 pixels between
 * them. A click on the button calls OnAddServer only if one is set, so the screen can be shown
 * before its owner connects it.
 */
#include "ui/Welcome.h"

#include "ui/Lang.h"
#include "ui/PlainText.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

TWelcome::TWelcome(QWidget* parent)
    : QWidget(parent)
    , m_title(telvora::ui::PlainLabel(TLang::Text("No server yet"), this))
    , m_hint(telvora::ui::PlainLabel(TLang::Text("To begin, add the account you were given: the server's address, its port and "
                                    "your user name. Infos and chats appear as soon as it is connected."),
                        this))
    , m_add(new QPushButton(TLang::Text("Add Server"), this))
{
    setObjectName(QStringLiteral("Welcome"));
    m_title->setObjectName(QStringLiteral("WelcomeTitle"));
    m_hint->setObjectName(QStringLiteral("WelcomeHint"));
    m_add->setObjectName(QStringLiteral("WelcomeAddServer"));
    // Starts from the label's own font, so the family and size the style gives it stay and it only
    // gets heavier and larger.
    QFont bold = m_title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    m_title->setFont(bold);
    m_title->setAlignment(Qt::AlignCenter);
    m_hint->setWordWrap(true);
    m_hint->setAlignment(Qt::AlignCenter);
    connect(m_add, &QPushButton::clicked, this, [this] {
        if (OnAddServer)
            OnAddServer();
    });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(12);
    layout->addWidget(m_title);
    layout->addWidget(m_hint);
    layout->addWidget(m_add, 0, Qt::AlignHCenter);
}
