#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
namespace telvora::ui {
class TElidedLabel;
}
class QLineEdit;
class QListView;
class QPushButton;
class QTimer;
class QToolButton;
class TBubbleDelegate;
class TChatConversation;

// The conversation view of one chat, over the tab area: a tool bar with the
// back button and the chat's name, the bubbles, and an edit line with "SEND".
// It draws the conversation the core keeps; it holds no messages itself.
class TFrChat : public QWidget {
    Q_OBJECT
public:
    explicit TFrChat(TChatConversation& conversation, QWidget* parent = nullptr);

    QString ChatID;
    QString MqttID;

    TChatConversation* Conversation() const { return m_conversation; }
    telvora::ui::TElidedLabel* lbChat() const { return m_lbChat; }
    QToolButton* SpeedButton1() const { return m_back; }
    QWidget* ksChat() const { return m_ksChat; }
    QListView* Bubbles() const { return m_bubbles; }
    QLineEdit* EditLine() const { return m_edit; }
    QPushButton* SendButton() const { return m_send; }
    TBubbleDelegate* Delegate() const { return m_delegate; }

    // The send button or Enter: hands the typed text to the owner, which sends
    // it and, once that worked, calls ShowSent. The view changes nothing itself,
    // so text that could not be sent stays in the edit line.
    void SendClick();
    // After a send: empties the edit line and shows the message just written,
    // also when the user had scrolled up.
    void ShowSent();
    // Back to the chat list, then this view hides.
    void SpeedButton1Click();
    void ScrollToLast();
    // Brings the bubble of a history row into the middle of the view and marks it for a moment.
    void ScrollToRow(qint64 rowId);

    std::function<void(TFrChat& Sender, const QString& Text)> OnSend;
    std::function<void(TFrChat& Sender)> OnBack;
    // A click on a failed outgoing bubble: send the message of this history row again.
    std::function<void(TFrChat& Sender, qint64 RowId)> OnRetry;

private:
    void scrollRangeChanged(int min, int max);
    void scrolled(int value);

    QPointer<TChatConversation> m_conversation;
    telvora::ui::TElidedLabel* m_lbChat;
    QToolButton* m_back;
    QWidget* m_ksChat;
    QListView* m_bubbles;
    QLineEdit* m_edit;
    QPushButton* m_send;
    TBubbleDelegate* m_delegate;
    bool m_atBottom = true;
    int m_keepFromBottom = -1; // while older bubbles come in above, the distance to hold
    bool m_positioning = false; // a jump lays out its stretch: no paging meanwhile
    QTimer* m_unmark = nullptr;
};
