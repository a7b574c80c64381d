// The accounts service: each command reaches exactly its account's client,
// secrets and rows, and a post on the cursor itself takes the same road.
#include "CoreFixture.h"
#include "support/InstantCredentialStore.h"
#include "support/LoopbackSocket.h"

#include "core/Accounts.h"
#include "core/CoreFunctions.h"
#include "base/Error.h"

#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QSqlQuery>

#include <map>

#include <unistd.h>

namespace {

using telvora::Account;
using telvora::Accounts;
using TAction = PendingCredential::TAction;

class AccountsService : public CoreFixture {
protected:
    void SetUp() override
    {
        CoreFixture::SetUp();
        auto owned = std::make_unique<telvora::test::InstantCredentialStore>();
        store = owned.get();
        core->SetCredentialStore(std::move(owned));
        core->StartMqtts();
    }
    Accounts& accounts() { return core->Accounts(); }
    QString save(const QString& host, const QString& password)
    {
        Account account = Accounts::NewAccount();
        account.host = host;
        account.port = 1883;
        account.username = QStringLiteral("u");
        return accounts().Save(account, PendingCredential{{}, TAction::Set, password});
    }
    QString column(const QString& id)
    {
        QSqlQuery q(core->Database().FDConnection());
        q.prepare(QStringLiteral("select password from servers where id = ?"));
        q.addBindValue(id);
        return q.exec() && q.next() ? q.value(0).toString() : QStringLiteral("<no row>");
    }
    telvora::test::InstantCredentialStore* store = nullptr;
};

TEST_F(AccountsService, saveAndRemoveReachOnlyTheirAccount)
{
    QSignalSpy changed(&accounts(), &Accounts::changed);
    QSignalSpy removed(&accounts(), &Accounts::removed);
    const QString a = save(QStringLiteral("a.example"), QStringLiteral("pa"));
    const QString b = save(QStringLiteral("b.example"), QStringLiteral("pb"));
    ASSERT_EQ(changed.size(), 2);
    EXPECT_EQ(changed[0][0].toString(), a);
    ASSERT_NE(client(a), nullptr);
    ASSERT_NE(client(b), nullptr);
    EXPECT_EQ(client(a)->Host(), QStringLiteral("a.example"));
    EXPECT_EQ(client(a)->activations.last(), true);
    EXPECT_EQ(store->held[a], QStringLiteral("pa"));
    EXPECT_EQ(column(a), TTelvoraCore::PasswordPlaceholder());
    EXPECT_EQ(accounts().Model()->rowCount(), 2) << "the list shows what was written";
    EXPECT_EQ(core->FDServers().FieldByName(QStringLiteral("id")).toString(), b) << "the last written is current";

    // Another server for a: its client is set up again, b's is left alone.
    const QList<bool> bBefore = client(b)->activations;
    const QPointer<FakeMqttClient> clientA = client(a);
    Account moved = *accounts().Find(a);
    moved.host = QStringLiteral("elsewhere.example");
    moved.port.reset();
    accounts().SetTls(a, {true, {}, {}, {}, QByteArray(32, '\x07')});
    store->calls.clear();
    EXPECT_EQ(accounts().Save(moved), a);
    EXPECT_EQ(changed.size(), 3);
    EXPECT_EQ(changed.last()[0].toString(), a);
    EXPECT_EQ(client(a), clientA) << "the same client, set up again";
    EXPECT_EQ(client(a)->Host(), QStringLiteral("elsewhere.example"));
    EXPECT_EQ(client(a)->Port(), 0);
    EXPECT_TRUE(client(a)->tls.enabled);
    EXPECT_EQ(client(a)->tls.pinSha256, QByteArray(32, '\x07'));
    EXPECT_EQ(client(b)->activations, bBefore);
    EXPECT_TRUE(store->calls.isEmpty()) << "an untouched password is not touched";

    // Refused before anything is written: nothing announced, nothing changed.
    Account blank = moved;
    blank.username.clear();
    try {
        accounts().Save(blank);
        ADD_FAILURE() << "saved without a user name";
    } catch (const telvora::Error& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Field 'username' must have a value."));
    }
    EXPECT_EQ(changed.size(), 3);
    EXPECT_EQ(accounts().Find(a)->username, QStringLiteral("u"));

    accounts().Remove(a);
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed[0][0].toString(), a);
    EXPECT_EQ(core->Mqtts()->Find(a), nullptr);
    EXPECT_TRUE(clientA.isNull()) << "its client is stopped and freed";
    EXPECT_EQ(client(b)->activations, bBefore);
    EXPECT_EQ(accounts().Find(a), std::nullopt);
    EXPECT_EQ(accounts().Tls(a), std::nullopt);
    EXPECT_EQ(store->held.count(a), 0u);
    EXPECT_EQ(store->held[b], QStringLiteral("pb"));
    EXPECT_EQ(accounts().Model()->rowCount(), 1);
    ASSERT_EQ(accounts().All().size(), 1);
    EXPECT_EQ(accounts().All()[0].id, b);
}

// A save with the password box untouched moves a password an earlier version
// left in the column, as a post on the cursor does; a typed or emptied one
// wins over it. The column ends as the placeholder either way.
TEST_F(AccountsService, aSaveMovesALegacyPasswordUnlessTheBoxSaysOtherwise)
{
    struct Case {
        const char* name;
        QString columnBefore;
        std::optional<PendingCredential> box;
        QString call;
    };
    const QString clear = QStringLiteral("old clear");
    const Case cases[] = {
        {"placeholder, untouched", TTelvoraCore::PasswordPlaceholder(), std::nullopt, {}},
        {"clear, untouched", clear, std::nullopt, "write %1 old clear"},
        {"scrambled, untouched", EnDeCrypt(clear), std::nullopt, "write %1 old clear"},
        {"clear, typed", clear, PendingCredential{{}, TAction::Set, "typed"}, "write %1 typed"},
        {"clear, emptied", clear, PendingCredential{{}, TAction::Remove, {}}, "remove %1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = save(QString::fromLatin1(c.name), QStringLiteral("first"));
        QSqlQuery q(core->Database().FDConnection());
        q.prepare(QStringLiteral("update servers set password = ? where id = ?"));
        q.addBindValue(c.columnBefore);
        q.addBindValue(id);
        ASSERT_TRUE(q.exec());
        store->calls.clear();
        accounts().Save(*accounts().Find(id), c.box);
        EXPECT_EQ(store->calls, c.call.isEmpty() ? QStringList() : QStringList{c.call.arg(id)});
        EXPECT_EQ(column(id), TTelvoraCore::PasswordPlaceholder());
    }
}

// Older code and tests post and delete on the cursor: the same announcements,
// the same client and secrets handling.
TEST_F(AccountsService, aPostOrDeleteOnTheCursorTakesTheServicesRoad)
{
    QSignalSpy changed(&accounts(), &Accounts::changed);
    QSignalSpy removed(&accounts(), &Accounts::removed);
    const QString id = addAccount(QStringLiteral("cursor.example"), 1884, QStringLiteral("u"), QStringLiteral("pw"));
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].toString(), id);
    ASSERT_NE(client(id), nullptr);
    EXPECT_EQ(client(id)->Port(), 1884);
    EXPECT_EQ(store->held[id], QStringLiteral("pw"));
    const Account account = *accounts().Find(id);
    EXPECT_EQ(account.host, QStringLiteral("cursor.example"));

    ASSERT_TRUE(core->FDServers().Locate(QStringLiteral("id"), id));
    core->FDServers().Delete();
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed[0][0].toString(), id);
    EXPECT_EQ(core->Mqtts()->Find(id), nullptr);
    EXPECT_EQ(store->held.count(id), 0u);
}

} // namespace

// A certificate fetch answers on the window's thread with what went wrong,
// and a fetch given up (the editor closed or fetched again) answers nobody:
// the answer of the next fetch, which runs after it, shows that it had its chance.
TEST_F(AccountsService, aCertificateFetchAnswersOnlyWhileItIsWanted)
{
    quint16 closedPort = 0;
    const int probe = telvora::test::listenOnLoopback(0, closedPort);
    ASSERT_GE(probe, 0);
    ::close(probe);

    QObject context;
    QStringList answers;
    const auto fetch = [&](const QString& name) {
        return accounts().FetchCertificate(QStringLiteral("127.0.0.1"), closedPort, {}, {}, &context,
                                           [&answers, name](const telvora::CertificateLook& look) {
                                               EXPECT_FALSE(look.error.isEmpty());
                                               answers << name;
                                           });
    };
    fetch(QStringLiteral("given up"))();
    fetch(QStringLiteral("wanted"));
    QElapsedTimer waited;
    waited.start();
    while (answers.isEmpty() && waited.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(answers, QStringList{QStringLiteral("wanted")});
}
