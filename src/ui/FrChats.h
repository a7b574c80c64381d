#pragma once

#include <QWidget>

#include <functional>

class QCheckBox;
class QListView;
class TChatActivity;
class QModelIndex;
class TMemTable;

// The chat list: the chats the servers offer; a click opens the chat.
class TFrChats : public QWidget {
    Q_OBJECT
public:
    explicit TFrChats(TMemTable& chats, QWidget* parent = nullptr);

    QListView* ListView1() const { return m_list; }

    // A click on a chat: its row becomes current, then the owner opens it.
    void ListView1Click(const QModelIndex& index);
    std::function<void(TFrChats& Sender)> OnOpenChat;
    // Chats for which `undelivered(chat id)` holds are marked; MarksChanged redraws.
    void SetUndelivered(std::function<bool(const QString& chatId)> undelivered);
    void MarksChanged();

    // Draws each chat with its unread count and newest message, follows their
    // changes, and shows the notification switch bound to `activity`.
    void ShowActivity(TChatActivity& activity);
    QCheckBox* cbNotify() const { return m_notify; }
    // Beside it: closing the window keeps the program in the tray (only where there is one).
    QCheckBox* cbKeepInTray() const { return m_keepInTray; }

private:
    TMemTable& m_chats;
    QListView* m_list;
    QCheckBox* m_notify = nullptr;
    QCheckBox* m_keepInTray = nullptr;
};
