// The database file's check: asleep while nothing changes, woken by a change
// of the file or its folder, and no more often than FileCheckMs while changes
// come. Time is driven; the changes are real, and the system reports them.
#include "CoreFixture.h"

#include "support/DrivenTimer.h"
#include "support/ScriptedMqttPeer.h"
#include "store/StorageFault.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>

#include <sys/stat.h>

namespace {

using telvora::StorageWatch;

class StorageCheck : public CoreFixture {
protected:
    void SetUp() override
    {
        CoreFixture::SetUp();
        watch().SetTimerFactory(clock.factory());
        core->CheckStorage(); // on the driven clock from here on
    }
    StorageWatch& watch() { return core->Storage(); }
    // Touches the file's rights without changing them: a change the system reports, and nothing wrong.
    void touchRights()
    {
        const QByteArray path = QFile::encodeName(home.databasePath());
        struct stat st {};
        ASSERT_EQ(::stat(path.constData(), &st), 0);
        ASSERT_EQ(::chmod(path.constData(), st.st_mode & 07777), 0);
    }
    // Runs the event loop until the report of a change has planned the check `inMs` from now (bounded).
    bool checkPlannedIn(qint64 inMs)
    {
        return telvora::test::waitUntil([&] { return clock.nextDue() == inMs; }, 5000);
    }

    telvora::test::DrivenClock clock;
};

} // namespace

TEST_F(StorageCheck, atRestOnlyTheQuietCheckIsPlannedAndAChangeBringsOneForwardNoMoreOftenThanFileCheckMs)
{
    const QString path = home.databasePath();
    EXPECT_TRUE(watch().Watched().contains(path));
    EXPECT_TRUE(watch().Watched().contains(QFileInfo(path).absolutePath()));
    EXPECT_EQ(clock.activeCount(), 1);
    EXPECT_EQ(clock.nextDue(), StorageWatch::QuietCheckMs);
    EXPECT_EQ(watch().NextCheckInMs(), StorageWatch::QuietCheckMs);

    // Long after the last check, a change is looked at once.
    clock.advance(5000);
    touchRights();
    ASSERT_TRUE(checkPlannedIn(0)) << clock.nextDue();
    ASSERT_TRUE(clock.fireNext());
    EXPECT_EQ(clock.nextDue(), StorageWatch::QuietCheckMs) << "checked, and asleep again";

    // Right after a check (as while our own writes come), the next waits its turn.
    touchRights();
    ASSERT_TRUE(checkPlannedIn(StorageWatch::FileCheckMs)) << clock.nextDue();
    clock.advance(StorageWatch::FileCheckMs);
    EXPECT_EQ(clock.nextDue(), StorageWatch::QuietCheckMs);
    EXPECT_EQ(core->StorageProblem(), TStorageFault::None);

    // A fault shown is looked at every FileCheckMs, until it goes.
    QSqlQuery q(core->Database().FDConnection());
    ASSERT_TRUE(q.exec(QStringLiteral("pragma query_only = 1")));
    core->CheckStorage();
    EXPECT_EQ(core->StorageProblem(), TStorageFault::ReadOnly);
    EXPECT_EQ(clock.nextDue(), StorageWatch::FileCheckMs);
    clock.advance(StorageWatch::FileCheckMs);
    EXPECT_EQ(clock.nextDue(), StorageWatch::FileCheckMs) << "still read-only";
    ASSERT_TRUE(q.exec(QStringLiteral("pragma query_only = 0")));
    clock.advance(StorageWatch::FileCheckMs);
    EXPECT_EQ(core->StorageProblem(), TStorageFault::None);
    EXPECT_EQ(clock.nextDue(), StorageWatch::QuietCheckMs);
}

TEST_F(StorageCheck, aFileDeletedOrReplacedIsReportedWithoutAskingAndThenNothingIsWatchedOrPlanned)
{
    for (const FileMishap& c : fileMishaps()) {
        SCOPED_TRACE(c.name);
        TearDown();
        log.clear();
        SetUp();
        clock.advance(StorageWatch::QuietCheckMs / 2);
        c.act(home.databasePath());
        ASSERT_TRUE(checkPlannedIn(0)) << clock.nextDue();
        ASSERT_TRUE(clock.fireNext());
        EXPECT_EQ(core->StorageProblem(), TStorageFault::Missing);
        EXPECT_EQ(linesContaining(QStringLiteral("The database file was deleted or replaced")).size(), 1);
        EXPECT_EQ(clock.activeCount(), 0);
        EXPECT_EQ(watch().NextCheckInMs(), -1);
        EXPECT_TRUE(watch().Watched().isEmpty());
    }
}
