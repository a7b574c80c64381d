#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace telvora::test {

// Throwaway certificates for TLS tests, made with the openssl command in a
// temporary folder: a CA, a second CA nobody trusts, and certificates signed
// by them. Every certificate is for 127.0.0.1 and localhost unless its name
// says otherwise. EC keys, so making them all takes well under a second.
class TestCertificates {
public:
    TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    // False, with errorString(), when openssl failed.
    bool make();
    QString errorString() const { return m_error; }

    QString caFile() const { return path("ca.pem"); }
    // Signed by the CA, for 127.0.0.1 and localhost.
    QString serverCert() const { return path("server.pem"); }
    QString serverKey() const { return path("server.key"); }
    // Signed by the CA for "elsewhere.invalid" only.
    QString wrongHostCert() const { return path("wronghost.pem"); }
    QString wrongHostKey() const { return path("wronghost.key"); }
    // Signed by the CA, valid only in January 2020.
    QString expiredCert() const { return path("expired.pem"); }
    QString expiredKey() const { return path("expired.key"); }
    // Signed by the CA nobody trusts.
    QString strangerCert() const { return path("stranger.pem"); }
    QString strangerKey() const { return path("stranger.key"); }
    // A client certificate signed by the CA.
    QString clientCert() const { return path("client.pem"); }
    QString clientKey() const { return path("client.key"); }
    // The client certificate's key again, encrypted with clientKeyPassphrase().
    QString encryptedClientKey() const { return path("client-encrypted.key"); }
    static QString clientKeyPassphrase() { return QStringLiteral("correct horse"); }
    // Signed by the CA with the common name "localhost" and no subjectAltName at all.
    QString commonNameOnlyCert() const { return path("localhost.pem"); }
    QString commonNameOnlyKey() const { return path("localhost.key"); }

    // The listener lines of a mosquitto config serving `cert`/`key` and
    // trusting the CA for client certificates.
    QStringList brokerConfig(const QString& cert, const QString& key, bool requireClientCert = false) const;

    // The SHA-256 of a certificate file as openssl reads it; empty on failure.
    QByteArray fingerprint(const QString& cert);

    QString path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }

private:
    bool run(const QStringList& arguments);
    bool makeKey(const QString& name);
    bool makeCa(const QString& name, const QString& subject);
    bool sign(const QString& name, const QString& ca, const QString& altNames, const QStringList& validity = {});

    QTemporaryDir m_dir;
    QString m_error;
};

} // namespace telvora::test
