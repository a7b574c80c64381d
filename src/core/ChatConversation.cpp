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
    m_bubbles.SetNewerSource([&history, chatID](qint64 afterRowId, int limit) {
        QList<TBubble> bubbles;
        for (const THistoryRow& row : history.PageAfter(chatID, afterRowId, limit))
            bubbles.append(BubbleOf(row));
        return bubbles;
    });
    m_history = &history;
    m_historyChatID = chatID;
}

void TChatConversation::ShowAround(qint64 rowId)
{
    if (!m_history)
        return;
    constexpr int half = TBubbleModel::WindowSize / 2;
    // Read both halves before the model changes, so a failure leaves it as it was.
    QList<TBubble> around;
    const QList<THistoryRow> older = m_history->Page(m_historyChatID, rowId + 1, half);
    const QList<THistoryRow> newer = m_history->PageAfter(m_historyChatID, rowId, half);
    for (const THistoryRow& row : older)
        around.append(BubbleOf(row));
    for (const THistoryRow& row : newer)
        around.append(BubbleOf(row));
    m_bubbles.ShowAround(std::move(around), older.size() < half, newer.size() < half);
    emit scrollToRowRequested(rowId);
}
