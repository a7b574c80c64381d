// Each account's TLS settings, in their own table beside the accounts.
#include "support/OpenedDatabase.h"
#include "base/Error.h"
#include "store/TelvoraDatabase.h"
#include "store/TlsSettings.h"
#include "support/TempHome.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>

#include <gtest/gtest.h>

using telvora::test::TempHome;

namespace {

// Lists the user tables of the connection's SQLite file in name order, leaving out SQLite's own
// internal tables, so a test can compare the schema before and after a call.
QStringList tables(const TTelvoraDatabase& db)
{
    QSqlQuery q(QSqlDatabase::database(db.ConnectionName()));
    q.exec("select name from sqlite_master where type='table' and name not like 'sqlite_%' order by name");
    QStringList out;
    while (q.next())
        out << q.value(0).toString();
    return out;
}

using Opened = OpenedDatabase;

TEST(TlsSettings, readingAPlainDatabaseFindsNothingAndCreatesNothing)
{
    // Both a read and a removal on a database that never stored TLS settings must leave the table
    // list as it was, so neither call creates the table as a side effect.
    Opened o;
    const QStringList before = tables(o.db);
    TTlsSettings settings(o.db.ConnectionName());
    EXPECT_EQ(settings.Read("{A}"), std::nullopt);
    settings.Remove("{A}");
    EXPECT_EQ(tables(o.db), before);
}

TEST(TlsSettings, rowsAreKeptPerAccountReplacedAndRemovedAcrossAReopen)
{
    TempHome home;
    // The CA path holds an apostrophe, so the row must survive quoting on the way in and out; the
    // pin is 32 bytes, the size of a SHA-256 digest.
    const TTlsSettings::TRow full{true, "/ca/it's.pem", "/me/cert.pem", "/me/key.pem", QByteArray(32, '\xAB')};
    const TTlsSettings::TRow onlyOn{true, {}, {}, {}, {}};
    {
        TTelvoraDatabase db;
        db.CreateDB();
        db.OpenDB();
        db.CreateTables();
        TTlsSettings settings(db.ConnectionName());
        settings.Write("{A}", onlyOn);
        settings.Write("{B}", onlyOn);
        // The second write for {A} replaces the first, which is why {A} reads back as the full row
        // after the reopen.
        settings.Write("{A}", full);
        settings.Remove("{B}");
        EXPECT_TRUE(tables(db).contains("tls_settings"));
        // The accounts table is untouched by any of it.
        QSqlQuery q(QSqlDatabase::database(db.ConnectionName()));
        // Counts the columns of the servers table; 8 is the count expected when nothing was added
        // to it.
        q.exec("select count(*) from pragma_table_info('servers')");
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toInt(), 8);
    }
    // This second database skips CreateTables, so the reads below depend only on what the first
    // one left in the file under the same TempHome.
    TTelvoraDatabase db;
    db.CreateDB();
    db.OpenDB();
    TTlsSettings settings(db.ConnectionName());
    EXPECT_EQ(settings.Read("{A}"), full);
    EXPECT_EQ(settings.Read("{B}"), std::nullopt);

    // A pin edited by hand into something that is no SHA-256 is no pin, not a wrong one.
    QSqlQuery q(QSqlDatabase::database(db.ConnectionName()));
    // Overwrites the pin of every row with text that is not a digest; the read must then give an
    // empty pin, not these bytes.
    ASSERT_TRUE(q.exec("update tls_settings set pin_sha256 = 'zz12'"));
    EXPECT_EQ(settings.Read("{A}")->pinSha256, QByteArray());
}

} // namespace
