#include "pool/redis/redis_check.h"

#include "frame/trace.h"
#include "pool/redis/redis_connect.h"
#include "pool/redis/redis_trouble.h"

#include <string>

namespace {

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

// A new connection for the batch sent again; false after tracing.
bool Reconnect(RedisLink *link, int avoid) {
    const RedisConfig &c = *link->config;
    DropLink(link);
    RedisLink fresh;
    const bool ok = TakeLink(c, &fresh, avoid);
    *link = std::move(fresh);
    return ok;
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
    const bool again = attempt == 0;
    const std::string label = link->conn ? link->conn->label : link->config->server;
    switch (link->fault) {
    case LinkFault::None:
    case LinkFault::Unreachable:
    case LinkFault::Refused: return AfterFailure::Answer2;
    case LinkFault::Elsewhere:
    case LinkFault::Aborted: {
        // Nothing ran. READONLY: this server is a replica now; try the others first.
        if (!again) return AfterFailure::Answer2;
        const int avoid = link->fault == LinkFault::Elsewhere && link->conn ? static_cast<int>(link->conn->server) : -1;
        TracePrintf("Redis server %s: %s goes again, on a new connection\n", label.c_str(), what);
        return Reconnect(link, avoid) ? AfterFailure::SendAgain : AfterFailure::Answer2;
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
