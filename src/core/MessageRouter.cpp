#include "core/MessageRouter.h"

#include "mqtt/codec/MQTTParser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace telvora::route {

namespace {

const QString kClientTopic = QStringLiteral("$Q/telvora/client/mqtt/");
const QString kChatTopicPart = QStringLiteral("telvora/client/chat/");
const QString kUnknownSender = QStringLiteral("unknown");

// A payload that cannot be filed; caught once in Route.
struct Refused {
    QString reason;
};

// A member's value as the program files it: a string as it is, any other value
// as its compact JSON text (12, 1.5, true, null, {"a":1}, [1,2]).
QString MemberText(const QJsonValue& value)
{
    if (value.isString())
        return value.toString();
    const QByteArray a = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(a.mid(1, a.size() - 2));
}

QJsonObject parseObject(const QByteArray& payload)
{
    // Checked first and strictly: the JSON reader would let some stray bytes
    // through as U+FFFD, and two distinct guids would be filed as one.
    if (!IsValidUtf8(payload))
        throw Refused{QStringLiteral("not valid UTF-8")};
    // A leading byte order mark is no part of the text (as when decoded), so
    // offsets in the reasons count from after it.
    static constexpr QByteArrayView kByteOrderMark("\xEF\xBB\xBF");
    const QByteArray json = payload.startsWith(kByteOrderMark)
                                ? QByteArray::fromRawData(payload.constData() + kByteOrderMark.size(),
                                                          payload.size() - kByteOrderMark.size())
                                : payload;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        throw Refused{QStringLiteral("not JSON (%1 at offset %2)").arg(error.errorString()).arg(error.offset)};
    if (!doc.isObject())
        throw Refused{QStringLiteral("not a JSON object")};
    return doc.object();
}

QString member(const QJsonObject& object, const QString& name, const QString& where = {})
{
    const auto it = object.constFind(name);
    if (it == object.constEnd())
        throw Refused{QStringLiteral("member \"%1\" is missing%2").arg(name, where)};
    return MemberText(*it);
}

Info info(const QByteArray& payload)
{
    const QJsonObject o = parseObject(payload);
    return {member(o, QStringLiteral("id")), member(o, QStringLiteral("info")), member(o, QStringLiteral("caption"))};
}

ChatList chatList(const QString& accountID, const QByteArray& payload)
{
    const QJsonObject o = parseObject(payload);
    const auto it = o.constFind(QStringLiteral("chats"));
    if (it == o.constEnd())
        throw Refused{QStringLiteral("member \"chats\" is missing")};
    if (!it->isArray())
        throw Refused{QStringLiteral("\"chats\" is not an array")};
    ChatList list;
    const QJsonArray array = it->toArray();
    list.Chats.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        if (!array[i].isObject())
            throw Refused{QStringLiteral("element %1 of \"chats\" is not an object").arg(i)};
        const QJsonObject e = array[i].toObject();
        const QString where = QStringLiteral(" in element %1 of \"chats\"").arg(i);
        ChatEntry chat{member(e, QStringLiteral("topic"), where), member(e, QStringLiteral("name"), where),
                       member(e, QStringLiteral("description"), where), {}};
        chat.ChatID = chat.Topic + QLatin1Char(':') + accountID;
        list.Chats.append(std::move(chat));
    }
    return list;
}

ChatMessage chatMessage(const QString& accountID, const QByteArray& payload)
{
    const QJsonObject o = parseObject(payload);
    const QString topic = member(o, QStringLiteral("topic"));
    const QString text = member(o, QStringLiteral("text"));
    const QString guid = member(o, QStringLiteral("guid"));
    const auto user = o.constFind(QStringLiteral("username"));
    return {topic + QLatin1Char(':') + accountID, text, user == o.constEnd() ? kUnknownSender : MemberText(*user),
            guid};
}

} // namespace

Result Route(const QString& accountID, const QString& topic, const QByteArray& payload)
{
    try {
        // Only this account's own info and chat-list topics, matched exactly.
        const QString base = kClientTopic + accountID;
        if (topic == base + QStringLiteral("/info"))
            return info(payload);
        if (topic == base + QStringLiteral("/chats"))
            return chatList(accountID, payload);
        if (topic.contains(kChatTopicPart))
            return chatMessage(accountID, payload);
        return NotOurs{};
    } catch (const Refused& e) {
        return PayloadError{e.reason};
    }
}

} // namespace telvora::route
