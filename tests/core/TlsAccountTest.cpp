// An account's TLS settings reach its client whenever the client is set up,
// and go with the account when it is deleted.
#include "CoreFixture.h"

#include "store/TlsSettings.h"

namespace {

TEST_F(CoreFixture, tlsSettingsReachTheClientOnSaveAndAtStartAndGoWithTheAccount)
{
    const QString id = addAccount(QStringLiteral("secure.example"), 8883, QStringLiteral("u"));
    ASSERT_NE(client(id), nullptr);
    EXPECT_EQ(client(id)->tls, telvora::TlsOptions{});

    const TTlsSettings::TRow row{true, "/ca.pem", "/me.pem", "/me.key", QByteArray(32, '\x01')};
    const telvora::TlsOptions expected{true, "/ca.pem", "/me.pem", "/me.key", QByteArray(32, '\x01')};
    TTlsSettings(core->Database().ConnectionName()).Write(id, row);
    // The editor writes the settings before it saves the account.
    TTableCursor& s = core->FDServers();
    ASSERT_TRUE(s.Locate(QStringLiteral("id"), id));
    s.Edit();
    s.SetFieldByName(QStringLiteral("username"), QStringLiteral("v"));
    s.Post();
    EXPECT_EQ(client(id)->tls, expected);

    // The next start reads them again.
    core->StopMqtts();
    core->FreeRegistries();
    core.reset();
    clients.clear();
    makeCore();
    core->OpenStore();
    core->StartMqtts();
    ASSERT_NE(client(id), nullptr);
    EXPECT_EQ(client(id)->tls, expected);

    ASSERT_TRUE(core->FDServers().Locate(QStringLiteral("id"), id));
    core->FDServers().Delete();
    EXPECT_EQ(TTlsSettings(core->Database().ConnectionName()).Read(id), std::nullopt);
}

} // namespace
