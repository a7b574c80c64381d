/*
 * These tests cover full-text search over the chat history. search::Terms turns input into a
 * bounded list of plain terms. TSearchIndex::Find matches them either through the chats_search
 * index or, when the index is not allowed, by scanning the history; both must return the same
 * rows, newest first. Rows stored before the index are added by BackfillStep in batches, newest
 * first, and the progress survives a restart. Rows appended, changed or deleted meanwhile, through
 * History, raw SQL or transactions, must show in results at once and leave the index consistent.
 * Each test uses a temporary home and openDb.
 */
#include "store/SearchIndex.h"
#include "store/TelvoraDatabase.h"
#include "support/TempHome.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <memory>

using telvora::test::TempHome;
namespace search = telvora::search;

namespace {

const QString kAnna = QStringLiteral("{AAAAAAAA-0000-0000-0000-000000000001}");
const QString kBert = QStringLiteral("{BBBBBBBB-0000-0000-0000-000000000002}");

// Opens the database as the program does, the index last unless told otherwise.
std::unique_ptr<TTelvoraDatabase> openDb(bool withIndex = true, bool allowIndex = true)
{
    // withIndex false leaves the index unopened, as a file written before it existed. allowIndex
    // false opens it in Scan mode.
    auto db = std::make_unique<TTelvoraDatabase>();
    db->CreateDB();
    db->OpenDB();
    db->CreateTables();
    db->AlterTables();
    db->OpenTables();
    if (withIndex)
        db->Search().Open(allowIndex);
    return db;
}

qint64 append(TTelvoraDatabase& db, const QString& chat, const QString& text, const QString& user,
              telvora::Transaction* transaction = nullptr)
{
    // The static counter gives every appended row a distinct guid across all tests in the process.
    static int guid = 0;
    if (transaction)
        return db.History().Append(*transaction, chat, text, false, QString::number(++guid), user,
                                   QDateTime::currentDateTime());
    return db.History().Append(chat, text, false, QString::number(++guid), user, QDateTime::currentDateTime());
}

qint64 count(TTelvoraDatabase& db, const QString& sql)
{
    QSqlQuery q(db.FDConnection());
    EXPECT_TRUE(q.exec(sql)) << sql.toStdString();
    // The result is -1 when the statement returns no row.
    return q.next() ? q.value(0).toLongLong() : -1;
}

// Index entries matching `query`, counted in the index itself (its rows are not joined to the history).
qint64 matching(TTelvoraDatabase& db, const QString& query)
{
    QSqlQuery q(db.FDConnection());
    // The bound text is used as a raw fts5 MATCH expression without going through Terms, so
    // callers pass only plain words.
    EXPECT_TRUE(q.prepare(QStringLiteral("select count(*) from chats_search where chats_search match ?")));
    q.addBindValue(query);
    EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
    return q.next() ? q.value(0).toLongLong() : -1;
}

void exec(TTelvoraDatabase& db, const QString& sql)
{
    QSqlQuery q(db.FDConnection());
    EXPECT_TRUE(q.exec(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
}

QList<qint64> ids(TTelvoraDatabase& db, const QString& input)
{
    QList<qint64> result;
    // The ids come in Find's order, capped at 50 hits.
    for (const TChatHit& hit : db.Search().Find(search::Terms(input), 50))
        result.append(hit.Row.Id);
    return result;
}

void fill(TTelvoraDatabase& db)
{
    // BackfillStep returns how many rows it added; batches of three run until it returns zero.
    while (db.Search().BackfillStep(3) > 0) {
    }
    ASSERT_FALSE(db.Search().Backfilling());
}

// ---- matching: one table over a small fixed history, through the index and through the scan ----

struct Query {
    const char* name;
    QString input;
    QList<int> rows; // 1-based positions in kHistory, newest first
};

// Seventy words that all begin with "zz": more than a prefix is widened to.
QString manyWords()
{
    QStringList words;
    for (int i = 0; i < 70; ++i)
        words.append(QStringLiteral("zz%1").arg(i));
    return words.join(QLatin1Char(' '));
}

// Rows are appended in this order, so position 1 has the lowest id. Expected lists give positions
// newest first: "deliv" finds {8, 7, 2}.
const QList<std::pair<QString, QString>> kHistory = {
    {QStringLiteral("Wir treffen uns in München"), QStringLiteral("Jörg")},
    {QStringLiteral("The parcel was delivered today"), QStringLiteral("anna")},
    {QStringLiteral("Say \"hello\" NEAR the door"), QStringLiteral("bob")},
    {QStringLiteral("price -5 * 2 (approx)"), QStringLiteral("carl")},
    {QStringLiteral("DROP TABLE chats; --"), QStringLiteral("eve")},
    {QStringLiteral("Crème brûlée for dessert"), QStringLiteral("Zoë")},
    {QStringLiteral("delivery tomorrow, munich"), QStringLiteral("anna")},
    {QStringLiteral("deliver it to the depot"), QStringLiteral("dora")},
    {manyWords(), QStringLiteral("otto")},
};

class SearchMatching : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // The parameter picks Index or Scan, and the same query table must hold for both.
        db = openDb(true, GetParam());
        for (const auto& [text, user] : kHistory)
            rowIds.append(append(*db, QStringLiteral("lobby:") + kAnna, text, user));
    }
    TempHome home;
    std::unique_ptr<TTelvoraDatabase> db;
    QList<qint64> rowIds;
};

TEST_P(SearchMatching, queriesAreCaseAndAccentBlindPrefixesAndAndAndNeverSyntax)
{
    ASSERT_EQ(db->Search().Mode(), GetParam() ? TSearchIndex::TMode::Index : TSearchIndex::TMode::Scan);
    // The single long word is cut to kMaxTermLength a's and matches nothing. longRepeat repeats
    // one word, which Terms keeps once, so it finds row 1.
    const QString longWord = QString(10'000, QLatin1Char('a'));
    QString longRepeat;
    while (longRepeat.size() < 10'000)
        longRepeat += QStringLiteral("munchen ");
    // Worked examples: "zz6 deliv" needs both prefixes in one row, and none has them. "deliv
    // -today" drops the minus and requires "today", which leaves row 2. "OR" becomes a required
    // word that no row contains.
    const Query queries[] = {
        {"accent folded", QStringLiteral("munchen"), {1}},
        {"upper case and accent", QStringLiteral("MÜNCHEN"), {1}},
        {"accents in the text", QStringLiteral("creme brulee"), {6}},
        {"prefix", QStringLiteral("deliv"), {8, 7, 2}},
        {"a whole word is also a prefix", QStringLiteral("deliver"), {8, 7, 2}},
        {"a prefix of many words", QStringLiteral("zz"), {9}},
        {"a prefix of some of them", QStringLiteral("zz6"), {9}},
        {"a word no word begins with", QStringLiteral("zz70"), {}},
        {"prefixes of two rows", QStringLiteral("zz6 deliv"), {}},
        {"several words are all required", QStringLiteral("deliv today"), {2}},
        {"sender and text together", QStringLiteral("jorg munch"), {1}},
        {"sender alone", QStringLiteral("zoe"), {6}},
        {"quotes and NEAR are text", QStringLiteral("\"hello\" NEAR"), {3}},
        {"a NEAR group is text", QStringLiteral("NEAR(hello door)"), {3}},
        {"minus is no NOT", QStringLiteral("deliv -today"), {2}},
        {"OR is a word", QStringLiteral("munchen OR delivered"), {}},
        {"star alone finds nothing", QStringLiteral("*"), {}},
        {"parentheses", QStringLiteral("(approx)"), {4}},
        {"SQL is text", QStringLiteral("DROP TABLE chats; --"), {5}},
        {"SQL quote", QStringLiteral("chats' OR '1'='1"), {}},
        {"no such word", QStringLiteral("xylophone"), {}},
        {"empty", QString(), {}},
        {"white space only", QStringLiteral(" \t\r\n "), {}},
        {"one 10,000-character word", longWord, {}},
        {"10,000 characters of one word repeated", longRepeat, {1}},
    };
    for (const Query& q : queries) {
        QList<qint64> expected;
        for (int row : q.rows)
            expected.append(rowIds[row - 1]);
        EXPECT_EQ(ids(*db, q.input), expected) << q.name;
    }
}

INSTANTIATE_TEST_SUITE_P(IndexAndScan, SearchMatching, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Index" : "Scan"; });

TEST(SearchText, excerptsMarkWholeMatchingWordsEscapeMarkupAndCutAroundTheFirstMatch)
{
    const QStringList terms = search::Terms(QStringLiteral("munch <b>"));
    EXPECT_EQ(terms, (QStringList{QStringLiteral("munch"), QStringLiteral("b")}));
    // "<b>" reduces to the term "b"; tags in the text are escaped, whole words starting with a
    // term are bolded, and "munch" bolds "München" through accent folding.
    EXPECT_EQ(search::Excerpt(QStringLiteral("<b>x</b> in München"), terms),
              QStringLiteral("&lt;<b>b</b>&gt;x&lt;/<b>b</b>&gt; in <b>München</b>"));

    QString longText = QString(300, QLatin1Char('x')) + QStringLiteral(" before Munich after ") +
                       QString(300, QLatin1Char('y'));
    // The width is 40. Ellipses at both ends show text was cut on each side, and the size bound
    // leaves room for the markup.
    const QString cut = search::Excerpt(longText, search::Terms(QStringLiteral("munich")), 40);
    EXPECT_TRUE(cut.startsWith(QChar(0x2026))) << cut.toStdString();
    EXPECT_TRUE(cut.endsWith(QChar(0x2026))) << cut.toStdString();
    EXPECT_TRUE(cut.contains(QStringLiteral("<b>Munich</b>"))) << cut.toStdString();
    EXPECT_LT(cut.size(), 80);

    // Only the first words count, each once, and a long one by its start.
    QStringList many;
    for (int i = 0; i < 40; ++i)
        many << QStringLiteral("w%1").arg(i % 20);
    // The input has only twenty distinct words, so reaching kMaxTerms exactly shows the cap counts
    // each word once.
    EXPECT_EQ(search::Terms(many.join(QLatin1Char(' '))).size(), search::kMaxTerms);
    EXPECT_EQ(search::Terms(QString(500, QLatin1Char('q'))).first().size(), search::kMaxTermLength);
}

// ---- the index stays in step with the history ----

TEST(SearchIndex, rowsStoredBeforeTheIndexAreFilledInStepsNewestFirstAndNoneIsLost)
{
    TempHome home;
    QList<qint64> old;
    {
        auto db = openDb(false); // as an earlier version left the file
        // Prepending makes old[0] the newest of the ten.
        for (int i = 0; i < 10; ++i)
            old.prepend(append(*db, QStringLiteral("lobby:") + kAnna, QStringLiteral("older note %1").arg(i),
                               QStringLiteral("anna")));
    }
    auto db = openDb();
    TSearchIndex& index = db->Search();
    ASSERT_TRUE(index.Backfilling());
    EXPECT_EQ(index.BackfillTotal(), 10);
    // Rows still waiting for the fill are not found yet.
    EXPECT_TRUE(ids(*db, QStringLiteral("older")).isEmpty());

    // A row arriving while the fill runs is found at once and not indexed twice.
    const qint64 fresh = append(*db, QStringLiteral("lobby:") + kAnna, QStringLiteral("older but fresh"), {});
    EXPECT_EQ(ids(*db, QStringLiteral("fresh")), QList<qint64>{fresh});

    // A step of four adds the four newest waiting rows, old[0] to old[3].
    EXPECT_EQ(index.BackfillStep(4), 4);
    EXPECT_EQ(index.BackfillDone(), 4);
    EXPECT_EQ(ids(*db, QStringLiteral("older")), (QList<qint64>{fresh, old[0], old[1], old[2], old[3]}));

    // The fill goes on where it stood after a restart.
    db.reset();
    db = openDb();
    // After the restart only the six remaining rows are counted.
    EXPECT_EQ(db->Search().BackfillTotal(), 6);
    fill(*db);
    QList<qint64> all{fresh};
    all += old;
    EXPECT_EQ(ids(*db, QStringLiteral("older")), all);
    EXPECT_EQ(count(*db, QStringLiteral("select count(*) from chats")), 11);
    EXPECT_EQ(matching(*db, QStringLiteral("older")), 11);

    // And a later start has nothing to fill.
    db.reset();
    db = openDb();
    EXPECT_FALSE(db->Search().Backfilling());
    EXPECT_EQ(ids(*db, QStringLiteral("older")), all);
}

TEST(SearchIndex, deletingAnAccountsRowsTakesThemOutOfTheIndex)
{
    TempHome home;
    auto db = openDb();
    const qint64 keep = append(*db, QStringLiteral("lobby:") + kBert, QStringLiteral("shared word"), {});
    append(*db, QStringLiteral("lobby:") + kAnna, QStringLiteral("shared word"), {});
    append(*db, QStringLiteral("other:") + kAnna, QStringLiteral("shared word"), {});

    QSqlQuery q(db->FDConnection());
    // This is a plain SQL delete outside History. LIKE '%:' with kAnna removes both of kAnna's
    // chats whatever comes before the colon.
    ASSERT_TRUE(q.prepare(QStringLiteral("delete from chats where chatid like '%:' || ?")));
    q.addBindValue(kAnna);
    ASSERT_TRUE(q.exec());
    EXPECT_EQ(ids(*db, QStringLiteral("shared")), QList<qint64>{keep});
    EXPECT_EQ(matching(*db, QStringLiteral("shared")), 1);
}

TEST(SearchIndex, changedAndDeletedRowsLeaveTheIndexWhetherTheyWereAddedYetOrNot)
{
    TempHome home;
    const QString chat = QStringLiteral("lobby:") + kAnna;
    // Three rows in each state: kept, changed, deleted.
    QList<qint64> waiting; // stored before the index: wait for the fill
    {
        auto db = openDb(false);
        for (int i = 0; i < 3; ++i)
            waiting.append(append(*db, chat, QStringLiteral("alpha waiting"), QStringLiteral("anna")));
    }
    auto db = openDb();
    QList<qint64> indexed;
    for (int i = 0; i < 3; ++i)
        indexed.append(append(*db, chat, QStringLiteral("alpha indexed"), QStringLiteral("anna")));
    EXPECT_EQ(matching(*db, QStringLiteral("indexed")), 3);

    QList<qint64> fresh; // appended in the transaction that changes them: added at its commit
    {
        telvora::Transaction transaction(db->Gateway());
        for (int i = 0; i < 3; ++i)
            fresh.append(append(*db, chat, QStringLiteral("alpha fresh"), QStringLiteral("anna"), &transaction));
        // In each group, the second row gets new text and sender and the third is deleted.
        for (const QList<qint64>* rows : {&waiting, &indexed, &fresh}) {
            exec(*db, QStringLiteral("update chats set text = 'beta', username = 'bert' where id = %1").arg((*rows)[1]));
            exec(*db, QStringLiteral("delete from chats where id = %1").arg((*rows)[2]));
        }
        transaction.Commit();
    }
    // A transaction that is rolled back leaves nothing behind in the index.
    {
        telvora::Transaction transaction(db->Gateway());
        // The transaction is destroyed without Commit, so the append is rolled back.
        append(*db, chat, QStringLiteral("alpha undone"), {}, &transaction);
    }
    fill(*db);

    EXPECT_EQ(ids(*db, QStringLiteral("alpha")), (QList<qint64>{fresh[0], indexed[0], waiting[0]}));
    EXPECT_EQ(ids(*db, QStringLiteral("beta bert")), (QList<qint64>{fresh[1], indexed[1], waiting[1]}));
    EXPECT_EQ(matching(*db, QStringLiteral("alpha")), 3);
    // Three matches for "anna" show the changed rows no longer match their old sender.
    EXPECT_EQ(matching(*db, QStringLiteral("anna")), 3);
    EXPECT_EQ(matching(*db, QStringLiteral("beta")), 3);
    EXPECT_EQ(matching(*db, QStringLiteral("undone")), 0);
    const qint64 later = append(*db, chat, QStringLiteral("alpha later"), {});
    EXPECT_EQ(ids(*db, QStringLiteral("alpha")), (QList<qint64>{later, fresh[0], indexed[0], waiting[0]}));
}

TEST(SearchIndex, rowsWrittenPastTheHistoryAreFoundAtOnceAndAddedWithItsNextCommit)
{
    TempHome home;
    auto db = openDb();
    const QString chat = QStringLiteral("lobby:") + kAnna;
    const qint64 first = append(*db, chat, QStringLiteral("gamma one"), {});
    // This raw insert bypasses History. It is found at once, but it is not yet in the index, which
    // still counts one "gamma".
    exec(*db, QStringLiteral("insert into chats (chatid, text, inout, guid, username) values ('%1', 'gamma two', 0, 'x', 'dora')")
                  .arg(chat));
    const qint64 raw = count(*db, QStringLiteral("select max(id) from chats"));
    EXPECT_EQ(ids(*db, QStringLiteral("gamma")), (QList<qint64>{raw, first}));
    EXPECT_EQ(ids(*db, QStringLiteral("dora")), QList<qint64>{raw});
    EXPECT_EQ(matching(*db, QStringLiteral("gamma")), 1);

    const qint64 third = append(*db, chat, QStringLiteral("gamma three"), {});
    // The next append through History adds the raw row to the index as well, giving three.
    EXPECT_EQ(matching(*db, QStringLiteral("gamma")), 3);
    EXPECT_EQ(ids(*db, QStringLiteral("gamma")), (QList<qint64>{third, raw, first}));
    exec(*db, QStringLiteral("delete from chats where id = %1").arg(raw));
    EXPECT_EQ(matching(*db, QStringLiteral("gamma")), 2);
}

TEST(SearchIndex, aFileWithTheIndexThatKeptItsOwnCopyIsRebuiltAndFindsEveryRowAsBefore)
{
    TempHome home;
    const QString chat = QStringLiteral("lobby:") + kAnna;
    QList<qint64> all; // newest first
    {
        // As the previous version left it: the index with its own copy of each
        // text, filled by a trigger per row, its fill of older rows half done.
        auto db = openDb(false);
        for (int i = 0; i < 6; ++i)
            all.prepend(append(*db, chat, QStringLiteral("kept note %1").arg(i), QStringLiteral("jörg")));
        // These statements rebuild the earlier layout: an fts5 table storing its own copy of the
        // text, a state table, and per-row triggers.
        for (const char* sql : {
                 "CREATE VIRTUAL TABLE chats_search USING fts5(text, username, tokenize = 'unicode61 remove_diacritics 2')",
                 "CREATE TABLE chats_search_state (id INTEGER PRIMARY KEY, below INTEGER NOT NULL)",
                 "CREATE TRIGGER chats_search_insert AFTER INSERT ON chats BEGIN INSERT OR REPLACE INTO chats_search "
                 "(rowid, text, username) VALUES (new.id, new.text, new.username); END",
                 "CREATE TRIGGER chats_search_update AFTER UPDATE OF text, username ON chats BEGIN INSERT OR REPLACE "
                 "INTO chats_search (rowid, text, username) VALUES (new.id, new.text, new.username); END",
                 "CREATE TRIGGER chats_search_delete AFTER DELETE ON chats BEGIN DELETE FROM chats_search "
                 "WHERE rowid = old.id; END"})
            exec(*db, QLatin1String(sql));
        // Only rows from all[2] up are indexed, and below records where the fill stood.
        exec(*db, QStringLiteral("INSERT INTO chats_search (rowid, text, username) "
                                 "SELECT id, text, username FROM chats WHERE id >= %1").arg(all[2]));
        exec(*db, QStringLiteral("INSERT INTO chats_search_state (id, below) VALUES (1, %1)").arg(all[2]));
        for (int i = 6; i < 9; ++i)
            all.prepend(append(*db, chat, QStringLiteral("kept note %1").arg(i), QStringLiteral("jörg")));
        exec(*db, QStringLiteral("DELETE FROM chats WHERE id = %1").arg(all.takeAt(1)));
        // Five entries are the three filled rows plus three appended by trigger, minus the one
        // deleted.
        ASSERT_EQ(matching(*db, QStringLiteral("note")), 5);
    }

    auto db = openDb();
    ASSERT_EQ(db->Search().Mode(), TSearchIndex::TMode::Index);
    ASSERT_TRUE(db->Search().Backfilling());
    // All eight rows count, so the half-done fill of the old layout is not reused.
    EXPECT_EQ(db->Search().BackfillTotal(), 8);
    fill(*db);
    EXPECT_EQ(ids(*db, QStringLiteral("kept jorg")), all);
    EXPECT_EQ(ids(*db, QStringLiteral("note 6")), QList<qint64>{all[1]});
    EXPECT_EQ(matching(*db, QStringLiteral("note")), 8);
    EXPECT_EQ(count(*db, QStringLiteral("select count(*) from chats")), 8);
    // These fts5 shadow tables go with a table storing its own text. Their absence, along with the
    // old insert trigger's, shows the layout was replaced.
    EXPECT_EQ(count(*db, QStringLiteral("select count(*) from sqlite_master where name in "
                                        "('chats_search_content', 'chats_search_docsize', 'chats_search_insert')")),
              0);

    // Kept current from here on, and the next start has nothing to rebuild.
    all.prepend(append(*db, chat, QStringLiteral("kept note 9"), {}));
    // takeLast deletes the oldest row.
    exec(*db, QStringLiteral("DELETE FROM chats WHERE id = %1").arg(all.takeLast()));
    db.reset();
    db = openDb();
    EXPECT_FALSE(db->Search().Backfilling());
    EXPECT_EQ(ids(*db, QStringLiteral("kept")), all);
    EXPECT_EQ(matching(*db, QStringLiteral("note")), 8);
}

TEST(SearchIndex, aStartWithoutTheIndexKeepsTheHistoryWritableAndTheNextStartRebuildsIt)
{
    TempHome home;
    qint64 before = 0;
    qint64 during = 0;
    {
        auto db = openDb();
        before = append(*db, QStringLiteral("lobby:") + kAnna, QStringLiteral("zebra before"), {});
        append(*db, QStringLiteral("lobby:") + kAnna, QStringLiteral("zebra gone"), {});
    }
    {
        // Without the index the history still accepts appends and deletes, and a scan finds the
        // rows.
        auto db = openDb(true, false);
        ASSERT_EQ(db->Search().Mode(), TSearchIndex::TMode::Scan);
        during = append(*db, QStringLiteral("lobby:") + kAnna, QStringLiteral("zebra during"), {});
        QSqlQuery q(db->FDConnection());
        ASSERT_TRUE(q.exec(QStringLiteral("delete from chats where text = 'zebra gone'")));
        EXPECT_EQ(ids(*db, QStringLiteral("zebra")), (QList<qint64>{during, before}));
    }
    auto db = openDb();
    ASSERT_EQ(db->Search().Mode(), TSearchIndex::TMode::Index);
    fill(*db);
    EXPECT_EQ(ids(*db, QStringLiteral("zebra")), (QList<qint64>{during, before}));
    // Two matches show the row deleted during the scan-only run was not indexed by the rebuild.
    EXPECT_EQ(matching(*db, QStringLiteral("zebra")), 2);
}

TEST(SearchIndex, pageAfterReadsTheNewerRowsOfOneChatOldestFirst)
{
    TempHome home;
    auto db = openDb();
    QList<qint64> mine;
    for (int i = 0; i < 6; ++i) {
        mine.append(append(*db, QStringLiteral("lobby:") + kAnna, QString::number(i), {}));
        append(*db, QStringLiteral("other:") + kAnna, QString::number(i), {});
    }
    QList<qint64> got;
    for (const THistoryRow& row : db->History().PageAfter(QStringLiteral("lobby:") + kAnna, mine[1], 3))
        got.append(row.Id);
    // Only rows of this chat with ids above mine[1] are read, oldest first and capped at three;
    // the other chat's interleaved rows are skipped.
    EXPECT_EQ(got, (QList<qint64>{mine[2], mine[3], mine[4]}));
    EXPECT_TRUE(db->History().PageAfter(QStringLiteral("lobby:") + kAnna, mine[5], 3).isEmpty());
}

} // namespace
