// Received chat messages on their way into the history: one transaction per
// pass of the event loop, and acknowledged only once committed, whatever the
// database file goes through meanwhile.
#include "CoreFixture.h"

#include "mqtt/codec/MQTTParser.h"
#include "store/StorageFault.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QUuid>

namespace {

const QString kChatTopic = QStringLiteral("x/telvora/client/chat/y");

class Incoming : public CoreFixture {
protected:
    void SetUp() override
    {
        CoreFixture::SetUp();
        account = addAccount(QStringLiteral("h"), 1883, QStringLiteral("u"));
        a = client(account);
        ASSERT_NE(a, nullptr);
        chatID = QStringLiteral("room:") + account;
    }
    void TearDown() override
    {
        other.reset();
        if (!otherName.isEmpty())
            QSqlDatabase::removeDatabase(otherName);
        CoreFixture::TearDown();
    }

    static QString chat(const QString& text, const QString& guid)
    {
        const QJsonObject o{{QStringLiteral("topic"), QStringLiteral("room")},
                            {QStringLiteral("text"), text},
                            {QStringLiteral("guid"), guid}};
        return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
    }
    // Delivers a chat message as a deferring client does; its tag is its guid.
    void deliver(const QString& text, const QString& guid) { a->deliverDeferred(kChatTopic, chat(text, guid), guid); }

    QStringList stored()
    {
        QSqlQuery q(core->Database().FDConnection());
        q.prepare(QStringLiteral("select guid from chats where chatid = ? order by id"));
        q.addBindValue(chatID);
        EXPECT_TRUE(q.exec());
        QStringList out;
        while (q.next())
            out << q.value(0).toString();
        return out;
    }
    // Runs the event loop until the core has nothing waiting (bounded).
    bool settle(int ms = 5000)
    {
        QDeadlineTimer deadline(ms);
        do {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        } while (core->Incoming().Waiting() > 0 && !deadline.hasExpired());
        QCoreApplication::processEvents();
        return core->Incoming().Waiting() == 0;
    }
    // A second connection to the same file, as another program would hold it.
    QSqlQuery otherProgram()
    {
        otherName = QUuid::createUuid().toString();
        other = std::make_unique<QSqlDatabase>(QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), otherName));
        other->setDatabaseName(home.databasePath());
        EXPECT_TRUE(other->open());
        return QSqlQuery(*other);
    }

    QString account;
    QString chatID;
    FakeMqttClient* a = nullptr;
    std::unique_ptr<QSqlDatabase> other;
    QString otherName;
};

} // namespace

TEST_F(Incoming, aBurstIsOneBatchThatStoresEachOnceAndAcknowledgesOnlyAfterItsCommit)
{
    deliver(QStringLiteral("one"), QStringLiteral("{G1}"));
    deliver(QStringLiteral("two"), QStringLiteral("{G2}"));
    deliver(QStringLiteral("one again"), QStringLiteral("{G1}")); // the same guid inside the same batch
    deliver(QStringLiteral("three"), QStringLiteral("{G3}"));
    // Nothing to store: acknowledged as soon as handled.
    a->deliverDeferred(QStringLiteral("$Q/telvora/client/mqtt/") + account + QStringLiteral("/info"),
                       QStringLiteral(R"({"id":"7","info":"i","caption":"c"})"), QStringLiteral("info"));
    a->deliverDeferred(kChatTopic, QStringLiteral("{not json"), QStringLiteral("malformed"));
    a->deliverDeferred(QStringLiteral("not/ours"), QStringLiteral("x"), QStringLiteral("unrouted"));

    EXPECT_EQ(a->acked, (QStringList{"info", "malformed", "unrouted"}));
    EXPECT_TRUE(stored().isEmpty());
    EXPECT_EQ(core->Incoming().Waiting(), 4);

    ASSERT_TRUE(settle());
    EXPECT_EQ(stored(), (QStringList{"{G1}", "{G2}", "{G3}"}));
    // The repeat has nothing to keep: acknowledged with the batch.
    EXPECT_EQ(a->acked.mid(3), (QStringList{"{G1}", "{G2}", "{G1}", "{G3}"}));
    EXPECT_EQ(linesContaining(QStringLiteral("Incoming knowing chat from: ")).size(), 1);
    EXPECT_EQ(core->StorageProblem(), TStorageFault::None);
    // Opening the chat shows the three.
    TChatConversation* view = core->GetChatFrameByID(chatID, account);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->Bubbles().BubbleCount(), 3);
}

TEST_F(Incoming, guidsThatDifferOnlyInBytesThatAreNotUtf8AreRefusedNotTakenForOneAnother)
{
    // The bytes as the parser hands them over: U+FFFD for both would have made the second a repeat of the first.
    a->deliverDeferred(kChatTopic, QByteArray(R"({"topic":"room","text":"a","guid":"{G)" "\xFF}\"}"),
                       QStringLiteral("ff"));
    a->deliverDeferred(kChatTopic, QByteArray(R"({"topic":"room","text":"b","guid":"{G)" "\xFE}\"}"),
                       QStringLiteral("fe"));
    deliver(QStringLiteral("c"), QStringLiteral("{G\uFFFD}"));
    EXPECT_EQ(a->acked, (QStringList{"ff", "fe"}));
    ASSERT_TRUE(settle());
    EXPECT_EQ(stored(), (QStringList{QStringLiteral("{G\uFFFD}")}));
    EXPECT_EQ(linesContaining(QStringLiteral("Payload not filed: not valid UTF-8")).size(), 2);
    EXPECT_EQ(linesContaining(QStringLiteral("\"guid\":\"{G") + QChar(0xDCFF) + QStringLiteral("}\"}")).size(), 1)
        << "the log shows a stray byte as a lone surrogate";
}

// Whatever the database says against filing, passing or not, nothing is
// acknowledged that is not stored, the user is told, and the messages are
// stored once the cause is gone.
TEST_F(Incoming, anyDatabaseFaultKeepsTheMessagesUnacknowledgedAndTheyAreStoredOnceItIsGone)
{
    struct Case {
        const char* name;
        TStorageFault fault;
        std::function<void()> inject;
        std::function<void()> lift;
    };
    const auto pragma = [this](const QString& sql) {
        return [this, sql] {
            QSqlQuery q(core->Database().FDConnection());
            ASSERT_TRUE(q.exec(sql)) << sql.toStdString();
        };
    };
    const QList<Case> cases = {
        {"locked by another program", TStorageFault::Locked,
         [this] { ASSERT_TRUE(otherProgram().exec(QStringLiteral("begin exclusive"))); },
         [this] { ASSERT_TRUE(QSqlQuery(*other).exec(QStringLiteral("rollback"))); }},
        // The file may not grow: what a full disk says.
        {"full", TStorageFault::Full,
         [this] {
             QSqlQuery q(core->Database().FDConnection());
             ASSERT_TRUE(q.exec(QStringLiteral("pragma page_count")) && q.next());
             const int pages = q.value(0).toInt();
             ASSERT_TRUE(q.exec(QStringLiteral("pragma max_page_count = %1").arg(pages)));
         },
         pragma(QStringLiteral("pragma max_page_count = 1073741823"))},
        {"read-only", TStorageFault::ReadOnly, pragma(QStringLiteral("pragma query_only = 1")),
         pragma(QStringLiteral("pragma query_only = 0"))},
        // A schema of another program that refuses the rows: a constraint, and
        // one that strikes after the row and its search entry were written.
        {"a constraint", TStorageFault::Io,
         pragma(QStringLiteral("create temp trigger refuse before insert on chats "
                               "begin select raise(abort, 'refused'); end")),
         pragma(QStringLiteral("drop trigger refuse"))},
        {"a late constraint", TStorageFault::Io,
         pragma(QStringLiteral("create temp trigger refuseLate after insert on chats "
                               "begin select raise(abort, 'refused late'); end")),
         pragma(QStringLiteral("drop trigger refuseLate"))},
        // An error of no known kind: what a column or function the file lacks brings.
        {"an unknown SQL error", TStorageFault::Io,
         pragma(QStringLiteral("create temp trigger unknown before insert on chats "
                               "begin select no_such_function(); end")),
         pragma(QStringLiteral("drop trigger unknown"))},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString n = QString::number(++round);
        // The same guid as a stored row: its repeat waits with the others and then counts as known.
        deliver(QStringLiteral("before"), QStringLiteral("{B%1}").arg(n));
        ASSERT_TRUE(settle());
        a->acked.clear();
        const QStringList before = stored();
        QSignalSpy changed(core.get(), &TTelvoraCore::storageChanged);

        c.inject();
        // Large enough for the batch's pages to overflow a file that may not grow.
        const QString big(20000, QLatin1Char('m'));
        deliver(big, QStringLiteral("{A%1}").arg(n));
        deliver(big, QStringLiteral("{B%1}").arg(n));
        deliver(big, QStringLiteral("{C%1}").arg(n));
        EXPECT_FALSE(core->Incoming().Flush());
        EXPECT_EQ(core->StorageProblem(), c.fault);
        EXPECT_EQ(core->Incoming().Waiting(), 3);
        EXPECT_FALSE(changed.isEmpty());
        // Nothing acknowledged that is not stored, also after more tries.
        EXPECT_FALSE(core->Incoming().Flush());
        EXPECT_TRUE(a->acked.isEmpty());
        EXPECT_EQ(stored(), before);

        c.lift();
        EXPECT_TRUE(core->Incoming().Flush());
        const QStringList expected = before + QStringList{QStringLiteral("{A%1}").arg(n), QStringLiteral("{C%1}").arg(n)};
        EXPECT_EQ(stored(), expected);
        // Acknowledged once the log's sync has answered.
        ASSERT_TRUE(settle());
        EXPECT_EQ(a->acked, (QStringList{QStringLiteral("{A%1}").arg(n), QStringLiteral("{B%1}").arg(n),
                                         QStringLiteral("{C%1}").arg(n)}));
        EXPECT_EQ(core->StorageProblem(), TStorageFault::None);
        EXPECT_EQ(core->Incoming().Waiting(), 0);
    }
}

TEST_F(Incoming, beyondTheBoundTheClientsStopReadingAndReadAgainOnceTheBacklogIsStored)
{
    ASSERT_TRUE(otherProgram().exec(QStringLiteral("begin exclusive")));
    for (int i = 0; i < TIncomingBatch::MaxWaiting; ++i) {
        deliver(QStringLiteral("m"), QStringLiteral("{%1}").arg(i));
        if (i == TIncomingBatch::MaxWaiting - 2)
            EXPECT_TRUE(a->reading);
    }
    EXPECT_FALSE(a->reading);
    EXPECT_FALSE(core->Incoming().Flush());

    ASSERT_TRUE(QSqlQuery(*other).exec(QStringLiteral("rollback")));
    // A client that starts before the backlog is stored does not read either.
    const QString second = addAccount(QStringLiteral("h2"), 1883, QStringLiteral("u2"));
    EXPECT_FALSE(client(second)->reading);
    // A driven clock, one millisecond on at each look: a batch is cut after
    // BatchWorkMs rows. Then it stands still, and the rest is one batch.
    auto tick = std::make_shared<qint64>(1);
    core->Incoming().SetClock([tick, now = qint64(0)]() mutable { return now += *tick; });
    const qsizetype before = stored().size();
    EXPECT_FALSE(core->Incoming().Flush()) << "one batch is cut after a few milliseconds of work";
    EXPECT_EQ(stored().size() - before, TIncomingBatch::BatchWorkMs);
    *tick = 0;
    ASSERT_TRUE(settle(60000));
    core->Incoming().SetClock({});
    EXPECT_TRUE(a->reading);
    EXPECT_TRUE(client(second)->reading);
    EXPECT_EQ(stored().size(), TIncomingBatch::MaxWaiting);
    EXPECT_EQ(a->acked.size(), TIncomingBatch::MaxWaiting);
}

// The bound in bytes: a few large messages stop the reading long before the
// count would; reading starts again only once less than half of it waits.
TEST_F(Incoming, largeMessagesStopTheReadingAtTheByteBoundAndItResumesBelowHalf)
{
    ASSERT_TRUE(otherProgram().exec(QStringLiteral("begin exclusive")));
    const QString big(1024 * 1024, QLatin1Char('b'));
    int delivered = 0;
    while (a->reading && delivered < 100)
        deliver(big, QStringLiteral("{L%1}").arg(delivered++));
    EXPECT_FALSE(a->reading);
    // The text counts as it is held, two bytes a character.
    EXPECT_EQ(delivered, int(TIncomingBatch::MaxWaitingBytes / (2 * big.size())));
    EXPECT_FALSE(core->Incoming().Flush());
    EXPECT_FALSE(a->reading);

    ASSERT_TRUE(QSqlQuery(*other).exec(QStringLiteral("rollback")));
    // Each look at the driven clock is a whole batch's time: one message a batch.
    core->Incoming().SetClock([now = qint64(0)]() mutable { return now += TIncomingBatch::BatchWorkMs; });
    int resumedAt = -1;
    for (int i = 1; i <= delivered; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(core->Incoming().Flush(), i == delivered);
        ASSERT_EQ(stored().size(), i);
        if (a->reading && resumedAt < 0)
            resumedAt = i;
        if (resumedAt > 0)
            EXPECT_TRUE(a->reading) << "it does not flap";
    }
    core->Incoming().SetClock({});
    EXPECT_GE(delivered - resumedAt, delivered / 2 - 1) << "read again at " << resumedAt;
    EXPECT_LE(delivered - resumedAt, delivered / 2) << "read again at " << resumedAt;
    ASSERT_TRUE(settle(30000));
    EXPECT_EQ(a->acked.size(), delivered);
    EXPECT_TRUE(a->reading);
}

// At shutdown what is stored is synced and acknowledged; a message the file
// refuses is stored nowhere and so acknowledged nowhere, also not on the way out.
TEST_F(Incoming, aMessageTheFileRefusesIsNotAcknowledgedAtShutdown)
{
    deliver(QStringLiteral("stored"), QStringLiteral("{S1}"));
    ASSERT_TRUE(settle());
    a->acked.clear();
    QSqlQuery q(core->Database().FDConnection());
    ASSERT_TRUE(q.exec(QStringLiteral("pragma query_only = 1")));
    deliver(QStringLiteral("refused"), QStringLiteral("{R1}"));
    EXPECT_FALSE(core->Incoming().Flush());
    ASSERT_EQ(core->StorageProblem(), TStorageFault::ReadOnly);
    core->StopMqtts();
    EXPECT_TRUE(a->acked.isEmpty());
    ASSERT_FALSE(a->activations.isEmpty());
    EXPECT_FALSE(a->activations.last()) << "the client was closed all the same";
    EXPECT_EQ(stored(), QStringList{QStringLiteral("{S1}")});
}

TEST_F(Incoming, aFileDeletedOrReplacedWhileOpenIsReportedAtOnceAndNothingIsAcknowledgedIntoIt)
{
    for (const FileMishap& c : fileMishaps()) {
        SCOPED_TRACE(c.name);
        TearDown();
        log.clear();
        SetUp();
        c.act(home.databasePath());
        QSignalSpy changed(core.get(), &TTelvoraCore::storageChanged);
        core->CheckStorage();
        EXPECT_EQ(core->StorageProblem(), TStorageFault::Missing);
        EXPECT_EQ(changed.size(), 1);
        EXPECT_EQ(linesContaining(QStringLiteral("The database file was deleted or replaced")).size(), 1);
        deliver(QStringLiteral("lost?"), QStringLiteral("{G1}"));
        EXPECT_FALSE(core->Incoming().Flush());
        EXPECT_TRUE(a->acked.isEmpty());
        EXPECT_EQ(core->Incoming().Waiting(), 1);
        EXPECT_TRUE(stored().isEmpty());
    }
}

namespace {

// The log's sync under the test's control: what was asked for is recorded,
// and the test answers it through Synced().
class IncomingSync : public Incoming {
protected:
    void SetUp() override
    {
        Incoming::SetUp();
        core->Incoming().SetSync([this](quint64 generation) { asked << generation; },
                                 [this] {
                                     ++syncedNow;
                                     return syncNowError;
                                 });
        // Open: its bubbles show what was acknowledged.
        ASSERT_NE(core->GetChatFrameByID(chatID, account), nullptr);
    }
    // Delivers and commits; the commit's generation.
    void batch(const QList<QPair<QString, QString>>& messages)
    {
        for (const auto& [text, guid] : messages)
            deliver(text, guid);
        ASSERT_TRUE(core->Incoming().Flush());
    }
    int bubbles() { return core->Chats()->Find(chatID) ? core->Chats()->Find(chatID)->Bubbles().BubbleCount() : 0; }

    QList<quint64> asked;
    int syncedNow = 0;
    int syncNowError = 0;
};

} // namespace

TEST_F(IncomingSync, aBatchIsShownAtItsCommitAndAcknowledgedOnlyWhenASyncCoversIt)
{
    batch({{"one", "{G1}"}, {"two", "{G2}"}});
    EXPECT_EQ(stored(), (QStringList{"{G1}", "{G2}"}));
    EXPECT_EQ(bubbles(), 2);
    EXPECT_TRUE(a->acked.isEmpty());
    EXPECT_EQ(asked, (QList<quint64>{1}));
    EXPECT_EQ(core->Incoming().Waiting(), 2);
    // The batch's commit did not wait for the disk; the next writes do again.
    QSqlQuery q(core->Database().FDConnection());
    ASSERT_TRUE(q.exec(QStringLiteral("pragma synchronous")) && q.next());
    EXPECT_EQ(q.value(0).toInt(), 2);

    // Two more batches while that sync runs; the repeat of {G1} stands for a row not synced yet.
    batch({{"three", "{G3}"}, {"one again", "{G1}"}});
    batch({{"four", "{G4}"}});
    EXPECT_EQ(asked, (QList<quint64>{1})) << "one sync at a time";
    EXPECT_EQ(bubbles(), 4);

    core->Incoming().Synced(1, 0);
    EXPECT_EQ(a->acked, (QStringList{"{G1}", "{G2}"})) << "only what the sync covered";
    EXPECT_EQ(asked, (QList<quint64>{1, 3})) << "the next sync covers both later batches";
    core->Incoming().Synced(3, 0);
    EXPECT_EQ(a->acked, (QStringList{"{G1}", "{G2}", "{G3}", "{G1}", "{G4}"}));
    EXPECT_EQ(core->Incoming().Waiting(), 0);
    EXPECT_EQ(asked.size(), 2) << "nothing new to sync";

    // At shutdown what waits for its sync is synced there and acknowledged while the client is still open.
    batch({{"five", "{G5}"}});
    bool openWhenSynced = false;
    core->Incoming().SetSync([](quint64) {}, [this, &openWhenSynced] {
        openWhenSynced = a->activations.isEmpty() || a->activations.last();
        return 0;
    });
    core->StopMqtts();
    EXPECT_TRUE(openWhenSynced);
    EXPECT_EQ(a->acked.last(), QStringLiteral("{G5}"));
    EXPECT_EQ(core->Incoming().Waiting(), 0);
}

TEST_F(IncomingSync, aFailedSyncAcknowledgesNothingUntilALaterOneSucceeds)
{
    struct Case {
        const char* name;
        int error;
    };
    const QList<Case> cases = {{"write error", EIO}, {"log file gone", ENOENT}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString n = QString::number(++round);
        a->acked.clear();
        asked.clear();
        log.clear();
        batch({{"x", "{X" + n + "}"}, {"y", "{Y" + n + "}"}});
        ASSERT_EQ(asked.size(), 1);
        core->Incoming().Synced(asked.last(), c.error);
        EXPECT_TRUE(a->acked.isEmpty());
        EXPECT_EQ(core->StorageProblem(), TStorageFault::Io);
        EXPECT_EQ(core->Incoming().Waiting(), 2);
        EXPECT_EQ(stored().mid(stored().size() - 2), (QStringList{"{X" + n + "}", "{Y" + n + "}"}));

        // The back-off's next try syncs again (with what committed meanwhile); it fails too: told once.
        batch({{"z", "{Z" + n + "}"}});
        ASSERT_EQ(asked.size(), 2);
        core->Incoming().Synced(asked.last(), c.error);
        EXPECT_TRUE(a->acked.isEmpty());
        EXPECT_EQ(linesContaining(QStringLiteral("Messages kept to be stored later: ")).size(), 1);
        EXPECT_EQ(bubbles(), 3 * round);

        EXPECT_TRUE(core->Incoming().Flush());
        ASSERT_EQ(asked.size(), 3);
        core->Incoming().Synced(asked.last(), 0);
        EXPECT_EQ(a->acked, (QStringList{"{X" + n + "}", "{Y" + n + "}", "{Z" + n + "}"}));
        EXPECT_EQ(core->StorageProblem(), TStorageFault::None);
        EXPECT_EQ(linesContaining(QStringLiteral("Kept messages stored.")).size(), 1);
    }
}

TEST_F(IncomingSync, messagesWaitingForTheirSyncCountTowardsTheBound)
{
    for (int i = 0; i < TIncomingBatch::MaxWaiting; ++i)
        deliver(QStringLiteral("m"), QStringLiteral("{%1}").arg(i));
    for (int cut = 0; cut < 1000 && core->Incoming().Waiting() > core->Incoming().WaitingForSync(); ++cut)
        core->Incoming().Flush();
    ASSERT_EQ(core->Incoming().WaitingForSync(), TIncomingBatch::MaxWaiting);
    EXPECT_FALSE(a->reading) << "all stored, none on disk for sure";
    ASSERT_EQ(asked.size(), 1);
    core->Incoming().Synced(asked.last(), 0);
    ASSERT_EQ(asked.size(), 2);
    EXPECT_FALSE(a->reading);
    core->Incoming().Synced(asked.last(), 0);
    EXPECT_TRUE(a->reading);
    EXPECT_EQ(a->acked.size(), TIncomingBatch::MaxWaiting);
}

TEST_F(Incoming, theLogIsSyncedOffTheWindowsThreadAndTheRowsAreThereForAnotherProgram)
{
    deliver(QStringLiteral("one"), QStringLiteral("{G1}"));
    deliver(QStringLiteral("two"), QStringLiteral("{G2}"));
    ASSERT_TRUE(core->Incoming().Flush());
    ASSERT_TRUE(settle());
    EXPECT_EQ(a->acked, (QStringList{"{G1}", "{G2}"}));
    QSqlQuery q = otherProgram();
    ASSERT_TRUE(q.exec(QStringLiteral("select guid from chats order by id")));
    QStringList seen;
    while (q.next())
        seen << q.value(0).toString();
    EXPECT_EQ(seen, (QStringList{"{G1}", "{G2}"}));

    // A burst well past SQLite's automatic checkpoint (1,000 pages): the sync's thread copies it
    // into the database file, and the window's connection is left as every other write needs it.
    const QString big(20000, QLatin1Char('b'));
    for (int i = 0; i < 300; ++i)
        deliver(big, QStringLiteral("{B%1}").arg(i));
    ASSERT_TRUE(settle());
    EXPECT_EQ(a->acked.size(), 302);
    QSqlQuery mine(core->Database().FDConnection());
    ASSERT_TRUE(mine.exec(QStringLiteral("pragma synchronous")) && mine.next());
    EXPECT_EQ(mine.value(0).toInt(), 2);
    ASSERT_TRUE(mine.exec(QStringLiteral("pragma wal_autocheckpoint")) && mine.next());
    EXPECT_EQ(mine.value(0).toInt(), 1000);
    mine.finish();
    QDeadlineTimer copied(10000);
    while (QFileInfo(home.databasePath()).size() < 300 * 20000 && !copied.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_GE(QFileInfo(home.databasePath()).size(), 300 * 20000);

    // A log file taken away: its sync fails, nothing is acknowledged.
    other.reset();
    QSqlDatabase::removeDatabase(otherName);
    otherName.clear();
    ASSERT_TRUE(QFile::remove(home.databasePath() + QStringLiteral("-wal")));
    deliver(QStringLiteral("three"), QStringLiteral("{G3}"));
    ASSERT_TRUE(core->Incoming().Flush());
    QDeadlineTimer deadline(5000);
    while (core->StorageProblem() == TStorageFault::None && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(core->StorageProblem(), TStorageFault::Io);
    EXPECT_EQ(a->acked.size(), 302);

    // Gone with a sync under way: its answer is not delivered into the freed core.
    deliver(QStringLiteral("four"), QStringLiteral("{G4}"));
    core->Incoming().Flush();
    core.reset();
    QCoreApplication::processEvents();
}
