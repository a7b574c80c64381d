#pragma once

#include "core/ChatConversation.h"
#include "core/IncomingBatch.h"
#include "core/Registry.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class TChatActivity;
class TOutboxSender;
class TReceivedLists;

namespace telvora {

// The chats the user opens and what is written in them. A conversation is made
// when a chat is opened (the chat list, a notification, a search result), never
// because a message came: a chat not opened reads its history when it is. Of
// those opened, the newest KeepConversations stay and the least recently opened
// are released again; the one on screen never is.
//
// A row stored for a chat (received and committed, or written by the user)
// shows in its conversation when it has one and counts in the chat's activity.
// Each conversation follows the delivery of its own messages on the outbox.
class Conversations : public QObject {
    Q_OBJECT
public:
    // What a chat message the user writes is published as.
    struct Publication {
        QString Topic;
        QByteArray Payload;
    };
    static constexpr int KeepConversations = 8;
    static constexpr const char* MessageTooLarge = "The message is too large to send.";

    Conversations(TChatHistory& history, TOutboxSender& outbox, TChatActivity& activity, TReceivedLists& lists,
                  std::function<void(const QString& line)> log, QObject* parent = nullptr);
    // Conversations read older pages from the history: they go before it does.
    ~Conversations() override;

    void CreateRegistry() { m_chats = std::make_unique<TRegistry<TChatConversation>>(); }
    void FreeRegistry() { m_chats.reset(); }
    TRegistry<TChatConversation>* Registry() const { return m_chats.get(); }

    // The chat's conversation; created, loaded and announced when there is none
    // yet. A null title keeps the conversation's default. Null without a registry.
    TChatConversation* Open(const QString& chatID, const QString& accountID, const QString& title);
    // The conversation of the chat list's current row; null without one.
    TChatConversation* OpenCurrent();
    // Titled from the chat list when the chat is listed.
    TChatConversation* OpenByID(const QString& chatID, const QString& accountID);
    // Fills the conversation from the history of the chat.
    void Load(const QString& chatID, TChatConversation& view);

    // A received row committed: shown, counted as unread and announced.
    void Received(const TIncomingBatch::Message& message, const THistoryRow& row);
    // Stores a message the user wrote with its outbox entry (one transaction),
    // shows it and hands it to the outbox. Raises telvora::Error, nothing stored
    // or shown, when the database refuses it or it cannot fit one PUBLISH.
    void SaveOut(const QString& accountID, const QString& chatID, const QString& text, const QString& userName);
    static Publication PublicationOf(const QString& accountID, const QString& chatID, const QString& text,
                                     const QString& guid, const QString& userName);

    // An account that went away or now points elsewhere: its infos and chats
    // leave the lists and its conversations close. `mqttStr` is the account's
    // list key as it was (host, port and user name).
    void ForgetAccount(const QString& accountID, const QString& mqttStr);

signals:
    void created(TChatConversation* conversation);
    // Taken out of the registry; freed after this signal's event-loop pass.
    void closed(TChatConversation* conversation);
    // A received chat message was stored (not a duplicate).
    void messageReceived(const QString& accountID, const QString& chatID, const QString& userName,
                         const QString& text);

private:
    // The chat's title: its name in the chat list, else its topic.
    QString titleOf(const QString& chatID) const;
    void stored(const QString& chatID, const THistoryRow& row);
    void release(TChatConversation* conversation);

    TChatHistory& m_history;
    TOutboxSender& m_outbox;
    TChatActivity& m_activity;
    TReceivedLists& m_lists;
    std::function<void(const QString& line)> m_log;
    std::unique_ptr<TRegistry<TChatConversation>> m_chats;
};

} // namespace telvora
