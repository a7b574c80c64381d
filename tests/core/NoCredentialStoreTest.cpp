/*
 * Checks that when no credential store can be reached, adding an account tells the user once,
 * naming the account, keeps the password out of that message and the log, stores a placeholder
 * instead, and still sets up a working client.
 */
#include "CoreFixture.h"

#include <QSignalSpy>
#include <QSqlQuery>

// This program runs with a session bus address that leads nowhere.
TEST_F(CoreFixture, withoutACredentialStoreTheUserIsToldAndNoPasswordIsStored)
{
    QSignalSpy told(core.get(), &TTelvoraCore::userMessage);
    QSignalSpy done(core.get(), &TTelvoraCore::credentialDone);
    const QString id = addAccount(QStringLiteral("srv"), 1883, QStringLiteral("u"), QStringLiteral("hunter2"));
    ASSERT_TRUE(done.wait(20000));
    EXPECT_FALSE(done[0][1].toBool());
    ASSERT_EQ(told.size(), 1);
    const QString message = told[0][0].toString();
    EXPECT_TRUE(message.contains(QStringLiteral("password of the account srv was not saved"))) << message.toStdString();
    EXPECT_FALSE(message.contains(QStringLiteral("hunter2")));
    EXPECT_EQ(linesContaining(message).size(), 1);
    EXPECT_TRUE(log.filter(QStringLiteral("hunter2")).isEmpty());

    QSqlQuery q(core->Database().FDConnection());
    ASSERT_TRUE(q.exec(QStringLiteral("select password from servers")));
    ASSERT_TRUE(q.next());
    // The password column holds the core's placeholder rather than the typed password.
    EXPECT_EQ(q.value(0).toString(), TTelvoraCore::PasswordPlaceholder());
    EXPECT_NE(client(id), nullptr); // the account itself works
}
