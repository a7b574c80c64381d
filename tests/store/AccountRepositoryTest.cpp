// The accounts as values: written as the account cursor writes them, read back
// whole, whatever their text holds.
#include "support/OpenedDatabase.h"
#include "base/Error.h"
#include "store/AccountRepository.h"
#include "store/TelvoraDatabase.h"
#include "support/TempHome.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>

#include <gtest/gtest.h>

using telvora::Account;
using telvora::AccountRepository;
using telvora::AccountTls;

namespace {

// Every Write in these tests passes this text for the password column. PasswordColumn reads it
// back, so the tests can tell whether a later Write kept the column or replaced it.
const QString kPlaceholder = QStringLiteral("{credential-store}");

// Adds two raw helpers to the fully opened database. Both run queries on the database's own named
// connection, so they see its writes at once.
struct Opened : OpenedDatabase {
    // The row as SQLite holds it, with each value's type (quote()), without its id.
    QString row(const QString& id)
    {
        QSqlQuery q(QSqlDatabase::database(db.ConnectionName()));
        // quote() renders each stored value as an SQL literal, so the integer 1883 and the text
        // '1883' give different strings and NULL shows as NULL. Comparing two such rows therefore
        // compares storage types as well as values.
        q.prepare("select quote(host), quote(port), quote(username), quote(password), quote(description), "
                  "quote(enabled), quote(deleted) from servers where id = ?");
        q.addBindValue(id);
        // An absent id gives this marker instead of failing; the removal and refused-write checks
        // compare against it.
        if (!q.exec() || !q.next())
            return QStringLiteral("<no row>");
        QStringList values;
        // Seven matches the seven quoted columns. The id is left out, so a row and its cursor
        // twin, which differ only in id, compare equal.
        for (int i = 0; i < 7; ++i)
            values << q.value(i).toString();
        return values.join(QLatin1Char('|'));
    }
    // ASSERT_TRUE inside a void helper returns only from the helper. A failed statement marks the
    // test failed, but the caller goes on running.
    void sql(const QString& text, const QVariantList& values = {})
    {
        QSqlQuery q(QSqlDatabase::database(db.ConnectionName()));
        ASSERT_TRUE(q.prepare(text));
        for (const QVariant& v : values)
            q.addBindValue(v);
        ASSERT_TRUE(q.exec()) << text.toStdString();
    }
};

// One account to write, with optional TLS settings. With nullopt no TLS is written, and Tls must
// later read back nullopt.
struct Case {
    const char* name;
    Account account;
    std::optional<AccountTls> tls;
};

TEST(AccountRepository, anAccountAndItsTlsComeBackWholeInTheRowTheCursorWouldWrite)
{
    // The cases cover SQL and format-string fragments in text, bidirectional control characters, a
    // non-ASCII host, a missing port, an empty description against a null one, a disabled account
    // and the top port 65535.
    const Case cases[] = {
        {"plain", {"{A}", "broker.example", 1883, "ACME\\jdoe", {}, true, false}, std::nullopt},
        {"hostile text",
         {"{B}", "x'); drop table servers; --", 8883, "\"; delete from servers where '1'='1\n\t%1 ?",
          "\u202Eevil\u2066", true, false},
         AccountTls{true, "/ca/it's \"here\".pem", "/me/cert.pem", "", QByteArray(32, '\xAB')}},
        {"no port, empty description, switched off",
         {"{C}", "bröker.例え", std::nullopt, "u", QStringLiteral(""), false, false},
         AccountTls{false, {}, {}, {}, {}}},
        {"edges", {"{D}", "h", 65535, "?", {}, true, false}, AccountTls{true, {}, {}, {}, {}}},
    };
    Opened o;
    AccountRepository accounts(o.db.Gateway());
    // The database's own table cursor on servers writes a twin of each account by the other route.
    TTableCursor& cursor = o.db.FDServers;
    QList<Account> written;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Write and WriteTls are separate calls, and TLS settings are written only when the case
        // has them.
        accounts.Write(c.account, kPlaceholder);
        if (c.tls)
            accounts.WriteTls(c.account.id, *c.tls);
        written << c.account;

        EXPECT_EQ(accounts.Find(c.account.id), c.account);
        EXPECT_EQ(accounts.Tls(c.account.id), c.tls);
        EXPECT_EQ(accounts.PasswordColumn(c.account.id), kPlaceholder);

        // The cursor writes the same values into the same columns with the same types.
        const QString twin = QStringLiteral("cursor-") + c.account.id;
        // Each field is set as the cursor route would set it. A missing port or null description
        // becomes a null QVariant, enabled becomes 1 or 0, and deleted is always 0. The two quoted
        // rows must then match column for column.
        cursor.Insert();
        cursor.SetFieldByName("id", twin);
        cursor.SetFieldByName("host", c.account.host);
        cursor.SetFieldByName("port", c.account.port ? QVariant(*c.account.port) : QVariant());
        cursor.SetFieldByName("username", c.account.username);
        cursor.SetFieldByName("password", kPlaceholder);
        cursor.SetFieldByName("description", c.account.description.isNull() ? QVariant() : QVariant(c.account.description));
        cursor.SetFieldByName("enabled", c.account.enabled ? 1 : 0);
        cursor.SetFieldByName("deleted", 0);
        cursor.Post();
        EXPECT_EQ(o.row(c.account.id), o.row(twin));
        // Dropping the twin again leaves only the four accounts written through the repository, so
        // All() can be compared with the written list.
        accounts.Remove(twin);
    }
    // The comparison is between lists, so order counts; here written order and id order agree.
    EXPECT_EQ(accounts.All(), written);

    // An update changes the values, keeps the password column unless given one.
    o.sql("update servers set password = 'left by an earlier version' where id = '{A}'");
    // This is the {A} account. Its port is reset to show that an update can turn a stored value
    // back to null.
    Account moved = written[0];
    moved.host = QStringLiteral("elsewhere.example");
    moved.port.reset();
    // nullopt for the password column leaves the text the raw update put there; a later Write with
    // the placeholder replaces it.
    accounts.Write(moved, std::nullopt);
    EXPECT_EQ(accounts.Find("{A}"), moved);
    EXPECT_EQ(accounts.PasswordColumn("{A}"), QStringLiteral("left by an earlier version"));
    accounts.Write(moved, kPlaceholder);
    EXPECT_EQ(accounts.PasswordColumn("{A}"), kPlaceholder);

    // Removing takes exactly that row; its TLS settings go on their own.
    accounts.Remove("{B}");
    EXPECT_EQ(o.row("{B}"), QStringLiteral("<no row>"));
    EXPECT_EQ(accounts.Find("{B}"), std::nullopt);
    EXPECT_EQ(accounts.All().size(), 3);
    // The TLS settings outlive Remove, so they stay until RemoveTls is called for the same id.
    EXPECT_NE(accounts.Tls("{B}"), std::nullopt);
    accounts.RemoveTls("{B}");
    EXPECT_EQ(accounts.Tls("{B}"), std::nullopt);
    EXPECT_EQ(accounts.PasswordColumn("{B}"), std::nullopt);
}

// Rows edited by hand or left by older versions read without failing.
TEST(AccountRepository, oddRowsReadWithoutFailingAndDeletedOnesAreNotListed)
{
    Opened o;
    // These are values SQLite accepts but a strict reader might not: a port stored as words,
    // enabled stored as the text '1', a port padded with spaces, and a row flagged deleted.
    o.sql("insert into servers (id, host, port, username, password, description, enabled, deleted) "
          "values ('{X}', 'h', 'not a port', 'u', 'p', null, '1', 0), "
          "('{Y}', 'h', ' 1884 ', 'u', 'p', null, 0, 1)");
    AccountRepository accounts(o.db.Gateway());
    const std::optional<Account> odd = accounts.Find("{X}");
    ASSERT_NE(odd, std::nullopt);
    // Unparsable port text reads as no port, not as zero and not as an error.
    EXPECT_EQ(odd->port, std::nullopt);
    EXPECT_TRUE(odd->enabled);
    EXPECT_TRUE(odd->description.isNull());
    // Find still returns a deleted row; only All leaves it out, which is why {X} is listed alone.
    const std::optional<Account> deleted = accounts.Find("{Y}");
    ASSERT_NE(deleted, std::nullopt);
    EXPECT_EQ(deleted->port, 1884);
    EXPECT_TRUE(deleted->deleted);
    ASSERT_EQ(accounts.All().size(), 1);
    EXPECT_EQ(accounts.All()[0].id, QStringLiteral("{X}"));
}

// A write the database refuses raises with SQLite's code and leaves nothing.
TEST(AccountRepository, aRefusedWriteRaisesWithTheDatabasesCode)
{
    Opened o;
    AccountRepository accounts(o.db.Gateway());
    try {
        // No password column value is given, so the insert breaks the table's NOT NULL constraint.
        accounts.Write({"{N}", "h", 1883, "u", {}, true, false}, std::nullopt); // the password column is NOT NULL
        FAIL() << "written without a password column";
    } catch (const telvora::Error& e) {
        // SQLite's extended result codes keep the primary code in the low byte, so masking with
        // 0xFF accepts any constraint variant.
        EXPECT_EQ(e.code() & 0xFF, 19) << "SQLITE_CONSTRAINT, got " << e.code();
    }
    EXPECT_EQ(o.row("{N}"), QStringLiteral("<no row>"));
}

} // namespace
