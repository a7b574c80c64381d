/*
 * Builds the per-client topics and the compact JSON texts a client receives, and turns a client's
 * chat message back into a ChatMessage. A client's topics are kClientPrefix, its id and a suffix;
 * every payload is one JSON object.
 */
#include "Payloads.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

namespace telvora::server {

namespace {

const QString kClientPrefix = QStringLiteral("$Q/telvora/client/mqtt/");

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

QString infoTopic(const QString& clientId)
{
    // Example: client id c1 gives "$Q/telvora/client/mqtt/c1/info".
    return kClientPrefix + clientId + QStringLiteral("/info");
}

QString chatsTopic(const QString& clientId)
{
    return kClientPrefix + clientId + QStringLiteral("/chats");
}

QByteArray infoPayload(const QString& id, const QString& caption, const QString& info)
{
    return compact({{QStringLiteral("id"), id}, {QStringLiteral("info"), info}, {QStringLiteral("caption"), caption}});
}

QByteArray chatListPayload(const QList<ChatEntry>& chats)
{
    QJsonArray array;
    for (const ChatEntry& chat : chats)
        array.append(QJsonObject{{QStringLiteral("topic"), chat.topic},
                                 {QStringLiteral("name"), chat.name},
                                 {QStringLiteral("description"), chat.description}});
    return compact({{QStringLiteral("chats"), array}});
}

QByteArray chatMessagePayload(const ChatMessage& message)
{
    return compact({{QStringLiteral("topic"), message.topic},
                    {QStringLiteral("text"), message.text},
                    {QStringLiteral("guid"), message.guid},
                    {QStringLiteral("username"), message.username}});
}

std::optional<ChatMessage> parseChatMessage(const QByteArray& payload)
{
    // Invalid JSON yields a null document, which is not an object, so it also gives nothing.
    const QJsonDocument doc = QJsonDocument::fromJson(payload);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    // Other members are ignored; username is optional and becomes "unknown" when missing or not a
    // string.
    for (const char* required : {"topic", "text", "guid"})
        if (!o.value(QLatin1String(required)).isString())
            return std::nullopt;
    return ChatMessage{o.value(QStringLiteral("topic")).toString(), o.value(QStringLiteral("text")).toString(),
                       o.value(QStringLiteral("guid")).toString(),
                       o.value(QStringLiteral("username")).toString(QStringLiteral("unknown"))};
}

QString newGuid()
{
    // Example shape: braces around an uppercase hex UUID, the same form the bench's chat messages
    // use.
    return QUuid::createUuid().toString(QUuid::WithBraces).toUpper();
}

} // namespace telvora::server
