// What the Redis engine's calls share: the settings, the pool's keys, and the
// trace lines that stand for shared memory's addresses and missing segments.
//
// The pool's keys, all under korvane:{NAME}: (one hash slot; docs/redis.md
// describes them for clients in other languages):
//   pool       exists while the pool does; every save writes it
//   seq        the counter that orders entries (the order of first saves)
//   vars       hash: every simple variable, stem count (S.0) and stem value (S.)
//   order      sorted set: the names of vars by the order of their first save
//   counts     hash: S.0 -> the elements saved with that count (0: none)
//   stems      sorted set: the stem prefixes (S.) by first save
//   stem:S.    list: the elements S.1 .. S.n, as saved
//   done:ID, fence:ID   a connection's token and fence (redis_check.h), expiring
// A save, load, listing or clear is one MULTI/EXEC and one round trip: no
// reader sees part of a save, and a saver that dies before EXEC leaves
// nothing, since the server drops a transaction whose connection ends.
#pragma once

#include "pool/pool_store.h"
#include "pool/redis/redis_config.h"
#include "pool/redis/redis_link.h"

#include <rexxsaa.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct RedisKeys {
    std::string pool, seq, vars, order, counts, stems;
    std::string Stem(const std::string &prefix) const { return stemBase + prefix; }
    std::string stemBase;
};

const RedisConfig &RedisSettings();
const RedisKeys &RedisPoolKeys();

// Largest element count a stem may have on Redis; more answers "2".
constexpr int32_t kRedisMaxElements = 10000000;
// The longest value a server takes (its proto-max-bulk-len, as shipped:
// 512 MiB).
constexpr unsigned long kRedisLargestValue = 512ul << 20;
// Values and bytes per RPUSH of a stem's elements: far below what a server
// takes in one command (its client-query-buffer-limit, 1 GiB), and little
// to hold formatted in this process at once.
constexpr size_t kPushBatch = 1000;
constexpr size_t kPushBytes = 4u << 20;

// The store's steps (pool_store.h). A missing pool answers "2" as on shared
// memory, with a line of its own: RedisNoPool().
StoreOutcome RedisNoPool();
// KvSave and KvLoad: each makes its call (redis_save.cpp, redis_load.cpp)
// in the front's room; null with *out when it cannot begin.
StoreSaveCall *RedisBeginSave(StoreCallRoom &room, StoreOutcome *out);
StoreLoadCall *RedisBeginLoad(StoreCallRoom &room, const ListNames &names, StoreOutcome *out);

StoreOutcome RedisDisplay();
StoreOutcome RedisClear();
ListResult RedisList(size_t headBytes, size_t headElements, PoolListing *out, std::string *problem);

// The whole pool as one consistent reading, for the listing and KvDispVars.
struct RedisPoolView {
    std::vector<std::pair<std::string, std::string>> vars;       // in order of first save
    std::vector<std::pair<std::string, std::vector<std::string>>> stems;   // prefix, elements
    std::set<std::string> counted;   // the counts (S.0) that saved elements: their lists are the stems'
};
enum class ViewResult { Read, NoPool, Failed };
ViewResult ReadRedisPool(RedisLink *link, RedisPoolView *out);
