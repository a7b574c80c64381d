#include "CoreFixture.h"

namespace {

const QString kId = QStringLiteral("{ABCDEF12-2222-3333-4444-555555555555}");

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
    a->deliver(infoTopic(kId), QStringLiteral(R"({"id":"7","info":"second","caption":"C2","extra":1})"), qtEXACTLY_ONCE);

    TMemTable& t = core->FDMemInfos();
    ASSERT_EQ(t.RecordCount(), 1);
    EXPECT_EQ(t.Value(0, QStringLiteral("ID")).toString(), QStringLiteral("7 10.0.0.5:1883(ACME\\jdoe) "));
    EXPECT_EQ(t.Value(0, QStringLiteral("InfoID")).toString(), QStringLiteral("7"));
    EXPECT_EQ(t.Value(0, QStringLiteral("Info")).toString(), QStringLiteral("second"));
    EXPECT_EQ(t.Value(0, QStringLiteral("Caption")).toString(), QStringLiteral("C2"));
    EXPECT_EQ(t.Value(0, QStringLiteral("MQTTID")).toString(), QStringLiteral("10.0.0.5:1883(ACME\\jdoe)"));
    EXPECT_TRUE(t.Value(0, QStringLiteral("begin")).isNull());
    EXPECT_TRUE(t.Value(0, QStringLiteral("end")).isNull());

    // Another server gets its own row; an account with equal host, port and user shares it.
    const QString other = QStringLiteral("{99999999-2222-3333-4444-555555555555}");
    auto b = makeClient(other, QStringLiteral("10.0.0.6"));
    b->deliver(infoTopic(other), QStringLiteral(R"({"id":"7","info":"x","caption":"y"})"));
    auto twin = makeClient(other);
    twin->deliver(infoTopic(other), QStringLiteral(R"({"id":"7","info":"twin","caption":"y"})"));
    ASSERT_EQ(t.RecordCount(), 2);
    EXPECT_EQ(t.Value(1, QStringLiteral("MQTTID")).toString(), QStringLiteral("10.0.0.6:1883(ACME\\jdoe)"));
    EXPECT_EQ(t.Value(0, QStringLiteral("Info")).toString(), QStringLiteral("twin"));
}

TEST_F(Routing, changedInfoInALargeTableUpdatesInPlace)
{
    auto a = makeClient(kId);
    const int n = 5000;
    for (int i = 0; i < n; ++i)
        a->deliver(infoTopic(kId), QStringLiteral(R"({"id":"%1","info":"v0","caption":"C"})").arg(i));
    a->deliver(infoTopic(kId), QStringLiteral(R"({"id":"4321","info":"v1","caption":"C2"})"));
    a->deliver(infoTopic(kId), QStringLiteral(R"({"id":"0","info":"v1","caption":"C2"})"));

    TMemTable& t = core->FDMemInfos();
    ASSERT_EQ(t.RecordCount(), n);
    for (const int row : {0, 4321}) {
        EXPECT_EQ(t.Value(row, QStringLiteral("InfoID")).toString(), QString::number(row));
        EXPECT_EQ(t.Value(row, QStringLiteral("Info")).toString(), QStringLiteral("v1"));
        EXPECT_EQ(t.Value(row, QStringLiteral("Caption")).toString(), QStringLiteral("C2"));
    }
    EXPECT_EQ(t.Value(4320, QStringLiteral("Info")).toString(), QStringLiteral("v0"));
}

TEST_F(Routing, onlyExactTopicsOfThisClientAreFiled)
{
    auto a = makeClient(kId);
    const QString foreign = QStringLiteral("{00000000-2222-3333-4444-555555555555}");
    const QString payload = QStringLiteral(R"({"id":"1","info":"i","caption":"c","chats":[]})");
    for (const QString& topic : {infoTopic(foreign), infoTopic(kId.toLower()), QStringLiteral("telvora/x/info"),
                                 infoTopic(kId) + QStringLiteral("/")})
        a->deliver(topic, payload);
    EXPECT_EQ(core->FDMemInfos().RecordCount(), 0);
    EXPECT_EQ(log.size(), 4);
}

TEST_F(Routing, chatListAddsAndUpdatesRowsKeyedByTopicAndClient)
{
    auto a = makeClient(kId);
    a->deliver(chatsTopic(kId), QStringLiteral(R"({"chats":[{"topic":"t/1","name":"One","description":"d1"},
                                                              {"topic":"t/2","name":"Two","description":"d2"}]})"));
    a->deliver(chatsTopic(kId), QStringLiteral(R"({"chats":[{"topic":"t/2","name":"Deux","description":"d2b"}]})"));
    a->deliver(chatsTopic(kId), QStringLiteral(R"({"chats":[]})"));
    TMemTable& t = core->FDMemChats();
    ASSERT_EQ(t.RecordCount(), 2);
    EXPECT_EQ(t.Value(0, QStringLiteral("id")).toString(), QStringLiteral("t/1:") + kId);
    EXPECT_EQ(t.Value(1, QStringLiteral("name")).toString(), QStringLiteral("Deux"));
    EXPECT_EQ(t.Value(1, QStringLiteral("topic")).toString(), QStringLiteral("t/2"));
    EXPECT_EQ(t.Value(1, QStringLiteral("fullname")).toString(), QStringLiteral("Deux 10.0.0.5:1883(ACME\\jdoe) "));
    EXPECT_EQ(t.Value(1, QStringLiteral("description")).toString(), QStringLiteral("d2b"));
    EXPECT_EQ(t.Value(1, QStringLiteral("mqttid")).toString(), kId);
}

TEST_F(Routing, badPayloadsAreLoggedTwiceAndLeaveNothingBehind)
{
    auto a = makeClient(kId);
    a->deliver(chatsTopic(kId), QStringLiteral(R"({"chats":[{"topic":"keep","name":"K","description":"k"}]})"));
    const QString chatTopic = QStringLiteral("x/telvora/client/chat/y");
    struct Case {
        QString topic;
        QString payload;
        QString reason;
    };
    const Case cases[] = {
        {infoTopic(kId), QStringLiteral("not json"), QStringLiteral("not JSON")},
        {infoTopic(kId), QStringLiteral("[1,2]"), QStringLiteral("not a JSON object")},
        {infoTopic(kId), QStringLiteral(R"({"id":"1","info":"i"})"), QStringLiteral("\"caption\" is missing")},
        {chatsTopic(kId), QStringLiteral(R"({"chats":{}})"), QStringLiteral("\"chats\" is not an array")},
        {chatsTopic(kId), QStringLiteral(R"({})"), QStringLiteral("\"chats\" is missing")},
        {chatsTopic(kId), QStringLiteral(R"({"chats":[{"topic":"new","name":"N","description":"n"},3]})"),
         QStringLiteral("element 1 of \"chats\" is not an object")},
        {chatsTopic(kId), QStringLiteral(R"({"chats":[{"topic":"new","name":"N","description":"n"},{"topic":"keep","name":"X"}]})"),
         QStringLiteral("\"description\" is missing in element 1")},
        {chatTopic, QStringLiteral(R"({"topic":"t","text":"x"})"), QStringLiteral("\"guid\" is missing")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.toStdString());
        log.clear();
        a->deliver(c.topic, c.payload);
        ASSERT_EQ(log.size(), 2);
        EXPECT_TRUE(log[0].endsWith(c.topic + QStringLiteral(": ") + c.payload));
        EXPECT_TRUE(log[1].contains(c.reason)) << log[1].toStdString();
    }
    EXPECT_EQ(core->FDMemInfos().RecordCount(), 0);
    ASSERT_EQ(core->FDMemChats().RecordCount(), 1);
    EXPECT_EQ(core->FDMemChats().Value(0, QStringLiteral("name")).toString(), QStringLiteral("K"));
    EXPECT_EQ(core->Chats()->Count(), 0);
}

TEST_F(Routing, nonStringMembersBecomeTheirJsonTextAndLongValuesStayWhole)
{
    auto a = makeClient(kId);
    const QString longText(1000, QChar(0x00E9));
    a->deliver(infoTopic(kId), QStringLiteral(R"({"id":12,"info":{"a":[true,null]},"caption":"%1"})").arg(longText));
    a->deliver(infoTopic(kId), QStringLiteral(R"({"id":1.5,"info":false,"caption":null})"));
    TMemTable& t = core->FDMemInfos();
    ASSERT_EQ(t.RecordCount(), 2);
    EXPECT_EQ(t.Value(0, QStringLiteral("InfoID")).toString(), QStringLiteral("12"));
    EXPECT_EQ(t.Value(0, QStringLiteral("Info")).toString(), QStringLiteral(R"({"a":[true,null]})"));
    EXPECT_EQ(t.Value(0, QStringLiteral("Caption")).toString(), longText);
    EXPECT_EQ(t.Value(1, QStringLiteral("InfoID")).toString(), QStringLiteral("1.5"));
    EXPECT_EQ(t.Value(1, QStringLiteral("Info")).toString(), QStringLiteral("false"));
    EXPECT_EQ(t.Value(1, QStringLiteral("Caption")).toString(), QStringLiteral("null"));
}
