/*
 * Tests TTableCursor on the servers and chats tables, with each test starting from a fresh file
 * set up by the fixture in the same order start-up uses. Each test drives the cursor through
 * Insert, Edit, Post, Cancel, Delete, Close and Open, then checks the stored rows with plain SQL
 * on FDConnection. TCursorModel is checked to follow deletions and inserts by emitting row
 * signals. The cases cover the order of events, case-blind field names, refused values, long
 * values, unchanged edits and non-ASCII text.
 */
#include "store/CursorModel.h"
#include "base/Error.h"
#include "store/TelvoraDatabase.h"
#include "support/TempHome.h"

#include <QSignalSpy>
#include <QSqlQuery>

#include <gtest/gtest.h>

using telvora::test::TempHome;

namespace {

class TableCursorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db.CreateDB();
        db.OpenDB();
        db.CreateTables();
        db.AlterTables();
        db.OpenTables();
    }

    // Field names are given in mixed case ("ID", "Host") and the port as text, which relies on
    // case-blind lookup and on text being converted to the column's type. Every not-null column is
    // set, so the Post succeeds.
    void addServer(const QString& id, const QString& host)
    {
        auto& s = db.FDServers;
        s.Insert();
        s.SetFieldByName("ID", id);
        s.SetFieldByName("Host", host);
        s.SetFieldByName("port", "1883");
        s.SetFieldByName("username", "ACME\\jdoe");
        s.SetFieldByName("password", "secret");
        s.SetFieldByName("enabled", 1);
        s.SetFieldByName("deleted", 0);
        s.Post();
    }

    // Returns the first column of the first row as an int; used for counts and for
    // total_changes().
    int count(const QString& sql)
    {
        QSqlQuery q(db.FDConnection());
        q.exec(sql);
        q.next();
        return q.value(0).toInt();
    }

    TempHome home;
    TTelvoraDatabase db;
};

} // namespace

// Ids are added as B, A, C but read back in id order as a, b, c. After the loop the cursor is at
// Eof, and "Port" still reads 1883, which every row shares.
TEST_F(TableCursorTest, rowsAreOrderedByIdAndFieldsFoundWithoutRegardToCase)
{
    addServer("{B}", "b.example");
    addServer("{A}", "a.example");
    addServer("{C}", "c.example");
    auto& s = db.FDServers;
    ASSERT_EQ(s.RecordCount(), 3);
    QStringList hosts;
    for (s.First(); !s.Eof(); s.Next())
        hosts << s.FieldByName("HOST").toString();
    EXPECT_EQ(hosts, (QStringList{"a.example", "b.example", "c.example"}));
    EXPECT_EQ(s.FieldByName("Port").toInt(), 1883);
    EXPECT_THROW(s.FieldByName("nope"), telvora::Error);
}

TEST_F(TableCursorTest, eventsRunInOrderAndBeforePostMayChangeTheRow)
{
    QStringList seen;
    auto& s = db.FDServers;
    // Runs during Insert and fills the required id, enabled and deleted fields. Modified() stays
    // false, so these defaults do not count as a user change.
    s.OnNewRecord = [&](TTableCursor& c) {
        seen << "new";
        c.SetFieldByName("id", "{X}");
        c.SetFieldByName("enabled", 1);
        c.SetFieldByName("deleted", 0);
    };
    s.BeforePost = [&](TTableCursor& c) {
        seen << "before";
        // BeforePost runs just before the write, so the upper-cased "PW" is what reaches the file,
        // as the query below checks.
        c.SetFieldByName("password", c.FieldByName("password").toString().toUpper());
    };
    s.AfterPost = [&](TTableCursor&) { seen << "after"; };
    s.Insert();
    EXPECT_FALSE(s.Modified()) << "defaults of a new record are not a user change";
    s.SetFieldByName("host", "h");
    s.SetFieldByName("username", "u");
    s.SetFieldByName("password", "pw");
    s.Post();
    EXPECT_EQ(seen, (QStringList{"new", "before", "after"}));
    QSqlQuery q(db.FDConnection());
    q.exec("select password from servers where id='{X}'");
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), "PW");
}

TEST_F(TableCursorTest, failedPostKeepsThePendingInsertAndCancelLeavesNoRow)
{
    // host is not null and is left unset, so Post must throw with a message naming it. The cursor
    // stays in Insert with the typed values kept, and only Cancel drops the pending row.
    auto& s = db.FDServers;
    s.Insert();
    s.SetFieldByName("id", "{X}");
    s.SetFieldByName("username", "u");
    try {
        s.Post();
        FAIL() << "post without host must fail";
    } catch (const telvora::Error& e) {
        EXPECT_TRUE(e.message().contains("host")) << e.message().toStdString();
    }
    EXPECT_EQ(s.State(), TTableCursor::TState::Insert);
    EXPECT_EQ(s.FieldByName("username").toString(), "u");
    s.Cancel();
    EXPECT_EQ(s.State(), TTableCursor::TState::Browse);
    EXPECT_EQ(s.RecordCount(), 0);
    EXPECT_EQ(count("select count(*) from servers"), 0);
}

TEST_F(TableCursorTest, badPortTextIsRefusedAndTheRowKeepsItsValue)
{
    addServer("{A}", "a");
    auto& s = db.FDServers;
    // "18x3" does not convert to an integer, so the set throws and the current row keeps the 1883
    // written by addServer.
    EXPECT_THROW(s.SetFieldByName("port", "18x3"), telvora::Error);
    EXPECT_EQ(s.FieldByName("port").toInt(), 1883);
}

TEST_F(TableCursorTest, valuesLongerThanTheDeclaredSizeAreStoredWhole)
{
    // The declared 255 describes the column; SQLite keeps any length, and a long
    // chat topic or user name from the network must not be cut or refused.
    struct Case {
        TTableCursor* cursor;
        const char* field;
        int length;
    };
    const Case cases[] = {
        {&db.FDChats, "chatid", 300},
        {&db.FDChats, "username", 1000},
        {&db.FDChats, "guid", 300},
        {&db.FDServers, "host", 256}, // written by an edit, not an insert
    };
    addServer("{A}", "a");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.field);
        // Characters, not bytes: two UTF-8 bytes each, and a distinct last one to show nothing is cut.
        const QString value = QString(k.length - 1, QChar(0xFC)) + QLatin1Char('z');
        TTableCursor& c = *k.cursor;
        // A chats row needs an Insert with a chatid. The servers case instead changes the {A} row
        // the cursor is still on after addServer, so the value goes through an edit.
        if (&c == &db.FDChats) {
            c.Insert();
            c.SetFieldByName("chatid", "room:{A}");
        }
        c.SetFieldByName(k.field, value);
        ASSERT_NO_THROW(c.Post());
        const QVariant id = c.FieldByName("id");

        QSqlQuery q(db.FDConnection());
        // Column and table names cannot be bound, so they are put into the SQL text, and only the
        // id is bound.
        q.prepare(QStringLiteral("select %1 from %2 where id = ?").arg(k.field, c.TableName()));
        q.addBindValue(id);
        ASSERT_TRUE(q.exec());
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toString(), value);

        // Reopening fetches the rows again from the file, so Locate shows the whole value survives
        // a reload and not just the cursor's buffer.
        c.Close();
        c.Open();
        ASSERT_TRUE(c.Locate("id", id));
        EXPECT_EQ(c.FieldByName(k.field).toString(), value);
    }
}

TEST_F(TableCursorTest, editWritesOnlyThatRowAndUnchangedEditWritesNothing)
{
    addServer("{A}", "a");
    addServer("{B}", "b");
    auto& s = db.FDServers;
    ASSERT_TRUE(s.Locate("id", "{B}"));
    // total_changes() counts the rows changed on this connection. An Edit followed by a Post with
    // no change must leave it as it was.
    const int before = count("select total_changes()");
    s.Edit();
    s.Post(); // nothing changed
    EXPECT_EQ(count("select total_changes()"), before);
    s.SetFieldByName("host", "b2");
    EXPECT_EQ(s.State(), TTableCursor::TState::Edit);
    s.Post();
    QSqlQuery q(db.FDConnection());
    q.exec("select host from servers order by id");
    QStringList hosts;
    while (q.next())
        hosts << q.value(0).toString();
    EXPECT_EQ(hosts, (QStringList{"a", "b2"}));
}

TEST_F(TableCursorTest, deleteRemovesExactlyTheCurrentRowAndTheModelFollows)
{
    addServer("{A0}", "a");
    addServer("{B0}", "b");
    addServer("{C0}", "c");
    auto& s = db.FDServers;
    TCursorModel model(&s);
    ASSERT_EQ(model.rowCount(), 3);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    // Ids sort as {A0}, {B0}, {C0}. Deleting {B0} leaves c at model row 1. {AB} then sorts after
    // {A0}, since 'B' comes after '0', and before {C0}, so it lands at row 1 with a single
    // rowsInserted.
    ASSERT_TRUE(s.Locate("ID", "{B0}"));
    s.Delete();
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.data(model.index(1, model.column("host"))).toString(), "c");
    addServer("{AB}", "ab");
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(model.data(model.index(1, model.column("host"))).toString(), "ab");
    EXPECT_EQ(count("select count(*) from servers"), 3);
}

// The chats table starts empty, so the ids the database assigns are 1, 2 and 3, and the cursor
// returns each one right after its Post.
TEST_F(TableCursorTest, historyRowsGetTheirIdFromTheDatabaseWithoutFetchingTheTable)
{
    auto& c = db.FDChats;
    for (int i = 0; i < 3; ++i) {
        c.Insert();
        c.SetFieldByName("chatid", "room:{A}");
        c.SetFieldByName("text", QString("m%1").arg(i));
        c.SetFieldByName("inout", 0);
        c.SetFieldByName("datetime", QDateTime(QDate(2026, 12, 13), QTime(9, 30)));
        c.Post();
        EXPECT_EQ(c.FieldByName("id").toInt(), i + 1);
    }
    ASSERT_EQ(c.RecordCount(), 3);
    c.First();
    EXPECT_EQ(c.FieldByName("datetime").toDateTime(), QDateTime(QDate(2026, 12, 13), QTime(9, 30)));
}

TEST_F(TableCursorTest, textFarOutsideAsciiReadsBackExactly)
{
    // Mixes characters of two, three and four UTF-8 bytes (the emoji is a surrogate pair in
    // QString) with two characters given by code point. Close and Open make the read come from the
    // file.
    const QString text = QString::fromUtf8("Zürich ✓ 日本 😀 ") + QChar(0xFF9E) + QChar(0xFF9D);
    addServer("{A}", text);
    db.FDServers.Close();
    db.FDServers.Open();
    db.FDServers.First();
    EXPECT_EQ(db.FDServers.FieldByName("host").toString(), text);
}
