#include "CoreFixture.h"

#include "store/SearchIndex.h"
#include "support/DrivenTimer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QUuid>

#include <functional>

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

namespace {

// The history as an earlier version left it in the core's file: `rows` messages and no index of them.
void writeEarlierFile(const QString& path, int rows)
{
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
        for (int i = 0; i < rows; ++i) {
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
}

// Runs the fill from the event loop until it ends or `stop` holds (bounded).
void runFill(TTelvoraCore& core, const std::function<bool()>& stop = [] { return false; })
{
    QElapsedTimer clock;
    clock.start();
    while (core.Search().Indexing() && !stop() && clock.elapsed() < 20'000)
        QCoreApplication::processEvents();
}

// Rows of the index matching every row of the history written above, and the history's rows.
QPair<int, int> indexedAndStored(TTelvoraCore& core)
{
    QSqlQuery q(core.Database().FDConnection());
    if (!q.exec(QStringLiteral("select count(*), (select count(*) from chats_search where chats_search match 'kumquat OR plain') from chats"))
        || !q.next())
        return {-1, -1};
    return {q.value(1).toInt(), q.value(0).toInt()};
}

} // namespace

TEST_F(SearchCore, aFileOfAnEarlierVersionGainsTheIndexFromTheWindowsLoopWithoutLosingARow)
{
    const QString path = core->Database().FDConnection().databaseName();
    TearDown();
    constexpr int kRows = 1500;
    ASSERT_NO_FATAL_FAILURE(writeEarlierFile(path, kRows));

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

// A fill step the file refuses is undone whole: the index holds the steps
// before it and nothing of it, the fill stops with a line in the log, and the
// next start goes on from there, adding every row once.
TEST_F(SearchCore, aFillStepThatFailsIsRolledBackAndTheNextStartGoesOnWithoutALostOrDoubledRow)
{
    const QString path = core->Database().FDConnection().databaseName();
    TearDown();
    constexpr int kRows = 1500;
    ASSERT_NO_FATAL_FAILURE(writeEarlierFile(path, kRows));

    makeCore();
    core->OpenStore();
    ASSERT_TRUE(core->Search().Indexing());
    // Newest first: the steps that reach below the middle of the history are refused.
    QSqlQuery q(core->Database().FDConnection());
    ASSERT_TRUE(q.exec(QStringLiteral("create temp trigger refuseStep before update on chats_search_state "
                                      "when new.below > 0 and new.below <= %1 "
                                      "begin select raise(abort, 'disk says no'); end").arg(kRows / 2)));
    const QString stopped = QStringLiteral("Search: indexing the history stopped: ");
    runFill(*core, [&] { return !linesContaining(stopped).isEmpty(); });
    ASSERT_EQ(linesContaining(stopped).size(), 1) << log.join('\n').toStdString();
    EXPECT_TRUE(linesContaining(stopped).first().contains(QStringLiteral("disk says no"))) << log.join('\n').toStdString();
    ASSERT_TRUE(q.exec(QStringLiteral("select below from chats_search_state")) && q.next());
    const int below = q.value(0).toInt();
    EXPECT_GT(below, kRows / 2);
    // Exactly the rows of the committed steps: the refused step's rows went with it.
    ASSERT_TRUE(q.exec(QStringLiteral("select count(*) from chats_search where chats_search match 'kumquat OR plain'")) && q.next());
    EXPECT_EQ(q.value(0).toInt(), kRows - below + 1);
    q = QSqlQuery();

    TearDown();
    makeCore();
    core->OpenStore();
    runFill(*core);
    ASSERT_FALSE(core->Search().Indexing());
    EXPECT_EQ(indexedAndStored(*core), qMakePair(kRows, kRows));
    EXPECT_EQ(core->Search().Find(QStringLiteral("kumquat"), {}).Chats.size(), kRows / 100);
}

// The search's limits: past sixteen words the rest are ignored (they do not
// narrow to nothing), and a word longer than sixty-four characters is searched
// by its first sixty-four.
TEST_F(SearchCore, wordsBeyondTheLimitAreIgnoredAndALongWordIsSearchedByItsBeginning)
{
    auto a = makeClient(kId);
    QStringList words;
    for (int i = 0; i < telvora::search::kMaxTerms; ++i)
        words << QStringLiteral("w%1x").arg(i);
    const QString longWord(100, QLatin1Char('q'));
    a->deliver(kChatTopic, chatMessage(QStringLiteral("lobby"), words.join(QLatin1Char(' ')) + QLatin1Char(' ') + longWord,
                                       QStringLiteral("{L1}"), QStringLiteral("anna")));
    core->Incoming().Flush();
    struct Case {
        const char* name;
        QString input;
        int found;
    };
    const Case cases[] = {
        {"all the words", words.join(QLatin1Char(' ')), 1},
        {"one more word that no row holds, beyond the limit", words.join(QLatin1Char(' ')) + QStringLiteral(" absent"), 1},
        {"that word within the limit", QStringLiteral("absent ") + words.mid(1).join(QLatin1Char(' ')), 0},
        {"a long word's first 64 characters and more that differ", QString(64, QLatin1Char('q')) + QStringLiteral("zzzz"), 1},
        {"a word that differs within its first 64", QString(63, QLatin1Char('q')) + QStringLiteral("z"), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(core->Search().Find(c.input, {}).Chats.size(), c.found) << c.name;
}

// Another program holds the write lock while the window opens the index:
// search scans the history meanwhile (same results), the open is tried again
// on the search's back-off, and once the lock is gone the index is used; the
// file is left as it was, so nothing is rebuilt.
TEST_F(SearchCore, anIndexLockedAtStartIsOpenedByALaterTryAndSearchScansMeanwhile)
{
    auto a = makeClient(kId);
    for (const char* guid : {"{K1}", "{K2}"})
        a->deliver(kChatTopic, chatMessage(QStringLiteral("lobby"), QStringLiteral("rare kumquat"), QLatin1String(guid),
                                           QStringLiteral("anna")));
    core->Incoming().Flush();
    TearDown();

    makeCore();
    telvora::test::DrivenClock clock;
    core->Search().SetTimerFactory(clock.factory());
    core->OpenStore(true);
    const QString otherName = QUuid::createUuid().toString();
    {
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), otherName);
        other.setDatabaseName(home.databasePath());
        ASSERT_TRUE(other.open());
        QSqlQuery lock(other);
        ASSERT_TRUE(lock.exec(QStringLiteral("begin exclusive")));

        core->OpenSearchLater();
        TSearchIndex& index = core->Database().Search();
        EXPECT_EQ(index.Mode(), TSearchIndex::TMode::Closed);
        EXPECT_EQ(linesContaining(QStringLiteral("Search: the full-text index cannot be opened yet")).size(), 1);
        EXPECT_EQ(core->Search().Find(QStringLiteral("kumq"), {}).Chats.size(), 2) << "scanned meanwhile";
        EXPECT_EQ(clock.nextDue(), TSearch::FirstRetryMs);
        clock.advance(clock.nextDue()); // still locked
        EXPECT_EQ(index.Mode(), TSearchIndex::TMode::Closed);
        EXPECT_EQ(clock.nextDue(), 2 * TSearch::FirstRetryMs);

        ASSERT_TRUE(lock.exec(QStringLiteral("rollback")));
        clock.advance(clock.nextDue());
        EXPECT_EQ(index.Mode(), TSearchIndex::TMode::Index);
        EXPECT_EQ(clock.nextDue(), -1);
        EXPECT_EQ(linesContaining(QStringLiteral("Search: the full-text index is open")).size(), 1);
        const TSearchResults found = core->Search().Find(QStringLiteral("kumq"), {});
        ASSERT_EQ(found.Chats.size(), 2);
        EXPECT_EQ(found.Chats[0].Excerpt, QStringLiteral("rare <b>kumquat</b>"));
        QSqlQuery state(core->Database().FDConnection());
        ASSERT_TRUE(state.exec(QStringLiteral("select below, (select count(*) from chats_search where chats_search "
                                              "match 'kumquat') from chats_search_state")) && state.next());
        EXPECT_GE(state.value(0).toLongLong(), 0) << "not marked for a rebuild";
        EXPECT_EQ(state.value(1).toInt(), 2) << "the index itself holds the rows";
    }
    QSqlDatabase::removeDatabase(otherName);
}

// The disk fills during the fill of an earlier version's history (the file
// may not grow: max_page_count): the step is rolled back and tried again on
// the back-off, the fill goes on once there is room and ends with every row
// in, and no progress before says done.
TEST_F(SearchCore, aFillStepThatFindsTheDiskFullIsTriedAgainAndDoneIsSaidOnlyWithEveryRowIn)
{
    const QString path = core->Database().FDConnection().databaseName();
    TearDown();
    constexpr int kRows = 1500;
    ASSERT_NO_FATAL_FAILURE(writeEarlierFile(path, kRows));
    {
        // No free pages left from the dropped index: the fill must grow the file.
        QSqlDatabase raw = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("vacuum"));
        raw.setDatabaseName(path);
        ASSERT_TRUE(raw.open());
        ASSERT_TRUE(QSqlQuery(raw).exec(QStringLiteral("vacuum")));
        raw.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("vacuum"));

    makeCore();
    telvora::test::DrivenClock clock;
    core->Search().SetTimerFactory(clock.factory());
    QList<QPair<qint64, qint64>> saidDone; // (rows indexed, rows stored) whenever done == total was said
    qint64 lastDone = -1;
    QObject::connect(&core->Search(), &TSearch::indexing, [&](qint64 done, qint64 total) {
        lastDone = done;
        if (done == total)
            saidDone.append(indexedAndStored(*core));
    });
    core->OpenStore();
    ASSERT_TRUE(core->Search().Indexing());
    QSqlQuery q(core->Database().FDConnection());
    ASSERT_TRUE(q.exec(QStringLiteral("pragma page_count")) && q.next());
    const qint64 pages = q.value(0).toLongLong();
    ASSERT_TRUE(q.exec(QStringLiteral("pragma max_page_count = %1").arg(pages)));

    const QString waits = QStringLiteral("Search: indexing the history waits");
    runFill(*core, [&] { return !linesContaining(waits).isEmpty(); });
    ASSERT_EQ(linesContaining(waits).size(), 1) << log.join('\n').toStdString();
    EXPECT_TRUE(core->Search().Indexing());
    EXPECT_EQ(clock.nextDue(), TSearch::FirstRetryMs);
    clock.advance(clock.nextDue()); // still full: tried again later, told once
    EXPECT_EQ(linesContaining(waits).size(), 1);
    EXPECT_EQ(clock.nextDue(), 2 * TSearch::FirstRetryMs);
    EXPECT_TRUE(saidDone.isEmpty());

    ASSERT_TRUE(q.exec(QStringLiteral("pragma max_page_count = 1073741823")));
    q = QSqlQuery();
    clock.advance(clock.nextDue());
    runFill(*core);
    ASSERT_FALSE(core->Search().Indexing());
    EXPECT_EQ(linesContaining(QStringLiteral("Search: indexing the history goes on")).size(), 1);
    EXPECT_TRUE(linesContaining(QStringLiteral("indexing the history stopped")).isEmpty());
    EXPECT_EQ(indexedAndStored(*core), qMakePair(kRows, kRows));
    EXPECT_EQ(saidDone, (QList<QPair<qint64, qint64>>{{kRows, kRows}}));
    EXPECT_EQ(lastDone, kRows);
    EXPECT_EQ(core->Search().Find(QStringLiteral("kumquat"), {}).Chats.size(), kRows / 100);
}
