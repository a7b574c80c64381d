/*
 * Runs every case from the routing table through route::Route with the fixed account id, turns
 * each result into one line of text and compares it with the line the case expects.
 */
#include "RouterCases.h"

#include "core/MessageRouter.h"

#include <gtest/gtest.h>

namespace {

namespace route = telvora::route;

using namespace telvora::test::routing;

// What a routed message came to, as one line of text, so that every case of the
// table states its whole expectation in one string.
QString describe(const route::Result& r)
{
    if (std::holds_alternative<route::NotOurs>(r))
        return QStringLiteral("not ours");
    if (const auto* e = std::get_if<route::PayloadError>(&r))
        return QStringLiteral("error: ") + e->Reason;
    if (const auto* i = std::get_if<route::Info>(&r))
        return QStringLiteral("info %1|%2|%3").arg(i->Id, i->Text, i->Caption);
    if (const auto* m = std::get_if<route::ChatMessage>(&r))
        return QStringLiteral("chat %1|%2|%3|%4").arg(m->ChatID, m->Text, m->UserName, m->Guid);
    // Anything not matched above is read as a chat list; each entry becomes
    // id=topic|name|description and the entries are joined with commas inside brackets.
    QStringList chats;
    for (const route::ChatEntry& c : std::get<route::ChatList>(r).Chats)
        chats << QStringLiteral("%1=%2|%3|%4").arg(c.ChatID, c.Topic, c.Name, c.Description);
    return QStringLiteral("chats [") + chats.join(QStringLiteral(", ")) + QLatin1Char(']');
}

} // namespace

TEST(MessageRouter, decidesEveryMessageFromAccountTopicAndPayloadAlone)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const QString got = describe(route::Route(kId, c.topic, c.payload));
        // An expected error is met by any error result whose text contains what follows the
        // seven-character "error: " prefix, so the expected line need only name part of the
        // reason.
        if (c.expected.startsWith(QStringLiteral("error: ")))
            EXPECT_TRUE(got.startsWith(QStringLiteral("error: ")) && got.contains(c.expected.mid(7))) << got.toStdString();
        else
            EXPECT_EQ(got, c.expected);
    }
}
