/*
 * Checks how the core keeps account passwords in a credential store and leaves only a placeholder
 * in the servers table's password column. The fake store queues every write, read and remove and
 * runs them only when answer() is called, so a test can look at the column and the log before the
 * store replies and again after it. The fixture installs a fresh fake at SetUp and after each
 * restart on the same database, keeping a raw pointer while the core owns it. The cases cover each
 * combination of the editor's password box, store reachability and post outcome, the telling of
 * scrambled legacy values from clear text, and moving legacy values at start-up.
 */
#include "CoreFixture.h"
#include "core/AccountCredentials.h"
#include "core/CoreFunctions.h"
#include "base/Error.h"
#include "support/QtPrinters.h"

#include <QSignalSpy>
#include <QSqlQuery>

#include <map>
#include <vector>

namespace {

// A credential store that records every job and answers only when the test
// says so: reached or not, as `reachable` says at that moment.
class FakeCredentialStore : public telvora::CredentialStore {
public:
    // Read when a job is answered, not when it is asked, so a test may change it between the call
    // and answer().
    bool reachable = true;
    QStringList calls; // "write <id> <password>", "remove <id>"
    // Passwords by account id, changed only by jobs answered while reachable.
    std::map<QString, QString> held;

    void Write(const QString& accountId, const QString& password, TDone done) override
    {
        // The password goes into the record in clear, so tests can compare exactly what the core
        // handed over.
        calls << QStringLiteral("write %1 %2").arg(accountId, password);
        // Captures the arguments by value; nothing happens to `held` or `done` until answer() runs
        // the job.
        m_waiting.push_back([=, this] {
            if (reachable)
                held[accountId] = password;
            done(reachable, reachable ? QString() : kError);
        });
    }
    // Reads are not recorded in `calls`, so tests that compare `calls` see only writes and
    // removes.
    void Read(const QString& accountId, TReadDone done) override
    {
        m_waiting.push_back([=, this] {
            const auto it = held.find(accountId);
            // Success needs the store to be reachable and an entry to be held for the id.
            done(reachable && it != held.end(), it != held.end() ? it->second : QString(), kError);
        });
    }
    void Remove(const QString& accountId, TDone done) override
    {
        calls << QStringLiteral("remove %1").arg(accountId);
        m_waiting.push_back([=, this] {
            if (reachable)
                held.erase(accountId);
            done(reachable, reachable ? QString() : kError);
        });
    }

    // Answers the jobs asked so far, in their order.
    void answer()
    {
        std::vector<std::function<void()>> waiting;
        // Swapping first means a job queued by a callback during this answer waits for the next
        // answer() and cannot disturb the loop.
        waiting.swap(m_waiting);
        for (const auto& job : waiting)
            job();
    }
    // Jobs queued since the last answer().
    size_t unanswered() const { return m_waiting.size(); }

    inline static const QString kError = QStringLiteral("no credential store is reachable (test)");

private:
    std::vector<std::function<void()>> m_waiting;
};

// The value the core writes into the column in place of a password held by the store.
const QString kPlaceholder = TTelvoraCore::PasswordPlaceholder();

class Credentials : public CoreFixture {
protected:
    void SetUp() override
    {
        CoreFixture::SetUp();
        store = install();
    }

    FakeCredentialStore* install()
    {
        auto fake = std::make_unique<FakeCredentialStore>();
        // Taken before the move; it stays valid while the core owning the fake lives, and
        // restart() replaces both.
        FakeCredentialStore* raw = fake.get();
        core->SetCredentialStore(std::move(fake));
        return raw;
    }

    // The program started again on the same database, its store a fake from the first step on.
    void restart(bool reachable)
    {
        // Tears down only the core, so the next core opens the same database rows.
        CoreFixture::TearDown();
        makeCore();
        store = install();
        // Set before OpenStore, because start-up queues its jobs at once and they read `reachable`
        // when answered.
        store->reachable = reachable;
        core->OpenStore();
    }

    QString column(const QString& id)
    {
        QSqlQuery q(core->Database().FDConnection());
        q.prepare(QStringLiteral("select password from servers where id = ?"));
        q.addBindValue(id);
        // Also "<no row>" when the query fails, the same text TOutcome uses for a missing row.
        return q.exec() && q.next() ? q.value(0).toString() : QStringLiteral("<no row>");
    }

    // An account row as an earlier version left it, its password column holding `value`.
    void insertLegacy(const QString& id, const QString& value)
    {
        QSqlQuery q(core->Database().FDConnection());
        // Bound directly through SQL, so the core does none of its password handling on this row.
        q.prepare(QStringLiteral("insert into servers (id, host, port, username, password, enabled, deleted) "
                                 "values (?, ?, 1883, 'u', ?, 1, 0)"));
        q.addBindValue(id);
        q.addBindValue(QStringLiteral("host-") + id);
        q.addBindValue(value);
        ASSERT_TRUE(q.exec());
    }

    // Saves the account with the password box untouched.
    void saveUntouched(const QString& id)
    {
        TTableCursor& s = core->FDServers();
        ASSERT_TRUE(s.Locate(QStringLiteral("id"), id));
        s.Edit();
        // Only the description changes, so the password field is never touched.
        s.SetFieldByName(QStringLiteral("description"), QStringLiteral("saved again"));
        s.Post();
    }

    FakeCredentialStore* store = nullptr;
};

// ---- the account editor's password, every combination ----------------------

enum class TBox { Untouched, Typed, Emptied };
// name() calls Cancelled "fails-then-cancelled", because every cancel in the test follows a failed
// post.
enum class TPost { Succeeds, FailsThenRetried, Cancelled };

struct TCase {
    bool existing;
    TBox box;
    bool reachable;
    TPost post;

    QString name() const
    {
        // Indexed by the enum's value, so these arrays must follow the order of the enum
        // declarations.
        static const char* boxes[] = {"untouched", "typed", "emptied"};
        static const char* posts[] = {"succeeds", "fails-then-retried", "fails-then-cancelled"};
        return QStringList({QString::fromLatin1(existing ? "existing" : "new"), QString::fromLatin1(boxes[int(box)]),
                            QString::fromLatin1(reachable ? "reachable" : "unreachable"),
                            QString::fromLatin1(posts[int(post)])})
            .join(QLatin1Char('-'));
    }
};

struct TOutcome {
    QString call;   // "none", "write <password>", "remove"
    QString column; // the `password` column afterwards, "<no row>" when there is none
    bool told;      // the user was told the password was not saved
};

// The rule: a cancelled edit leaves everything as it was. Otherwise an untouched
// box keeps the stored password (no call), a typed one is written, an emptied
// one removed; the column holds the placeholder; only a password the store did
// not take is told to the user. A post that failed first behaves like one that
// did not.
TOutcome expected(const TCase& c, const QString& typed)
{
    // A new row that is cancelled never exists; an existing row keeps the placeholder it already
    // had.
    if (c.post == TPost::Cancelled)
        return {QStringLiteral("none"), c.existing ? kPlaceholder : QStringLiteral("<no row>"), false};
    switch (c.box) {
    case TBox::Untouched:
        return {QStringLiteral("none"), kPlaceholder, false};
    case TBox::Typed:
        // Only here is the user told, and only when the store could not be reached.
        return {QStringLiteral("write ") + typed, kPlaceholder, !c.reachable};
    case TBox::Emptied:
        break;
    }
    // An emptied box removes the password and is never reported to the user, even when the store
    // is unreachable.
    return {QStringLiteral("remove"), kPlaceholder, false};
}

} // namespace

TEST_F(Credentials, theEditorsPasswordBoxInEveryCombination)
{
    std::vector<TCase> cases;
    // Two choices times three times two times three gives 36 cases.
    for (bool existing : {false, true})
        for (TBox box : {TBox::Untouched, TBox::Typed, TBox::Emptied})
            for (bool reachable : {true, false})
                for (TPost post : {TPost::Succeeds, TPost::FailsThenRetried, TPost::Cancelled})
                    cases.push_back({existing, box, reachable, post});

    TTableCursor& s = core->FDServers();
    int n = 0;
    for (const TCase& c : cases) {
        // The name serves as the host, so each case's row and its user message can be told apart.
        const QString host = c.name();
        SCOPED_TRACE(host.toStdString());
        const QString typed = QStringLiteral("s\u00E9cr\u00E8t-%1").arg(++n);
        QString id;
        if (c.existing) {
            id = addAccount(host, 1883, QStringLiteral("u"));
            // Settles whatever adding the account queued, before `calls` is cleared so that only
            // this case's jobs count.
            store->answer();
        }
        store->calls.clear();
        store->reachable = c.reachable;
        QSignalSpy told(core.get(), &TTelvoraCore::userMessage);
        QSignalSpy done(core.get(), &TTelvoraCore::credentialDone);

        if (c.existing) {
            ASSERT_TRUE(s.Locate(QStringLiteral("id"), id));
            s.Edit();
        } else {
            s.Insert();
            s.SetFieldByName(QStringLiteral("port"), 1883);
            s.SetFieldByName(QStringLiteral("username"), QStringLiteral("u"));
            // Read before Post, while the inserted record is still being edited.
            id = s.FieldByName(QStringLiteral("id")).toString();
        }
        // An empty host makes Post throw, which is how every case other than Succeeds gets its
        // failed post.
        s.SetFieldByName(QStringLiteral("host"), c.post == TPost::Succeeds ? host : QString()); // host is required
        if (c.box == TBox::Typed)
            s.SetFieldByName(QStringLiteral("password"), typed);
        else if (c.box == TBox::Emptied)
            s.SetFieldByName(QStringLiteral("password"), QString());

        if (c.post == TPost::Succeeds) {
            s.Post();
        } else {
            EXPECT_THROW(s.Post(), telvora::Error);
            store->answer();
            // A post that failed must not have queued any store job.
            EXPECT_EQ(store->calls, QStringList()) << "a failed post already called the store";
            if (c.post == TPost::FailsThenRetried) {
                s.SetFieldByName(QStringLiteral("host"), host);
                s.Post();
            } else {
                s.Cancel();
            }
        }
        store->answer();

        ASSERT_LE(store->calls.size(), 1);
        TOutcome got{QStringLiteral("none"), column(id), false};
        if (!store->calls.isEmpty()) {
            EXPECT_EQ(store->calls[0].section(QLatin1Char(' '), 1, 1), id);
            // Drops the id, e.g. "write {x} pw 1" becomes "write pw 1"; section(' ', 2) keeps the
            // rest of the string, spaces included.
            got.call = store->calls[0].startsWith(QStringLiteral("write"))
                           ? QStringLiteral("write ") + store->calls[0].section(QLatin1Char(' '), 2)
                           : QStringLiteral("remove");
        }
        EXPECT_LE(told.size(), 1);
        // Counts as told only when the message starts with that sentence naming this case's host.
        got.told = told.size() == 1 &&
                   told[0][0].toString().startsWith(QStringLiteral("The password of the account %1 was not saved").arg(host));
        const TOutcome want = expected(c, typed);
        EXPECT_EQ(got.call, want.call);
        EXPECT_EQ(got.column, want.column);
        EXPECT_EQ(got.told, want.told);
        // credentialDone once per job, saying whether it worked.
        ASSERT_EQ(done.size(), store->calls.size());
        if (!done.isEmpty()) {
            EXPECT_EQ(done[0][0].toString(), id);
            // The only job's success flag must equal the reachability set for this case.
            EXPECT_EQ(done[0][1].toBool(), c.reachable);
        }
        // The typed password must never reach the log, whatever the outcome.
        EXPECT_TRUE(log.filter(typed).isEmpty()) << "a password in the log";

        // Nothing stays pending: saving again with the box untouched calls nothing.
        if (got.column != QStringLiteral("<no row>")) {
            store->calls.clear();
            saveUntouched(id);
            store->answer();
            EXPECT_EQ(store->calls, QStringList());
        }
    }
}

// ---- passwords an earlier version left in the column -----------------------

TEST(LegacyPassword, tellsTheOldScrambleFromClearText)
{
    // EnDeCrypt scrambles a value; LooksScrambled tells its output from clear text, and
    // LegacyPassword returns clear text for either form.
    const QString clear[] = {
        QStringLiteral("legacy"),                       // ASCII
        QString::fromUtf16(u"Gr\u00FC\u00DFe caf\u00E9"), // Latin-1
        QString::fromUtf16(u"\u043F\u0430\u0440\u043E\u043B\u044C"), // Cyrillic
        QString::fromUtf16(u"\U0001F511"),              // an emoji alone: its scramble lies in U+2000..U+27FF
        QString::fromUtf16(u"pw\U0001F511x"),
        QString::fromUtf16(u"100\u20AC \u2013 ok"),     // its scramble holds lone surrogates
    };
    for (const QString& password : clear) {
        SCOPED_TRACE(password.toStdString());
        EXPECT_FALSE(LooksScrambled(password));
        EXPECT_TRUE(LooksScrambled(EnDeCrypt(password)));
        EXPECT_EQ(LegacyPassword(password), password);
        EXPECT_EQ(LegacyPassword(EnDeCrypt(password)), password);
    }
    // An empty value is not taken as scrambled and maps to empty.
    EXPECT_FALSE(LooksScrambled(QString()));
    EXPECT_EQ(LegacyPassword(QString()), QString());
}

TEST_F(Credentials, startUpMovesScrambledAndClearValuesWithoutWaitingForTheStore)
{
    const QString cyrillicEmoji = QString::fromUtf16(u"\u043F\u0430\u0440\u043E\u043B\u044C\U0001F511");
    // The rows hold two scrambled values, one clear value, an empty value and a placeholder; only
    // the first three give writes.
    insertLegacy(QStringLiteral("{a}"), EnDeCrypt(QStringLiteral("legacy")));
    insertLegacy(QStringLiteral("{b}"), EnDeCrypt(cyrillicEmoji));
    insertLegacy(QStringLiteral("{c}"), QStringLiteral("clear text"));
    insertLegacy(QStringLiteral("{d}"), QStringLiteral(""));
    insertLegacy(QStringLiteral("{e}"), kPlaceholder);
    restart(true);

    // Start-up is over while the store still has every job in hand.
    EXPECT_EQ(store->calls, QStringList({QStringLiteral("write {a} legacy"), QStringLiteral("write {b} ") + cyrillicEmoji,
                                         QStringLiteral("write {c} clear text")}));
    // OpenStore has returned while all three writes are still unanswered, so start-up does not
    // wait for the store.
    EXPECT_EQ(store->unanswered(), 3u);
    // The old value stays in the column until the store confirms the write.
    EXPECT_EQ(column(QStringLiteral("{a}")), EnDeCrypt(QStringLiteral("legacy")));
    // An empty value needs no job, so its row gets the placeholder right away.
    EXPECT_EQ(column(QStringLiteral("{d}")), kPlaceholder); // nothing to move

    store->answer();
    for (const char* id : {"{a}", "{b}", "{c}", "{d}", "{e}"})
        EXPECT_EQ(column(QString::fromLatin1(id)), kPlaceholder) << id;
    for (const QString& line : log) {
        EXPECT_FALSE(line.contains(QStringLiteral("legacy")) || line.contains(QStringLiteral("clear text")) ||
                     line.contains(cyrillicEmoji))
            << line.toStdString();
    }

    store->calls.clear();
    // Every row now holds the placeholder, so a second run finds nothing to move.
    core->MoveLegacyPasswords(); // again: nothing left to move
    EXPECT_EQ(store->calls, QStringList());
}

TEST_F(Credentials, aValueTheStoreDidNotTakeStaysForTheNextStart)
{
    const QString scrambled = EnDeCrypt(QStringLiteral("legacy"));
    insertLegacy(QStringLiteral("{a}"), scrambled);
    // With the store unreachable, the write is still asked for.
    restart(false);
    EXPECT_EQ(store->calls, QStringList({QStringLiteral("write {a} legacy")}));
    store->answer();
    // A write the store did not take leaves the scrambled value, so the next start can try it
    // again.
    EXPECT_EQ(column(QStringLiteral("{a}")), scrambled);
    const QStringList lines = linesContaining(QStringLiteral("could not be moved to the credential store"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("host-{a}")));
    // The log line names the account by host and never holds the password.
    EXPECT_FALSE(lines[0].contains(QStringLiteral("legacy")));

    restart(true);
    EXPECT_EQ(store->calls, QStringList({QStringLiteral("write {a} legacy")}));
    store->answer();
    EXPECT_EQ(column(QStringLiteral("{a}")), kPlaceholder);
}

TEST_F(Credentials, aRowNotMovedYetSavedWithTheBoxUntouchedMovesItsValue)
{
    insertLegacy(QStringLiteral("{a}"), EnDeCrypt(QStringLiteral("legacy")));
    insertLegacy(QStringLiteral("{b}"), QStringLiteral("clear text"));
    restart(false);
    // The failed start-up writes are answered, and the store then becomes reachable for the saves
    // below.
    store->answer();
    store->reachable = true;
    store->calls.clear();

    // Saving with the box untouched still moves the legacy value that start-up could not, for both
    // scrambled and clear values.
    saveUntouched(QStringLiteral("{a}"));
    saveUntouched(QStringLiteral("{b}"));
    store->answer();
    EXPECT_EQ(store->calls,
              QStringList({QStringLiteral("write {a} legacy"), QStringLiteral("write {b} clear text")}));
    EXPECT_EQ(column(QStringLiteral("{a}")), kPlaceholder);
    EXPECT_EQ(column(QStringLiteral("{b}")), kPlaceholder);
}
