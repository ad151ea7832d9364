/*
 * Sets up the client side of OpenSSL: one context for the process, a session for each connection,
 * and the wording of failures. RedisTlsContext builds the context under a lock and keeps it only
 * when every step succeeded. TlsSessionFor ties a session to a socket through the BIO defined here
 * and sets the expected server name before any handshake, which is left to the caller. TlsProblem
 * has to be asked right after the failed call, because it reads and empties the thread's error
 * queue.
 */
#include "pool/redis/redis_tls.h"

#include "platform/syscalls.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace {

// The socket BIO: send with MSG_NOSIGNAL, recv, and the retry flags that a
// non-blocking socket needs.
int BioWrite(BIO *b, const char *data, int n) {
    // The BIO's data pointer holds the descriptor number itself, put there by TlsSessionFor, and
    // points to nothing.
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    BIO_clear_retry_flags(b);
    const ssize_t w = sys_send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
    // This flag is what makes SSL_get_error answer that it wants to write, instead of reporting a
    // failed system call. An interrupted send counts as a wait too and is simply tried again.
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
    return static_cast<int>(w);
}

int BioRead(BIO *b, char *data, int n) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    BIO_clear_retry_flags(b);
    const ssize_t r = sys_recv(fd, data, static_cast<size_t>(n), 0);
    // A result of 0, the end of the stream, sets no flag and so is not retried.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
    return static_cast<int>(r);
}

// OpenSSL flushes during the handshake and takes 0 for a failure. Nothing is buffered here, so a
// flush succeeds at once. Freeing the BIO does not close the socket, which stays with the owner of
// fd.
long BioCtrl(BIO *, int cmd, long, void *) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// OpenSSL refuses to read or write through a BIO that is not marked as initialised.
int BioCreate(BIO *b) {
    BIO_set_init(b, 1);
    return 1;
}

// Made on first use and shared by all sessions; the static's initialiser runs once even when
// threads meet here. It may be null, which TlsSessionFor checks.
BIO_METHOD *SocketMethod() {
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "korvane socket");
        if (m) {
            BIO_meth_set_write(m, BioWrite);
            BIO_meth_set_read(m, BioRead);
            BIO_meth_set_ctrl(m, BioCtrl);
            BIO_meth_set_create(m, BioCreate);
        }
        return m;
    }();
    return method;
}

// Takes the latest entry and empties the queue, so a second call for the same failure finds "no
// reason given".
std::string OpenSslReason() {
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e == 0) return "no reason given";
    const char *reason = ERR_reason_error_string(e);
    if (reason) return reason;
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

// A private key that asks for a passphrase would make OpenSSL read one
// from the terminal, inside a script: it is refused instead.
int NoPassphrase(char *, int, int, void *) { return 0; }

// A named file that cannot be read is said so in the system's words, where
// OpenSSL would say "system lib".
bool Readable(const std::string &file, const char *variable, const char *what, std::string *problem) {
    // Opened only to learn whether it can be; OpenSSL opens the file again by name to load it.
    const int fd = sys_open(file.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd >= 0) {
        sys_close(fd);
        return true;
    }
    *problem = std::string("the ") + what + " named by " + variable + " (" + file + ") cannot be read (" +
               std::strerror(errno) + ")";
    return false;
}

std::mutex g_mutex;
// Guarded by g_mutex. Once set it is neither replaced nor freed here, so pointers already handed
// out stay valid.
SSL_CTX *g_ctx = nullptr;

}  // namespace

// The first success decides: later calls get the same context whatever settings they pass. A
// failure stores nothing, so the next call starts again and can succeed once the file is put
// right.
SSL_CTX *RedisTlsContext(const RedisConfig &c, std::string *problem) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_ctx) return g_ctx;
    if ((!c.caFile.empty() && !Readable(c.caFile, "KORVANE_POOL_CA_FILE", "CA file", problem)) ||
        (!c.certFile.empty() && !Readable(c.certFile, "KORVANE_POOL_CERT_FILE", "certificate file", problem)) ||
        (!c.keyFile.empty() && !Readable(c.keyFile, "KORVANE_POOL_KEY_FILE", "key file", problem)))
        return nullptr;
    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        *problem = "TLS cannot be set up: " + OpenSslReason();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // On the client side this ends the handshake when the certificate does not verify; without it
    // the handshake would go on.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_passwd_cb(ctx, NoPassphrase);
    // A write may go out in parts, from a buffer that moves between tries.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    bool ok = true;
    if (!c.caFile.empty()) {
        // A named CA file takes the place of the system's certificates and does not add to them.
        ok = SSL_CTX_load_verify_locations(ctx, c.caFile.c_str(), nullptr) == 1;
        if (!ok) *problem = "the CA file named by KORVANE_POOL_CA_FILE (" + c.caFile + ") cannot be used: ";
    } else {
        ok = SSL_CTX_set_default_verify_paths(ctx) == 1;
        if (!ok) *problem = "the system's CA certificates cannot be used: ";
    }
    if (ok && !c.certFile.empty()) {
        ok = SSL_CTX_use_certificate_chain_file(ctx, c.certFile.c_str()) == 1;
        if (!ok)
            *problem = "the certificate file named by KORVANE_POOL_CERT_FILE (" + c.certFile + ") cannot be used: ";
    }
    if (ok && !c.keyFile.empty()) {
        // The key is loaded after the certificate because the check compares the two; a key with
        // no certificate fails it. An encrypted key fails at loading, since NoPassphrase gives
        // none.
        ok = SSL_CTX_use_PrivateKey_file(ctx, c.keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
             SSL_CTX_check_private_key(ctx) == 1;
        if (!ok)
            *problem = "the key file named by KORVANE_POOL_KEY_FILE (" + c.keyFile +
                       ") cannot be used (it must be unencrypted and belong to the certificate): ";
    }
    if (!ok) {
        *problem += OpenSslReason();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    g_ctx = ctx;
    return g_ctx;
}

// The caller owns the session. SSL_free releases the BIO with it but leaves fd open, so fd is
// closed separately.
SSL *TlsSessionFor(SSL_CTX *ctx, int fd, const std::string &host, std::string *problem) {
    ERR_clear_error();
    SSL *ssl = SSL_new(ctx);
    BIO *bio = SocketMethod() ? BIO_new(SocketMethod()) : nullptr;
    if (!ssl || !bio) {
        *problem = "TLS cannot be set up: " + OpenSslReason();
        if (ssl) SSL_free(ssl);
        if (bio) BIO_free(bio);
        return nullptr;
    }
    BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
    // From here the session owns the BIO, for both directions, and later failures free the session
    // alone.
    SSL_set_bio(ssl, bio, bio);
    unsigned char address[16];
    // The parsed bytes are not used, only whether parsing worked; 16 bytes are enough for an IPv6
    // address, the longer kind.
    const bool literal = inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
    // An address is checked against the certificate's IP entries, a name
    // against its DNS entries, and a name is also sent for the server to
    // choose its certificate by.
    const bool set = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                             : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
    if (!set) {
        *problem = "TLS cannot check the server's name " + host + ": " + OpenSslReason();
        SSL_free(ssl);
        return nullptr;
    }
    // SSL_do_handshake needs to know which side it plays before it can start.
    SSL_set_connect_state(ssl);
    return ssl;
}

// The certificate's result is looked at first because it names the exact fault, where the error
// queue would say only that verification failed. savedErrno must come from right after the failed
// call; 0 stands for none.
std::string TlsProblem(SSL *ssl, int sslError, int savedErrno) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        ERR_clear_error();
        return std::string("its certificate does not verify: ") + X509_verify_cert_error_string(verify);
    }
    if (sslError == SSL_ERROR_SYSCALL) {
        ERR_clear_error();
        return savedErrno ? std::strerror(savedErrno) : "the connection was closed during TLS";
    }
    if (sslError == SSL_ERROR_ZERO_RETURN) return "the server closed the TLS connection";
    return "TLS failed: " + OpenSslReason();
}
