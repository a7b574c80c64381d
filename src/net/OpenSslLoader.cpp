/*
 * Loads the TLS library on first use and routes every OpenSSL call the program makes through a
 * forwarder of the same name that calls the function found in that library. One list of calls
 * generates three things: an enum of indices, a table of names and the forwarders, so all three
 * always agree in order and count. library() does the one load, filling a table of function
 * pointers or recording why it failed. resolved() turns a table entry into the forwarder's own
 * function type or throws TcpError. LoadOpenSsl reports the same outcome as a bool and a reason,
 * so it should be called before the first TLS call.
 */
#include "net/OpenSslLoader.h"

#include "net/TcpSocket.h"

// The forwarders below take OpenSSL's own names and are built with hidden
// visibility (see CMakeLists.txt): the program's own calls reach them, the
// library's calls among its own functions never do.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <dlfcn.h>

#include <array>

// Every OpenSSL function the link calls: result, name, parameters, arguments.
#define TELVORA_OPENSSL_CALLS(X)                                                                           \
    X(int, ASN1_TIME_to_tm, (const ASN1_TIME* s, struct tm* tm), (s, tm))                                  \
    X(void, BIO_clear_flags, (BIO * b, int flags), (b, flags))                                            \
    X(long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg))                     \
    X(int, BIO_free, (BIO * a), (a))                                                                        \
    X(void*, BIO_get_data, (BIO * a), (a))                                                                  \
    X(int, BIO_get_new_index, (void), ())                                                                   \
    X(BIO_METHOD*, BIO_meth_new, (int type, const char* name), (type, name))                               \
    X(void, BIO_meth_free, (BIO_METHOD * m), (m))                                                         \
    X(int, BIO_meth_set_create, (BIO_METHOD * m, int (*f)(BIO*)), (m, f))                                  \
    X(int, BIO_meth_set_ctrl, (BIO_METHOD * m, long (*f)(BIO*, int, long, void*)), (m, f))                 \
    X(int, BIO_meth_set_read, (BIO_METHOD * m, int (*f)(BIO*, char*, int)), (m, f))                        \
    X(int, BIO_meth_set_write, (BIO_METHOD * m, int (*f)(BIO*, const char*, int)), (m, f))                 \
    X(BIO*, BIO_new, (const BIO_METHOD* type), (type))                                                     \
    X(const BIO_METHOD*, BIO_s_mem, (void), ())                                                            \
    X(void, BIO_set_data, (BIO * a, void* ptr), (a, ptr))                                                  \
    X(void, BIO_set_flags, (BIO * b, int flags), (b, flags))                                               \
    X(void, BIO_set_init, (BIO * a, int init), (a, init))                                                  \
    X(void, ERR_clear_error, (void), ())                                                                    \
    X(unsigned long, ERR_peek_last_error, (void), ())                                                       \
    X(const char*, ERR_reason_error_string, (unsigned long e), (e))                                        \
    X(const EVP_MD*, EVP_sha256, (void), ())                                                               \
    X(int, SSL_CTX_check_private_key, (const SSL_CTX* ctx), (ctx))                                         \
    X(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))         \
    X(void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))                                                          \
    X(int, SSL_CTX_load_verify_locations, (SSL_CTX * ctx, const char* file, const char* path),             \
      (ctx, file, path))                                                                                   \
    X(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* method), (method))                                         \
    X(void, SSL_CTX_set_default_passwd_cb, (SSL_CTX * ctx, pem_password_cb * cb), (ctx, cb))               \
    X(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * ctx, void* u), (ctx, u))                    \
    X(int, SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx), (ctx))                                       \
    X(void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback))  \
    X(int, SSL_CTX_use_PrivateKey_file, (SSL_CTX * ctx, const char* file, int type), (ctx, file, type))    \
    X(int, SSL_CTX_use_certificate_chain_file, (SSL_CTX * ctx, const char* file), (ctx, file))             \
    X(int, SSL_connect, (SSL * ssl), (ssl))                                                                \
    X(long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))                 \
    X(void, SSL_free, (SSL * ssl), (ssl))                                                                  \
    X(X509_VERIFY_PARAM*, SSL_get0_param, (SSL * ssl), (ssl))                                              \
    X(X509*, SSL_get0_peer_certificate, (const SSL* ssl), (ssl))                                           \
    X(int, SSL_get_error, (const SSL* ssl, int result), (ssl, result))                                     \
    X(void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx))                                       \
    X(int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), ())                                                 \
    X(long, SSL_get_verify_result, (const SSL* ssl), (ssl))                                                \
    X(SSL*, SSL_new, (SSL_CTX * ctx), (ctx))                                                               \
    X(int, SSL_pending, (const SSL* ssl), (ssl))                                                           \
    X(int, SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num))                                     \
    X(void, SSL_set_bio, (SSL * ssl, BIO* rbio, BIO* wbio), (ssl, rbio, wbio))                             \
    X(void, SSL_set_connect_state, (SSL * ssl), (ssl))                                                     \
    X(int, SSL_set_ex_data, (SSL * ssl, int idx, void* data), (ssl, idx, data))                            \
    X(int, SSL_shutdown, (SSL * ssl), (ssl))                                                               \
    X(int, SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num))                              \
    X(const SSL_METHOD*, TLS_client_method, (void), ())                                                    \
    X(int, X509_NAME_print_ex, (BIO * out, const X509_NAME* name, int indent, unsigned long flags),        \
      (out, name, indent, flags))                                                                          \
    X(X509*, X509_STORE_CTX_get0_cert, (const X509_STORE_CTX* ctx), (ctx))                                \
    X(void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx), (ctx, idx))                 \
    X(int, X509_VERIFY_PARAM_set1_host, (X509_VERIFY_PARAM * param, const char* name, size_t namelen),     \
      (param, name, namelen))                                                                              \
    X(int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM * param, const char* ip), (param, ip))        \
    X(void, X509_VERIFY_PARAM_set_hostflags, (X509_VERIFY_PARAM * param, unsigned int flags), (param, flags)) \
    X(int, X509_digest, (const X509* data, const EVP_MD* type, unsigned char* md, unsigned int* len),      \
      (data, type, md, len))                                                                               \
    X(const ASN1_TIME*, X509_get0_notAfter, (const X509* x), (x))                                          \
    X(X509_NAME*, X509_get_issuer_name, (const X509* x), (x))                                              \
    X(X509_NAME*, X509_get_subject_name, (const X509* x), (x))                                             \
    X(const char*, X509_verify_cert_error_string, (long n), (n))

namespace {

// Each entry of the list becomes Call_<name>, in list order, so its value is the index into kNames
// and Library::calls, and CallCount ends up equal to the number of entries.
enum Call {
#define TELVORA_ENUM(ret, name, params, args) Call_##name,
    TELVORA_OPENSSL_CALLS(TELVORA_ENUM)
#undef TELVORA_ENUM
    CallCount
};

// Built from the same list in the same order, so kNames[Call_SSL_read] is "SSL_read"; being sized
// by CallCount, an extra initializer fails to compile.
constexpr const char* kNames[CallCount] = {
#define TELVORA_NAME(ret, name, params, args) #name,
    TELVORA_OPENSSL_CALLS(TELVORA_NAME)
#undef TELVORA_NAME
};

// Two levels are needed so that OPENSSL_SHLIB_VERSION is expanded before it is turned into text;
// stringizing it directly would give the macro's name instead of its value.
#define TELVORA_TEXT(x) #x
#define TELVORA_VERSION_TEXT(x) TELVORA_TEXT(x)
// The major version the headers were built for: the library of the same ABI.
constexpr const char* kLibrary = "libssl.so." TELVORA_VERSION_TEXT(OPENSSL_SHLIB_VERSION);

// The outcome of the one load: either every entry of calls is set and problem is empty, or every
// entry is null and problem holds the reason.
struct Library {
    std::array<void*, CallCount> calls{};
    QString problem;
};

const Library& library()
{
    // Loaded once, kept for the life of the program (OpenSSL cannot be unloaded).
    static const Library loaded = [] {
        Library l;
        // libssl brings libcrypto, and lookups through its handle find both.
        void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        // dlerror describes the failure of the dlopen just made; calls stays all null, so every
        // forwarder will throw this problem.
        if (!handle) {
            l.problem = QStringLiteral("the TLS library cannot be loaded: %1").arg(QString::fromLocal8Bit(dlerror()));
            return l;
        }
        // Every listed name must be found; the loop stops at the first one that is missing.
        for (int i = 0; i < CallCount; ++i) {
            l.calls[i] = dlsym(handle, kNames[i]);
            if (!l.calls[i]) {
                l.problem = QStringLiteral("the TLS library %1 lacks %2").arg(QLatin1String(kLibrary),
                                                                               QLatin1String(kNames[i]));
                // Clears the pointers found before the missing one, so no call ever runs against a
                // partly resolved library and every call reports the same problem.
                l.calls = {};
                return l;
            }
        }
        // Success leaves problem empty, which is what LoadOpenSsl reads as true.
        return l;
    }();
    // A function-local static is initialized exactly once, with concurrent first callers blocked
    // until the lambda has finished, so the load and symbol lookup run only one time per program.
    return loaded;
}

// Fn is the forwarder's own pointer type, decltype(&::name), so the cast gives a pointer whose
// signature is exactly the one the OpenSSL header declares.
template <typename Fn>
Fn resolved(Call call)
{
    // library() performs the load here as well, so a forwarder called before LoadOpenSsl still
    // loads the library rather than finding an empty table.
    void* fn = library().calls[call];
    // TlsStream asks LoadOpenSsl() before its first call; this only guards a caller that did not.
    if (!fn)
        throw telvora::TcpError(telvora::TcpError::Kind::Failed, library().problem);
    // Casting the void* from dlsym to a function pointer is the conversion POSIX requires for
    // symbols obtained through dlsym.
    return reinterpret_cast<Fn>(fn);
}

} // namespace

// The header's own declaration fixes each forwarder's type: a parameter list
// that differs from OpenSSL's fails to compile.
#define TELVORA_FORWARD(ret, name, params, args)                                                           \
    extern "C" ret name params { return resolved<decltype(&::name)>(Call_##name) args; }
// Expands to one extern "C" definition per list entry; for SSL_read it returns
// resolved<decltype(&::SSL_read)>(Call_SSL_read)(ssl, buf, num). For a void function the body
// returns a void call, which C++ allows.
TELVORA_OPENSSL_CALLS(TELVORA_FORWARD)
#undef TELVORA_FORWARD

namespace telvora {

// Reports the outcome of the one load without throwing; calling it first turns a missing library
// into a reason instead of a TcpError on the first TLS call.
bool LoadOpenSsl(QString* problem)
{
    const Library& l = library();
    // problem may be null, leaving only the bool; when given, it is set on success too, to the
    // empty string.
    if (problem)
        *problem = l.problem;
    // True exactly when the library loaded and every listed call was found.
    return l.problem.isEmpty();
}

} // namespace telvora
