#pragma once

#include <QWidget>

#include <functional>

class QListView;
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

private:
    TMemTable& m_chats;
    QListView* m_list;
};
