#include "net/TlsStream.h"

#include "net/OpenSslLoader.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <QFile>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace telvora {

namespace {

constexpr int ReadChunk = 64 * 1024;
// As the socket's own reads: much buffered input reaches the owner in pieces.
constexpr qsizetype MaxPerPass = 1024 * 1024;

TcpError failed(const QString& text)
{
    return TcpError(TcpError::Kind::Failed, text);
}

QString certificateName(const X509_NAME* name)
{
    if (!name)
        return {};
    BIO* out = BIO_new(BIO_s_mem());
    if (!out)
        return {};
    QString text;
    if (X509_NAME_print_ex(out, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(out, &data);
        if (data && size > 0 && size <= INT_MAX)
            text = QString::fromUtf8(data, int(size));
    }
    BIO_free(out);
    return text;
}

// The plain sentence for a chain or host check that failed.
QString certificateProblem(long result)
{
    switch (result) {
    case X509_V_OK:
        return {};
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return QStringLiteral("the server's certificate has expired");
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return QStringLiteral("the server's certificate is not valid yet");
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return QStringLiteral("the server's certificate has an unknown issuer");
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return QStringLiteral("the server's certificate is for another host name");
    default:
        return QStringLiteral("the server's certificate is not trusted: %1")
            .arg(QString::fromUtf8(X509_verify_cert_error_string(result)));
    }
}

QByteArray fingerprintOf(X509* cert)
{
    if (!cert)
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &size) != 1)
        return {};
    return QByteArray(reinterpret_cast<const char*>(digest), int(size));
}

// The host as the certificate check takes it.
struct CheckedHost {
    enum class Kind { Name, Address, Unreadable } kind = Kind::Name;
    QByteArray text; // the name, or the address written canonically
};

// Any spelling the resolver takes as an address ("127.1", "2130706433",
// "0x7f.0.0.1", "fe80::1%eth0") is checked as the address it means, written
// the one way OpenSSL parses; a zone names a local interface and is no part of
// what a certificate can hold. Everything else is a name.
CheckedHost checkedHost(const QString& host)
{
    std::optional<QList<TcpAddress>> found = lookUpNumericHost(host, 0);
    const qsizetype zone = host.indexOf(QLatin1Char('%'));
    if (!found && zone > 0 && host.contains(QLatin1Char(':')))
        found = lookUpNumericHost(host.left(zone), 0);
    if (!found)
        return {CheckedHost::Kind::Name, host.toUtf8()};
    char text[INET6_ADDRSTRLEN] = {};
    bool written = false;
    if (!found->isEmpty()) {
        const TcpAddress& address = found->first();
        if (address.family == AF_INET && size_t(address.sockaddr.size()) >= sizeof(sockaddr_in)) {
            sockaddr_in in{};
            std::memcpy(&in, address.sockaddr.constData(), sizeof in);
            written = inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) != nullptr;
        } else if (address.family == AF_INET6 && size_t(address.sockaddr.size()) >= sizeof(sockaddr_in6)) {
            sockaddr_in6 in6{};
            std::memcpy(&in6, address.sockaddr.constData(), sizeof in6);
            written = inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) != nullptr;
        }
    }
    if (!written)
        return {CheckedHost::Kind::Unreadable, {}};
    return {CheckedHost::Kind::Address, QByteArray(text)};
}

} // namespace

QString formatFingerprint(const QByteArray& sha256)
{
    return QString::fromLatin1(sha256.toHex(':').toUpper());
}

QByteArray parseFingerprint(const QString& text)
{
    QString hex = text.trimmed();
    hex.remove(QLatin1Char(':'));
    hex.remove(QLatin1Char(' '));
    static const QRegularExpression valid(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    if (!valid.match(hex).hasMatch())
        return {};
    return QByteArray::fromHex(hex.toLatin1());
}

bool isEncryptedKeyFile(const QString& path)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return false;
    // A key file is small; a certificate file holding the key too is not much larger.
    const QByteArray text = file.read(1024 * 1024);
    return text.contains("-----BEGIN ENCRYPTED PRIVATE KEY-----") || text.contains("Proc-Type: 4,ENCRYPTED");
}

// The connection state; the BIO below reads and writes through the socket.
struct TlsStream::Impl {
    explicit Impl(TcpSocket& s) : socket(s) {}
    ~Impl()
    {
        if (ssl)
            SSL_free(ssl); // and the BIO with it
        if (ctx)
            SSL_CTX_free(ctx);
    }

    TcpSocket& socket;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    bool established = false;
    // Bytes the socket gave that TLS has not taken yet.
    QByteArray raw;
    qsizetype rawAt = 0;
    // The socket's own failure, kept for the caller: OpenSSL only sees "-1".
    std::optional<TcpError> ioError;
    bool eof = false;
    // A read that has to write first, or a write that has to read first.
    bool readWantsWrite = false;
    bool writeWantsRead = false;
    // A failure met after some bytes were read: the bytes go out first.
    std::optional<TcpError> pending;
    // The certificate the server sent, taken while it is checked: after a
    // refusal the connection no longer holds it, and the refusal names it.
    QByteArray servedSha256;
    // Whether the chain's verdict ends the handshake (else it is only kept).
    bool enforce = true;
    // The client key's passphrase while the key is read, and whether the key asked for one.
    QByteArray passphrase;
    bool passphraseAsked = false;

    static int verifyCallback(int ok, X509_STORE_CTX* store);
    static int passphraseCallback(char* buffer, int size, int rwflag, void* userdata);

    static int bioWrite(BIO* bio, const char* data, int size);
    static int bioRead(BIO* bio, char* data, int size);
    static long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
    static BIO_METHOD* bioMethod();
};

int TlsStream::Impl::bioWrite(BIO* bio, const char* data, int size)
{
    auto* self = static_cast<Impl*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    qsizetype n = 0;
    try {
        n = self->socket.sendAvailable(QByteArrayView(data, size));
    } catch (const TcpError& error) {
        self->ioError = error;
        return -1;
    } catch (const std::exception& error) {
        self->ioError = failed(QString::fromLocal8Bit(error.what()));
        return -1;
    }
    if (n == 0) {
        BIO_set_retry_write(bio);
        return -1;
    }
    return int(n);
}

int TlsStream::Impl::bioRead(BIO* bio, char* data, int size)
{
    auto* self = static_cast<Impl*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (self->rawAt == self->raw.size()) {
        self->raw.clear();
        self->rawAt = 0;
        if (self->eof)
            return 0;
        try {
            self->socket.receiveAvailable(self->raw);
        } catch (const TcpError& error) {
            if (error.kind() == TcpError::Kind::PeerClosed) {
                self->eof = true;
                return 0;
            }
            self->ioError = error;
            return -1;
        } catch (const std::exception& error) {
            self->ioError = failed(QString::fromLocal8Bit(error.what()));
            return -1;
        }
        if (self->raw.isEmpty()) {
            BIO_set_retry_read(bio);
            return -1;
        }
    }
    const int n = int(std::min<qsizetype>(size, self->raw.size() - self->rawAt));
    std::memcpy(data, self->raw.constData() + self->rawAt, size_t(n));
    self->rawAt += n;
    return n;
}

BIO_METHOD* TlsStream::Impl::bioMethod()
{
    static BIO_METHOD* const method = []() -> BIO_METHOD* {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "telvora link");
        if (!m)
            return nullptr;
        const auto create = [](BIO* bio) {
            BIO_set_init(bio, 1);
            return 1;
        };
        if (BIO_meth_set_write(m, &Impl::bioWrite) != 1 || BIO_meth_set_read(m, &Impl::bioRead) != 1
            || BIO_meth_set_ctrl(m, &Impl::bioCtrl) != 1 || BIO_meth_set_create(m, create) != 1) {
            BIO_meth_free(m);
            return nullptr;
        }
        return m;
    }();
    return method;
}

int TlsStream::Impl::verifyCallback(int ok, X509_STORE_CTX* store)
{
    const int index = SSL_get_ex_data_X509_STORE_CTX_idx();
    SSL* ssl = index < 0 ? nullptr : static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, index));
    auto* self = ssl ? static_cast<Impl*>(SSL_get_ex_data(ssl, 0)) : nullptr;
    if (!self)
        return 0; // no connection of ours: nothing to accept
    try {
        // Called once per certificate of the chain; the one checked is always the leaf.
        if (self->servedSha256.isEmpty())
            self->servedSha256 = fingerprintOf(X509_STORE_CTX_get0_cert(store));
    } catch (...) {
        return 0; // nothing may unwind through OpenSSL
    }
    return self->enforce ? ok : 1;
}

// Never a prompt on a terminal: the account's passphrase, or none, and the key fails to load.
int TlsStream::Impl::passphraseCallback(char* buffer, int size, int, void* userdata)
{
    auto* self = static_cast<Impl*>(userdata);
    if (!self || !buffer || size <= 0)
        return 0;
    self->passphraseAsked = true;
    const QByteArray& passphrase = self->passphrase;
    if (passphrase.isEmpty() || passphrase.size() > size)
        return 0;
    std::memcpy(buffer, passphrase.constData(), size_t(passphrase.size()));
    return int(passphrase.size());
}

TlsStream::TlsStream(TcpSocket& socket)
    : m_socket(socket), m_impl(std::make_unique<Impl>(socket))
{
    if (QString problem; !LoadOpenSsl(&problem))
        throw failed(problem);
}

TlsStream::~TlsStream() = default;

void TlsStream::fail(int sslResult, const QString& what)
{
    Impl& impl = *m_impl;
    const int code = SSL_get_error(impl.ssl, sslResult);
    if (impl.ioError) {
        const TcpError cause = *std::exchange(impl.ioError, std::nullopt);
        if (impl.established)
            throw cause;
        throw TcpError(cause.kind(), what + QStringLiteral("%1; does the server speak TLS on this port?")
                                                .arg(cause.message()));
    }
    const unsigned long error = ERR_peek_last_error();
    const int reason = ERR_GET_REASON(error);
    switch (reason) {
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
        throw failed(what + QStringLiteral("the server requires a client certificate"));
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        throw failed(what + QStringLiteral("the server refused the client certificate"));
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
        throw failed(what + QStringLiteral("the server does not speak TLS on this port"));
    default:
        break;
    }
    if (impl.eof || code == SSL_ERROR_ZERO_RETURN) {
        if (!impl.established)
            throw TcpError(TcpError::Kind::PeerClosed,
                           what + QStringLiteral("the server closed the connection; does it speak TLS on this port?"));
        throw TcpError(TcpError::Kind::PeerClosed, QStringLiteral("Connection closed by peer"));
    }
    if (error != 0)
        throw failed(what + QString::fromUtf8(ERR_reason_error_string(error)));
    throw failed(what + QStringLiteral("unknown error %1").arg(code));
}

void TlsStream::handshake(const QString& host, const TlsOptions& options, TcpSocket::Clock::time_point deadline,
                          const TcpWakeup& wakeup, bool verify)
{
    Impl& impl = *m_impl;
    ERR_clear_error();
    const QString cannotSetUp = QStringLiteral("TLS: cannot set up the connection");
    impl.ctx = SSL_CTX_new(TLS_client_method());
    if (!impl.ctx || SSL_CTX_set_min_proto_version(impl.ctx, TLS1_2_VERSION) != 1)
        throw failed(cannotSetUp);
    // Installed for every connection: without it OpenSSL would ask on the
    // terminal, from the link's thread, for the passphrase of an encrypted key.
    SSL_CTX_set_default_passwd_cb(impl.ctx, &Impl::passphraseCallback);
    SSL_CTX_set_default_passwd_cb_userdata(impl.ctx, &impl);
    if (options.caFile.isEmpty()) {
        if (SSL_CTX_set_default_verify_paths(impl.ctx) != 1)
            throw failed(QStringLiteral("TLS: cannot read the system's trust store"));
    } else if (SSL_CTX_load_verify_locations(impl.ctx, options.caFile.toLocal8Bit().constData(), nullptr) != 1) {
        throw failed(QStringLiteral("TLS: cannot read the CA file %1").arg(options.caFile));
    }
    if (!options.certFile.isEmpty()) {
        const QByteArray cert = options.certFile.toLocal8Bit();
        const QByteArray key = options.keyFile.isEmpty() ? cert : options.keyFile.toLocal8Bit();
        if (SSL_CTX_use_certificate_chain_file(impl.ctx, cert.constData()) != 1)
            throw failed(QStringLiteral("TLS: cannot read the client certificate %1").arg(options.certFile));
        impl.passphrase = options.keyPassphrase.toUtf8();
        impl.passphraseAsked = false;
        const bool loaded = SSL_CTX_use_PrivateKey_file(impl.ctx, key.constData(), SSL_FILETYPE_PEM) == 1;
        impl.passphrase.fill('\0');
        impl.passphrase.clear();
        if (!loaded && impl.passphraseAsked && options.keyPassphrase.isEmpty())
            throw failed(QStringLiteral("The client key is encrypted: enter its passphrase in the account's TLS settings"));
        if (!loaded && impl.passphraseAsked)
            throw failed(QStringLiteral("The passphrase of the client key is wrong: correct it in the account's TLS settings"));
        if (!loaded)
            throw failed(QStringLiteral("TLS: cannot read the client key %1").arg(QString::fromLocal8Bit(key)));
        if (SSL_CTX_check_private_key(impl.ctx) != 1)
            throw failed(QStringLiteral("TLS: the client key does not belong to the client certificate"));
    }
    const bool pinned = !options.pinSha256.isEmpty();
    // Unenforced, the chain's verdict is kept but not acted on: the pin (or
    // the caller) decides after the handshake.
    impl.enforce = verify && !pinned;
    SSL_CTX_set_verify(impl.ctx, SSL_VERIFY_PEER, &Impl::verifyCallback);

    impl.ssl = SSL_new(impl.ctx);
    const BIO_METHOD* method = Impl::bioMethod();
    BIO* bio = impl.ssl && method ? BIO_new(method) : nullptr;
    if (!bio)
        throw failed(cannotSetUp);
    BIO_set_data(bio, &impl);
    SSL_set_bio(impl.ssl, bio, bio);
    if (SSL_set_ex_data(impl.ssl, 0, &impl) != 1)
        throw failed(cannotSetUp);
    SSL_set_mode(impl.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A name is matched against the certificate's DNS names only, never its
    // subject's common name, as browsers do.
    X509_VERIFY_PARAM* param = SSL_get0_param(impl.ssl);
    if (!param)
        throw failed(cannotSetUp);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    // A check that cannot be set up would check nothing: the attempt ends instead.
    const CheckedHost checked = checkedHost(host);
    switch (checked.kind) {
    case CheckedHost::Kind::Address:
        if (X509_VERIFY_PARAM_set1_ip_asc(param, checked.text.constData()) != 1)
            throw failed(QStringLiteral("TLS: cannot check the server's address %1").arg(host));
        break;
    case CheckedHost::Kind::Unreadable:
        throw failed(QStringLiteral("TLS: cannot check the server's address %1").arg(host));
    case CheckedHost::Kind::Name:
        if (checked.text.isEmpty() || checked.text.contains('\0')
            || X509_VERIFY_PARAM_set1_host(param, checked.text.constData(), size_t(checked.text.size())) != 1
            || SSL_set_tlsext_host_name(impl.ssl, checked.text.constData()) != 1)
            throw failed(QStringLiteral("TLS: cannot check the host name %1").arg(host));
        break;
    }
    SSL_set_connect_state(impl.ssl);

    const QString what = QStringLiteral("TLS handshake failed: ");
    for (;;) {
        ERR_clear_error();
        const int result = SSL_connect(impl.ssl);
        if (result == 1)
            break;
        const int code = SSL_get_error(impl.ssl, result);
        if (!impl.ioError && (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE)) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TcpSocket::Clock::now());
            if (left.count() <= 0)
                throw TcpError(TcpError::Kind::TimedOut,
                               QStringLiteral("TLS handshake timed out: does the server speak TLS on this port?"));
            const int ready = m_socket.wait(code == SSL_ERROR_WANT_READ, code == SSL_ERROR_WANT_WRITE, wakeup,
                                            int(std::min<qint64>(left.count(), INT_MAX)));
            if (ready & TcpSocket::Woken)
                throw TcpError(TcpError::Kind::SocketClosed, QStringLiteral("Closed"));
            continue;
        }
        const long verdict = SSL_get_verify_result(impl.ssl);
        if (verify && !pinned && verdict != X509_V_OK && !impl.ioError)
            throw failed(QStringLiteral("Certificate refused: %1 (SHA-256 %2)")
                             .arg(certificateProblem(verdict), formatFingerprint(peerFingerprint())));
        fail(result, what);
    }
    impl.established = true;
    m_verifyProblem = certificateProblem(SSL_get_verify_result(impl.ssl));
    if (verify && pinned) {
        const QByteArray seen = peerFingerprint();
        if (seen != options.pinSha256)
            throw failed(QStringLiteral("Certificate refused: it is not the pinned certificate (SHA-256 %1)")
                             .arg(formatFingerprint(seen)));
    }
}

int TlsStream::wait(bool read, bool write, const TcpWakeup& wakeup, int timeoutMs)
{
    Impl& impl = *m_impl;
    // Input TLS holds already (or a failure waiting to be told) is ready now.
    const bool buffered =
        read && (impl.pending || impl.rawAt < impl.raw.size() || (impl.ssl && SSL_pending(impl.ssl) > 0));
    const bool pollRead = read || impl.writeWantsRead;
    const bool pollWrite = (write && !impl.writeWantsRead) || impl.readWantsWrite;
    const int found = m_socket.wait(pollRead, pollWrite, wakeup, buffered ? 0 : timeoutMs);
    int ready = found & TcpSocket::Woken;
    if (read && (buffered || (found & TcpSocket::Readable) || (impl.readWantsWrite && (found & TcpSocket::Writable))))
        ready |= TcpSocket::Readable;
    if (write && (impl.writeWantsRead ? (found & TcpSocket::Readable) : (found & TcpSocket::Writable)))
        ready |= TcpSocket::Writable;
    return ready;
}

void TlsStream::receiveAvailable(QByteArray& into)
{
    Impl& impl = *m_impl;
    if (impl.pending)
        throw *std::exchange(impl.pending, std::nullopt);
    impl.readWantsWrite = false;
    const qsizetype start = into.size();
    // The error queue is cleared once per pass, not per read: a read that
    // succeeds adds nothing to it, and the first that does not ends the pass.
    // (A broker sends a record per packet, so there is a read per message.)
    ERR_clear_error();
    while (into.size() - start < MaxPerPass) {
        const qsizetype at = into.size();
        into.resize(at + ReadChunk);
        const int n = SSL_read(impl.ssl, into.data() + at, ReadChunk);
        if (n > 0) {
            into.resize(at + n);
            continue;
        }
        into.resize(at);
        const int code = SSL_get_error(impl.ssl, n);
        if (!impl.ioError && code == SSL_ERROR_WANT_READ)
            return;
        if (!impl.ioError && code == SSL_ERROR_WANT_WRITE) {
            impl.readWantsWrite = true;
            return;
        }
        try {
            fail(n, QStringLiteral("TLS: "));
        } catch (const TcpError& error) {
            if (into.size() == start)
                throw;
            impl.pending = error; // what came before the failure goes first
            return;
        }
    }
}

qsizetype TlsStream::sendAvailable(QByteArrayView bytes)
{
    Impl& impl = *m_impl;
    if (bytes.isEmpty())
        return 0;
    impl.writeWantsRead = false;
    ERR_clear_error();
    const int n = SSL_write(impl.ssl, bytes.data(), int(std::min<qsizetype>(bytes.size(), INT_MAX / 2)));
    if (n > 0)
        return n;
    const int code = SSL_get_error(impl.ssl, n);
    if (!impl.ioError && code == SSL_ERROR_WANT_WRITE)
        return 0;
    if (!impl.ioError && code == SSL_ERROR_WANT_READ) {
        impl.writeWantsRead = true;
        return 0;
    }
    fail(n, QStringLiteral("TLS: "));
}

void TlsStream::shutdownWrite()
{
    Impl& impl = *m_impl;
    // The close notice is sent when the socket takes it; it is not waited for.
    if (impl.ssl && impl.established) {
        ERR_clear_error();
        SSL_shutdown(impl.ssl);
        impl.ioError.reset();
    }
    m_socket.shutdownWrite();
}

QByteArray TlsStream::peerFingerprint() const
{
    if (!m_impl->servedSha256.isEmpty())
        return m_impl->servedSha256;
    return m_impl->ssl ? fingerprintOf(SSL_get0_peer_certificate(m_impl->ssl)) : QByteArray();
}

QString TlsStream::peerSubject() const
{
    X509* peer = m_impl->ssl ? SSL_get0_peer_certificate(m_impl->ssl) : nullptr;
    return peer ? certificateName(X509_get_subject_name(peer)) : QString();
}

QString TlsStream::peerIssuer() const
{
    X509* peer = m_impl->ssl ? SSL_get0_peer_certificate(m_impl->ssl) : nullptr;
    return peer ? certificateName(X509_get_issuer_name(peer)) : QString();
}

QDateTime TlsStream::peerExpiry() const
{
    X509* peer = m_impl->ssl ? SSL_get0_peer_certificate(m_impl->ssl) : nullptr;
    if (!peer)
        return {};
    struct tm when {};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(peer), &when) != 1)
        return {};
    return QDateTime(QDate(when.tm_year + 1900, when.tm_mon + 1, when.tm_mday),
                     QTime(when.tm_hour, when.tm_min, when.tm_sec), Qt::UTC);
}

ServerCertificate fetchServerCertificate(const QString& host, quint16 port, const TlsOptions& options,
                                         int timeoutMs)
{
    const auto deadline = TcpSocket::Clock::now() + std::chrono::milliseconds(timeoutMs);
    TcpSocket socket;
    socket.connect(host, port, timeoutMs);
    TcpWakeup wakeup;
    TlsStream tls(socket);
    TlsOptions unpinned = options;
    unpinned.pinSha256.clear();
    tls.handshake(host, unpinned, deadline, wakeup, false);
    ServerCertificate result{tls.peerFingerprint(), tls.peerSubject(), tls.peerIssuer(), tls.peerExpiry(),
                             tls.verifyProblem()};
    tls.shutdownWrite();
    socket.close();
    return result;
}

} // namespace telvora
