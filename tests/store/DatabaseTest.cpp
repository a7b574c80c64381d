/*
 * These tests cover the start-up of TTelvoraDatabase against a file in a temporary home. They
 * check the creation of folders, file and tables, migration of an older file by adding missing
 * columns and updating its version row, and unchanged bytes after a second start or on a file that
 * is not a database. They also check Unix permission bits on the folders, file and side files.
 * RawDb opens the same file on a separate connection to inspect or alter it between starts. Scoped
 * blocks close each TTelvoraDatabase before the next step, and tests that stop partway call
 * CreateDB, OpenDB, CreateTables, AlterTables and OpenTables themselves instead of startUp.
 */
#include "support/OpenedDatabase.h"
#include "store/Database.h"
#include "base/Error.h"
#include "store/Schema.h"
#include "store/TelvoraDatabase.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>

#include <gtest/gtest.h>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

#include <optional>
#include <string>

using telvora::test::TempHome;

namespace {

// Reads the file with a connection of its own, as another program would.
class RawDb {
public:
    // A counter gives each instance a fresh connection name, so several can be open beside the
    // program's own connection. A failed open is not checked: later queries fail and column
    // returns ERROR.
    explicit RawDb(const QString& path)
        : m_name(QStringLiteral("raw-") + QString::number(++s_count))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        db.open();
    }
    ~RawDb()
    {
        // database(name, false) fetches the connection without opening it again. The connection is
        // closed before its name is removed.
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }
    QStringList column(const QString& sql) const
    {
        QSqlQuery q(QSqlDatabase::database(m_name));
        QStringList out;
        // A failed statement gives the single item "ERROR", so a comparison fails visibly instead
        // of matching an empty list.
        if (!q.exec(sql))
            return {QStringLiteral("ERROR")};
        while (q.next())
            out << q.value(0).toString();
        return out;
    }
    QStringList columns(const QString& table) const
    {
        return column(QStringLiteral("select name from pragma_table_info('%1')").arg(table));
    }
    bool exec(const QString& sql) const
    {
        QSqlQuery q(QSqlDatabase::database(m_name));
        return q.exec(sql);
    }

private:
    QString m_name;
    static inline int s_count = 0;
};

// The result of open is ignored, so a missing or unreadable file gives an empty array.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

#ifdef Q_OS_UNIX
// Permission bits in octal, as ls and chmod show them.
std::string octal(int mode)
{
    // For example, mode 0600 formats as "600" (width 3, base 8, zero padded), which becomes
    // "0600"; mode 0 becomes "0000".
    return QStringLiteral("0%1").arg(mode, 3, 8, QLatin1Char('0')).toStdString();
}

std::string modeOf(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return "missing";
    // Masking with 07777 drops the file-type bits and keeps permissions plus the setuid, setgid
    // and sticky bits.
    return octal(int(info.st_mode & 07777));
}

void setMode(const QString& path, int mode)
{
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0) << path.toStdString();
}

// A lax umask for the life of the object, so the modes seen are the
// program's doing and not a strict umask on the test machine.
class LaxUmask {
public:
    // umask returns the previous mask, which is restored on destruction. With 022, new folders get
    // 0755 and new files 0644 unless the program sets a mode.
    LaxUmask() : m_old(::umask(022)) {}
    ~LaxUmask() { ::umask(m_old); }
    LaxUmask(const LaxUmask&) = delete;
    LaxUmask& operator=(const LaxUmask&) = delete;

private:
    mode_t m_old;
};
#endif

} // namespace

TEST(DatabaseTest, firstStartCreatesFoldersFileTablesAddedColumnsAndOneVersionRow)
{
    TempHome home;
    {
        // The inner scope closes the program's connection before RawDb reads the file.
        TTelvoraDatabase db;
        startUp(db);
        EXPECT_EQ(telvoraDB(), home.databasePath());
    }
    ASSERT_TRUE(QFileInfo::exists(home.databasePath()));
    RawDb raw(home.databasePath());
    // Names starting with sqlite_ are SQLite's own tables, such as sqlite_sequence for
    // AUTOINCREMENT, and are skipped.
    EXPECT_EQ(raw.column("select name from sqlite_master where type='table' and name not like 'sqlite_%' order by name"),
              (QStringList{"chats", "infos", "outbox", "outbox_abandoned", "outbox_failures", "servers", "telvora"}));
    EXPECT_EQ(raw.columns("chats"), (QStringList{"id", "chatid", "text", "inout", "guid", "username", "datetime"}));
    EXPECT_EQ(raw.column("select type from pragma_table_info('chats') where name in ('guid','username','datetime')"),
              (QStringList{"varchar(255)", "varchar(255)", "DATETIME"}));
    EXPECT_EQ(raw.columns("servers"),
              (QStringList{"id", "host", "port", "username", "password", "description", "enabled", "deleted"}));
    EXPECT_EQ(raw.column("select version from telvora"), QStringList{"1.0.0.2"});
    const QString id = raw.column("select id from telvora").value(0);
    // This is a braced GUID in upper-case hex, 38 characters in all.
    EXPECT_TRUE(QRegularExpression("^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$").match(id).hasMatch()) << id.toStdString();
    // The statement texts are stored as sent, line breaks included.
    EXPECT_EQ(raw.column("select sql from sqlite_master where name='infos'").value(0),
              "CREATE TABLE infos \r\n(id VARCHAR(255) PRIMARY KEY NOT NULL UNIQUE, \r\ninfo TEXT)");
}

TEST(DatabaseTest, secondStartWritesNothing)
{
    TempHome home;
    { TTelvoraDatabase db; startUp(db); }
    // The whole file is compared byte for byte, so any write by the second start shows up here.
    const QByteArray before = fileBytes(home.databasePath());
    { TTelvoraDatabase db; startUp(db); }
    EXPECT_EQ(fileBytes(home.databasePath()), before);
}

TEST(DatabaseTest, olderVersionIsMigratedOnceAndItsRowUpdatedInPlace)
{
    TempHome home;
    {
        TTelvoraDatabase db;
        // AlterTables is skipped, so chats lacks its added columns and no version row is written,
        // as in an older file.
        db.CreateDB();
        db.OpenDB();
        db.CreateTables();
    }
    {
        RawDb raw(home.databasePath());
        // An older database: its chats table lacks the added columns and has one of its own.
        ASSERT_TRUE(raw.exec("insert into telvora (id, version) values ('{OLD}', '1.0.0.1')"));
        ASSERT_TRUE(raw.exec("alter table chats add column extra TEXT"));
        ASSERT_TRUE(raw.exec("insert into chats (chatid, text, inout, extra) values ('c:1', 'kept', 0, 'mine')"));
    }
    { TTelvoraDatabase db; startUp(db); }
    RawDb raw(home.databasePath());
    // The same id with the new version shows the row was updated, not deleted and inserted again.
    EXPECT_EQ(raw.column("select id || '=' || version from telvora"), QStringList{"{OLD}=1.0.0.2"});
    // Added columns go after the file's own extra column, and its data is kept.
    EXPECT_EQ(raw.columns("chats"), (QStringList{"id", "chatid", "text", "inout", "extra", "guid", "username", "datetime"}));
    EXPECT_EQ(raw.column("select extra || text from chats"), QStringList{"minekept"});
}

TEST(DatabaseTest, existingColumnsInAnyCaseAreNotAddedAgain)
{
    TempHome home;
    {
        TTelvoraDatabase db;
        db.CreateDB();
        db.OpenDB();
        RawDb raw(home.databasePath());
        // chats already exists with the added columns in other letter case. CreateTables then
        // leaves it as it is, and GetAlterSql must match names without regard to case.
        ASSERT_TRUE(raw.exec("CREATE TABLE chats (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, chatid VARCHAR(255) NOT NULL, "
                             "text TEXT, inout INTEGER, GUID varchar(255), UserName varchar(255), DateTime DATETIME)"));
        db.CreateTables();
        QSqlQuery q(db.FDConnection());
        ASSERT_TRUE(q.exec(" select * from chats;"));
        EXPECT_EQ(telvora::schema::GetAlterSql(db.FDChats, q), QString());
        db.AlterTables();
    }
    RawDb raw(home.databasePath());
    EXPECT_EQ(raw.columns("chats").size(), 7);
    // Nothing is added, yet the version row is still written.
    EXPECT_EQ(raw.column("select version from telvora"), QStringList{"1.0.0.2"});
}

TEST(DatabaseTest, alterSqlListsMissingDeclaredFieldsInOrder)
{
    TempHome home;
    TTelvoraDatabase db;
    db.CreateDB();
    db.OpenDB();
    db.CreateTables();
    QSqlQuery q(db.FDConnection());
    ASSERT_TRUE(q.exec(" select * from chats;"));
    // Missing fields come in declared order, each as one statement ending in ";\r\n".
    EXPECT_EQ(telvora::schema::GetAlterSql(db.FDChats, q),
              "Alter Table chats Add column guid varchar(255);\r\n"
              "Alter Table chats Add column username varchar(255);\r\n"
              "Alter Table chats Add column datetime DATETIME;\r\n");
}

TEST(DatabaseTest, fieldDefinitionTexts)
{
    struct Case { TFieldDef field; const char* text; };
    // NOT NULL adds a trailing space, and AutoInc falls through to TEXT.
    const Case cases[] = {
        {{"a", TFieldKind::String, 255, false}, "varchar(255)"},
        {{"a", TFieldKind::String, 12, true}, "varchar(12) NOT NULL "},
        {{"a", TFieldKind::Integer, 0, false}, "integer"},
        {{"a", TFieldKind::Integer, 0, true}, "integer NOT NULL "},
        {{"a", TFieldKind::LongText, 0, false}, "TEXT"},
        {{"a", TFieldKind::DateTime, 0, false}, "DATETIME"},
        {{"a", TFieldKind::AutoInc, 0, false}, "TEXT"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SqlFieldDef(c.field), QString::fromUtf8(c.text));
}

TEST(DatabaseTest, failedMigrationKeepsTheOldVersionSoTheNextStartRetries)
{
    TempHome home;
    {
        TTelvoraDatabase db;
        db.CreateDB();
        db.OpenDB();
        db.CreateTables();
    }
    {
        RawDb raw(home.databasePath());
        // A servers table without its required `host`: adding it NOT NULL without a default fails.
        ASSERT_TRUE(raw.exec("drop table servers"));
        ASSERT_TRUE(raw.exec("create table servers (id VARCHAR(255) PRIMARY KEY NOT NULL UNIQUE, port INTEGER, username VARCHAR(255) NOT NULL, "
                             "password VARCHAR(255) NOT NULL, description TEXT, enabled Integer NOT NULL, deleted Integer NOT NULL)"));
        // The migration fails regardless of this row; it only gives the table data to keep.
        ASSERT_TRUE(raw.exec("insert into servers values ('{A}', 1883, 'u', 'p', null, 1, 0)"));
    }
    {
        TTelvoraDatabase db;
        db.CreateDB();
        db.OpenDB();
        db.CreateTables();
        // AlterTables must raise and leave no version row.
        EXPECT_THROW(db.AlterTables(), telvora::Error);
    }
    RawDb raw(home.databasePath());
    // With no version row, the next start still sees an unmigrated file and runs AlterTables
    // again.
    EXPECT_TRUE(raw.column("select version from telvora").isEmpty());
}

TEST(DatabaseTest, aFileThatIsNotADatabaseFailsAndIsLeftUntouched)
{
    TempHome home;
    const QString path = telvoraDB();
    const QByteArray junk = QByteArray("this is not a database, just some words\n").repeated(200);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(junk);
    }
    {
        TTelvoraDatabase db;
        db.CreateDB();
        // Either step may raise; the test only needs one of them to do so, and the bytes to stay
        // the same.
        EXPECT_THROW({
            db.OpenDB();
            db.CreateTables();
        }, telvora::Error);
    }
    EXPECT_EQ(fileBytes(path), junk);
}

TEST(DatabaseTest, databaseFolderFileAndSideFilesAreTheOwnersAloneAndDocumentsKeepsItsMode)
{
#ifndef Q_OS_UNIX
    GTEST_SKIP() << "unix permission bits";
#else
    LaxUmask umask;
    struct Case {
        const char* what;
        int documents;              // mode of an existing Documents folder, 0: missing
        std::optional<int> earlier; // an earlier run left folders, file and side files with this mode
        bool createFirst;           // CreateDB before OpenDB, as the program does
    };
    const Case cases[] = {
        {"first start", 0755, std::nullopt, true},
        {"first start without a Documents folder", 0, std::nullopt, true},
        {"first start, connecting without CreateDB", 0755, std::nullopt, false},
        {"earlier run left everything readable by all", 0775, 0755, true},
        {"earlier run left everything open to the group", 0750, 0770, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        const QString documents = home.path() + QStringLiteral("/Documents");
        const QString program = documents + QStringLiteral("/telvora");
        const QString folder = program + QStringLiteral("/database");
        const QString file = home.databasePath();
        if (c.documents) {
            ASSERT_TRUE(QDir().mkpath(documents));
            setMode(documents, c.documents);
        }
        // other stays open through the program's start, holding the write-ahead log and shared
        // memory.
        std::optional<RawDb> other;
        if (c.earlier) {
            { TTelvoraDatabase db; startUp(db); }
            for (const QString& path : {program, folder})
                setMode(path, *c.earlier | 0700);
            setMode(file, *c.earlier & 0666);
            // Another connection keeps a written log and shared memory open,
            // so they exist, not empty, when the program starts.
            other.emplace(file);
            ASSERT_TRUE(other->exec("insert into infos (id, info) values ('{X}', 'x')"));
            for (const char* side : {"-wal", "-shm"}) {
                // The side files exist with content before the start, so the program must narrow
                // existing side files, not only new ones.
                ASSERT_GT(QFileInfo(file + side).size(), 0) << side;
                setMode(file + side, *c.earlier & 0666);
            }
        }
        TTelvoraDatabase db;
        // When createFirst is false, OpenDB alone must still produce the narrowed modes.
        if (c.createFirst)
            db.CreateDB();
        db.OpenDB();
        db.CreateTables();
        db.AlterTables();
        db.OpenTables();
        // Only the program's own folders are narrowed; a missing Documents
        // folder is created with the umask's default.
        EXPECT_EQ(modeOf(documents), octal(c.documents ? c.documents : 0755));
        EXPECT_EQ(modeOf(program), "0700");
        EXPECT_EQ(modeOf(folder), "0700");
        EXPECT_EQ(modeOf(file), "0600");
        // Write-ahead logging keeps the log and shared memory open while connected.
        ASSERT_TRUE(QFileInfo::exists(file + "-wal"));
        // The rollback journal need not exist under write-ahead logging, so each side file is
        // checked only if present.
        for (const char* side : {"-journal", "-wal", "-shm"}) {
            if (QFileInfo::exists(file + side)) {
                EXPECT_EQ(modeOf(file + side), "0600") << side;
            }
        }
    }
#endif
}

TEST(DatabaseTest, newIdsAreBracedUpperCaseGuidsAndDiffer)
{
    const QString a = GetNewID();
    const QString b = GetNewID();
    // 38 characters are 32 hex digits, four dashes and two braces.
    EXPECT_EQ(a.size(), 38);
    EXPECT_EQ(a, a.toUpper());
    EXPECT_TRUE(a.startsWith('{') && a.endsWith('}'));
    EXPECT_NE(a, b);
}
