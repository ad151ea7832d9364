// TLS for rediss:// with OpenSSL: the process's one client context, made from
// the settings (the CA to check the server against, the system's when none
// is named; a client certificate and key when given), and the handshake on
// a connected socket, with the server's name or address checked.
//
// OpenSSL's own socket BIO writes with write(2); the BIO here sends with
// MSG_NOSIGNAL, so that a server gone mid-record raises no SIGPIPE.
#pragma once

#include "pool/redis/redis_config.h"

#include <openssl/ssl.h>

#include <string>

// The context for these settings, made once; null with *problem naming the
// file and OpenSSL's reason when a file cannot be used.
SSL_CTX *RedisTlsContext(const RedisConfig &c, std::string *problem);

// A TLS session over fd (non-blocking, connected) that will check the
// certificate against host (a name or an address). Null with *problem.
SSL *TlsSessionFor(SSL_CTX *ctx, int fd, const std::string &host, std::string *problem);

// Why a handshake or a read failed, in words: the certificate's fault as
// the check found it ("its certificate does not verify: ..."), else
// OpenSSL's reason.
std::string TlsProblem(SSL *ssl, int sslError, int savedErrno);
