#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMetaType>
#include <QString>

#include <optional>

namespace telvora {

// How an account secures its connection. Kept beside the account, not in its
// row; an account that never had any connects over plain TCP.
struct AccountTls {
    bool enabled = false;
    QString caFile;      // empty: the system's trust store
    QString certFile;    // empty: no client certificate
    QString keyFile;     // empty: the key is in certFile
    QByteArray pinSha256; // empty: no pin; else the 32 bytes of the accepted certificate's SHA-256

    bool operator==(const AccountTls&) const = default;
};

// One stored account: a row of `servers` without its password (which lives in
// the credential store; the column only holds a placeholder).
struct Account {
    QString id;               // empty: not stored yet (saving gives it one)
    QString host;
    std::optional<int> port;  // the column allows none
    QString username;
    QString description;      // null when the row has none
    bool enabled = true;
    bool deleted = false;

    // The port the client is given: none counts as 0.
    int portOrZero() const { return port.value_or(0); }
    bool operator==(const Account&) const = default;
};

// What a look at a server's certificate found, for the account editor.
struct CertificateLook {
    QByteArray sha256;
    QString subject;
    QString issuer;
    QDateTime expires;
    QString problem; // why a connection without a pin would refuse it; empty when it would not
    QString error;   // the look failed; then nothing else is set
};

} // namespace telvora

Q_DECLARE_METATYPE(telvora::Account)
Q_DECLARE_METATYPE(telvora::AccountTls)
