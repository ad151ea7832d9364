#include "pool/redis/redis_link.h"

#include "frame/trace.h"
#include "pool/redis/redis_connect.h"
#include "pool/redis/redis_trouble.h"

#include <cstring>
#include <mutex>
#include <unistd.h>

namespace {

constexpr size_t kFlushBytes = 1 << 20;
// The batch's room is kept from one flush to the next up to a few pushes of
// a stem's elements (fresh pages for every push cost more than the copy);
// a longer value's room goes once it has been sent.
constexpr size_t kKeptOutBytes = 16u << 20;

std::mutex g_idleMutex;
RedisConnection *g_idle = nullptr;

// The errors of a server that is not (or not yet) where the pool is served:
// nothing of the transaction ran, and another server, or the same one
// later, may take it. Refused for any other error.
LinkFault FaultOf(const std::string &e, RedisAddress *redirect) {
    if (e.rfind("MOVED ", 0) == 0 && RedirectTarget(e, redirect)) return LinkFault::Moved;
    if (e.rfind("ASK ", 0) == 0 && RedirectTarget(e, redirect)) return LinkFault::Asked;
    if (e.rfind("READONLY", 0) == 0) return LinkFault::ReadOnly;
    for (const char *start : {"LOADING", "MASTERDOWN", "TRYAGAIN", "CLUSTERDOWN"})
        if (e.rfind(start, 0) == 0) return LinkFault::Busy;
    return LinkFault::Refused;
}

bool WriteOut(RedisLink *link, const char *what) {
    if (link->out.empty()) return true;
    size_t written = 0;
    const IoStatus st = SocketWrite(link->conn->socket, link->out.data(), link->out.size(),
                                    link->config->commandTimeoutMs, &written);
    if (st != IoStatus::Done) {
        // The batch's end (EXEC) is in the part that did not leave.
        link->allWritten = false;
        TraceLinkFailure(link, st, what);
        return false;
    }
    link->out.clear();
    if (link->out.capacity() > kKeptOutBytes) std::string().swap(link->out);
    return true;
}

}  // namespace

int TokenLifeMs(const RedisConfig &c) {
    const long servers = static_cast<long>(c.servers.size()) + 1;
    const long bound = 2L * c.commandTimeoutMs + servers * c.connectTimeoutMs;
    const long life = 60000L + 2 * bound;
    return life > 0x7fffffffL ? 0x7fffffff : static_cast<int>(life);
}

bool TakeLink(const RedisConfig &config, RedisLink *link, int avoid) {
    *link = RedisLink{};
    link->config = &config;
    if (avoid < 0) {
        std::lock_guard<std::mutex> lock(g_idleMutex);
        if (g_idle && g_idle->pid == getpid()) {
            link->conn = g_idle;
        } else if (g_idle) {
            // Inherited through fork: the socket is the parent's.
            AbandonConnection(g_idle);
        }
        g_idle = nullptr;
    }
    // A server that restarted, or closed the connection while it was idle,
    // has said so by now: such a connection is replaced before anything is
    // sent on it.
    if (link->conn && SocketStale(link->conn->socket)) {
        CloseConnection(link->conn);
        link->conn = nullptr;
    }
    link->reused = link->conn != nullptr;
    if (!link->conn) {
        RedisTrouble kind = RedisTrouble::Unreachable;
        link->conn = ConnectToPool(config, avoid, &kind);
        if (!link->conn) {
            link->failed = true;
            link->fault = kind == RedisTrouble::Refused ? LinkFault::Refused : LinkFault::Unreachable;
            return false;
        }
    }
    return true;
}

void GiveLink(RedisLink *link) {
    if (!link->conn) return;
    if (link->failed || link->pending != 0 || !link->out.empty()) return DropLink(link);
    std::lock_guard<std::mutex> lock(g_idleMutex);
    if (!g_idle) g_idle = link->conn;
    else CloseConnection(link->conn);
    link->conn = nullptr;
}

void DropLink(RedisLink *link) {
    CloseConnection(link->conn);
    link->conn = nullptr;
    link->out.clear();
    link->pending = 0;
    link->added.clear();
    link->inMulti = false;
}

void CloseIdleLinks() {
    std::lock_guard<std::mutex> lock(g_idleMutex);
    if (!g_idle) return;
    if (g_idle->pid != getpid()) AbandonConnection(g_idle);
    else CloseConnection(g_idle);
    g_idle = nullptr;
}

bool Append(RedisLink *link, const RedisArgs &args) {
    if (link->failed) return false;
    // ASKING lets a node serve a slot it is taking over for the next
    // command only, or for a whole transaction when that command is MULTI.
    const auto is = [&](const char *word, size_t n) {
        return args.lengths[0] == n && std::memcmp(args.words[0], word, n) == 0;
    };
    if (link->conn && link->conn->asking && !link->inMulti) {
        FormatCommand(link->out, RedisArgs().Ref("ASKING", 6));
        ++link->pending;
        link->added.push_back(true);
    }
    if (is("MULTI", 5)) link->inMulti = true;
    else if (is("EXEC", 4)) link->inMulti = false;
    // The command in the protocol's form, written straight into the batch (a
    // long RPUSH formatted word by word costs more than its sending).
    FormatCommand(link->out, args);
    ++link->pending;
    link->added.push_back(false);
    return true;
}

bool AppendFenceWatch(RedisLink *link) {
    return Append(link, RedisArgs().Ref("WATCH", 5).Ref(link->conn->fenceKey));
}

bool FlushIfLarge(RedisLink *link) {
    if (link->failed) return false;
    return link->out.size() < kFlushBytes || WriteOut(link, "a request");
}

RedisReplies::~RedisReplies() {
    for (redisReply *r : items) freeReplyObject(r);
}

bool ReadReplies(RedisLink *link, RedisReplies *out, const char *what) {
    if (link->failed || !WriteOut(link, what)) return false;
    link->allWritten = true;
    bool refused = false;
    while (link->pending > 0) {
        redisReply *r = nullptr;
        const IoStatus st = SocketReadReply(link->conn->socket, link->config->commandTimeoutMs, &r);
        if (st != IoStatus::Done) {
            TraceLinkFailure(link, st, what);
            return false;
        }
        --link->pending;
        const bool added = !link->added.empty() && link->added.front();
        if (!link->added.empty()) link->added.pop_front();
        if (r->type == REDIS_REPLY_ERROR && !refused) {
            refused = true;
            const std::string error(r->str, r->len);
            link->fault = FaultOf(error, &link->redirect);
            const std::string shown = Scrubbed(*link->config, error);
            if (link->fault == LinkFault::Refused || link->fault == LinkFault::ReadOnly)
                TraceTrouble(RedisTrouble::Refused, "Redis server %s refused %s: %s\n", link->conn->label.c_str(),
                             what, shown.c_str());
            else   // a slot that moves, a server that is starting: followed, or waited for
                TracePrintf("Redis server %s did not take %s: %s\n", link->conn->label.c_str(), what, shown.c_str());
        }
        if (added) freeReplyObject(r);
        else out->items.push_back(r);
    }
    if (refused) link->failed = true;
    return !refused;
}

void TraceLinkFailure(RedisLink *link, IoStatus status, const char *what) {
    if (link->failed) return;
    link->failed = true;
    const RedisConfig &c = *link->config;
    const char *server = link->conn->label.c_str();
    switch (status) {
    case IoStatus::TimedOut:
        link->fault = LinkFault::TimedOut;
        TraceTrouble(RedisTrouble::Failed, "Redis server %s did not answer %s within %d ms\n", server, what,
                     c.commandTimeoutMs);
        return;
    case IoStatus::Closed:
        link->fault = LinkFault::Closed;
        TraceTrouble(RedisTrouble::Failed, "Redis server %s closed the connection during %s\n", server, what);
        return;
    default:
        link->fault = LinkFault::Broken;
        TraceTrouble(RedisTrouble::Failed, "Redis server %s failed during %s: %s\n", server, what,
                     Scrubbed(c, SocketProblem(link->conn->socket)).c_str());
        return;
    }
}

bool ExecRan(RedisLink *link, const redisReply *exec, const char *what) {
    const char *server = link->conn ? link->conn->label.c_str() : link->config->server.c_str();
    if (exec && exec->type == REDIS_REPLY_NIL) {
        link->fault = LinkFault::Aborted;
        link->failed = true;
        TracePrintf("Redis server %s ran nothing of %s: a key it watches changed\n", server, what);
        return false;
    }
    if (!exec || exec->type != REDIS_REPLY_ARRAY) {
        link->fault = LinkFault::Refused;
        link->failed = true;
        TraceTrouble(RedisTrouble::Refused, "Redis server %s did not run %s\n", server, what);
        return false;
    }
    for (size_t i = 0; i < exec->elements; ++i) {
        const redisReply *r = exec->element[i];
        if (r->type == REDIS_REPLY_ERROR) {
            link->fault = LinkFault::Refused;
            link->failed = true;
            TraceTrouble(RedisTrouble::Refused, "Redis server %s refused %s: %s\n", server, what,
                         Scrubbed(*link->config, std::string(r->str, r->len)).c_str());
            return false;
        }
    }
    return true;
}
