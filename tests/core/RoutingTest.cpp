/*
 * Checks that a message delivered to a client made by the fixture is logged and then filed into
 * the core's in-memory info and chat tables. Each test makes a client for an account id, calls
 * deliver with a topic and payload, and then reads the fixture's log and FDMemInfos or FDMemChats.
 * Info rows are replaced in place when the info id and the server label match. Chat rows are added
 * or updated by topic and account. The last test runs every case of the router's table through the
 * core.
 */
#include "CoreFixture.h"
#include "RouterCases.h"

namespace {

using telvora::test::routing::kId;

// The account id becomes one path segment of the topic, so each client's topics differ only by its
// id.
QString infoTopic(const QString& id) { return QStringLiteral("$Q/telvora/client/mqtt/") + id + QStringLiteral("/info"); }
QString chatsTopic(const QString& id) { return QStringLiteral("$Q/telvora/client/mqtt/") + id + QStringLiteral("/chats"); }

class Routing : public CoreFixture {};

} // namespace

TEST_F(Routing, infoIsLoggedFiledAndUpdatedInPlacePerAccount)
{
    auto a = makeClient(kId);
    a->deliver(infoTopic(kId), QStringLiteral(R"({"id":"7","info":"first","caption":"C1"})"));
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].endsWith(QStringLiteral(" 10.0.0.5:1883(ACME\\jdoe) : ") + infoTopic(kId) +
                                QStringLiteral(R"(: {"id":"7","info":"first","caption":"C1"})")));
    // Same info id 7 as before, so the row is replaced rather than added, and the unknown "extra"
    // field does not add a row.
    a->deliver(infoTopic(kId), QStringLiteral(R"({"id":"7","info":"second","caption":"C2","extra":1})"), qtEXACTLY_ONCE);

    TMemTable& t = core->FDMemInfos();
    ASSERT_EQ(t.RecordCount(), 1);
    // ID is the info id, a space, the server label and a trailing space; the same info id from
    // another server therefore gets another key.
    EXPECT_EQ(t.Value(0, QStringLiteral("ID")).toString(), QStringLiteral("7 10.0.0.5:1883(ACME\\jdoe) "));
    EXPECT_EQ(t.Value(0, QStringLiteral("InfoID")).toString(), QStringLiteral("7"));
    EXPECT_EQ(t.Value(0, QStringLiteral("Info")).toString(), QStringLiteral("second"));
    EXPECT_EQ(t.Value(0, QStringLiteral("Caption")).toString(), QStringLiteral("C2"));
    EXPECT_EQ(t.Value(0, QStringLiteral("MQTTID")).toString(), QStringLiteral("10.0.0.5:1883(ACME\\jdoe)"));
    // The payload carries no begin or end, so both stay null.
    EXPECT_TRUE(t.Value(0, QStringLiteral("begin")).isNull());
    EXPECT_TRUE(t.Value(0, QStringLiteral("end")).isNull());

    // Another server gets its own row; an account with equal host, port and user shares it.
    const QString other = QStringLiteral("{99999999-2222-3333-4444-555555555555}");
    auto b = makeClient(other, QStringLiteral("10.0.0.6"));
    b->deliver(infoTopic(other), QStringLiteral(R"({"id":"7","info":"x","caption":"y"})"));
    // Another account id but the default host, port and user: its info lands in row 0 and
    // overwrites "second" with "twin".
    auto twin = makeClient(other);
    twin->deliver(infoTopic(other), QStringLiteral(R"({"id":"7","info":"twin","caption":"y"})"));
    ASSERT_EQ(t.RecordCount(), 2);
    EXPECT_EQ(t.Value(1, QStringLiteral("MQTTID")).toString(), QStringLiteral("10.0.0.6:1883(ACME\\jdoe)"));
    EXPECT_EQ(t.Value(0, QStringLiteral("Info")).toString(), QStringLiteral("twin"));
}

TEST_F(Routing, changedInfoInALargeTableUpdatesInPlace)
{
    auto a = makeClient(kId);
    // 5000 rows make the in-place lookup search a large table; rows are appended in order, so row
    // i holds info id i.
    const int n = 5000;
    for (int i = 0; i < n; ++i)
        a->deliver(infoTopic(kId), QStringLiteral(R"({"id":"%1","info":"v0","caption":"C"})").arg(i));
    a->deliver(infoTopic(kId), QStringLiteral(R"({"id":"4321","info":"v1","caption":"C2"})"));
    // Id 0 sits in the first row, which checks the lookup's lower edge.
    a->deliver(infoTopic(kId), QStringLiteral(R"({"id":"0","info":"v1","caption":"C2"})"));

    TMemTable& t = core->FDMemInfos();
    ASSERT_EQ(t.RecordCount(), n);
    for (const int row : {0, 4321}) {
        EXPECT_EQ(t.Value(row, QStringLiteral("InfoID")).toString(), QString::number(row));
        EXPECT_EQ(t.Value(row, QStringLiteral("Info")).toString(), QStringLiteral("v1"));
        EXPECT_EQ(t.Value(row, QStringLiteral("Caption")).toString(), QStringLiteral("C2"));
    }
    // The neighbouring row 4320 must keep v0, so the update hit exactly one row.
    EXPECT_EQ(t.Value(4320, QStringLiteral("Info")).toString(), QStringLiteral("v0"));
}

TEST_F(Routing, chatListAddsAndUpdatesRowsKeyedByTopicAndClient)
{
    auto a = makeClient(kId);
    a->deliver(chatsTopic(kId), QStringLiteral(R"({"chats":[{"topic":"t/1","name":"One","description":"d1"},
                                                              {"topic":"t/2","name":"Two","description":"d2"}]})"));
    // A list naming only t/2 updates that row and leaves t/1 in place.
    a->deliver(chatsTopic(kId), QStringLiteral(R"({"chats":[{"topic":"t/2","name":"Deux","description":"d2b"}]})"));
    // An empty list removes nothing; the count stays 2.
    a->deliver(chatsTopic(kId), QStringLiteral(R"({"chats":[]})"));
    TMemTable& t = core->FDMemChats();
    ASSERT_EQ(t.RecordCount(), 2);
    // The chat key is the topic, a colon and the account id.
    EXPECT_EQ(t.Value(0, QStringLiteral("id")).toString(), QStringLiteral("t/1:") + kId);
    EXPECT_EQ(t.Value(1, QStringLiteral("name")).toString(), QStringLiteral("Deux"));
    EXPECT_EQ(t.Value(1, QStringLiteral("topic")).toString(), QStringLiteral("t/2"));
    EXPECT_EQ(t.Value(1, QStringLiteral("fullname")).toString(), QStringLiteral("Deux 10.0.0.5:1883(ACME\\jdoe) "));
    EXPECT_EQ(t.Value(1, QStringLiteral("description")).toString(), QStringLiteral("d2b"));
    EXPECT_EQ(t.Value(1, QStringLiteral("mqttid")).toString(), kId);
}

// Every row of the router's table, delivered through the core: a message that
// is not ours is logged once and filed nowhere; a refused payload is logged
// twice (the message, then why) and leaves nothing behind, not even part of a
// chat list; an info is filed with the values the router read.
TEST_F(Routing, everyRowOfTheRoutersTableIsLoggedAndFiledAsTheRouterDecides)
{
    auto a = makeClient(kId);
    // This seeded chat must survive every refused chat list below.
    a->deliver(chatsTopic(kId), QStringLiteral(R"({"chats":[{"topic":"keep","name":"K","description":"k"}]})"));
    TMemTable& infos = core->FDMemInfos();
    TMemTable& chats = core->FDMemChats();
    for (const telvora::test::routing::Case& c : telvora::test::routing::cases()) {
        SCOPED_TRACE(c.name);
        // Cleared per case so the log counts below belong to this delivery alone.
        log.clear();
        const int infosBefore = infos.RecordCount();
        const int chatsBefore = chats.RecordCount();
        a->deliver(c.topic, c.payload);
        if (c.expected == QStringLiteral("not ours")) {
            EXPECT_EQ(log.size(), 1) << log.join('\n').toStdString();
            EXPECT_EQ(infos.RecordCount(), infosBefore);
            EXPECT_EQ(chats.RecordCount(), chatsBefore);
        } else if (c.expected.startsWith(QStringLiteral("error: "))) {
            ASSERT_EQ(log.size(), 2) << log.join('\n').toStdString();
            EXPECT_TRUE(log[0].endsWith(c.topic + QStringLiteral(": ") + DecodePayload(c.payload)))
                << log[0].toStdString();
            // mid(7) drops the seven characters of "error: ", leaving the reason the second log
            // line must contain.
            EXPECT_TRUE(log[1].contains(c.expected.mid(7))) << log[1].toStdString();
            EXPECT_EQ(infos.RecordCount(), infosBefore);
            EXPECT_EQ(chats.RecordCount(), chatsBefore);
        } else {
            EXPECT_TRUE(linesContaining(QStringLiteral("not filed")).isEmpty()) << log.join('\n').toStdString();
            if (c.expected.startsWith(QStringLiteral("info "))) {
                // The expected text is "info id|info|caption"; the caption may itself hold '|', so
                // it is joined back from the third field on.
                const QStringList fields = c.expected.mid(5).split(QLatin1Char('|'));
                const int row = infos.IndexOf(QStringLiteral("InfoID"), fields[0]);
                ASSERT_GE(row, 0);
                EXPECT_EQ(infos.Value(row, QStringLiteral("Info")).toString(), fields[1]);
                EXPECT_EQ(infos.Value(row, QStringLiteral("Caption")).toString(), fields.mid(2).join(QLatin1Char('|')));
            }
        }
    }
    const int keep = chats.IndexOf(QStringLiteral("topic"), QStringLiteral("keep"));
    ASSERT_GE(keep, 0);
    EXPECT_EQ(chats.Value(keep, QStringLiteral("name")).toString(), QStringLiteral("K"));
    // Filing a chat list creates table rows, not conversations.
    EXPECT_EQ(core->Chats()->Count(), 0) << "no conversation is made for a received message";
}
