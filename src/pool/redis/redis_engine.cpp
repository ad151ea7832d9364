#include "pool/redis/redis_engine.h"

#include "pool/redis/redis_trouble.h"
#include "frame/trace.h"
#include "frame/trace_texts.h"
#include "pool/redis/redis_pool.h"
#include "pool/redis/redis_tls.h"

#include <cstring>

namespace {

RedisConfig g_config;
RedisKeys g_keys;

// The pool lives on the server, for every machine that uses it: dropping
// the package in one process closes that process's connection and leaves
// the pool as it is.
void Drop() { CloseIdleLinks(); }

StoreTrouble Trouble(std::string *line) {
    switch (LastRedisTrouble(line)) {
    case RedisTrouble::None: return StoreTrouble::None;
    case RedisTrouble::Unreachable: return StoreTrouble::Unreachable;
    // A refusal has no value of its own in StoreTrouble and is told as Failed; the trace line in
    // *line still has the details.
    case RedisTrouble::Refused:
    case RedisTrouble::Failed: return StoreTrouble::Failed;
    }
    return StoreTrouble::None;
}

uint64_t LargestValue() { return kRedisLargestValue; }

const PoolStore kRedis{
    .name = "redis",
    .onServer = true,
    .beginSave = RedisBeginSave,
    .beginLoad = RedisBeginLoad,
    .dump = RedisDisplay,
    .clear = RedisClear,
    .drop = Drop,
    .list = RedisList,
    .trouble = Trouble,
    .largestValue = LargestValue,
    .keeping = nullptr,   // the server keeps the pool
};

}  // namespace

const RedisConfig &RedisSettings() { return g_config; }

StoreOutcome RedisNoPool() {
    TracePrintf("Redis server %s holds no pool %s\n", g_config.server.c_str(), g_config.poolName.c_str());
    return {StoreAnswer::NoMemory, 0};
}
const RedisKeys &RedisPoolKeys() { return g_keys; }

const PoolStore *RedisStore(const char *setting, std::string *problem) {
    if (!ReadRedisConfig(setting, &g_config, problem)) return nullptr;
    // The certificate files are read now: one that cannot be used is a
    // fault of the setting, said at every call, and no server is tried.
    if (g_config.mode == RedisMode::Tls && !RedisTlsContext(g_config, problem)) return nullptr;
    // With the name ann, the pool key is "korvane:{ann}:pool". stemBase ends in a colon because it
    // is only the start of a key.
    const std::string &p = g_config.prefix;
    g_keys.pool = p + "pool";
    g_keys.seq = p + "seq";
    g_keys.vars = p + "vars";
    g_keys.order = p + "order";
    g_keys.counts = p + "counts";
    g_keys.stems = p + "stems";
    g_keys.stemBase = p + "stem:";
    return &kRedis;
}

