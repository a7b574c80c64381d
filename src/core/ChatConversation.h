#pragma once

#include "core/BubbleModel.h"
#include "store/ChatHistory.h"

#include <QObject>
#include <QString>

// One chat as the core keeps it: its chat id, the account that serves it, its
// title and its bubbles. The core creates one per chat the first time the chat
// is opened or a message of it is stored (signal TTelvoraCore::chatCreated),
// keeps it in the `Chats` registry and owns it; the screen draws it.
class TChatConversation : public QObject {
    Q_OBJECT
public:
    explicit TChatConversation(QObject* parent = nullptr);

    // The chat id: the chat's topic, ":", the receiving client identifier.
    QString ChatID;
    // The account id whose MQTT client serves the chat.
    QString MqttID;

    // The chat's display name; "unkown" until one is found.
    const QString& Title() const { return m_title; }
    void SetTitle(const QString& title);

    TBubbleModel& Bubbles() { return m_bubbles; }
    const TBubbleModel& Bubbles() const { return m_bubbles; }
    // Shows the newest page of the chat `chatID` in `history` now (a failure
    // raises and shows nothing) and reads older pages from it as the user
    // scrolls back. The history must outlive the conversation.
    void LoadFrom(TChatHistory& history, const QString& chatID);
    static TBubble BubbleOf(const THistoryRow& row);
    // Shows the stretch of the history around the row `rowId` (half a window
    // on each side) instead of the newest page, and asks the view to bring that
    // message into sight. Needs LoadFrom first; raises the store's error.
    void ShowAround(qint64 rowId);

    // Asks the view to scroll to its last bubble (after the history is loaded).
    void ScrollToLast() { emit scrollToLastRequested(); }

signals:
    void titleChanged(const QString& title);
    void scrollToLastRequested();
    void scrollToRowRequested(qint64 rowId);

private:
    QString m_title = QStringLiteral("unkown");
    TBubbleModel m_bubbles;
    TChatHistory* m_history = nullptr;
    QString m_historyChatID;
};
