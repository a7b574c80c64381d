#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// The topics and JSON payloads a Telvora server sends to a client and reads
// from it.
namespace telvora::server {

inline const QString kRegisterTopic = QStringLiteral("telvora/register");
inline const QString kChatTopicMark = QStringLiteral("telvora/client/chat/");

QString infoTopic(const QString& clientId);
QString chatsTopic(const QString& clientId);

struct ChatEntry {
    QString topic;
    QString name;
    QString description;
};

struct ChatMessage {
    QString topic;
    QString text;
    QString guid;
    QString username;
};

QByteArray infoPayload(const QString& id, const QString& caption, const QString& info);
QByteArray chatListPayload(const QList<ChatEntry>& chats);
QByteArray chatMessagePayload(const ChatMessage& message);

// A chat message as a client publishes it; nothing when the payload is not a
// JSON object with string members "topic", "text" and "guid".
std::optional<ChatMessage> parseChatMessage(const QByteArray& payload);

// A new message identifier in the form the clients use: {XXXXXXXX-...}.
QString newGuid();

} // namespace telvora::server
