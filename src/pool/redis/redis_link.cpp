#include "pool/redis/redis_link.h"

#include "frame/trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <mutex>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr size_t kFlushBytes = 1 << 20;

thread_local std::string t_lastProblem;

// Every failure line goes through here, so that a tool can repeat it.
__attribute__((format(printf, 1, 2))) void TraceFailure(const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    t_lastProblem = text;
    if (!t_lastProblem.empty() && t_lastProblem.back() == '\n') t_lastProblem.pop_back();
    TracePrintf("%s", text);
}

std::mutex g_idleMutex;
redisContext *g_idle = nullptr;
pid_t g_idlePid = 0;

struct timeval Millis(int ms) { return timeval{ms / 1000, (ms % 1000) * 1000}; }

// An error text with any occurrence of the password cut out: servers do not
// echo it, and this makes sure no trace line ever does.
std::string Scrubbed(const RedisConfig &c, std::string text) {
    if (c.password.empty()) return text;
    for (size_t at; (at = text.find(c.password)) != std::string::npos;) text.replace(at, c.password.size(), "***");
    return text;
}

void TraceContextError(const RedisConfig &c, redisContext *ctx, const char *what) {
    const int saved = errno;
    if (ctx->err == REDIS_ERR_IO && (saved == EAGAIN || saved == EWOULDBLOCK))
        TraceFailure("Redis server %s did not answer %s within %d ms\n", c.server.c_str(), what,
                    c.commandTimeoutMs);
    else if (ctx->err == REDIS_ERR_EOF)
        TraceFailure("Redis server %s closed the connection during %s\n", c.server.c_str(), what);
    else
        TraceFailure("Redis server %s failed during %s: %s\n", c.server.c_str(), what,
                    Scrubbed(c, ctx->errstr).c_str());
}

bool Simple(const RedisConfig &c, redisContext *ctx, const RedisArgs &args, const char *what) {
    auto *r = static_cast<redisReply *>(
        redisCommandArgv(ctx, static_cast<int>(args.words.size()), const_cast<const char **>(args.words.data()),
                         args.lengths.data()));
    if (!r) {
        TraceContextError(c, ctx, what);
        return false;
    }
    const bool ok = r->type != REDIS_REPLY_ERROR;
    if (!ok) TraceFailure("Redis server %s refused %s: %s\n", c.server.c_str(), what, Scrubbed(c, r->str).c_str());
    freeReplyObject(r);
    return ok;
}

// One address: connect within the connect time-out, then AUTH and SELECT.
// `label` names the server in trace lines.
redisContext *Open(const RedisConfig &c, bool unixSocket, const std::string &where, int port,
                   const std::string &label) {
    const struct timeval connectTimeout = Millis(c.connectTimeoutMs);
    redisContext *ctx = unixSocket ? redisConnectUnixWithTimeout(where.c_str(), connectTimeout)
                                   : redisConnectWithTimeout(where.c_str(), port, connectTimeout);
    if (!ctx) {
        TraceFailure("Redis server %s cannot be reached: no memory for a connection\n", label.c_str());
        return nullptr;
    }
    if (ctx->err) {
        TraceFailure("Redis server %s cannot be reached: %s\n", label.c_str(), ctx->errstr);
        redisFree(ctx);
        return nullptr;
    }
    if (redisSetTimeout(ctx, Millis(c.commandTimeoutMs)) != REDIS_OK) {
        TraceFailure("Redis server %s cannot be reached: the time-out cannot be set\n", label.c_str());
        redisFree(ctx);
        return nullptr;
    }
    if (!c.password.empty()) {
        RedisArgs auth;
        auth.Ref("AUTH", 4);
        if (!c.user.empty()) auth.Ref(c.user);
        auth.Ref(c.password);
        const std::string what = "the password from " + c.passwordSource;
        if (!Simple(c, ctx, auth, what.c_str())) {
            redisFree(ctx);
            return nullptr;
        }
    }
    if (c.db != 0) {
        RedisArgs select;
        select.Ref("SELECT", 6).Add(std::to_string(c.db));
        if (!Simple(c, ctx, select, "SELECT")) {
            redisFree(ctx);
            return nullptr;
        }
    }
    return ctx;
}

constexpr int kMostMoves = 3;

// Connects to the server, and in a Redis Cluster to the node that holds the
// pool's slot: a node that does not hold it answers the first request with
// MOVED and the node that does. Every key of the pool lies in that one slot,
// so the link then serves every call.
redisContext *Connect(const RedisConfig &c) {
    redisContext *ctx = Open(c, c.unixSocket, c.unixSocket ? c.path : c.host, c.port, c.server);
    const std::string probe = c.prefix + "pool";
    for (int move = 0;; ++move) {
        if (!ctx) return nullptr;   // Open has traced why
        RedisArgs exists;
        exists.Ref("EXISTS", 6).Ref(probe);
        auto *r = static_cast<redisReply *>(redisCommandArgv(ctx, 2, exists.words.data(), exists.lengths.data()));
        if (!r) {
            TraceContextError(c, ctx, "the first request");
            redisFree(ctx);
            return nullptr;
        }
        if (r->type != REDIS_REPLY_ERROR) {
            freeReplyObject(r);
            return ctx;
        }
        const std::string error(r->str, r->len);
        freeReplyObject(r);
        redisFree(ctx);
        ctx = nullptr;
        // "MOVED <slot> <host>:<port>"
        const size_t space = error.rfind(' '), colon = error.rfind(':');
        int port = 0;
        if (error.rfind("MOVED ", 0) != 0 || space == std::string::npos || colon == std::string::npos ||
            colon < space || (port = std::atoi(error.c_str() + colon + 1)) <= 0) {
            TraceFailure("Redis server %s refused the first request: %s\n", c.server.c_str(),
                         Scrubbed(c, error).c_str());
            return nullptr;
        }
        if (move == kMostMoves) {
            TraceFailure("Redis server %s: the pool's slot moved more than %d times\n", c.server.c_str(),
                         kMostMoves);
            return nullptr;
        }
        const std::string node = error.substr(space + 1, colon - space - 1);
        ctx = Open(c, false, node, port, c.server + " (node " + error.substr(space + 1) + ")");
    }
}

}  // namespace

bool TakeLink(const RedisConfig &config, RedisLink *link) {
    *link = RedisLink{};
    link->config = &config;
    {
        std::lock_guard<std::mutex> lock(g_idleMutex);
        if (g_idle && g_idlePid == getpid()) {
            link->ctx = g_idle;
        } else if (g_idle) {
            // Inherited through fork: the socket is the parent's. Closing this
            // process's copy of it sends nothing.
            close(g_idle->fd);
            g_idle->fd = -1;
            redisFree(g_idle);
        }
        g_idle = nullptr;
    }
    if (!link->ctx) link->ctx = Connect(config);
    return link->ctx != nullptr;
}

void GiveLink(RedisLink *link) {
    if (!link->ctx) return;
    if (link->failed || link->pending != 0 || link->ctx->err) {
        redisFree(link->ctx);
        link->ctx = nullptr;
        return;
    }
    std::lock_guard<std::mutex> lock(g_idleMutex);
    if (!g_idle) {
        g_idle = link->ctx;
        g_idlePid = getpid();
    } else {
        redisFree(link->ctx);
    }
    link->ctx = nullptr;
}

void CloseIdleLinks() {
    std::lock_guard<std::mutex> lock(g_idleMutex);
    if (!g_idle) return;
    if (g_idlePid != getpid()) {
        close(g_idle->fd);
        g_idle->fd = -1;
    }
    redisFree(g_idle);
    g_idle = nullptr;
}

namespace {

// Appends "<mark><n>\r\n" to out.
void AppendHead(std::string &out, char mark, size_t n) {
    char text[24];
    text[0] = mark;
    char *end = std::to_chars(text + 1, text + sizeof text - 2, n).ptr;
    *end++ = '\r';
    *end++ = '\n';
    out.append(text, static_cast<size_t>(end - text));
}

}  // namespace

bool Append(RedisLink *link, const RedisArgs &args) {
    if (link->failed) return false;
    // The command in the protocol's form, written here in one buffer that the
    // thread keeps (a long RPUSH formatted word by word costs more than its
    // sending).
    thread_local std::string command;
    command.clear();
    size_t bytes = 16;
    for (size_t n : args.lengths) bytes += n + 16;
    command.reserve(bytes);
    AppendHead(command, '*', args.words.size());
    for (size_t i = 0; i < args.words.size(); ++i) {
        AppendHead(command, '$', args.lengths[i]);
        command.append(args.words[i], args.lengths[i]);
        command.append("\r\n", 2);
    }
    const bool ok = redisAppendFormattedCommand(link->ctx, command.data(), command.size()) == REDIS_OK;
    if (command.capacity() > kFlushBytes) std::string().swap(command);
    if (!ok) {
        TraceLinkFailure(link, "a request");
        return false;
    }
    ++link->pending;
    return true;
}

bool FlushIfLarge(RedisLink *link) {
    if (link->failed) return false;
    redisContext *ctx = link->ctx;
    if (sdslen(ctx->obuf) < kFlushBytes) return true;
    int done = 0;
    while (!done) {
        if (redisBufferWrite(ctx, &done) != REDIS_OK) {
            TraceLinkFailure(link, "a request");
            return false;
        }
    }
    return true;
}

RedisReplies::~RedisReplies() {
    for (redisReply *r : items) freeReplyObject(r);
}

bool ReadReplies(RedisLink *link, RedisReplies *out, const char *what) {
    if (link->failed) return false;
    bool refused = false;
    while (link->pending > 0) {
        void *reply = nullptr;
        if (redisGetReply(link->ctx, &reply) != REDIS_OK || !reply) {
            TraceLinkFailure(link, what);
            return false;
        }
        --link->pending;
        auto *r = static_cast<redisReply *>(reply);
        out->items.push_back(r);
        if (r->type == REDIS_REPLY_ERROR && !refused) {
            refused = true;
            TraceFailure("Redis server %s refused %s: %s\n", link->config->server.c_str(), what,
                        Scrubbed(*link->config, r->str).c_str());
        }
    }
    return !refused;
}

void TraceLinkFailure(RedisLink *link, const char *what) {
    if (link->failed) return;
    link->failed = true;
    TraceContextError(*link->config, link->ctx, what);
}

const std::string &LastRedisProblem() { return t_lastProblem; }
