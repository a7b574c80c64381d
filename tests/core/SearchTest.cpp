#include "CoreFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>

namespace {

const QString kId = QStringLiteral("{11111111-2222-3333-4444-555555555555}");
const QString kChatTopic = QStringLiteral("x/telvora/client/chat/y");
const QString kChatsTopic = QStringLiteral("$Q/telvora/client/mqtt/") + kId + QStringLiteral("/chats");
const QString kInfoTopic = QStringLiteral("$Q/telvora/client/mqtt/") + kId + QStringLiteral("/info");

QString chatMessage(const QString& topic, const QString& text, const QString& guid, const QString& user)
{
    const QJsonObject o{{QStringLiteral("topic"), topic},
                        {QStringLiteral("text"), text},
                        {QStringLiteral("guid"), guid},
                        {QStringLiteral("username"), user}};
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QStringList excerpts(const QList<TSearchResult>& results)
{
    QStringList out;
    for (const TSearchResult& r : results)
        out << r.Excerpt;
    return out;
}

using SearchCore = CoreFixture;

} // namespace

TEST_F(SearchCore, findsReceivedChatsInfosAndLogLinesGroupedNewestFirst)
{
    auto a = makeClient(kId);
    a->deliver(kChatsTopic, QStringLiteral(R"({"chats":[{"topic":"lobby","name":"Lobby","description":""}]})"));
    a->deliver(kChatTopic, chatMessage(QStringLiteral("lobby"), QStringLiteral("Parcel delivered"), QStringLiteral("{G1}"),
                                       QStringLiteral("anna")));
    a->deliver(kChatTopic, chatMessage(QStringLiteral("lobby"), QStringLiteral("Was it delivered?"),
                                       QStringLiteral("{G2}"), QStringLiteral("bob")));
    a->deliver(kInfoTopic, QStringLiteral(R"({"id":"7","info":"Deliveries pause on Monday","caption":"Post"})"));

    const QStringList logLines{QStringLiteral("10:00 delivered early"), QStringLiteral("10:01 nothing"),
                               QStringLiteral("10:02 Delivery late")};
    const TSearchResults found = core->Search().Find(QStringLiteral("DELIV"), logLines);

    ASSERT_EQ(found.Chats.size(), 2);
    EXPECT_EQ(excerpts(found.Chats),
              (QStringList{QStringLiteral("Was it <b>delivered</b>?"), QStringLiteral("Parcel <b>delivered</b>")}));
    const TSearchResult& newest = found.Chats.first();
    EXPECT_EQ(newest.ChatID, QStringLiteral("lobby:") + kId);
    EXPECT_EQ(newest.AccountID, kId);
    EXPECT_EQ(newest.Sender, QStringLiteral("bob"));
    EXPECT_TRUE(newest.Title.startsWith(QStringLiteral("Lobby"))) << newest.Title.toStdString();
    EXPECT_TRUE(newest.When.toDateTime().isValid());
    EXPECT_GT(newest.RowId, found.Chats.last().RowId);

    ASSERT_EQ(found.Infos.size(), 1);
    EXPECT_EQ(found.Infos[0].Title, QStringLiteral("Post"));
    EXPECT_EQ(found.Infos[0].Excerpt, QStringLiteral("<b>Deliveries</b> pause on Monday"));
    EXPECT_FALSE(found.Infos[0].InfoID.isEmpty());

    ASSERT_EQ(found.Log.size(), 2);
    EXPECT_EQ(found.Log[0].LogLine, 2);
    EXPECT_EQ(found.Log[1].LogLine, 0);

    EXPECT_TRUE(core->Search().Find(QStringLiteral("  "), logLines).IsEmpty());
}

TEST_F(SearchCore, aFileOfAnEarlierVersionGainsTheIndexFromTheWindowsLoopWithoutLosingARow)
{
    const QString path = core->Database().FDConnection().databaseName();
    TearDown();
    constexpr int kRows = 1500;
    {
        // What an earlier version left: the history without any index of it.
        QSqlDatabase raw = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("earlier"));
        raw.setDatabaseName(path);
        ASSERT_TRUE(raw.open());
        QSqlQuery q(raw);
        for (const char* sql : {"drop trigger chats_search_update",
                                "drop trigger chats_search_delete", "drop table chats_search",
                                "drop table chats_search_state", "begin"})
            ASSERT_TRUE(q.exec(QLatin1String(sql))) << sql;
        ASSERT_TRUE(q.prepare(QStringLiteral("insert into chats (chatid, text, inout, guid, username, datetime) "
                                             "values (?, ?, 0, ?, 'u', '2024-01-02T03:04:05')")));
        for (int i = 0; i < kRows; ++i) {
            q.bindValue(0, QStringLiteral("lobby:") + kId);
            q.bindValue(1, i % 100 == 0 ? QStringLiteral("rare kumquat %1").arg(i) : QStringLiteral("plain %1").arg(i));
            q.bindValue(2, QString::number(i));
            ASSERT_TRUE(q.exec());
        }
        ASSERT_TRUE(q.exec(QStringLiteral("commit")));
        q = QSqlQuery();
        raw.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("earlier"));

    makeCore();
    QSignalSpy progress(&core->Search(), &TSearch::indexing);
    core->OpenStore();
    ASSERT_TRUE(core->Search().Indexing());
    // The fill runs from the event loop, step by step.
    QElapsedTimer clock;
    clock.start();
    while (core->Search().Indexing() && clock.elapsed() < 20'000)
        QCoreApplication::processEvents();
    ASSERT_FALSE(core->Search().Indexing());
    ASSERT_GE(progress.size(), 2);
    EXPECT_EQ(progress.first().at(0).toLongLong(), 0);
    EXPECT_EQ(progress.last().at(0).toLongLong(), kRows);
    EXPECT_EQ(progress.last().at(1).toLongLong(), kRows);

    EXPECT_EQ(core->Search().Find(QStringLiteral("kumquat"), {}).Chats.size(), kRows / 100);
    EXPECT_EQ(core->Search().Find(QStringLiteral("plain"), {}).Chats.size(), TSearch::Limit);
    QSqlQuery q(core->Database().FDConnection());
    ASSERT_TRUE(q.exec(QStringLiteral("select count(*), (select count(*) from chats_search where chats_search match 'kumquat OR plain') from chats")));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), kRows);
    EXPECT_EQ(q.value(1).toInt(), kRows);
}

TEST_F(SearchCore, withoutTheIndexTheLogSaysSoOnceAndMessagesAreStillStoredAndFound)
{
    core->OpenSearch(false);
    EXPECT_EQ(linesContaining(QStringLiteral("Search: no full-text index")).size(), 1);
    auto a = makeClient(kId);
    a->deliver(kChatTopic, chatMessage(QStringLiteral("lobby"), QStringLiteral("Grüße aus München"),
                                       QStringLiteral("{G1}"), QStringLiteral("jörg")));
    EXPECT_TRUE(linesContaining(QStringLiteral("not stored")).isEmpty());
    const TSearchResults found = core->Search().Find(QStringLiteral("GRU munchen"), {});
    ASSERT_EQ(found.Chats.size(), 1);
    EXPECT_EQ(found.Chats[0].Excerpt, QStringLiteral("<b>Grüße</b> aus <b>München</b>"));
}
