#include "CoreFixture.h"
#include "SecretService.h"
#include "core/CoreFunctions.h"
#include "base/Error.h"

#include <QEventLoop>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTimer>

namespace {

// One Secret Service for the whole program, also across --gtest_repeat: the
// keychain's D-Bus connection is made once per process and ends the process
// with SIGTERM once its bus has gone, so the bus must outlive every test.
class SecretServiceEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        service = std::make_unique<SecretService>();
        started = service->start();
    }
    void TearDown() override { service.reset(); }

    std::unique_ptr<SecretService> service;
    bool started = false;
};

auto* const s_environment =
    static_cast<SecretServiceEnvironment*>(::testing::AddGlobalTestEnvironment(new SecretServiceEnvironment));

class AccountPasswords : public CoreFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(s_environment->started) << s_environment->service->errorString().toStdString();
        CoreFixture::SetUp();
    }

    // What the credential store holds for the account; "<none>" when nothing.
    QString stored(const QString& id)
    {
        QString result = QStringLiteral("<timeout>");
        QEventLoop loop;
        core->Credentials().Read(id, [&](bool ok, const QString& password, const QString&) {
            result = ok ? password : QStringLiteral("<none>");
            loop.quit();
        });
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        return result;
    }
    QString column(const QString& id)
    {
        QSqlQuery q(core->Database().FDConnection());
        q.prepare(QStringLiteral("select password from servers where id = ?"));
        q.addBindValue(id);
        return q.exec() && q.next() ? q.value(0).toString() : QStringLiteral("<no row>");
    }
    // Edits the account's password field (null: leave it) and posts; waits for a credential job if one runs.
    void save(const QString& id, const QString& password, bool expectJob)
    {
        TTableCursor& s = core->FDServers();
        ASSERT_TRUE(s.Locate(QStringLiteral("id"), id));
        QSignalSpy done(core.get(), &TTelvoraCore::credentialDone);
        s.Edit();
        s.SetFieldByName(QStringLiteral("host"), QStringLiteral("h") + QString::number(++m_saves));
        if (!password.isNull())
            s.SetFieldByName(QStringLiteral("password"), password);
        s.Post();
        if (expectJob) {
            ASSERT_TRUE(done.wait(10000));
            EXPECT_TRUE(done[0][1].toBool());
        } else {
            EXPECT_FALSE(done.wait(300));
        }
    }

    int m_saves = 0;
};

} // namespace

TEST_F(AccountPasswords, aTypedPasswordGoesToTheStoreAndAnUntouchedOneStaysAsItIs)
{
    const QString secret = QString::fromUtf16(u"s3cr\u00E9t \u2000\U0001F511");
    QSignalSpy done(core.get(), &TTelvoraCore::credentialDone);
    const QString id = addAccount(QStringLiteral("h"), 1883, QStringLiteral("ACME\\jdoe"), secret);
    ASSERT_TRUE(done.wait(10000));
    EXPECT_EQ(stored(id), secret);
    EXPECT_EQ(column(id), TTelvoraCore::PasswordPlaceholder());
    EXPECT_EQ(core->FDServers().FieldByName(QStringLiteral("password")).toString(), TTelvoraCore::PasswordPlaceholder());

    save(id, QString(), false); // re-saved without retyping: no job, nothing changes
    EXPECT_EQ(stored(id), secret);
    save(id, QStringLiteral("other"), true);
    EXPECT_EQ(stored(id), QStringLiteral("other"));
    save(id, QStringLiteral(""), true); // emptied: removed
    EXPECT_EQ(stored(id), QStringLiteral("<none>"));
    EXPECT_EQ(column(id), TTelvoraCore::PasswordPlaceholder());

    save(id, QStringLiteral("again"), true);
    QSignalSpy removed(core.get(), &TTelvoraCore::credentialDone);
    ASSERT_TRUE(core->FDServers().Locate(QStringLiteral("id"), id));
    core->FDServers().Delete();
    ASSERT_TRUE(removed.wait(10000));
    EXPECT_EQ(stored(id), QStringLiteral("<none>"));

    for (const QString& line : log) {
        EXPECT_FALSE(line.contains(secret));
        EXPECT_FALSE(line.contains(QStringLiteral("other")));
    }
}

TEST_F(AccountPasswords, aPasswordAnEarlierVersionScrambledMovesToTheStoreOnSave)
{
    const QString id = addAccount(QStringLiteral("h"), 1883, QStringLiteral("u"));
    QSqlQuery q(core->Database().FDConnection());
    q.prepare(QStringLiteral("update servers set password = ? where id = ?"));
    q.addBindValue(EnDeCrypt(QStringLiteral("legacy")));
    q.addBindValue(id);
    ASSERT_TRUE(q.exec());
    core->FDServers().Refresh();
    save(id, QString(), true);
    EXPECT_EQ(stored(id), QStringLiteral("legacy"));
    EXPECT_EQ(column(id), TTelvoraCore::PasswordPlaceholder());
}

TEST_F(AccountPasswords, aFailedPostKeepsTheTypedPasswordAndCancelDropsIt)
{
    const QString id = addAccount(QStringLiteral("h"), 1883, QStringLiteral("u"));
    TTableCursor& s = core->FDServers();
    ASSERT_TRUE(s.Locate(QStringLiteral("id"), id));
    s.Edit();
    s.SetFieldByName(QStringLiteral("password"), QStringLiteral("typed"));
    s.SetFieldByName(QStringLiteral("host"), QString());
    EXPECT_THROW(s.Post(), telvora::Error); // host is required
    QSignalSpy done(core.get(), &TTelvoraCore::credentialDone);
    s.SetFieldByName(QStringLiteral("host"), QStringLiteral("fixed"));
    s.Post();
    ASSERT_TRUE(done.wait(10000));
    EXPECT_EQ(stored(id), QStringLiteral("typed"));

    s.Edit();
    s.SetFieldByName(QStringLiteral("password"), QStringLiteral("dropped"));
    s.SetFieldByName(QStringLiteral("host"), QString());
    EXPECT_THROW(s.Post(), telvora::Error);
    s.Cancel();
    save(id, QString(), false);
    EXPECT_EQ(stored(id), QStringLiteral("typed"));
}
