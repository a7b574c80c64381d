#pragma once

#include "net/TcpSocket.h"
#include "net/TlsOptions.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

namespace telvora {

// TLS (1.2 or newer) over one connected TcpSocket, for the link's I/O thread.
// Same shape as the socket's own calls (wait, receiveAvailable,
// sendAvailable, shutdownWrite), so the link's loop drives either. Every byte
// goes through the socket's calls, so the socket layer's guarantees hold:
// nothing blocks, and a broken connection raises no signal.
//
// Failures throw TcpError; a refused certificate or handshake has Kind::Failed
// and a plain sentence naming the reason.
class TlsStream {
public:
    explicit TlsStream(TcpSocket& socket);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Runs the handshake with `host` (checked against the certificate unless a
    // pin is set) before `deadline`. A raised `wakeup` ends it with SocketClosed.
    // Without `verify` any certificate is accepted (the editor's look at a
    // server's certificate); the reason it would have been refused for is then
    // in verifyProblem().
    void handshake(const QString& host, const TlsOptions& options, TcpSocket::Clock::time_point deadline,
                   const TcpWakeup& wakeup, bool verify = true);

    int wait(bool read, bool write, const TcpWakeup& wakeup, int timeoutMs);
    void receiveAvailable(QByteArray& into);
    // Returns how many of `bytes` are taken (0 when the socket takes nothing
    // now). A call that returned 0 must be repeated with the same bytes.
    qsizetype sendAvailable(QByteArrayView bytes);
    // Sends the close notice, then the socket's end of stream.
    void shutdownWrite();

    // SHA-256 of the server's certificate, once the handshake has seen it.
    QByteArray peerFingerprint() const;
    QString verifyProblem() const { return m_verifyProblem; }
    QString peerSubject() const;
    QString peerIssuer() const;
    QDateTime peerExpiry() const;

    struct Impl;

private:
    [[noreturn]] void fail(int sslResult, const QString& what);

    TcpSocket& m_socket;
    std::unique_ptr<Impl> m_impl;
    QString m_verifyProblem;
};

// What the account editor shows of a server's certificate.
struct ServerCertificate {
    QByteArray sha256;
    QString subject;
    QString issuer;
    QDateTime expires;
    // Why a connection without a pin would refuse it; empty when it would not.
    QString problem;
};

// Connects to host:port, takes the server's certificate without trusting it,
// and closes; blocks for at most timeoutMs (run it off the window's thread).
// `options` give the CA file and client certificate to use. Throws TcpError.
ServerCertificate fetchServerCertificate(const QString& host, quint16 port, const TlsOptions& options,
                                         int timeoutMs);

} // namespace telvora
