// The connection to the Redis server and the batches of commands sent on it.
//
// A call takes a link (the process's idle one, else a new connection:
// connect within the connect time-out, AUTH when a password is set, SELECT
// when the database is not 0), sends its commands as one pipelined batch and
// reads every reply, each read bounded by the command time-out. Every
// failure is traced once, naming the server (never the password), and the
// link is closed, so that the next call connects again. A healthy link is
// kept for the next call of the process; a forked child never uses its
// parent's.
//
// Links are not shared: each call has its own, so threads need no lock
// around a link (only around the one idle slot).
#pragma once

#include "pool/redis/redis_config.h"

#include <hiredis/hiredis.h>

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

struct RedisLink {
    const RedisConfig *config = nullptr;
    redisContext *ctx = nullptr;
    size_t pending = 0;      // replies owed for commands appended
    bool failed = false;     // traced; the link goes when given back
};

// The words of one command. Ref keeps a pointer (the text must live until
// Append); Add copies.
struct RedisArgs {
    std::vector<const char *> words;
    std::vector<size_t> lengths;
    std::deque<std::string> owned;
    RedisArgs &Ref(const char *p, size_t n) {
        words.push_back(p);
        lengths.push_back(n);
        return *this;
    }
    RedisArgs &Ref(const std::string &s) { return Ref(s.data(), s.size()); }
    RedisArgs &Add(std::string s) {
        owned.push_back(std::move(s));
        return Ref(owned.back());
    }
};

// False after tracing why no link could be had.
bool TakeLink(const RedisConfig &config, RedisLink *link);
// Keeps a healthy link for the next call; closes a failed one.
void GiveLink(RedisLink *link);
// Closes the idle link (KvDropFuncs).
void CloseIdleLinks();

// Appends one command to the batch (copied at once: the words may go).
bool Append(RedisLink *link, const RedisArgs &args);
// Sends what is buffered once it is large, so that a long batch does not sit
// in memory whole.
bool FlushIfLarge(RedisLink *link);

// The replies of a batch, freed with it.
struct RedisReplies {
    std::vector<redisReply *> items;
    RedisReplies() = default;
    RedisReplies(const RedisReplies &) = delete;
    RedisReplies &operator=(const RedisReplies &) = delete;
    ~RedisReplies();
};

// Reads every reply owed. False after tracing when the link failed or a
// reply is an error (what refused it is traced with `what`).
bool ReadReplies(RedisLink *link, RedisReplies *out, const char *what);

// The last failure this thread traced, for tools that show it themselves.
const std::string &LastRedisProblem();

// Traces the failure of a call's link in the one form every call uses.
void TraceLinkFailure(RedisLink *link, const char *what);
