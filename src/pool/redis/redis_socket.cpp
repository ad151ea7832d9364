/*
 * Carries requests and replies over one non-blocking socket, plain or under TLS, and turns a
 * failure into a status plus a sentence kept in the connection. SocketOpen measures the connect
 * and the TLS handshake against one deadline, while SocketWrite and SocketReadReply set a new one
 * on each turn of their loops, so there the time-out bounds a silence and not the whole transfer.
 * What arrives goes through the hiredis reader, which holds partial and surplus replies between
 * calls. SocketClose and SocketAbandon both free the connection, so just one of them may be called
 * on it.
 */
#include "pool/redis/redis_socket.h"

#include "platform/syscalls.h"
#include "pool/redis/redis_tls.h"

#include <hiredis/read.h>
#include <openssl/err.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <vector>

// A null ssl marks a plain connection, and reading, writing and the stale check choose their path
// by it. There is no destructor: fd and ssl have to be released before Free deletes the struct.
struct RedisSocket {
    int fd = -1;
    SSL *ssl = nullptr;
    redisReader *reader = nullptr;
    std::string problem;
};

namespace {

using Clock = std::chrono::steady_clock;

// A reply larger than this takes several turns of the read loop.
constexpr size_t kReadChunk = 64 * 1024;

Clock::time_point Deadline(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// Whole milliseconds, rounded down and never negative, since poll takes a negative time-out as a
// wait without end. With 0.6 ms left the result is 0, and poll looks once without waiting.
int Remaining(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is ready for `events`; false when the deadline passed.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        // The time left is worked out again after a signal, so interruptions do not lengthen the
        // wait: 500 ms interrupted after 200 goes on with 300.
        const int r = poll(&p, 1, Remaining(deadline));
        if (r > 0) return true;   // ready, or an error that the next call reports
        if (r == 0) return false;
        if (errno != EINTR) return true;
    }
}

// Errors that mean the connection is gone. They are reported as Closed, other codes as Failed.
bool IsClosedError(int e) { return e == EPIPE || e == ECONNRESET || e == ECONNABORTED || e == ENOTCONN; }

std::string Millis(int ms) { return std::to_string(ms) + " ms"; }

// A non-blocking connect to one socket address, within the deadline.
int ConnectOne(int family, const sockaddr *addr, socklen_t len, Clock::time_point deadline, int timeoutMs,
               std::string *why) {
    const int fd = sys_socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::strerror(errno);
        return -1;
    }
    // Success and definite errors return from inside the loop. A break means that time ran out,
    // and the lines after the loop serve both places where that can happen.
    for (;;) {
        if (sys_connect(fd, addr, len) == 0) return fd;
        if (errno == EINTR) continue;
        if (errno == EAGAIN && family == AF_UNIX) {
            // A Unix socket whose backlog is full: try again until the deadline.
            if (Remaining(deadline) == 0) break;
            // 1000000 ns is 1 ms. No connect is in progress here that poll could wait for, so the
            // loop sleeps between tries.
            const timespec pause{0, 1000000};
            sys_nanosleep(&pause, nullptr);
            continue;
        }
        if (errno != EINPROGRESS) {
            *why = std::strerror(errno);
            sys_close(fd);
            return -1;
        }
        if (!WaitFor(fd, POLLOUT, deadline)) break;
        // Being writable only says that the attempt has ended. SO_ERROR says how: 0 is connected,
        // anything else is the errno of the failed connect.
        int err = 0;
        socklen_t n = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) != 0) err = errno;
        if (err == 0) return fd;
        *why = std::strerror(err);
        sys_close(fd);
        return -1;
    }
    *why = "no connection within " + Millis(timeoutMs);
    sys_close(fd);
    return -1;
}

int ConnectUnix(const std::string &path, Clock::time_point deadline, int timeoutMs, std::string *why) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The terminating null needs a byte too, hence >=: with a sun_path of 108 bytes, a path of 107
    // fits and one of 108 is refused. The copy below relies on this for its size() + 1.
    if (path.size() >= sizeof a.sun_path) {
        *why = "the socket path is longer than " + std::to_string(sizeof a.sun_path - 1) + " bytes";
        return -1;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return ConnectOne(AF_UNIX, reinterpret_cast<const sockaddr *>(&a), sizeof a, deadline, timeoutMs, why);
}

// Tries the addresses in the resolver's order and keeps the first that connects. They share one
// deadline, so an address that does not answer can use up the time of those after it. After a
// failure *why tells of the last address tried.
int ConnectTcp(const RedisAddress &a, Clock::time_point deadline, int timeoutMs, std::string *why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string port = std::to_string(a.port);
    if (const int rc = getaddrinfo(a.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        *why = std::string("the host is not known (") + gai_strerror(rc) + ")";
        return -1;
    }
    int fd = -1;
    for (addrinfo *ai = found; ai && fd < 0 && Remaining(deadline) > 0; ai = ai->ai_next)
        fd = ConnectOne(ai->ai_family, ai->ai_addr, ai->ai_addrlen, deadline, timeoutMs, why);
    freeaddrinfo(found);
    // ConnectOne sets *why whenever it fails, so an empty one means that no address was tried, as
    // when the lookup alone outlasted the deadline. This counts on SocketOpen having cleared it.
    if (fd < 0 && why->empty()) *why = "no connection within " + Millis(timeoutMs);
    if (fd >= 0) {
        const int one = 1;   // requests are whole batches: send each at once
        sys_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

// Repeats SSL_do_handshake until it ends: an unfinished call names the direction it waits for, and
// is made again once the socket is ready for that. All turns share the caller's deadline. On
// failure the session is left for SocketOpen to free.
bool Handshake(RedisSocket *s, Clock::time_point deadline, int timeoutMs, std::string *why) {
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier
        // call would make a plain wait look like a failure.
        ERR_clear_error();
        const int r = SSL_do_handshake(s->ssl);
        if (r == 1) return true;
        const int saved = errno;
        const int e = SSL_get_error(s->ssl, r);
        short events = 0;
        if (e == SSL_ERROR_WANT_READ) events = POLLIN;
        else if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        else {
            *why = TlsProblem(s->ssl, e, saved);
            return false;
        }
        if (!WaitFor(s->fd, events, deadline)) {
            *why = "no TLS handshake within " + Millis(timeoutMs);
            return false;
        }
    }
}

// Frees the reader and the struct alone. The socket and the TLS session come first and are the
// caller's part, because closing and abandoning treat the session differently.
void Free(RedisSocket *s) {
    if (s->reader) redisReaderFree(s->reader);
    delete s;
}

IoStatus Fail(RedisSocket *s, int err) {
    s->problem = std::strerror(err);
    return IsClosedError(err) ? IoStatus::Closed : IoStatus::Failed;
}

// A TLS call that did not succeed: wait for what it wants, or the failure.
IoStatus TlsWait(RedisSocket *s, int rc, int timeoutMs, Clock::time_point deadline) {
    // Taken before any other call can change errno; it tells the cause when OpenSSL reports a
    // failed system call.
    const int saved = errno;
    const int e = SSL_get_error(s->ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        // Done means here only that the socket is ready, and the caller must repeat its TLS call.
        // The direction is OpenSSL's choice: a write may have to read first, and a read to write.
        if (WaitFor(s->fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return IoStatus::Done;
        s->problem = "nothing within " + Millis(timeoutMs);
        return IoStatus::TimedOut;
    }
    // Three endings count as Closed: the peer's TLS close, a failed system call that left no
    // errno, and one whose errno says that the connection is gone.
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && (saved == 0 || IsClosedError(saved)))) {
        ERR_clear_error();
        s->problem = saved ? std::strerror(saved) : "the server closed the connection";
        return IoStatus::Closed;
    }
    s->problem = TlsProblem(s->ssl, e, saved);
    return IoStatus::Failed;
}

}  // namespace

// Builds the socket, the reader and the TLS session in that order, and a failure undoes what
// exists so far, so null leaves nothing to close. A null tls gives a plain connection. With 1000
// ms, a connect that takes 700 leaves 300 for the handshake.
RedisSocket *SocketOpen(const RedisAddress &a, SSL_CTX *tls, int timeoutMs, std::string *why) {
    why->clear();
    const Clock::time_point deadline = Deadline(timeoutMs);
    const int fd = a.unixSocket ? ConnectUnix(a.path, deadline, timeoutMs, why) : ConnectTcp(a, deadline, timeoutMs, why);
    if (fd < 0) return nullptr;
    auto *s = new RedisSocket;
    s->fd = fd;
    s->reader = redisReaderCreate();
    if (!s->reader) {
        *why = "no memory for a connection";
        sys_close(fd);
        Free(s);
        return nullptr;
    }
    if (tls) {
        s->ssl = TlsSessionFor(tls, fd, a.host, why);
        if (!s->ssl || !Handshake(s, deadline, timeoutMs, why)) {
            if (s->ssl) SSL_free(s->ssl);   // nothing is announced: the handshake did not end
            sys_close(fd);
            Free(s);
            return nullptr;
        }
    }
    return s;
}

void SocketClose(RedisSocket *s) {
    if (!s) return;
    // The TLS close is written through the socket, so it has to come before the descriptor is
    // closed.
    if (s->ssl) {
        SSL_shutdown(s->ssl);   // sends the close at once or not at all: the socket does not wait
        SSL_free(s->ssl);
    }
    if (s->fd >= 0) sys_close(s->fd);
    Free(s);
}

void SocketAbandon(RedisSocket *s) {
    if (!s) return;
    // The TLS session is left as it is (a few kilobytes, once per fork): a
    // forked child must not change the state that its parent goes on with,
    // nor take OpenSSL's locks, which another thread of the parent may have
    // held at the fork. It stays reachable here.
    static std::mutex mutex;
    static std::vector<SSL *> left;
    if (s->ssl) {
        std::lock_guard<std::mutex> lock(mutex);
        left.push_back(s->ssl);
    }
    // This closes the child's descriptor only; the connection stays open through the parent's.
    if (s->fd >= 0) sys_close(s->fd);
    Free(s);
}

// To be asked only when no reply is outstanding: a byte waiting then would be taken for the answer
// to the next request. The check itself does not wait.
bool SocketStale(RedisSocket *s) {
    if (s->reader->len > s->reader->pos) return true;   // bytes no request asked for
    if (!s->ssl) {
        char c;
        const ssize_t r = sys_recv(s->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        // 1 is a byte nobody asked for, 0 the peer's close, and an error a broken connection,
        // except the two that mean nothing has arrived. MSG_PEEK leaves the stream as it was.
        return r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
    // Bytes that OpenSSL has already decrypted do not show in poll, so they are asked about first.
    if (SSL_pending(s->ssl) > 0) return true;
    pollfd p{s->fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    // TLS sends records of its own after the handshake (session tickets):
    // reading them gives no data, and the connection serves on.
    char c;
    ERR_clear_error();
    const int r = SSL_read(s->ssl, &c, 1);
    if (r > 0) return true;
    // Wanting more means that what had arrived held no data for us. Any other result, a close
    // included, makes the connection stale.
    const bool wants = SSL_get_error(s->ssl, r) == SSL_ERROR_WANT_READ;
    ERR_clear_error();
    return !wants;
}

// With n at 0 this is Done at once. *written is kept up to date on each turn, so it is right on
// failure too, but it counts bytes handed to the socket or to TLS, not bytes the server has read.
IoStatus SocketWrite(RedisSocket *s, const char *data, size_t n, int timeoutMs, size_t *written) {
    *written = 0;
    while (*written < n) {
        // Set on each turn: with a time-out of 500 ms, three waits of 400 ms each still succeed,
        // after 1200 ms in all.
        const Clock::time_point deadline = Deadline(timeoutMs);
        const size_t left = n - *written;
        if (s->ssl) {
            ERR_clear_error();
            // SSL_write takes an int, so one turn offers at most INT_MAX / 2 bytes. After a wait
            // *written has not moved, so the same bytes are offered again, as OpenSSL requires of
            // a repeated write.
            const int r = SSL_write(s->ssl, data + *written, static_cast<int>(std::min<size_t>(left, INT_MAX / 2)));
            if (r > 0) {
                *written += static_cast<size_t>(r);
                continue;
            }
            if (const IoStatus st = TlsWait(s, r, timeoutMs, deadline); st != IoStatus::Done) return st;
            continue;
        }
        // The socket may take only a part: of 100000 bytes it takes 60000, say, and the next turn
        // sends the other 40000 from there.
        const ssize_t w = sys_send(s->fd, data + *written, left, MSG_NOSIGNAL);
        if (w >= 0) {
            *written += static_cast<size_t>(w);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(s, errno);
        if (!WaitFor(s->fd, POLLOUT, deadline)) {
            s->problem = "the server took nothing within " + Millis(timeoutMs);
            return IoStatus::TimedOut;
        }
    }
    return IoStatus::Done;
}

// The reader is asked before the socket. Replies to a batch often arrive together, and those after
// the first wait in the reader for later calls; waiting on the socket first could time out over a
// reply already here.
IoStatus SocketReadReply(RedisSocket *s, int timeoutMs, redisReply **out) {
    *out = nullptr;
    // Thread-local to keep 64 KiB off the stack. Nothing in it has to outlast a turn, since the
    // reader copies what it is fed.
    thread_local char buf[kReadChunk];
    for (;;) {
        void *reply = nullptr;
        // REDIS_OK with a null reply means that the bytes so far do not make a whole reply, and
        // more are read. An error reply from the server is a reply like others and comes out as
        // Done; only bytes the reader cannot parse or hold fail here.
        if (redisReaderGetReply(s->reader, &reply) != REDIS_OK) {
            s->problem = std::string("the reply cannot be read (") + s->reader->errstr + ")";
            return IoStatus::Failed;
        }
        if (reply) {
            *out = static_cast<redisReply *>(reply);
            return IoStatus::Done;
        }
        const Clock::time_point deadline = Deadline(timeoutMs);
        ssize_t got = 0;
        if (s->ssl) {
            ERR_clear_error();
            const int r = SSL_read(s->ssl, buf, sizeof buf);
            if (r <= 0) {
                if (const IoStatus st = TlsWait(s, r, timeoutMs, deadline); st != IoStatus::Done) return st;
                continue;
            }
            got = r;
        } else {
            got = sys_recv(s->fd, buf, sizeof buf, 0);
            if (got == 0) {
                s->problem = "the server closed the connection";
                return IoStatus::Closed;
            }
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(s, errno);
                if (!WaitFor(s->fd, POLLIN, deadline)) {
                    s->problem = "no answer within " + Millis(timeoutMs);
                    return IoStatus::TimedOut;
                }
                continue;
            }
        }
        if (redisReaderFeed(s->reader, buf, static_cast<size_t>(got)) != REDIS_OK) {
            s->problem = std::string("the reply cannot be read (") + s->reader->errstr + ")";
            return IoStatus::Failed;
        }
    }
}

// The reference points into the connection, so copy the text before closing it. A success does not
// clear it: read it only after a failure.
const std::string &SocketProblem(const RedisSocket *s) { return s->problem; }
