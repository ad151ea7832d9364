// What goes over the wire to the pool's server: one connection and what the
// engine knows of it, and the words of one command. Making a connection
// (redis_connect.h) and the batches sent on it (redis_link.h) both use them.
#pragma once

#include "pool/redis/redis_config.h"
#include "pool/redis/redis_socket.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <sys/types.h>
#include <vector>

// One connection and what the engine knows of it.
struct RedisConnection {
    RedisSocket *socket = nullptr;
    std::string label;       // the server as trace lines name it
    size_t server = 0;       // its place in the settings' list of servers
    RedisAddress address;    // where it was made
    // Every write of this connection also sets its token to the write's
    // number, in the same transaction; the connection WATCHes its fence
    // between calls, so that a transaction it sent is dropped once another
    // connection has set the fence (redis_check.h).
    std::string tokenKey;    // korvane:{NAME}:done:ID
    std::string fenceKey;    // korvane:{NAME}:fence:ID
    // A save's staging lists, korvane:{NAME}:new:ID:N, which live only
    // inside its transaction (redis_save.cpp).
    std::string stagingBase;
    uint64_t writes = 0;     // the number of its last write
    pid_t pid = 0;           // the process that opened it
    // A cluster node that the pool's slot is moving to (it answered ASK):
    // each request on this connection goes with ASKING, which lets the
    // node serve the slot before it owns it.
    bool asking = false;
};

// The words of one command. Ref keeps a pointer (the text must live until
// Append); Add copies into the object, which therefore is never copied (the
// copy's words would point into the original): it only moves, which keeps
// its own strings where they are.
struct RedisArgs {
    RedisArgs() = default;
    RedisArgs(RedisArgs &&) = default;
    RedisArgs &operator=(RedisArgs &&) = default;
    RedisArgs(const RedisArgs &) = delete;
    RedisArgs &operator=(const RedisArgs &) = delete;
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
