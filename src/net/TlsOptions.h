#pragma once

#include <QByteArray>
#include <QString>

namespace telvora {

// How one account's connection is secured. Off, the link is plain TCP.
struct TlsOptions {
    bool enabled = false;
    // PEM file of the authorities to trust instead of the system's; empty for the system's.
    QString caFile;
    // PEM client certificate (with its chain) and its key; empty for none.
    // An empty key file means the key is in the certificate file.
    QString certFile;
    QString keyFile;
    // SHA-256 of the server certificate the user has accepted (32 bytes).
    // When set, exactly that certificate is accepted, whoever issued it and
    // whatever host name it carries, and any other is refused.
    QByteArray pinSha256;
    // Unlocks an encrypted client key. It comes from the credential store when
    // the account connects: never logged, never written to the database.
    QString keyPassphrase;

    bool operator==(const TlsOptions&) const = default;
};

// "AB:CD:..." for the 32 bytes of a SHA-256; the parse accepts it with or
// without colons and in either case, and gives an empty array for anything else.
QString formatFingerprint(const QByteArray& sha256);
QByteArray parseFingerprint(const QString& text);

// Whether the PEM file holds an encrypted private key (so connecting needs its
// passphrase); false for a file that cannot be read.
bool isEncryptedKeyFile(const QString& path);

} // namespace telvora
