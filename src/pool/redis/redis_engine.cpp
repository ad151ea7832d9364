#include "pool/redis/redis_engine.h"

#include "frame/results.h"
#include "frame/trace.h"
#include "pool/redis/redis_pool.h"
#include "pool/redis/redis_tls.h"

#include <cstring>

namespace {

RedisConfig g_config;
RedisKeys g_keys;

void Call(PoolCallKind kind, ULONG argc, PRXSTRING argv, PRXSTRING retstr) {
    switch (kind) {
    case PoolCallKind::Save: RedisSave(argc, argv, retstr); return;
    case PoolCallKind::Load: RedisLoad(argc, argv, retstr); return;
    case PoolCallKind::Display:
        if (argc > 0) return ResultWrongCall(retstr);
        TracePrintf("====> VyDispVars entered\n");
        return RedisDisplay(retstr);
    case PoolCallKind::Clear:
        if (argc > 0) return ResultWrongCall(retstr);
        TracePrintf("====> VyClearVars entered\n");
        return RedisClear(retstr);
    }
}

// The pool lives on the server, for every machine that uses it: dropping
// the package in one process closes that process's connection and leaves
// the pool as it is.
void Drop() { CloseIdleLinks(); }

const PoolEngine kRedis{"redis", Call, Drop, true};

}  // namespace

const RedisConfig &RedisSettings() { return g_config; }
const RedisKeys &RedisPoolKeys() { return g_keys; }

const PoolEngine *RedisEngine(const char *setting, std::string *problem) {
    if (!ReadRedisConfig(setting, &g_config, problem)) return nullptr;
    // The certificate files are read now: one that cannot be used is a
    // fault of the setting, said at every call, and no server is tried.
    if (g_config.mode == RedisMode::Tls && !RedisTlsContext(g_config, problem)) return nullptr;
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

void TraceNoPool() { TracePrintf("Get error for shared memory: %d\n", 2); }

void DumpChain(const std::vector<DumpItem> &items) {
    if (!TraceHasReader()) return;
    TracePrintf("Variables in chain:%d\n", items.empty() ? 0 : 1);
    for (size_t i = 0; i < items.size(); ++i) {
        const DumpItem &d = items[i];
        const size_t text = strnlen(d.value, d.length);
        const TracedValue shown(d.value, text);
        TracePrintf("   %s = %.*s, length: %zu,%zu this:%zu, next:%zu\n", d.name, shown.length, shown.text,
                    d.length, text, i + 1, i + 1 < items.size() ? i + 2 : 0);
    }
}
