// The same fault of the file, met by any repository, is the same error: the
// same SQLite result code and the same judgement of whether it passes.
#include "base/Error.h"
#include "store/LocalState.h"
#include "store/SqlGateway.h"
#include "store/StorageFault.h"
#include "store/TelvoraDatabase.h"
#include "store/TlsSettings.h"
#include "support/TempHome.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

using telvora::test::TempHome;

namespace {

// The account id is reused as the server row id, the TLS settings key and part of the chat id and
// outbox topic, so all writes below touch rows of one account.
const QString kAccount = QStringLiteral("{AAAAAAAA-0000-0000-0000-000000000001}");
const QString kChat = QStringLiteral("lobby:") + kAccount;

// Each Store has its own TempHome and so its own file. The constructor runs the database steps in
// the same order start-up does: create, open, create tables, alter, open tables. It then adds
// local state and a TLS settings row for the account.
struct Store {
    TempHome home;
    TTelvoraDatabase db;
    Store()
    {
        db.CreateDB();
        db.OpenDB();
        db.CreateTables();
        db.AlterTables();
        db.OpenTables();
        TLocalState(db.ConnectionName()).Open();
        TTlsSettings(db.ConnectionName()).Write(kAccount, {});
        // Rows from before the index: a fill step has work to do.
        for (int i = 0; i < 3; ++i)
            append(QString::number(i));
        // The three history rows are appended before the search index opens, so Backfilling() is
        // true afterwards and the "search index fill" write has rows to index.
        db.Search().Open();
    }
    // Each call adds one history row to the lobby chat and returns its id; the guid tells the rows
    // apart.
    qint64 append(const QString& guid)
    {
        return db.History().Append(kChat, QStringLiteral("hello"), false, guid, QStringLiteral("anna"),
                                   QDateTime::currentDateTime());
    }
    bool exec(const QString& sql) const
    {
        QSqlQuery q(db.FDConnection());
        return q.exec(sql);
    }
};

// Another program's connection to the same file.
class OtherProgram {
public:
    // Opens a second named connection to the same file. The name is fixed, so only one
    // OtherProgram may exist at a time.
    explicit OtherProgram(const QString& path)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        EXPECT_TRUE(db.open());
    }
    ~OtherProgram()
    {
        // The query goes first so that none outlives its connection. Closing the connection also
        // ends any `begin immediate` still open.
        m_query.reset();
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }
    // `begin immediate` takes the file's write lock and keeps it until the destructor, so every
    // write from the Store meets a locked file.
    void holdWriteLock()
    {
        m_query = std::make_unique<QSqlQuery>(QSqlDatabase::database(m_name, false));
        EXPECT_TRUE(m_query->exec(QStringLiteral("begin immediate")));
    }

private:
    QString m_name = QStringLiteral("other-program");
    std::unique_ptr<QSqlQuery> m_query;
};

// One way the file can fail, the TStorageFault it must be judged as, and how to bring it about on
// a fresh Store.
struct Fault {
    const char* name;
    TStorageFault expected;
    std::function<void(Store&, OtherProgram&)> inject;
};

struct Write {
    const char* name;
    std::function<void(Store&)> run;
};

// Returns the telvora::Error the write threw, or nullopt when it returned normally. Exceptions of
// any other type are not caught here.
std::optional<telvora::Error> errorOf(const Write& write, Store& store)
{
    try {
        write.run(store);
    } catch (const telvora::Error& e) {
        return e;
    }
    return std::nullopt;
}

} // namespace

TEST(StorageFault, everyRepositoryReportsTheSameFaultWithTheSameCode)
{
    // Refused: a trigger on every table a repository writes.
    const auto refuseEverything = [](Store& s, OtherProgram&) {
        // The counter gives each trigger its own name. Seven tables times two events makes refuse1
        // to refuse14, all temporary and so limited to this connection.
        int n = 0;
        for (const char* table : {"chats", "outbox", "servers", "chatreads", "settings", "tls_settings",
                                  "chats_search_state"})
            for (const char* event : {"insert", "update"})
                ASSERT_TRUE(s.exec(QStringLiteral("create temp trigger refuse%1 before %2 on %3 "
                                                  "begin select raise(abort, 'refused here'); end")
                                       .arg(++n)
                                       .arg(QLatin1String(event), QLatin1String(table))));
    };
    const Fault faults[] = {
        {"read-only", TStorageFault::ReadOnly,
         [](Store& s, OtherProgram&) { ASSERT_TRUE(s.exec(QStringLiteral("pragma query_only = 1"))); }},
        {"locked by another program", TStorageFault::Locked, [](Store&, OtherProgram& other) { other.holdWriteLock(); }},
        {"refused by a trigger", TStorageFault::Refused, refuseEverything},
    };
    const Write writes[] = {
        {"history", [](Store& s) { s.append(QStringLiteral("new")); }},
        {"outbox",
         [](Store& s) {
             // The outbox row is written inside an explicit Transaction and committed, so the
             // fault must surface from Add or Commit.
             telvora::Transaction transaction(s.db.Gateway());
             TOutboxEntry entry;
             entry.HistoryId = 4242;
             entry.AccountId = kAccount;
             entry.ChatId = kChat;
             entry.Topic = QStringLiteral("lobby/") + kAccount;
             entry.Payload = "{}";
             s.db.Outbox().Add(transaction, entry);
             transaction.Commit();
         }},
        {"read marks", [](Store& s) { TLocalState(s.db.ConnectionName()).MarkRead(kChat, 99); }},
        {"settings", [](Store& s) { TLocalState(s.db.ConnectionName()).SetSetting(QStringLiteral("n"), QStringLiteral("v")); }},
        {"TLS settings", [](Store& s) { TTlsSettings(s.db.ConnectionName()).Write(kAccount, {true, {}, {}, {}, {}}); }},
        {"table cursor",
         [](Store& s) {
             // Every not-null column of servers is set, so on a healthy store the Post can only
             // fail because of the injected fault.
             TTableCursor& servers = s.db.FDServers;
             servers.Insert();
             servers.SetFieldByName(QStringLiteral("id"), kAccount);
             servers.SetFieldByName(QStringLiteral("host"), QStringLiteral("localhost"));
             servers.SetFieldByName(QStringLiteral("port"), 1883);
             servers.SetFieldByName(QStringLiteral("username"), QStringLiteral("anna"));
             servers.SetFieldByName(QStringLiteral("password"), QStringLiteral("-"));
             servers.SetFieldByName(QStringLiteral("enabled"), 1);
             servers.SetFieldByName(QStringLiteral("deleted"), 0);
             servers.Post();
         }},
        {"search index fill", [](Store& s) {
             // The fill step has to have work; otherwise it might write nothing and no fault would
             // show.
             ASSERT_TRUE(s.db.Search().Backfilling());
             s.db.Search().BackfillStep(10);
         }},
    };

    // First every write must pass on a healthy store, so a failure in the loop below comes from
    // the fault alone.
    for (const Write& write : writes) {
        SCOPED_TRACE(write.name);
        Store healthy;
        const std::optional<telvora::Error> error = errorOf(write, healthy);
        EXPECT_FALSE(error.has_value()) << "fails without a fault: " << error->message().toStdString();
    }
    for (const Fault& fault : faults) {
        // Holds the code of the first write that fails under this fault; each later write must
        // report that same non-zero code.
        std::optional<int> code;
        for (const Write& write : writes) {
            SCOPED_TRACE(std::string(fault.name) + " / " + write.name);
            Store store;
            // Made for every fault, even one that does not use it, so each case runs with two
            // connections open on the file.
            OtherProgram other(store.home.databasePath());
            fault.inject(store, other);
            const std::optional<telvora::Error> error = errorOf(write, store);
            ASSERT_TRUE(error.has_value()) << "the write went through";
            EXPECT_NE(error->code(), 0) << error->message().toStdString();
            EXPECT_EQ(StorageFaultOf(*error), fault.expected) << error->message().toStdString();
            if (!code)
                code = error->code();
            EXPECT_EQ(error->code(), *code) << error->message().toStdString();
        }
    }
}
