#include "core/ChatConversation.h"

TChatConversation::TChatConversation(QObject* parent)
    : QObject(parent)
{
}

void TChatConversation::SetTitle(const QString& title)
{
    if (m_title == title)
        return;
    m_title = title;
    emit titleChanged(m_title);
}
