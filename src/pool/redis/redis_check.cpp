#include "pool/redis/redis_check.h"

#include "frame/trace.h"
#include "pool/redis/redis_connect.h"
#include "pool/redis/redis_trouble.h"

#include <chrono>
#include <string>
#include <thread>

namespace {

// Unknown must not be taken for No: sending again on it could apply a write twice.
enum class Landed { Yes, No, Unknown };

// Asks on a new connection whether the old connection's last write ran,
// after making sure that it never will if it has not yet.
Landed CheckLanded(RedisLink *link, const char *what) {
    const RedisConfig &c = *link->config;
    const std::string token = link->conn->tokenKey, fence = link->conn->fenceKey;
    const std::string number = std::to_string(link->conn->writes);
    const std::string old = link->conn->label;
    DropLink(link);
    RedisLink check;
    if (!TakeLink(c, &check, static_cast<int>(-1)) || !check.conn) {
        TraceTrouble(RedisTrouble::Failed, "Redis server %s: whether %s was applied cannot be told: no server answers\n",
                     old.c_str(), what);
        *link = std::move(check);
        return Landed::Unknown;
    }
    // No ASKING: a node that the slot moves to answers for a key that has
    // not moved yet as if it were gone, and its "no token" would not mean
    // "not applied". Without it, such a node answers MOVED, and the
    // outcome cannot be told; a node that owns the slot by now answers.
    check.conn->asking = false;
    Append(&check, RedisArgs().Ref("SET", 3).Ref(fence).Ref("1", 1).Ref("PX", 2).Add(std::to_string(TokenLifeMs(c))));
    Append(&check, RedisArgs().Ref("GET", 3).Ref(token));
    RedisReplies replies;
    const std::string checking = std::string("the check of ") + what;
    const bool read = ReadReplies(&check, &replies, checking.c_str());
    *link = std::move(check);
    if (!read) {
        TraceTrouble(RedisTrouble::Failed, "Redis server %s: whether %s was applied cannot be told\n", old.c_str(),
                     what);
        return Landed::Unknown;
    }
    const redisReply *got = replies.items[1];
    if (got->type == REDIS_REPLY_STRING && std::string(got->str, got->len) == number) {
        TracePrintf("Redis server %s: %s was applied (its answer was lost)\n", link->conn->label.c_str(), what);
        return Landed::Yes;
    }
    TracePrintf("Redis server %s: %s was not applied, and now never will be\n", link->conn->label.c_str(), what);
    return Landed::No;
}

// The link takes over a new connection (or, when conn is null, the failure
// to get one, already traced); what the call knows of a moving slot stays.
bool Replace(RedisLink *link, RedisLink fresh) {
    fresh.redirects = link->redirects;
    fresh.settleBy = link->settleBy;
    *link = std::move(fresh);
    return link->conn != nullptr;
}

// A new connection for the batch sent again; false after tracing.
bool Reconnect(RedisLink *link, int avoid) {
    const RedisConfig &c = *link->config;
    DropLink(link);
    RedisLink fresh;
    TakeLink(c, &fresh, avoid);
    return Replace(link, std::move(fresh));
}

// A cluster's slot on the move: MOVED goes to the node named, ASK to the
// node named with ASKING, and a node that cannot take the request yet
// (TRYAGAIN while the slot's keys are split between two nodes; LOADING
// and the like) is asked again after a pause. The call goes on until the
// command time-out has passed since the first of these: moving a slot
// takes a moment, and every request of it waits, none fails.
AfterFailure FollowSlot(RedisLink *link, const char *what) {
    using Clock = std::chrono::steady_clock;
    const RedisConfig &c = *link->config;
    const Clock::time_point now = Clock::now();
    if (link->redirects++ == 0) link->settleBy = now + std::chrono::milliseconds(c.commandTimeoutMs);
    const std::string label = link->conn ? link->conn->label : c.server;
    if (now >= link->settleBy) {
        TraceTrouble(RedisTrouble::Failed, "Redis server %s: no node took %s within %d ms\n", label.c_str(), what,
                     c.commandTimeoutMs);
        return AfterFailure::Answer2;
    }
    // A node asked again at once answers as it did; redirections that go
    // round in a circle are slowed alike.
    const LinkFault fault = link->fault;
    if (fault == LinkFault::Busy || link->redirects > 4) {
        const int shift = link->redirects < 4 ? link->redirects : 4;
        std::this_thread::sleep_for(std::chrono::milliseconds(10 << shift));
    }
    const RedisConnection like = link->conn ? *link->conn : RedisConnection{};
    const RedisAddress node = fault == LinkFault::Busy ? like.address : link->redirect;
    const bool asking = fault == LinkFault::Asked || (fault == LinkFault::Busy && like.asking);
    DropLink(link);
    RedisLink fresh;
    fresh.config = &c;
    RedisTrouble kind = RedisTrouble::Unreachable;
    fresh.conn = ConnectToNode(c, node, asking, like, &kind);
    if (!fresh.conn) {
        fresh.failed = true;
        fresh.fault = kind == RedisTrouble::Refused ? LinkFault::Refused : LinkFault::Unreachable;
    }
    if (!Replace(link, std::move(fresh))) return AfterFailure::Answer2;
    TracePrintf("Redis server %s: %s goes %s\n", link->conn->label.c_str(), what,
                fault == LinkFault::Busy ? "again" : asking ? "there, after ASKING" : "there");
    return AfterFailure::SendAgain;
}

}  // namespace

std::string NextWriteNumber(RedisLink *link) { return std::to_string(++link->conn->writes); }

bool AppendToken(RedisLink *link) {
    RedisArgs set;
    set.Ref("SET", 3).Ref(link->conn->tokenKey).Add(NextWriteNumber(link));
    set.Ref("PX", 2).Add(std::to_string(TokenLifeMs(*link->config)));
    return Append(link, set);
}

AfterFailure Recover(RedisLink *link, int attempt, bool write, const char *what) {
    // A request is sent once more after a failure; the sendings that
    // followed a moving slot do not count.
    const bool again = attempt <= link->redirects;
    const std::string label = link->conn ? link->conn->label : link->config->server;
    switch (link->fault) {
    case LinkFault::None:
    case LinkFault::Unreachable:
    case LinkFault::Refused: return AfterFailure::Answer2;
    case LinkFault::Moved:
    case LinkFault::Asked:
    case LinkFault::Busy: return FollowSlot(link, what);
    case LinkFault::ReadOnly: {
        // Nothing ran: this server is a replica now. The others are tried
        // first; when only this one answers, it is not asked again.
        if (!again) return AfterFailure::Answer2;
        const int avoid = link->conn ? static_cast<int>(link->conn->server) : -1;
        if (!Reconnect(link, avoid)) return AfterFailure::Answer2;
        if (link->conn->label == label) {
            TracePrintf("Redis server %s: %s does not go again: no other server answers as a master\n",
                        label.c_str(), what);
            return AfterFailure::Answer2;
        }
        TracePrintf("Redis server %s: %s goes again, on %s\n", label.c_str(), what, link->conn->label.c_str());
        return AfterFailure::SendAgain;
    }
    case LinkFault::Aborted: {
        // Nothing ran: a key the connection watched changed.
        if (!again) return AfterFailure::Answer2;
        TracePrintf("Redis server %s: %s goes again, on a new connection\n", label.c_str(), what);
        return Reconnect(link, -1) ? AfterFailure::SendAgain : AfterFailure::Answer2;
    }
    case LinkFault::Closed:
    case LinkFault::Broken:
    case LinkFault::TimedOut: break;
    }
    const bool timedOut = link->fault == LinkFault::TimedOut;
    if (!write || !link->allWritten) {
        // Nothing of a write ran; a read may be asked again. After a
        // time-out the call has used its time.
        if (!again || timedOut) return AfterFailure::Answer2;
        TracePrintf("Redis server %s: %s goes again, on a new connection\n", label.c_str(), what);
        return Reconnect(link, -1) ? AfterFailure::SendAgain : AfterFailure::Answer2;
    }
    switch (CheckLanded(link, what)) {
    case Landed::Yes: return AfterFailure::Applied;
    case Landed::Unknown: return AfterFailure::Untold;
    case Landed::No: break;
    }
    if (!again || timedOut) return AfterFailure::Answer2;
    TracePrintf("Redis server %s: %s goes again\n", link->conn->label.c_str(), what);
    return AfterFailure::SendAgain;
}
