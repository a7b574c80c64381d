// What start-up refuses to write to, and that a refused file stays as it was.
#include "support/OpenedDatabase.h"
#include "base/Error.h"
#include "store/Database.h"
#include "store/Schema.h"
#include "store/StartupCheck.h"
#include "store/TelvoraDatabase.h"
#include "support/TempHome.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <gtest/gtest.h>

using telvora::schema::VersionOrder;
using telvora::test::TempHome;

namespace {

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("missing");
}

// Runs statements on the file with a connection of its own, as another program would.
bool rawExec(const QString& path, const QStringList& statements)
{
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
        db.setDatabaseName(path);
        ok = db.open();
        QSqlQuery q(db);
        for (const QString& sql : statements)
            ok = ok && q.exec(sql);
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("raw"));
    return ok;
}

// The program's file as the last start left it, then changed by `statements`
// and switched to a rollback journal (so switching it back to the write-ahead
// log would rewrite its header).
QString preparedFile(const QStringList& statements)
{
    {
        TTelvoraDatabase db;
        startUp(db);
    }
    const QString path = telvoraDB();
    EXPECT_TRUE(rawExec(path, statements + QStringList{QStringLiteral("pragma journal_mode=delete")}));
    EXPECT_FALSE(QFile::exists(path + QStringLiteral("-wal")));
    return path;
}

// Starts on the file and expects the refusal `form`, filled with `value`, and the file unchanged.
void expectRefused(const QString& path, const char* form, const QString& value)
{
    const QByteArray before = fileBytes(path);
    try {
        TTelvoraDatabase db;
        startUp(db);
        ADD_FAILURE() << "the start went on";
    } catch (const telvora::Refusal& refusal) {
        EXPECT_EQ(refusal.message(), telvora::Refusal::Fill(QString::fromUtf8(form), {value}));
    }
    EXPECT_TRUE(fileBytes(path) == before) << "a refused file was written to";
}

} // namespace

TEST(StartupCheckTest, versionsCompareAsDottedNumbersAndWhatCannotBeReadCountsAsUnknown)
{
    const QString current = QStringLiteral("1.0.0.2");
    struct Case {
        const char* recorded;
        VersionOrder order;
    };
    const Case cases[] = {
        {"", VersionOrder::Older}, // a file from before versions were recorded
        {"1.0.0.1", VersionOrder::Older},
        {"1.0", VersionOrder::Older},
        {"0.9.9.99", VersionOrder::Older},
        {"1.0.0.2", VersionOrder::Same},
        {"1.0.0.2.0", VersionOrder::Same},
        {"01.0.0.02", VersionOrder::Same},
        {"1.0.0.10", VersionOrder::Newer}, // as numbers: as text it would sort before 1.0.0.2
        {"1.0.1", VersionOrder::Newer},
        {"1.0.0.2.1", VersionOrder::Newer},
        {"9.0.0.0", VersionOrder::Newer},
        {"2", VersionOrder::Newer},
        {"garbage", VersionOrder::Unreadable},
        {"1.0.0.2-beta", VersionOrder::Unreadable},
        {"1..0.2", VersionOrder::Unreadable},
        {"1.0.0.2.", VersionOrder::Unreadable},
        {" 1.0.0.2", VersionOrder::Unreadable},
        {"-1.0", VersionOrder::Unreadable},
        {"99999999999.0", VersionOrder::Unreadable}, // past what a part may hold
    };
    for (const Case& c : cases)
        EXPECT_EQ(telvora::schema::CompareVersions(QString::fromUtf8(c.recorded), current), c.order) << c.recorded;
}

TEST(StartupCheckTest, aNewerOrUnreadableVersionIsRefusedAndTheFileStaysByteForByte)
{
    for (const char* version : {"9.0.0.0", "1.0.0.10", "garbage"}) {
        SCOPED_TRACE(version);
        TempHome home;
        // As a newer program leaves it: its version, and a column this one cannot fill.
        const QString path = preparedFile({QStringLiteral("update telvora set version = '%1'").arg(QLatin1String(version)),
                                           QStringLiteral("alter table chats add column mood text not null default ''")});
        expectRefused(path, telvora::startup::kNewerVersion, QString::fromUtf8(version));
    }
}

TEST(StartupCheckTest, migrationNeverWritesAnOlderVersionOverANewerOne)
{
    // A caller that went round the start-up check still cannot downgrade the row.
    TempHome home;
    TTelvoraDatabase db;
    startUp(db);
    db.Gateway().Run(QStringLiteral("update telvora set version = '9.0.0.0'"));
    EXPECT_THROW(db.AlterTables(), telvora::Refusal);
    EXPECT_EQ(telvora::schema::RecordedVersions(db.Gateway()), QStringList{QStringLiteral("9.0.0.0")});
}

TEST(StartupCheckTest, aTableWithARequiredColumnTheProgramDoesNotKnowIsRefused)
{
    struct Case {
        const char* change;
        const char* refused; // empty: the start goes on
    };
    const Case cases[] = {
        {"alter table chats add column mood text not null default ''", ""},
        {"alter table chats add column mood text", ""},
        {"create table servers2 as select * from servers; drop table servers; "
         "create table servers (id text primary key, host text not null, port integer, username text not null, "
         "password text not null, description text, enabled integer not null, deleted integer not null, "
         "region text not null)",
         "servers: column region"},
        {"drop table chats; create table chats (id integer primary key autoincrement, chatid text not null, "
         "text text, inout integer, guid text, username text, datetime datetime, Mood text not null)",
         "chats: column Mood"},
        {"create table chatreads (chatid text primary key, lastread integer not null, seen integer not null)",
         "chatreads: column seen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        TempHome home;
        const QString path = preparedFile(QString::fromUtf8(c.change).split(QStringLiteral("; ")));
        if (*c.refused) {
            expectRefused(path, telvora::startup::kUnwritableTable, QString::fromUtf8(c.refused));
        } else {
            TTelvoraDatabase db;
            EXPECT_NO_THROW(startUp(db));
        }
    }
}

TEST(StartupCheckTest, everyTableTheProgramMakesTakesItsRows)
{
    // Drift guard: a column added to the program's own tables must be known to the check.
    TempHome home;
    TTelvoraDatabase db;
    startUp(db);
    telvora::schema::CreateReadState(db.Gateway());
    telvora::schema::CreateTlsSettings(db.Gateway());
    telvora::schema::search::CreateState(db.Gateway());
    EXPECT_EQ(telvora::schema::UnwritableColumn(db.Gateway()), QString());
}

TEST(StartupCheckTest, aRollbackJournalOfAKilledWriterIsCheckedOnACopyAndThenRolledBack)
{
    // A file of an earlier version (rollback journal), its writer killed half-way
    // through a transaction whose pages already reached the file.
    TempHome home;
    const QString path = preparedFile({QStringLiteral("insert into chats (chatid, text, inout) values ('room:x', 'kept', 0)")});
    const QString snapshot = home.path() + QStringLiteral("/killed.db");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("writer"));
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        // A cache of one page spills the changed pages into the file before the commit.
        ASSERT_TRUE(q.exec(QStringLiteral("pragma cache_size=1")) && q.exec(QStringLiteral("begin")));
        ASSERT_TRUE(q.exec(QStringLiteral("update chats set text = 'half-way'")));
        ASSERT_TRUE(q.exec(QStringLiteral("insert into chats (chatid, text, inout) select 'room:y', hex(randomblob(300)), 0 "
                                          "from (with recursive n(i) as (select 1 union all select i + 1 from n where i < 200) "
                                          "select i from n)")));
        ASSERT_TRUE(QFile::copy(path, snapshot) && QFile::copy(path + QStringLiteral("-journal"), snapshot + QStringLiteral("-journal")));
        q.exec(QStringLiteral("rollback"));
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("writer"));
    for (const char* suffix : {"", "-journal"}) {
        QFile::remove(path + QLatin1String(suffix));
        ASSERT_TRUE(QFile::rename(snapshot + QLatin1String(suffix), path + QLatin1String(suffix)));
    }
    ASSERT_GT(QFileInfo(path + QStringLiteral("-journal")).size(), 0);

    TTelvoraDatabase db;
    ASSERT_NO_THROW(startUp(db));
    QSqlQuery rows = db.Gateway().Run(QStringLiteral("select text from chats"));
    QStringList texts;
    while (rows.next())
        texts << rows.value(0).toString();
    EXPECT_EQ(texts, QStringList{QStringLiteral("kept")});
}
