// An account's TLS settings reach its client whenever the client is set up,
// and go with the account when it is deleted.
#include "CoreFixture.h"

#include "core/AccountCredentials.h"
#include "store/TlsSettings.h"

#include <QFile>

#include <functional>
#include <map>
#include <utility>
#include <vector>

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

// A credential store whose jobs wait until the test answers them, as the
// platform's store answers later on the window's thread.
class DeferredStore : public telvora::CredentialStore {
public:
    std::map<QString, QString> held;
    QStringList reads;

    void Write(const QString& key, const QString& secret, TDone done) override
    {
        m_waiting.push_back([=, this] {
            held[key] = secret;
            done(true, {});
        });
    }
    void Read(const QString& key, TReadDone done) override
    {
        reads << key;
        m_waiting.push_back([=, this] {
            const auto it = held.find(key);
            done(it != held.end(), it != held.end() ? it->second : QString(), QStringLiteral("not found"));
        });
    }
    void Remove(const QString& key, TDone done) override
    {
        m_waiting.push_back([=, this] {
            held.erase(key);
            done(true, {});
        });
    }
    void answer()
    {
        std::vector<std::function<void()>> waiting;
        waiting.swap(m_waiting);
        for (const auto& job : waiting)
            job();
    }

private:
    std::vector<std::function<void()>> m_waiting;
};

// The passphrase of an encrypted client key: kept in the credential store
// beside the password under a key of its own, read when the client is set up
// (also when the store answers only after the client started), handed over by
// the editor before the post, and gone with the account. Never in the
// database file or the log.
TEST_F(CoreFixture, anEncryptedKeysPassphraseComesFromTheStoreAndGoesWithTheAccount)
{
    auto owned = std::make_unique<DeferredStore>();
    DeferredStore& store = *owned;
    core->SetCredentialStore(std::move(owned));
    TAccountCredentials& credentials = core->AccountCredentials();
    using TAction = PendingCredential::TAction;

    const QString encrypted = home.path() + QStringLiteral("/encrypted.key");
    const QString plain = home.path() + QStringLiteral("/plain.key");
    for (const auto& [file, header] : {std::pair{encrypted, "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"},
                                       std::pair{plain, "-----BEGIN PRIVATE KEY-----\n"}}) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(header);
    }
    const QString id = addAccount(QStringLiteral("secure.example"), 8883, QStringLiteral("u"), QStringLiteral("pw"));
    const QString key = TAccountCredentials::PassphraseKey(id);
    ASSERT_NE(key, id);
    store.answer();
    ASSERT_EQ(store.held[id], QStringLiteral("pw"));
    store.held[key] = QStringLiteral("from the store");
    TTlsSettings settings(core->Database().ConnectionName());
    const auto post = [&](std::optional<PendingCredential> change = std::nullopt) {
        ASSERT_TRUE(core->FDServers().Locate(QStringLiteral("id"), id));
        if (change)
            credentials.SetKeyPassphrase(*change);
        core->FDServers().Edit();
        core->FDServers().SetFieldByName(QStringLiteral("description"), QStringLiteral("saved"));
        core->FDServers().Post();
    };

    // A key in clear text asks the store nothing.
    settings.Write(id, {true, {}, QStringLiteral("/me.pem"), plain, {}});
    post();
    EXPECT_TRUE(store.reads.isEmpty());
    EXPECT_TRUE(client(id)->tls.keyPassphrase.isEmpty());

    // The store answers after the client was set up: set up again, and it tries at once.
    settings.Write(id, {true, {}, QStringLiteral("/me.pem"), encrypted, {}});
    post();
    EXPECT_EQ(store.reads, QStringList{key});
    EXPECT_TRUE(client(id)->tls.keyPassphrase.isEmpty());
    const int reconnects = client(id)->reconnects;
    store.answer();
    EXPECT_EQ(client(id)->tls.keyPassphrase, QStringLiteral("from the store"));
    EXPECT_EQ(client(id)->reconnects, reconnects + 1);

    // Typed in the editor: the client the post sets up has it, then the store.
    post(PendingCredential{id, TAction::Set, QStringLiteral("typed")});
    EXPECT_EQ(client(id)->tls.keyPassphrase, QStringLiteral("typed"));
    store.answer();
    EXPECT_EQ(store.held[key], QStringLiteral("typed"));
    EXPECT_EQ(store.held[id], QStringLiteral("pw")) << "the password is another entry";

    // A typed passphrase dropped by a cancel never reaches the store or the client.
    credentials.SetKeyPassphrase({id, TAction::Set, QStringLiteral("cancelled")});
    core->FDServers().Edit();
    core->FDServers().Cancel();
    post();
    store.answer();
    EXPECT_EQ(store.held[key], QStringLiteral("typed"));
    EXPECT_EQ(client(id)->tls.keyPassphrase, QStringLiteral("typed"));

    // Emptied: removed from the store, and the client has none.
    post(PendingCredential{id, TAction::Remove, {}});
    EXPECT_TRUE(client(id)->tls.keyPassphrase.isEmpty());
    store.answer();
    EXPECT_EQ(store.held.count(key), 0u);

    post(PendingCredential{id, TAction::Set, QStringLiteral("typed")});
    store.answer();
    for (const QString& file : {home.databasePath(), home.databasePath() + QStringLiteral("-wal")}) {
        QFile database(file);
        const QByteArray bytes = database.open(QIODevice::ReadOnly) ? database.readAll() : QByteArray();
        EXPECT_FALSE(bytes.contains("typed") || bytes.contains("from the store")) << file.toStdString();
    }
    for (const QString& line : log)
        EXPECT_FALSE(line.contains(QStringLiteral("typed")) || line.contains(QStringLiteral("from the store")));

    ASSERT_TRUE(core->FDServers().Locate(QStringLiteral("id"), id));
    core->FDServers().Delete();
    store.answer();
    EXPECT_TRUE(store.held.empty());
}

} // namespace
