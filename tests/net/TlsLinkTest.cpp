// The link over TLS against a real mosquitto TLS listener, with certificates
// the test makes: which certificates are accepted, which are refused and
// with what reason, and that messages flow through an accepted connection.
// The system's trust store is the test CA (SSL_CERT_FILE), so "trusted by
// the system" and "trusted through the account's CA file" are both real.
#include "mqtt/client/qvMQTTClient.h"
#include "net/TlsStream.h"
#include "support/DrivenTimer.h"
#include "support/MosquittoBroker.h"
#include "support/QtPrinters.h"
#include "support/ScriptedMqttPeer.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using telvora::TlsOptions;
using telvora::test::DrivenClock;
using telvora::test::MosquittoBroker;
using telvora::test::TestCertificates;
using telvora::test::waitUntil;

namespace {

TestCertificates* certs = nullptr;

class TlsEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        certs = new TestCertificates;
        ASSERT_TRUE(certs->make()) << certs->errorString().toStdString();
        qputenv("SSL_CERT_FILE", certs->caFile().toLocal8Bit());
        qputenv("SSL_CERT_DIR", certs->path("no-such-dir").toLocal8Bit());
    }
    void TearDown() override
    {
        delete certs;
        certs = nullptr;
    }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new TlsEnvironment);

// One client with its monitor lines and what it received.
struct Probe {
    Probe(DrivenClock& clock, const MosquittoBroker& broker, const TlsOptions& tls)
        : client(nullptr, clock.factory())
    {
        client.SetHost(broker.host());
        client.SetPort(broker.port());
        client.SetClientID(QStringLiteral("tls-probe"));
        client.SetClean(true);
        client.Link->SetTls(tls);
        client.OnMon = [this](TqvMQTTClient&, const QString& s) { monitor << s; };
        client.OnMsg = [this](TqvMQTTClient&, const QString& t, const QString& m, TMQTTQOSType, bool) {
            received << t + QLatin1Char('=') + m;
        };
    }
    // The monitor and the last failure, which the owner shows as the account's state and logs.
    QString log() const { return monitor.join('\n') + "\nLast error: " + client.LastError(); }

    TqvMQTTClient client;
    QStringList monitor;
    QStringList received;
};

struct Case {
    const char* name;
    QString (TestCertificates::*cert)() const;
    QString (TestCertificates::*key)() const;
    bool requireClientCert;
    std::function<TlsOptions()> account;
    const char* refusal; // empty: accepted
};

TlsOptions secured()
{
    return TlsOptions{.enabled = true};
}

class TlsAccount : public ::testing::TestWithParam<Case> {};

TEST_P(TlsAccount, isAcceptedOrRefusedWithItsReason)
{
    const Case& c = GetParam();
    MosquittoBroker broker(
        {.extraConfig = certs->brokerConfig((certs->*c.cert)(), (certs->*c.key)(), c.requireClientCert)});
    ASSERT_TRUE(broker.start()) << broker.errorString().toStdString();
    DrivenClock clock;
    Probe probe(clock, broker, c.account());
    probe.client.Activate(true);
    clock.advance(100);

    if (*c.refusal) {
        ASSERT_TRUE(waitUntil([&] { return probe.log().contains(QLatin1String(c.refusal)); }, 10000))
            << probe.log().toStdString() << "\n" << broker.log().toStdString();
        EXPECT_FALSE(probe.client.Online());
        EXPECT_FALSE(probe.client.Link->Connected());
        return;
    }
    ASSERT_TRUE(waitUntil([&] { return probe.client.Online(); }, 10000))
        << probe.log().toStdString() << "\n" << broker.log().toStdString();
    EXPECT_TRUE(probe.client.Link->Secured());
    probe.client.Link->SetTls({});
    EXPECT_TRUE(probe.client.Link->Secured()) << "options for later connections change nothing now";
    probe.client.Subscribe("own/#", qtAT_LEAST_ONCE);
    ASSERT_TRUE(waitUntil([&] { return probe.client.InFlight.Count() == 0; }, 10000));
    // Larger than one TLS record, so a message is written in several pieces.
    const QString big(100000, QLatin1Char('x'));
    probe.client.Publish("own/small", QString::fromUtf8("grüße"), qtAT_LEAST_ONCE, false);
    probe.client.Publish("own/big", big, qtEXACTLY_ONCE, false);
    ASSERT_TRUE(waitUntil([&] { return probe.received.size() == 2 && probe.client.InFlight.Count() == 0; }, 10000))
        << probe.log().toStdString();
    EXPECT_EQ(probe.received, (QStringList{QString::fromUtf8("own/small=grüße"), "own/big=" + big}));
    probe.client.Activate(false);
    EXPECT_TRUE(waitUntil([&] { return broker.log().contains("tls-probe disconnected"); }, 5000))
        << broker.log().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsAccount,
    ::testing::Values(
        Case{"trustedBySystem", &TestCertificates::serverCert, &TestCertificates::serverKey, false, secured, ""},
        Case{"unknownIssuer", &TestCertificates::strangerCert, &TestCertificates::strangerKey, false, secured,
             "Certificate refused: the server's certificate has an unknown issuer (SHA-256 "},
        Case{"wrongHost", &TestCertificates::wrongHostCert, &TestCertificates::wrongHostKey, false, secured,
             "Certificate refused: the server's certificate is for another host name"},
        Case{"expired", &TestCertificates::expiredCert, &TestCertificates::expiredKey, false, secured,
             "Certificate refused: the server's certificate has expired"},
        Case{"trustedByCaFile", &TestCertificates::strangerCert, &TestCertificates::strangerKey, false,
             [] { return TlsOptions{.enabled = true, .caFile = certs->path("otherca.pem")}; }, ""},
        Case{"pinned", &TestCertificates::strangerCert, &TestCertificates::strangerKey, false,
             [] {
                 return TlsOptions{.enabled = true, .pinSha256 = certs->fingerprint(certs->strangerCert())};
             },
             ""},
        Case{"pinnedButChanged", &TestCertificates::serverCert, &TestCertificates::serverKey, false,
             [] {
                 return TlsOptions{.enabled = true, .pinSha256 = certs->fingerprint(certs->strangerCert())};
             },
             "Certificate refused: it is not the pinned certificate"},
        Case{"clientCertificate", &TestCertificates::serverCert, &TestCertificates::serverKey, true,
             [] {
                 return TlsOptions{
                     .enabled = true, .certFile = certs->clientCert(), .keyFile = certs->clientKey()};
             },
             ""},
        Case{"clientCertificateMissing", &TestCertificates::serverCert, &TestCertificates::serverKey, true, secured,
             "the server requires a client certificate"},
        Case{"clientKeyUnreadable", &TestCertificates::serverCert, &TestCertificates::serverKey, true,
             [] {
                 return TlsOptions{.enabled = true,
                                   .certFile = certs->clientCert(),
                                   .keyFile = certs->path("missing.key")};
             },
             "TLS: cannot read the client key"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The wrong kind of port on either side ends the attempt with a sentence
// that says so, well within the connect's time-out.
TEST(TlsPorts, aMismatchIsAClearErrorAndNoHang)
{
    MosquittoBroker tlsBroker({.extraConfig = certs->brokerConfig(certs->serverCert(), certs->serverKey())});
    MosquittoBroker plainBroker;
    ASSERT_TRUE(tlsBroker.start()) << tlsBroker.errorString().toStdString();
    ASSERT_TRUE(plainBroker.start()) << plainBroker.errorString().toStdString();

    struct Mismatch {
        const MosquittoBroker* broker;
        TlsOptions tls;
        QString error;
    } cases[] = {
        {&plainBroker, secured(), "TLS handshake failed: "},
        // The listener drops a connection whose first bytes are no handshake.
        {&tlsBroker, TlsOptions{}, "Exception with message: "},
    };
    for (const Mismatch& m : cases) {
        DrivenClock clock;
        Probe probe(clock, *m.broker, m.tls);
        probe.client.Activate(true);
        clock.advance(100);
        EXPECT_TRUE(waitUntil([&] { return probe.log().contains(m.error); }, TMQTTSocket::ConnectTimeoutMs + 2000))
            << probe.log().toStdString();
        EXPECT_TRUE(waitUntil([&] { return !probe.client.Link->Connected(); }, 2000)) << probe.log().toStdString();
        EXPECT_FALSE(probe.client.Online());
    }
}

// What the editor shows before the user trusts a server: the certificate's
// fingerprint (as openssl computes it) and why it would be refused.
TEST(TlsCertificateLook, showsTheFingerprintAndTheProblem)
{
    MosquittoBroker broker({.extraConfig = certs->brokerConfig(certs->strangerCert(), certs->strangerKey())});
    ASSERT_TRUE(broker.start()) << broker.errorString().toStdString();
    const telvora::ServerCertificate seen =
        telvora::fetchServerCertificate(broker.host(), broker.port(), secured(), 5000);
    EXPECT_EQ(seen.sha256, certs->fingerprint(certs->strangerCert()));
    EXPECT_EQ(seen.problem, "the server's certificate has an unknown issuer");
    EXPECT_TRUE(seen.subject.contains("stranger")) << seen.subject.toStdString();
    EXPECT_TRUE(seen.expires.isValid());

    const QString shown = telvora::formatFingerprint(seen.sha256);
    EXPECT_EQ(shown.size(), 32 * 3 - 1);
    for (const QString& typed : {shown, shown.toLower(), QString(shown).remove(':'), " " + shown + " "})
        EXPECT_EQ(telvora::parseFingerprint(typed), seen.sha256) << typed.toStdString();
    for (const QString& bad : {QString(), shown.left(20), shown + "AB", QString(shown).replace(0, 1, "G")})
        EXPECT_TRUE(telvora::parseFingerprint(bad).isEmpty()) << bad.toStdString();
}

} // namespace
