// The link over TLS against a real mosquitto TLS listener, with certificates
// the test makes: which certificates are accepted, which are refused and
// with what reason, and that messages flow through an accepted connection.
// The system's trust store is the test CA (SSL_CERT_FILE), so "trusted by
// the system" and "trusted through the account's CA file" are both real.
#include "LoopbackServer.h"

#include "mqtt/client/qvMQTTClient.h"
#include "net/MQTTSocket.h"
#include "net/TlsStream.h"
#include "support/ChildProcess.h"
#include "support/DrivenTimer.h"
#include "support/HandOver.h"
#include "support/MosquittoBroker.h"
#include "support/QtPrinters.h"
#include "support/ScriptedMqttPeer.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <csignal>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

using telvora::TlsOptions;
using telvora::test::DrivenClock;
using telvora::test::deliverHandedOver;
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
    Probe(DrivenClock& clock, const MosquittoBroker& broker, const TlsOptions& tls, const QString& host = {})
        : client(nullptr, clock.factory())
    {
        client.SetHost(host.isEmpty() ? broker.host() : host);
        client.SetPort(broker.port());
        client.SetClientID(QStringLiteral("tls-probe"));
        client.SetClean(true);
        client.Link->SetTls(tls);
        client.OnMon = [this](TqvMQTTClient&, const QString& s) { monitor << s; };
        client.OnMsg = [this](TqvMQTTClient&, const QString& t, const QByteArray& m, TMQTTQOSType, bool) {
            received << t + QLatin1Char('=') + QString::fromUtf8(m);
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

// How a refusal names the certificate the server sent.
QString servedFingerprint(const QString& cert)
{
    return "(SHA-256 " + telvora::formatFingerprint(certs->fingerprint(cert)) + ")";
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
        if (QLatin1String(c.refusal).startsWith(QLatin1String("Certificate refused"))) {
            EXPECT_TRUE(probe.log().contains(servedFingerprint((certs->*c.cert)()))) << probe.log().toStdString();
        }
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

// Whatever way the account writes its host, the certificate must name that
// host: an address in any spelling the resolver takes is checked as the
// address it means, a name only against the certificate's DNS names (never its
// subject's common name), and every refusal names the certificate served.
TEST(TlsHostCheck, everySpellingOfTheHostIsCheckedAsWhatItMeans)
{
    const struct {
        QString host;
        QString (TestCertificates::*cert)() const;
        QString (TestCertificates::*key)() const;
        bool accepted;
    } cases[] = {
        // For elsewhere.invalid only.
        {"127.1", &TestCertificates::wrongHostCert, &TestCertificates::wrongHostKey, false},
        {"2130706433", &TestCertificates::wrongHostCert, &TestCertificates::wrongHostKey, false},
        {"0x7f.0.0.1", &TestCertificates::wrongHostCert, &TestCertificates::wrongHostKey, false},
        {"localhost", &TestCertificates::wrongHostCert, &TestCertificates::wrongHostKey, false},
        // CN=localhost and no subjectAltName.
        {"localhost", &TestCertificates::commonNameOnlyCert, &TestCertificates::commonNameOnlyKey, false},
        // For IP:127.0.0.1, which these spellings mean.
        {"127.1", &TestCertificates::serverCert, &TestCertificates::serverKey, true},
        {"0x7f.0.0.1", &TestCertificates::serverCert, &TestCertificates::serverKey, true},
    };
    for (const auto& c : cases) {
        const QString cert = (certs->*c.cert)();
        SCOPED_TRACE((c.host + " serving " + cert).toStdString());
        MosquittoBroker broker({.extraConfig = certs->brokerConfig(cert, (certs->*c.key)())});
        ASSERT_TRUE(broker.start()) << broker.errorString().toStdString();
        DrivenClock clock;
        Probe probe(clock, broker, secured(), c.host);
        probe.client.Activate(true);
        clock.advance(100);
        if (c.accepted) {
            EXPECT_TRUE(waitUntil([&] { return probe.client.Online(); }, 10000)) << probe.log().toStdString();
        } else {
            EXPECT_TRUE(waitUntil([&] { return probe.log().contains("Certificate refused"); }, 10000))
                << probe.log().toStdString();
            EXPECT_TRUE(probe.log().contains("Certificate refused: the server's certificate is for another host name "
                                             + servedFingerprint(cert)))
                << probe.log().toStdString();
            EXPECT_FALSE(probe.client.Online());
        }
        probe.client.Activate(false);
    }
}

// stdin reads from a pipe that holds the right passphrase for as long as it
// lives: a prompt that fell back to it would unlock the key.
class StdinHoldingPassphrase {
public:
    StdinHoldingPassphrase()
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        const QByteArray line = TestCertificates::clientKeyPassphrase().toUtf8() + '\n';
        const bool written = ::write(fds[1], line.constData(), size_t(line.size())) == line.size();
        ::close(fds[1]);
        m_saved = ::dup(STDIN_FILENO);
        m_ok = written && m_saved >= 0 && ::dup2(fds[0], STDIN_FILENO) == STDIN_FILENO;
        ::close(fds[0]);
    }
    ~StdinHoldingPassphrase()
    {
        if (m_saved >= 0) {
            ::dup2(m_saved, STDIN_FILENO);
            ::close(m_saved);
        }
    }
    bool ok() const { return m_ok; }

private:
    int m_saved = -1;
    bool m_ok = false;
};

// An encrypted client key is unlocked with the account's passphrase only; a
// key without it (or with a wrong one) ends the attempt with what to do, and
// nothing is ever asked on the terminal or read from stdin.
TEST(TlsClientKey, anEncryptedKeyTakesTheAccountsPassphraseAndNeverPrompts)
{
    QFile key(certs->encryptedClientKey());
    ASSERT_TRUE(key.open(QIODevice::ReadOnly));
    ASSERT_TRUE(key.readAll().contains("ENCRYPTED"));
    MosquittoBroker broker({.extraConfig = certs->brokerConfig(certs->serverCert(), certs->serverKey(), true)});
    ASSERT_TRUE(broker.start()) << broker.errorString().toStdString();
    StdinHoldingPassphrase stdinHolds;
    ASSERT_TRUE(stdinHolds.ok());

    const struct {
        QString passphrase;
        QString outcome; // empty: online
    } cases[] = {
        {TestCertificates::clientKeyPassphrase(), {}},
        {{}, "The client key is encrypted: enter its passphrase in the account's TLS settings"},
        {"wrong", "The passphrase of the client key is wrong: correct it in the account's TLS settings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.passphrase.toStdString());
        DrivenClock clock;
        Probe probe(clock, broker,
                    TlsOptions{.enabled = true,
                               .certFile = certs->clientCert(),
                               .keyFile = certs->encryptedClientKey(),
                               .keyPassphrase = c.passphrase});
        probe.client.Activate(true);
        clock.advance(100);
        if (c.outcome.isEmpty()) {
            EXPECT_TRUE(waitUntil([&] { return probe.client.Online(); }, 10000)) << probe.log().toStdString();
        } else {
            EXPECT_TRUE(waitUntil([&] { return probe.client.LastError().endsWith(c.outcome); }, 10000))
                << probe.log().toStdString();
            EXPECT_FALSE(probe.client.Online());
        }
        probe.client.Activate(false);
        EXPECT_FALSE(probe.log().contains(TestCertificates::clientKeyPassphrase())) << "the passphrase is never told";
    }
}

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

int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// A link's events in the order they came.
void recordEvents(TMQTTSocket& link, QStringList& events)
{
    link.OnConnected = [&events](TMQTTSocket&) { events << QStringLiteral("connected"); };
    link.OnException = [&events](const QString& text) { events << QStringLiteral("exception:") + text; };
    link.OnDisconnect = [&events](TMQTTSocket&) { events << QStringLiteral("disconnect"); };
    link.OnDisconnected = [&events](TMQTTSocket&) { events << QStringLiteral("disconnected"); };
}

// A server that takes the connection and the client's hello and answers
// nothing: the handshake ends at the connect's time-out with its reason, and
// a close while it waits returns at once, its thread gone, reporting nothing.
TEST(TlsHandshake, aPeerThatNeverAnswersEndsTheAttemptAtTheTimeOutAndCloseEndsItAtOnce)
{
    LoopbackServer server;
    const int baseThreads = threadCount();
    QStringList events;
    TMQTTSocket link;
    recordEvents(link, events);
    link.SetTls(secured());

    link.Initialize(QStringLiteral("127.0.0.1"), server.port());
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->read(1).toHex(), "16") << "a TLS handshake record";
    ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("disconnect")); }, TMQTTSocket::ConnectTimeoutMs + 5000));
    EXPECT_EQ(events, (QStringList{QStringLiteral("exception:[TMQTTSocket.Initialize] : TLS handshake timed out: "
                                                  "does the server speak TLS on this port?"),
                                   QStringLiteral("disconnect")}));
    EXPECT_FALSE(link.Connected());
    EXPECT_TRUE(peer->waitForEof());

    events.clear();
    link.Initialize(QStringLiteral("127.0.0.1"), server.port());
    auto second = server.accept();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->read(1).toHex(), "16") << "the handshake waits for the server";
    link.Close();
    EXPECT_EQ(threadCount(), baseThreads) << "the I/O thread is gone when Close returns";
    EXPECT_FALSE(link.Connected());
    EXPECT_TRUE(second->waitForEof());
    ASSERT_TRUE(deliverHandedOver());
    EXPECT_TRUE(events.isEmpty()) << events.join(QStringLiteral(", ")).toStdString();
}

// Several MiB through TLS to a server that reads in bursts (it is stopped and
// let go again): every byte arrives once and in order, and the connection
// stays up while the writes wait for the reader.
TEST(TlsThroughput, severalMebibytesReachASlowReaderWholeAndInOrder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString received = dir.filePath(QStringLiteral("received"));
    const int port = LoopbackServer::unusedPort();
    QProcess reader;
    reader.setStandardOutputFile(received);
    // Its input stays open: at the end of its input the server stops reading.
    telvora::test::endWithTestProgram(reader);
    reader.start(QStringLiteral("openssl"),
                 {QStringLiteral("s_server"), QStringLiteral("-quiet"), QStringLiteral("-accept"),
                  QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("-cert"), certs->serverCert(),
                  QStringLiteral("-key"), certs->serverKey()});
    ASSERT_TRUE(reader.waitForStarted(5000));
    const auto stop = qScopeGuard([&] {
        ::kill(pid_t(reader.processId()), SIGCONT);
        reader.kill();
        reader.waitForFinished(5000);
    });

    QByteArray data(16 * 1024 * 1024, Qt::Uninitialized);
    quint32 x = 12345;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    QStringList events;
    TMQTTSocket link;
    recordEvents(link, events);
    link.SetTls(secured());
    // The server listens once it has read its key: tried until it answers.
    const QDeadlineTimer listening(20000);
    for (int attempt = 0; attempt < 50 && !link.Connected() && !listening.hasExpired(); ++attempt) {
        events.clear();
        link.Initialize(QStringLiteral("127.0.0.1"), port);
        waitUntil([&] { return link.Connected() || events.contains(QStringLiteral("disconnect")); }, 10000);
        if (!link.Connected())
            waitUntil([] { return false; }, 100); // not listening yet
    }
    ASSERT_TRUE(link.Connected()) << events.join(QStringLiteral(", ")).toStdString()
                                  << reader.readAllStandardError().toStdString();

    const pid_t pid = pid_t(reader.processId());
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    link.Send(data);
    // In bursts: held until the buffers on the way are full, then let go for another MiB.
    qint64 got = 0;
    const QDeadlineTimer done(120000);
    for (int burst = 0; burst < 64 && got < data.size() && !done.hasExpired(); ++burst) {
        waitUntil([] { return false; }, 50);
        ASSERT_EQ(::kill(pid, SIGCONT), 0);
        const qint64 before = got;
        waitUntil([&] {
            got = QFileInfo(received).size();
            return got >= qMin<qint64>(before + 1024 * 1024, data.size());
        }, 10000);
        if (got < data.size())
            ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    }
    ASSERT_EQ(got, data.size()) << events.join(QStringLiteral(", ")).toStdString();
    QFile file(received);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll() == data) << "bytes lost, doubled or out of order";
    EXPECT_TRUE(link.Connected());
    EXPECT_EQ(events, QStringList{QStringLiteral("connected")});
    link.Close();
}

} // namespace
