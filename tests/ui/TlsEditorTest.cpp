// The editor's TLS part: the switch's default, the stored settings, and the
// server certificate's fingerprint fetched from a real TLS listener and pinned.
#include "UiFixture.h"

#include "core/AccountCredentials.h"
#include "net/TlsOptions.h"
#include "store/TlsSettings.h"
#include "support/InstantCredentialStore.h"
#include "support/MosquittoBroker.h"
#include "support/ScriptedMqttPeer.h"
#include "support/TestCertificates.h"
#include "ui/Lang.h"
#include "ui/TlsSettingsBox.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QFile>

#include <map>

namespace {

using telvora::test::MosquittoBroker;
using telvora::test::TestCertificates;
using telvora::test::waitUntil;


class TlsEditor : public UiFixture {
protected:
    TTlsSettingsBox& box() { return *editor().tlsBox(); }
    std::optional<TTlsSettings::TRow> stored(const QString& id)
    {
        return TTlsSettings(core().Database().ConnectionName()).Read(id);
    }
    void open(int row) { form->FrServers()->ListView1Click(form->FrServers()->Model()->index(row, 0)); }
    FakeMqttClient* client(const QString& id) { return static_cast<FakeMqttClient*>(core().Mqtts()->Find(id)); }
};

TEST_F(TlsEditor, theSwitchFollowsANewAccountsPortUntilSetAndPlainAccountsStoreNothing)
{
    form->sbNewServerClick();
    EXPECT_FALSE(box().cbTls()->isChecked());
    type(editor().edPort(), "8883");
    EXPECT_TRUE(box().cbTls()->isChecked());
    EXPECT_TRUE(box().edCaFile()->isEnabled());
    type(editor().edPort(), "1883");
    EXPECT_FALSE(box().cbTls()->isChecked());
    EXPECT_FALSE(box().edCaFile()->isEnabled());
    box().cbTls()->click();
    type(editor().edPort(), "1884");
    EXPECT_TRUE(box().cbTls()->isChecked()) << "the user's choice stays";
    editor().spBack()->click();

    const QString plain = addAccount("127.0.0.1", "1883", "u");
    EXPECT_EQ(stored(plain), std::nullopt);
    EXPECT_FALSE(client(plain)->tls.enabled);
    const QString secure = addAccount("127.0.0.1", "8883", "u");
    ASSERT_NE(stored(secure), std::nullopt);
    EXPECT_TRUE(stored(secure)->enabled);
    EXPECT_TRUE(client(secure)->tls.enabled) << "the client started by the save uses the settings";

    // Opening an existing account shows its own settings, not the last row's.
    const int plainRow = plain < secure ? 0 : 1;
    open(plainRow);
    EXPECT_FALSE(box().cbTls()->isChecked());
    editor().spBack()->click();
    open(1 - plainRow);
    EXPECT_TRUE(box().cbTls()->isChecked());
    // Switching it off later is stored, and the client connects plain again.
    box().cbTls()->click();
    editor().spSave()->click();
    EXPECT_FALSE(stored(secure)->enabled);
    EXPECT_FALSE(client(secure)->tls.enabled) << "a change of the TLS part alone sets the client up again";
    // And so does switching it on again, with a CA file.
    const QString ca = home.path() + QStringLiteral("/ca.pem");
    QFile(ca).open(QIODevice::WriteOnly);
    open(1 - plainRow);
    box().cbTls()->click();
    box().edCaFile()->setText(ca);
    editor().spSave()->click();
    EXPECT_TRUE(client(secure)->tls.enabled);
    EXPECT_EQ(client(secure)->tls.caFile, ca);
}

TEST_F(TlsEditor, aFetchedFingerprintIsPinnedAndAnUnreadableFileIsRefused)
{
    TestCertificates certs;
    ASSERT_TRUE(certs.make()) << certs.errorString().toStdString();
    MosquittoBroker broker({.extraConfig = certs.brokerConfig(certs.strangerCert(), certs.strangerKey())});
    ASSERT_TRUE(broker.start()) << broker.errorString().toStdString();
    const QByteArray fingerprint = certs.fingerprint(certs.strangerCert());
    ASSERT_EQ(fingerprint.size(), 32);

    form->sbNewServerClick();
    type(editor().edHost(), broker.host());
    type(editor().edPort(), QString::number(broker.port()));
    type(editor().edUsername(), "u");
    box().cbTls()->click();
    EXPECT_FALSE(box().cbPin()->isEnabled()) << "nothing to pin before a certificate was seen";
    box().spFetch()->click();
    ASSERT_TRUE(waitUntil([&] { return !box().Fingerprint().isEmpty(); }, 10000))
        << box().lbCertificate()->text().toStdString();
    EXPECT_EQ(box().Fingerprint(), fingerprint);
    EXPECT_EQ(box().lbFingerprint()->text(), "Server certificate SHA-256: " + telvora::formatFingerprint(fingerprint));
    EXPECT_TRUE(box().lbCertificate()->text().contains("the server's certificate has an unknown issuer"))
        << box().lbCertificate()->text().toStdString();
    ASSERT_TRUE(box().cbPin()->isEnabled());
    box().cbPin()->click();

    const QString missing = certs.path("missing.pem");
    box().edCaFile()->setText(missing);
    editor().spSave()->click();
    EXPECT_EQ(editor().lbError()->text(), QStringLiteral("The file %1 cannot be read.").arg(missing));
    EXPECT_TRUE(editor().Adding()) << "the account waits to be corrected";
    box().edCaFile()->clear();
    editor().spSave()->click();
    const QString id = servers().FieldByName(QStringLiteral("id")).toString();
    ASSERT_NE(stored(id), std::nullopt);
    EXPECT_EQ(stored(id)->pinSha256, fingerprint);
    EXPECT_EQ(client(id)->tls.pinSha256, fingerprint);

    open(0);
    EXPECT_TRUE(box().cbPin()->isChecked());
    EXPECT_EQ(box().Fingerprint(), fingerprint);

    // A closed listener is a plain message, not a hang.
    broker.stop();
    box().spFetch()->click();
    ASSERT_TRUE(waitUntil([&] { return box().lbCertificate()->text().startsWith("Cannot fetch the certificate: "); },
                          10000))
        << box().lbCertificate()->text().toStdString();
    EXPECT_TRUE(box().cbPin()->isChecked()) << "a failed look changes nothing";
}

// The key passphrase box is masked like the password box: what is typed
// reaches the client the save sets up and the credential store, never the
// database file; the reopened editor shows the stand-in, left untouched it
// keeps the passphrase, emptied it removes it.
TEST_F(TlsEditor, theKeyPassphraseIsMaskedAndGoesToTheCredentialStore)
{
    auto owned = std::make_unique<telvora::test::InstantCredentialStore>();
    telvora::test::InstantCredentialStore& store = *owned;
    core().SetCredentialStore(std::move(owned));
    const QString cert = home.path() + QStringLiteral("/client.pem");
    const QString key = home.path() + QStringLiteral("/client.key");
    for (const auto& [file, text] : {std::pair{cert, "-----BEGIN CERTIFICATE-----\n"},
                                     std::pair{key, "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"}}) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }

    form->sbNewServerClick();
    EXPECT_EQ(box().edKeyPassphrase()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(box().edKeyPassphrase()->text().isEmpty()) << "a new account has none";
    type(editor().edHost(), "127.0.0.1");
    type(editor().edPort(), "8883");
    type(editor().edUsername(), "u");
    box().edCertFile()->setText(cert);
    box().edKeyFile()->setText(key);
    type(box().edKeyPassphrase(), "typed secret");
    editor().spSave()->click();
    const QString id = servers().FieldByName(QStringLiteral("id")).toString();
    ASSERT_NE(client(id), nullptr);
    EXPECT_EQ(client(id)->tls.keyPassphrase, "typed secret");
    EXPECT_EQ(store.held[TAccountCredentials::PassphraseKey(id)], "typed secret");

    open(0);
    EXPECT_EQ(box().edKeyPassphrase()->text(), TAccountCredentials::Placeholder());
    EXPECT_FALSE(box().Changed());
    type(editor().edUsername(), "v");
    editor().spSave()->click();
    EXPECT_EQ(client(id)->tls.keyPassphrase, "typed secret") << "untouched, it stays";
    EXPECT_EQ(store.held[TAccountCredentials::PassphraseKey(id)], "typed secret");
    for (const QString& file : {home.databasePath(), home.databasePath() + QStringLiteral("-wal")}) {
        QFile database(file);
        EXPECT_FALSE((database.open(QIODevice::ReadOnly) ? database.readAll() : QByteArray()).contains("typed secret"))
            << file.toStdString();
    }

    open(0);
    type(box().edKeyPassphrase(), "");
    EXPECT_TRUE(box().Changed()) << "emptying the passphrase alone is a change to save";
    editor().spSave()->click();
    EXPECT_TRUE(client(id)->tls.keyPassphrase.isEmpty());
    EXPECT_EQ(store.held.count(TAccountCredentials::PassphraseKey(id)), 0u);
}

TEST_F(TlsEditor, readsGermanUnderAGermanLocale)
{
    start(QLocale(QLocale::German, QLocale::Germany));
    form->sbNewServerClick();
    EXPECT_EQ(box().cbTls()->text(), QStringLiteral("Sichere Verbindung (TLS)"));
    EXPECT_EQ(box().cbPin()->text(), QStringLiteral("Nur dieses Zertifikat annehmen (Pin)"));
    EXPECT_EQ(box().lbFingerprint()->text(), QStringLiteral("Noch kein Serverzertifikat gesehen"));
    EXPECT_EQ(box().edCaFile()->placeholderText(), QStringLiteral("Vertrauensspeicher des Systems"));
    EXPECT_EQ(box().edKeyPassphrase()->placeholderText(), QStringLiteral("Nur für einen verschlüsselten Schlüssel"));
    for (const char* reason : {"the server's certificate has expired", "the server's certificate has an unknown issuer",
                               "the server's certificate is for another host name"})
        EXPECT_NE(TLang::Text(reason), QString::fromUtf8(reason));
}

// The fingerprint and the certificate's details wrap: the editor gives its TLS
// part the height of its wrapped lines, at the window's usual, narrowest and a
// wide width, in English and in German, and again when a fetch adds details.
TEST_F(TlsEditor, theWrappedFingerprintAndDetailsGetTheirHeight)
{
    const QString id = addAccount("127.0.0.1", "8883", "u");
    TTlsSettings(core().Database().ConnectionName()).Write(id, {true, {}, {}, {}, QByteArray(32, '\xab')});
    for (const QLocale& locale :
         {QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::German, QLocale::Germany)}) {
        start(locale);
        for (const int width : {384, form->minimumSizeHint().width(), 700}) {
            SCOPED_TRACE(locale.name().toStdString() + " at " + std::to_string(width));
            form->resize(width, 567);
            open(0);
            for (const QString& details :
                 {QString(), QStringLiteral("CN=a server with a rather long name\nValid until 1/1/27\nTrusted")}) {
                box().lbCertificate()->setText(details);
                QApplication::processEvents(); // the layout's request, then the list's delayed relayout
                QApplication::processEvents();
                ASSERT_TRUE(box().isVisible());
                EXPECT_EQ(box().height(), box().heightForWidth(box().width()));
                for (QLabel* label : {box().lbFingerprint(), box().lbCertificate()}) {
                    EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
                    EXPECT_LE(label->geometry().bottom(), box().rect().bottom());
                }
            }
            if (width < 600) // the case in question: the fingerprint wraps
                EXPECT_GT(box().lbFingerprint()->height(), box().lbFingerprint()->fontMetrics().height());
            // Scrolled to the end, the part's last line shows, also in the shortest window.
            form->resize(width, 1);
            auto* list = editor().findChild<QAbstractItemView*>(QStringLiteral("lbNewServer"));
            list->scrollToBottom();
            QApplication::processEvents();
            const QRect pin(box().cbPin()->mapTo(list->viewport(), QPoint()), box().cbPin()->size());
            EXPECT_TRUE(list->viewport()->rect().contains(pin)) << form->height() << " high";
            editor().spBack()->click();
        }
    }
}

} // namespace
