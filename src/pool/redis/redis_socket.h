// One connection to a server: a TCP or Unix socket of the engine's own, TLS
// over it when asked, and hiredis's reply reader for what comes back.
//
// hiredis 0.14 writes with write(2), so a peer that has gone raises SIGPIPE,
// whose default ends the interpreter; Debian's hiredis has no TLS either.
// Here every byte leaves through send(2) with MSG_NOSIGNAL, TLS records
// included (their BIO sends the same way), so no signal ever comes of the
// engine's I/O. The socket is non-blocking and every wait is a poll bounded
// by the caller's time-out.
#pragma once

#include "pool/redis/redis_config.h"

#include <hiredis/hiredis.h>

#include <cstddef>
#include <string>

struct RedisSocket;
struct ssl_ctx_st;

enum class IoStatus {
    Done,
    Closed,     // the peer closed the connection or reset it
    TimedOut,   // no progress within the time-out
    Failed,     // any other error (detail says which)
};

// Connects within timeoutMs: the socket, then the TLS handshake with the
// server's certificate checked against its name or address when tls is
// given. Null with *why (no secret in it) when it cannot.
RedisSocket *SocketOpen(const RedisAddress &a, ssl_ctx_st *tls, int timeoutMs, std::string *why);
// Closes the connection (a TLS close is announced when it can be at once).
void SocketClose(RedisSocket *s);
// In a forked child: frees this process's copy without sending a byte, so
// that the parent's connection and its TLS state stay as they are.
void SocketAbandon(RedisSocket *s);

// True when a connection kept between calls can no longer serve: the peer
// closed it (a restart, an idle time-out) or sent what no request asked for.
bool SocketStale(RedisSocket *s);

// Writes all of data; *written says how much went out before a failure.
IoStatus SocketWrite(RedisSocket *s, const char *data, size_t n, int timeoutMs, size_t *written);
// The next reply, waiting at most timeoutMs for each part of it. The caller
// frees it with freeReplyObject.
IoStatus SocketReadReply(RedisSocket *s, int timeoutMs, redisReply **out);

// What the last failed operation met, in words ("Connection reset by peer").
const std::string &SocketProblem(const RedisSocket *s);
