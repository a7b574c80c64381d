#pragma once

#include "ui/MessageEdit.h"

#include <QPointer>
#include <QString>
#include <QStyleOptionViewItem>
#include <QUrl>
#include <QWidget>

#include <functional>

class QLabel;
namespace telvora::ui {
class TElidedLabel;
}
class QListView;
class QMenu;
class QModelIndex;
class QPushButton;
class QTimer;
class QToolButton;
class TBubbleDelegate;
class TChatConversation;

// The conversation view of one chat, over the tab area: a tool bar with the
// back button and the chat's name, the bubbles, and an edit line with "SEND".
// It draws the conversation the core keeps; it holds no messages itself.
// Blank text (empty or only white space) is never sent: SEND is off while the
// line is blank and Enter does nothing. A bubble's context menu (right click
// or the Menu key) copies its text or link and shows the whole message.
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
    TMessageEdit* EditLine() const { return m_edit; }
    QPushButton* SendButton() const { return m_send; }
    TBubbleDelegate* Delegate() const { return m_delegate; }

    // The send button or Enter: hands the typed text to the owner, which sends
    // it and, once that worked, calls ShowSent. The view changes nothing itself,
    // so text that could not be sent stays in the edit line. Blank text goes nowhere.
    void SendClick();
    // The context menu of a bubble, not shown yet: Copy text, Copy link (when
    // the bubble has one: `link` when given, else its first), Show whole
    // message. Deleted when it closes.
    QMenu* BubbleMenu(const QModelIndex& index, const QUrl& link = {});
    // The whole text of a bubble in a window of its own, titled "<chat> — <sender>".
    QWidget* ShowWholeMessage(const QModelIndex& index);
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

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // How the list draws the bubble of `index` where it stands now.
    QStyleOptionViewItem bubbleOption(const QModelIndex& index) const;
    void scrollRangeChanged(int min, int max);
    void scrolled(int value);

    QPointer<TChatConversation> m_conversation;
    telvora::ui::TElidedLabel* m_lbChat;
    QToolButton* m_back;
    QWidget* m_ksChat;
    QListView* m_bubbles;
    TMessageEdit* m_edit;
    QPushButton* m_send;
    TBubbleDelegate* m_delegate;
    bool m_atBottom = true;
    int m_keepFromBottom = -1; // while older bubbles come in above, the distance to hold
    bool m_positioning = false; // a jump lays out its stretch: no paging meanwhile
    QTimer* m_unmark = nullptr;
};
