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

TBubble TChatConversation::BubbleOf(const THistoryRow& row)
{
    TBubble bubble;
    bubble.RowId = row.Id;
    bubble.DateTime = row.DateTime;
    bubble.UserName = row.UserName;
    bubble.Text = row.Text;
    bubble.Outgoing = row.Outgoing;
    return bubble;
}

void TChatConversation::LoadFrom(TChatHistory& history, const QString& chatID)
{
    const auto page = [&history, chatID](qint64 beforeRowId, int limit) {
        QList<TBubble> bubbles;
        for (const THistoryRow& row : history.Page(chatID, beforeRowId, limit))
            bubbles.append(BubbleOf(row));
        return bubbles;
    };
    m_bubbles.ShowNewest(page(0, TBubbleModel::WindowSize));
    m_bubbles.SetPageSource(page);
}
