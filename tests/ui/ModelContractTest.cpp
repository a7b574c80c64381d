// Every item model of the program under Qt's model tester. Each script drives
// one model through a run of changes; the tester stops the program at the first
// change that is announced wrongly (after the fact, for the wrong rows, or with
// counts that do not add up), so a script that ends has kept the contract.

#include "core/BubbleModel.h"
#include "store/CursorModel.h"
#include "base/Error.h"
#include "core/MemTable.h"
#include "store/TelvoraDatabase.h"
#include "support/TempHome.h"

#include <QAbstractItemModelTester>
#include <QSqlQuery>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// Selects which of the fixture's three models a script drives and the tester watches; model() maps
// it to a pointer.
enum class TModel { Cursor, Memory, Bubbles };

// Declared ahead so that Script::run can take the fixture by reference.
class ModelContract;

// One test case: its name becomes the test's name suffix, and run performs the changes on the
// chosen model.
struct Script {
    const char* name;
    TModel model;
    std::function<void(ModelContract&)> run;
};

class ModelContract : public ::testing::TestWithParam<Script> {
public:
    // The database is created, opened, given its tables and altered before any table is opened;
    // the two servers {B} and {D} are then posted.
    void SetUp() override
    {
        db.CreateDB();
        db.OpenDB();
        db.CreateTables();
        db.AlterTables();
        db.OpenTables();
        addServer("{B}");
        addServer("{D}");
        // Built after {B} and {D} exist, so the cursor model starts with two rows, and the scripts
        // insert {A}, {C} and {E} around them.
        cursorModel = std::make_unique<TCursorModel>(&db.FDServers);
    }

    QAbstractItemModel* model(TModel which)
    {
        switch (which) {
        case TModel::Cursor:
            return cursorModel.get();
        case TModel::Memory:
            return &table;
        case TModel::Bubbles:
            return &bubbles;
        }
        // Reached only by a value outside the three cases above.
        return nullptr;
    }

    // Sets every column the servers table needs, so Post succeeds; compare the script where a
    // missing host makes Post throw.
    void addServer(const QString& id)
    {
        TTableCursor& s = db.FDServers;
        s.Insert();
        s.SetFieldByName("id", id);
        s.SetFieldByName("host", "h" + id);
        s.SetFieldByName("username", "u");
        s.SetFieldByName("password", "p");
        s.SetFieldByName("enabled", 1);
        s.SetFieldByName("deleted", 0);
        s.Post();
    }

    // Changes the table behind the cursor's back; only a Refresh makes the cursor see it. The
    // ASSERT returns from this helper only.
    void sql(const QString& statement)
    {
        QSqlQuery q(db.FDConnection());
        ASSERT_TRUE(q.exec(statement)) << statement.toStdString();
    }

    void appendRow(const QString& id, const QString& name)
    {
        table.Append();
        table.SetFieldByName("id", id);
        table.SetFieldByName("name", name);
        table.Post();
    }

    // A stored history of `n` messages with row ids 10, 20, ...: pages are cut
    // by row id, not by position, as the database cuts them.
    void storeHistory(int n)
    {
        // Message i gets the text "i", the row id 10*(i+1), and true in its fourth field for odd
        // i; for example, i = 0 gives text "0" with row id 10.
        for (int i = 0; i < n; ++i)
            history.append({QVariant(), "them", QString::number(i), i % 2 == 1, 10 * (i + 1)});
    }

    TBubbleModel::TPageSource pageSource()
    {
        // Stands in for the database: before == 0 asks for the newest page, otherwise only rows
        // with a smaller row id qualify, and the last `limit` of those are returned, oldest first.
        // With 2W+50 messages and before == 0, it returns the messages W+50 to 2W+49.
        return [this](qint64 before, int limit) {
            asked.append(before);
            QList<TBubble> older;
            for (const TBubble& b : history)
                if (before == 0 || b.RowId < before)
                    older.append(b);
            // qMax keeps mid's start at 0 when fewer rows than the limit qualify, so a short page
            // returns them all.
            return older.mid(qMax<qsizetype>(0, older.size() - limit));
        };
    }

    // Reads every held bubble through BubbleCount and Bubble rather than through rowCount, so this
    // is the model's own content.
    QStringList texts() const
    {
        QStringList out;
        for (int i = 0; i < bubbles.BubbleCount(); ++i)
            out << bubbles.Bubble(i).Text;
        return out;
    }

    // Half-open range: numbers(0, 3) is "0", "1", "2".
    static QStringList numbers(int from, int to)
    {
        QStringList out;
        for (int i = from; i < to; ++i)
            out << QString::number(i);
        return out;
    }

    // Declared first, so it is constructed before the database and destroyed after it.
    telvora::test::TempHome home;
    TTelvoraDatabase db;
    std::unique_ptr<TCursorModel> cursorModel;
    // Two string columns of declared length 255; the memory-table script shows that longer values
    // are stored in full.
    TMemTable table{{{"id", TFieldKind::String, 255, false}, {"name", TFieldKind::String, 255, false}}};
    TBubbleModel bubbles;
    QList<TBubble> history;
    QList<qint64> asked; // the row ids the page source was asked before
};

// The number of bubbles the model hands to a view at once.
constexpr int kWindow = TBubbleModel::WindowSize;

const Script kScripts[] = {
    {"CursorInsertsBeforeBetweenAndAfter", TModel::Cursor,
     [](ModelContract& t) {
         // {C} lands between {B} and {D}, {A} before them and {E} after them; row 2 holding {C}
         // shows the rows are kept in id order A, B, C, D, E.
         t.addServer("{C}");
         t.addServer("{A}");
         t.addServer("{E}");
         ASSERT_EQ(t.cursorModel->rowCount(), 5);
         EXPECT_EQ(t.cursorModel->data(t.cursorModel->index(2, 0)).toString(), "{C}");
     }},
    {"CursorEditsAndCancels", TModel::Cursor,
     [](ModelContract& t) {
         TTableCursor& s = t.db.FDServers;
         ASSERT_TRUE(s.Locate("id", "{B}"));
         s.SetFieldByName("host", "changed");
         // The first edit is posted, the second edit and the insert are cancelled, so two rows
         // remain and row 0 ({B}) keeps "changed".
         s.Post();
         s.Edit();
         s.SetFieldByName("host", "dropped");
         s.Cancel();
         s.Insert();
         s.SetFieldByName("id", "{A}");
         s.Cancel();
         s.RefreshRecord();
         EXPECT_EQ(t.cursorModel->rowCount(), 2);
         EXPECT_EQ(t.cursorModel->data(t.cursorModel->index(0, t.cursorModel->column("host"))).toString(), "changed");
     }},
    {"CursorDeletesUntilEmpty", TModel::Cursor,
     [](ModelContract& t) {
         TTableCursor& s = t.db.FDServers;
         t.addServer("{C}");
         ASSERT_TRUE(s.Locate("id", "{C}"));
         // The first delete removes {C}; the next two remove the rows the cursor moves to, which
         // leaves the table empty.
         s.Delete();
         s.Delete();
         s.Delete();
         EXPECT_EQ(t.cursorModel->rowCount(), 0);
         // Deleting from an empty cursor throws, and the model must not announce any change for
         // it.
         EXPECT_THROW(s.Delete(), telvora::Error);
     }},
    {"CursorFailedPostChangesNoRow", TModel::Cursor,
     [](ModelContract& t) {
         TTableCursor& s = t.db.FDServers;
         s.Insert();
         s.SetFieldByName("id", "{C}"); // no host: refused
         // Post throws for the missing host; Cancel then drops the pending insert, so the count
         // stays at two.
         EXPECT_THROW(s.Post(), telvora::Error);
         s.Cancel();
         EXPECT_EQ(t.cursorModel->rowCount(), 2);
     }},
    {"CursorRefreshCloseAndOpen", TModel::Cursor,
     [](ModelContract& t) {
         TTableCursor& s = t.db.FDServers;
         t.sql("insert into servers (id, host, username, password, enabled, deleted) values ('{C}', 'h', 'u', 'p', 1, 0)");
         t.sql("delete from servers where id = '{B}'");
         // After {C} is added and {B} removed, the cursor holds {C} and {D}, which is still two
         // rows.
         s.Refresh();
         EXPECT_EQ(t.cursorModel->rowCount(), 2);
         // Closing empties the model, and reopening reloads both rows.
         s.Close();
         EXPECT_EQ(t.cursorModel->rowCount(), 0);
         s.Open();
         EXPECT_EQ(t.cursorModel->rowCount(), 2);
         t.addServer("{A}");
         EXPECT_EQ(t.cursorModel->rowCount(), 3);
     }},
    {"MemoryTableAppendsEditsAndCancels", TModel::Memory,
     [](ModelContract& t) {
         TMemTable& m = t.table;
         t.appendRow("a", QString(1000, 'x')); // longer than declared: kept whole
         t.appendRow("b", "b");
         m.Edit();
         m.SetFieldByName("name", "b2");
         m.Post();
         m.Append();
         m.SetFieldByName("id", "dropped");
         m.Cancel();
         m.Append();
         m.SetFieldByName("id", "c");
         // Moving to row 0 posts the pending row "c" first, which makes three rows.
         m.SetRecNo(0); // posts the pending row first
         EXPECT_EQ(m.RecordCount(), 3);
         EXPECT_EQ(m.Value(0, "name").toString().size(), 1000);
         EXPECT_EQ(m.Value(1, "name").toString(), "b2");
     }},
    {"BubblesBatchLoadThenOlderWindows", TModel::Bubbles,
     [](ModelContract& t) {
         TBubbleModel& b = t.bubbles;
         // Nested batches: only the outer EndUpdate publishes the rows, which is why the
         // FetchOlder between the two EndUpdates returns false.
         b.BeginUpdate();
         b.BeginUpdate();
         for (int i = 0; i < 2 * kWindow + 50; ++i)
             b.Add({QVariant(), "u", QString::number(i), false});
         b.EndUpdate();
         EXPECT_FALSE(b.FetchOlder()) << "nothing reaches a view during a batch";
         b.EndUpdate();
         // Only the newest window is shown; the next two FetchOlder calls add a full window and
         // then the remaining 50, and a third finds nothing.
         EXPECT_EQ(b.rowCount(), kWindow);
         EXPECT_TRUE(b.FetchOlder());
         EXPECT_TRUE(b.FetchOlder());
         EXPECT_FALSE(b.FetchOlder());
         EXPECT_EQ(b.rowCount(), 2 * kWindow + 50);
         b.Add({QVariant(), "me", "live", true});
         // The display text puts a line break before the user name and a blank line between the
         // name and the text.
         EXPECT_EQ(b.data(b.index(b.rowCount() - 1)).toString(), QStringLiteral("\r\nme\r\n\r\nlive"));
     }},
    {"BubblesPageThroughTheHistory", TModel::Bubbles,
     [](ModelContract& t) {
         TBubbleModel& b = t.bubbles;
         t.storeHistory(2 * kWindow + 50);
         b.SetPageSource(t.pageSource());
         // Asks with before == 0 and keeps the newest W of the 2W+50 stored messages.
         b.LoadNewest();
         EXPECT_EQ(b.BubbleCount(), kWindow) << "only the newest page is held";
         // Row id 99999 is above every stored one; the live bubble is held but is not in the
         // history the source serves.
         b.Add({QVariant(), "me", "live", true, 99999});
         // Asks for rows before the oldest held row id, 10*(W+51), and gets a full page of W, so
         // the start is not reached yet.
         EXPECT_TRUE(b.FetchOlder());
         EXPECT_FALSE(b.AtStart());
         // Asks before 10*51 and gets only the 50 oldest messages; a page shorter than the limit
         // marks the start.
         EXPECT_TRUE(b.FetchOlder()); // a short page: the start is reached
         EXPECT_TRUE(b.AtStart());
         EXPECT_FALSE(b.FetchOlder());
         EXPECT_EQ(t.asked, (QList<qint64>{0, 10 * (kWindow + 50 + 1), 10 * (50 + 1)}));
         EXPECT_EQ(t.texts(), t.numbers(0, 2 * kWindow + 50) << "live");
         b.LoadNewest();
         // Reloading drops the older pages and the live bubble, leaving the newest W stored
         // messages.
         EXPECT_EQ(t.texts(), t.numbers(kWindow + 50, 2 * kWindow + 50));
     }},
    {"BubblesFailingSourceLeavesTheModelAsItWas", TModel::Bubbles,
     [](ModelContract& t) {
         TBubbleModel& b = t.bubbles;
         t.storeHistory(kWindow + 1);
         auto source = t.pageSource();
         bool fail = false;
         b.SetPageSource([&](qint64 before, int limit) {
             if (fail)
                 throw telvora::Error("disk gone");
             return source(before, limit);
         });
         b.LoadNewest();
         fail = true;
         // A throwing source propagates out of both calls and leaves the held bubbles and the row
         // count as they were.
         EXPECT_THROW(b.FetchOlder(), telvora::Error);
         EXPECT_THROW(b.LoadNewest(), telvora::Error);
         EXPECT_EQ(b.rowCount(), kWindow);
         fail = false;
         // After the source recovers, the one message before the window is fetched, which gives
         // W+1 in all.
         EXPECT_TRUE(b.FetchOlder());
         EXPECT_EQ(t.texts(), t.numbers(0, kWindow + 1));
         // The wrapper captures the script's locals `fail` and `source` by reference; clearing it
         // leaves the fixture's model holding no function that refers to them once the script
         // returns.
         b.SetPageSource({});
     }},
    {"BubblesNewestPageGivenByTheCaller", TModel::Bubbles,
     [](ModelContract& t) {
         TBubbleModel& b = t.bubbles;
         t.storeHistory(3);
         // Three messages is less than a window, so the model knows it already holds the start
         // without asking the source.
         b.ShowNewest(t.history);
         b.SetPageSource(t.pageSource()); // after the page: it still knows the page was the whole history
         EXPECT_TRUE(b.AtStart()) << "a short newest page is the whole history";
         EXPECT_FALSE(b.FetchOlder());
         EXPECT_TRUE(t.asked.isEmpty());
         // Within one batch the model is emptied and given one bubble; the view is told of the
         // result only, which is one row.
         b.BeginUpdate();
         b.ShowNewest({});
         b.Add({QVariant(), "me", "first", true});
         b.EndUpdate();
         EXPECT_EQ(b.rowCount(), 1);
     }},
};

TEST_P(ModelContract, everyChangeIsAnnouncedAsQtExpects)
{
    // Attached before the script runs, so it sees every signal the model emits from the first
    // change on.
    QAbstractItemModelTester tester(model(GetParam().model), QAbstractItemModelTester::FailureReportingMode::Fatal);
    GetParam().run(*this);
}

// The fourth argument names each test instance after its script.
INSTANTIATE_TEST_SUITE_P(Scripts, ModelContract, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

} // namespace
