/*
 * Supplies one shared table of routing rows, each pairing a received topic and payload with the
 * single text the router should produce for it. The topic constants are all built around one
 * account id, so the rows for a foreign account, a changed letter case or a trailing slash differ
 * from a matching topic in just that detail. Payloads are held as bytes: text literals become
 * their UTF-8 through Bytes, while wire passes raw byte strings through unchanged, so malformed
 * sequences reach the router as they would from the network. The rows are obtained only through
 * cases(), which builds a new list on every call.
 */
#pragma once

// The router's table: what a received message comes to, decided from the
// account, the topic and the payload alone. The router's test runs it as a
// pure function; the core's routing test delivers every row through the core
// and checks the core logs and files each as the row says.
#include <QByteArray>
#include <QList>
#include <QString>

namespace telvora::test::routing {

// The account the rows route for; the "own info in other case" row lowercases it and expects "not
// ours", so matching on this id is case-sensitive.
inline const QString kId = QStringLiteral("{ABCDEF12-2222-3333-4444-555555555555}");
// This account's info topic; the row that appends a single '/' expects the message to be ignored,
// so the whole topic must match, not just its beginning.
inline const QString kInfo = QStringLiteral("$Q/telvora/client/mqtt/") + kId + QStringLiteral("/info");
// The chat list topic, under the same prefix and id as the info topic.
inline const QString kChats = QStringLiteral("$Q/telvora/client/mqtt/") + kId + QStringLiteral("/chats");
// A chat topic with text before and after the chat part; the expected results take the chat's name
// from the payload's "topic" member, not from this topic, so payload topic "room" gives "chat
// room:" followed by kId.
inline const QString kChat = QStringLiteral("x/telvora/client/chat/y");

// A payload as the parser hands it over from the wire: its bytes.
inline QByteArray wire(const char* bytes)
{
    // The QByteArray constructor used here stops at the first zero byte, so a payload that must
    // hold a zero byte cannot be written with wire.
    return QByteArray(bytes);
}

// A payload's bytes; a text stands for its UTF-8.
struct Bytes : QByteArray {
    // Keeps the bytes exactly as given; this is how the invalid UTF-8 rows reach the router.
    Bytes(const QByteArray& bytes) : QByteArray(bytes) {}
    // The implicit conversion lets rows give payloads as QString literals; the empty QString of
    // the "empty payload" row becomes an empty byte array, which is expected to fail as not JSON.
    Bytes(const QString& text) : QByteArray(text.toUtf8()) {}
};

// One row of the table: a label for the row, the topic it arrives on, its payload and the expected
// outcome.
struct Case {
    const char* name;
    QString topic;
    Bytes payload;
    // For an error row only part of the reason is given, e.g. "error: not JSON"; the last row
    // shows the reason may carry more, such as "(illegal value at offset 1)".
    QString expected; // whole result, or for errors: "error: " + a part of the reason
};

// Rows run in groups: topic matching, conversion of non-string values, refused payloads, invalid
// UTF-8, strict UTF-8 edges and the byte order mark.
inline QList<Case> cases()
{
    // A payload holding every member that the info, chat list and chat message rows use, sent on
    // topics that must be ignored, so a "not ours" result cannot come from a member the payload
    // lacks.
    const QString ok = QStringLiteral(R"({"id":"7","info":"i","caption":"c","topic":"t","text":"x","guid":"g","chats":[]})");
    // Shaped like kId but with a different first group, so it names another account.
    const QString foreign = QStringLiteral("{00000000-2222-3333-4444-555555555555}");
    // A chat message whose text is the given bytes.
    const auto text = [](const char* bytes) {
        // Places raw bytes as the text of an otherwise fixed message with topic "t" and guid "g",
        // so only the text's bytes vary between the strict UTF-8 rows.
        return wire("{\"topic\":\"t\",\"text\":\"") + bytes + "\",\"guid\":\"g\"}";
    };
    // The expected result for a text(...) row: the chat id is "t:" plus kId, the sender is
    // "unknown" because the payload has no username, and the guid is "g"; text "x" gives "chat t:"
    // + kId + "|x|unknown|g".
    const auto textIs = [](const QString& t) { return QStringLiteral("chat t:%1|%2|unknown|g").arg(kId, t); };
    // Expected results begin with the kind ("info", "chats" or "chat") and join fields with '|'; a
    // chat list entry reads as its topic, ':' and the account id, '=' and then topic, name and
    // description, as in "t/1:" + kId + "=t/1|One|d".
    return {
        // topics: exact and case-sensitive for this account's info and chat list; chat messages anywhere
        {"info", kInfo, QStringLiteral(R"({"id":"7","info":"text","caption":"cap","extra":1})"), QStringLiteral("info 7|text|cap")},
        {"chat list", kChats, QStringLiteral(R"({"chats":[{"topic":"t/1","name":"One","description":"d"}]})"),
         QStringLiteral("chats [t/1:%1=t/1|One|d]").arg(kId)},
        {"empty chat list", kChats, QStringLiteral(R"({"chats":[]})"), QStringLiteral("chats []")},
        {"chat message named by its payload", kChat, QStringLiteral(R"({"topic":"room","text":"hi","guid":"G","username":"ann"})"),
         QStringLiteral("chat room:%1|hi|ann|G").arg(kId)},
        {"chat message without sender", QStringLiteral("telvora/client/chat/"), QStringLiteral(R"({"topic":"r","text":"t","guid":"g"})"),
         QStringLiteral("chat r:%1|t|unknown|g").arg(kId)},
        {"another account's info", QStringLiteral("$Q/telvora/client/mqtt/") + foreign + QStringLiteral("/info"), ok, QStringLiteral("not ours")},
        {"own info in other case", QStringLiteral("$Q/telvora/client/mqtt/") + kId.toLower() + QStringLiteral("/info"), ok, QStringLiteral("not ours")},
        {"info topic with a trailing slash", kInfo + QLatin1Char('/'), ok, QStringLiteral("not ours")},
        {"unrelated", QStringLiteral("telvora/x/info"), ok, QStringLiteral("not ours")},
        {"chat part in other case", QStringLiteral("Telvora/Client/Chat/x"), ok, QStringLiteral("not ours")},
        // values: non-strings become their JSON text; long values stay whole
        {"non-string members", kInfo, QStringLiteral(R"({"id":12,"info":{"a":[true,null]},"caption":null})"),
         QStringLiteral(R"(info 12|{"a":[true,null]}|null)")},
        {"numbers and booleans", kChat, QStringLiteral(R"({"topic":1.5,"text":false,"guid":7,"username":["a"]})"),
         QStringLiteral(R"(chat 1.5:%1|false|["a"]|7)").arg(kId)},
        {"number id, false info, null caption", kInfo, QStringLiteral(R"({"id":1.5,"info":false,"caption":null})"),
         QStringLiteral("info 1.5|false|null")},
        {"long caption beside an object", kInfo,
         QStringLiteral(R"({"id":12,"info":{"a":[true,null]},"caption":"%1"})").arg(QString(1000, QChar(0xE9))),
         QStringLiteral(R"(info 12|{"a":[true,null]}|%1)").arg(QString(1000, QChar(0xE9)))},
        {"long value", kInfo, QStringLiteral(R"({"id":"1","info":"%1","caption":""})").arg(QString(1000, QChar(0xE9))),
         QStringLiteral("info 1|%1|").arg(QString(1000, QChar(0xE9)))},
        // payloads the program refuses, with the reason
        {"not JSON", kInfo, QStringLiteral("not json"), QStringLiteral("error: not JSON")},
        {"empty payload", kChat, QString(), QStringLiteral("error: not JSON")},
        {"array", kInfo, QStringLiteral("[1,2]"), QStringLiteral("error: not a JSON object")},
        {"info without caption", kInfo, QStringLiteral(R"({"id":"1","info":"i"})"), QStringLiteral("error: member \"caption\" is missing")},
        {"chats not an array", kChats, QStringLiteral(R"({"chats":{}})"), QStringLiteral("error: \"chats\" is not an array")},
        {"chats missing", kChats, QStringLiteral("{}"), QStringLiteral("error: member \"chats\" is missing")},
        {"element not an object", kChats, QStringLiteral(R"({"chats":[{"topic":"a","name":"N","description":"n"},3]})"),
         QStringLiteral("error: element 1 of \"chats\" is not an object")},
        {"element without description", kChats, QStringLiteral(R"({"chats":[{"topic":"a","name":"N","description":"n"},{"topic":"b","name":"X"}]})"),
         QStringLiteral("error: member \"description\" is missing in element 1 of \"chats\"")},
        {"chat message without guid", kChat, QStringLiteral(R"({"topic":"t","text":"x"})"), QStringLiteral("error: member \"guid\" is missing")},
        {"truncated JSON", kChat, QStringLiteral(R"({"topic":"t","text":"x)"), QStringLiteral("error: not JSON")},
        // bytes that are not UTF-8, anywhere in a payload of a topic we file
        {"invalid bytes inside a JSON string", kChat, wire("{\"topic\":\"t\",\"text\":\"x\",\"guid\":\"g\xFF\xFE\"}"),
         QStringLiteral("error: not valid UTF-8")},
        {"lone continuation byte", kInfo, wire("{\"id\":\"1\",\"info\":\"a\x80" "b\",\"caption\":\"\"}"),
         QStringLiteral("error: not valid UTF-8")},
        {"overlong slash", kChats, wire("{\"chats\":[{\"topic\":\"a\xC0\xAF\",\"name\":\"N\",\"description\":\"\"}]}"),
         QStringLiteral("error: not valid UTF-8")},
        {"encoded surrogate", kChat, wire("{\"topic\":\"t\",\"text\":\"\xED\xA0\x80\",\"guid\":\"g\"}"),
         QStringLiteral("error: not valid UTF-8")},
        {"beyond U+10FFFF", kChat, wire("{\"topic\":\"t\",\"text\":\"\xF4\x90\x80\x80\",\"guid\":\"g\"}"),
         QStringLiteral("error: not valid UTF-8")},
        {"sequence cut at the end", kChat, wire("{\"topic\":\"t\",\"text\":\"x\",\"guid\":\"g\"}\xE2\x82"),
         QStringLiteral("error: not valid UTF-8")},
        {"valid multi-byte text", kChat, wire("{\"topic\":\"t\",\"text\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\",\"guid\":\"g\"}"),
         QStringLiteral("chat t:%1|\u00E9\u20AC\U0001F600\uFFFD|unknown|g").arg(kId)},
        // strict UTF-8 at the edges of each sequence length
        {"first and last of two bytes", kChat, text("\xC2\x80\xDF\xBF"), textIs(QStringLiteral("\u0080\u07FF"))},
        {"first of three bytes, last before and first after the surrogates", kChat, text("\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80"),
         textIs(QStringLiteral("\u0800\uD7FF\uE000"))},
        {"first of four bytes and the top plane", kChat, text("\xF0\x90\x80\x80\xF4\x8F\xBF\xBD"),
         textIs(QStringLiteral("\U00010000\U0010FFFD"))},
        {"ASCII words with a valid character after them", kChat, text("abcdefghijklmnopqrstuvw\xC3\xA9xyz"),
         textIs(QStringLiteral("abcdefghijklmnopqrstuvw\u00E9xyz"))},
        {"overlong two bytes", kChat, text("\xC1\xBF"), QStringLiteral("error: not valid UTF-8")},
        {"overlong three bytes", kChat, text("\xE0\x9F\xBF"), QStringLiteral("error: not valid UTF-8")},
        {"overlong four bytes", kChat, text("\xF0\x8F\xBF\xBF"), QStringLiteral("error: not valid UTF-8")},
        {"last surrogate", kChat, text("\xED\xBF\xBF"), QStringLiteral("error: not valid UTF-8")},
        {"lead byte beyond the code space", kChat, text("\xF5\x80\x80\x80"), QStringLiteral("error: not valid UTF-8")},
        {"three bytes cut before ASCII", kChat, text("\xE2\x82x"), QStringLiteral("error: not valid UTF-8")},
        {"four bytes cut before ASCII", kChat, text("\xF0\x9F\x98x"), QStringLiteral("error: not valid UTF-8")},
        {"invalid byte after ASCII words", kChat, text("abcdefghijklmnopqrstuvw\x80xyz"), QStringLiteral("error: not valid UTF-8")},
        // a leading byte order mark is no part of the text
        {"byte order mark before JSON", kChat, wire("\xEF\xBB\xBF{\"topic\":\"t\",\"text\":\"x\",\"guid\":\"g\"}"),
         textIs(QStringLiteral("x"))},
        {"byte order mark before what is not JSON", kChat, wire("\xEF\xBB\xBFnot json"),
         QStringLiteral("error: not JSON (illegal value at offset 1)")},
    };
}

} // namespace telvora::test::routing
