/*
 * Runs the openssl command in a temporary folder to build two CAs, six certificates signed by them
 * and an encrypted copy of the client key. run() is the one way a step calls openssl, with output
 * merged so that a failure message carries openssl's own text. makeKey, makeCa and sign chain
 * through run(), and make() stops at the first step that fails. Files are named after their
 * certificate, such as ca.pem and ca.key, so later steps and the path accessors find them by name.
 */
#include "support/TestCertificates.h"

#include <QFile>
#include <QProcess>

namespace telvora::test {

namespace {
// Bounds each openssl run, and each wait after a kill.
constexpr int kOpensslTimeoutMs = 20000;
}

TestCertificates::TestCertificates() = default;

bool TestCertificates::run(const QStringList& arguments)
{
    QProcess openssl;
    // Relative names such as "server.key" resolve inside the temporary folder.
    openssl.setWorkingDirectory(m_dir.path());
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    if (!openssl.waitForFinished(kOpensslTimeoutMs) || openssl.exitStatus() != QProcess::NormalExit
        || openssl.exitCode() != 0) {
        // The process is still running only after a timeout; it is killed and then waited for, so
        // it has ended before the QProcess is destroyed.
        if (openssl.state() != QProcess::NotRunning) {
            openssl.kill();
            openssl.waitForFinished(kOpensslTimeoutMs);
        }
        m_error = QStringLiteral("openssl %1 failed: %2 %3")
                      .arg(arguments.join(' '), openssl.errorString(), QString::fromLocal8Bit(openssl.readAll()));
        return false;
    }
    return true;
}

bool TestCertificates::makeKey(const QString& name)
{
    // Writes a P-256 EC key to <name>.key.
    return run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name + ".key"});
}

bool TestCertificates::makeCa(const QString& name, const QString& subject)
{
    // Self-signed, with critical CA:TRUE and keyCertSign, so it can sign the other certificates;
    // valid for ten years.
    return makeKey(name)
        && run({"req", "-x509", "-new", "-key", name + ".key", "-subj", subject, "-days", "3650", "-out", name + ".pem",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

// A certificate for `name` signed by `ca`; `validity` gives the dates of
// "openssl ca" (-startdate/-enddate), which alone can sign for the past.
bool TestCertificates::sign(const QString& name, const QString& ca, const QString& altNames,
                            const QStringList& validity)
{
    QFile ext(m_dir.filePath(name + ".ext"));
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    // No names: the subject's common name (the file's name) is all the certificate says.
    ext.write(altNames.isEmpty() ? QByteArray("basicConstraints=CA:FALSE\n")
                                 : QStringLiteral("basicConstraints=CA:FALSE\nsubjectAltName=%1\n").arg(altNames).toUtf8());
    ext.close();
    if (!makeKey(name)
        || !run({"req", "-new", "-key", name + ".key", "-subj", "/CN=" + name, "-out", name + ".csr"}))
        return false;
    // Without dates, x509 -req signs for 30 days from now; -CAcreateserial keeps a serial file
    // next to the CA.
    if (validity.isEmpty())
        return run({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                    "-CAcreateserial", "-days", "30", "-extfile", name + ".ext", "-out", name + ".pem"});
    // A past window needs "openssl ca", which requires a config, an index database and a serial
    // file. All three are rewritten on each call, so every such signing starts again at serial
    // 1000. copy_extensions=none takes extensions only from the .ext file, not from the request.
    QFile config(m_dir.filePath("ca.cnf"));
    if (!config.open(QIODevice::WriteOnly))
        return false;
    config.write("[ca]\ndefault_ca=test\n[test]\ndir=.\ndatabase=index.txt\nserial=serial\nnew_certs_dir=.\n"
                 "default_md=sha256\npolicy=any\ncopy_extensions=none\n[any]\ncommonName=supplied\n");
    config.close();
    // Opening for writing creates an empty index.txt, which "openssl ca" reads as its database.
    QFile(m_dir.filePath("index.txt")).open(QIODevice::WriteOnly);
    QFile serial(m_dir.filePath("serial"));
    serial.open(QIODevice::WriteOnly);
    serial.write("1000\n");
    serial.close();
    // The -startdate/-enddate pair is appended after all the other arguments.
    return run(QStringList{"ca", "-batch", "-config", "ca.cnf", "-cert", ca + ".pem", "-keyfile", ca + ".key",
                           "-in", name + ".csr", "-out", name + ".pem", "-notext", "-extfile", name + ".ext"}
               + validity);
}

bool TestCertificates::make()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    const QString here = QStringLiteral("IP:127.0.0.1,DNS:localhost");
    // The CAs come first because every sign() reads their .pem and .key files. The encrypted key
    // is made last, from client.key, which exists only after sign("client").
    return makeCa("ca", "/CN=Telvora Test CA") && makeCa("otherca", "/CN=Unknown Test CA")
        && sign("server", "ca", here) && sign("wronghost", "ca", "DNS:elsewhere.invalid")
        && sign("stranger", "otherca", here) && sign("client", "ca", "DNS:client.invalid")
        && sign("expired", "ca", here, {"-startdate", "20200101000000Z", "-enddate", "20200201000000Z"})
        && sign("localhost", "ca", {})
        && run({"pkey", "-in", "client.key", "-aes256", "-passout", "pass:" + clientKeyPassphrase(), "-out",
                "client-encrypted.key"});
}

QByteArray TestCertificates::fingerprint(const QString& cert)
{
    QProcess openssl;
    // No working directory is set, so the path must be reachable from the current directory; the
    // path accessors return full paths.
    openssl.start(QStringLiteral("openssl"), {"x509", "-noout", "-fingerprint", "-sha256", "-in", cert});
    if (!openssl.waitForFinished(kOpensslTimeoutMs) || openssl.exitCode() != 0) {
        openssl.kill();
        openssl.waitForFinished(kOpensslTimeoutMs);
        return {};
    }
    // "sha256 Fingerprint=AB:CD:..."
    const QByteArray line = openssl.readAllStandardOutput().trimmed();
    // "sha256 Fingerprint=AB:CD" keeps "AB:CD", which becomes "ABCD" and then the two bytes 0xAB
    // 0xCD.
    return QByteArray::fromHex(line.mid(line.indexOf('=') + 1).replace(':', ""));
}

QStringList TestCertificates::brokerConfig(const QString& cert, const QString& key, bool requireClientCert) const
{
    // Four lines: the served certificate and key, the CA that client certificates are checked
    // against, and whether clients must present one.
    return {QStringLiteral("certfile %1").arg(cert), QStringLiteral("keyfile %1").arg(key),
            QStringLiteral("cafile %1").arg(caFile()),
            QStringLiteral("require_certificate %1").arg(requireClientCert ? "true" : "false")};
}

} // namespace telvora::test
