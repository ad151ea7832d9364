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

}  // namespace

struct StoreCall {
    RedisSaveCall *save = nullptr;
    RedisLoadCall *load = nullptr;
};

namespace {

thread_local StoreCall t_call;

StoreCall *Begin(StoreCallKind kind, const char *names, StoreOutcome *out) {
    t_call = {};
    if (kind == StoreCallKind::Save) t_call.save = RedisOpenSave(out);
    else t_call.load = RedisOpenLoad(names, out);
    return t_call.save || t_call.load ? &t_call : nullptr;
}

StoreEnd End(StoreCall *c, const StoreOutcome &) {
    if (c->load) {
        RedisCloseLoad();
        return StoreEnd::Kept;
    }
    const StoreEnd end = RedisEndSave(*c->save);
    if (end != StoreEnd::Again) RedisCloseSave();
    return end;
}

StoreOutcome SaveName(StoreCall *c, const char *name, StoreValue *v) { return RedisSaveName(*c->save, name, v); }
StoreOutcome Count(StoreCall *c, const char *prefix, size_t, StoreValue *v) {
    return RedisSaveCount(*c->save, prefix, v);
}
StoreOutcome Elements(StoreCall *c, const char *, size_t, int32_t elements, StoreValue *v) {
    return RedisSaveElements(*c->save, elements, v);
}
StoreOutcome Default(StoreCall *c, const char *, size_t, StoreValue *v) { return RedisSaveDefault(*c->save, v); }
void EndUnit(StoreCall *c) { RedisEndUnit(*c->save); }
StoreOutcome Load(StoreCall *c, const char *word, bool stem, StoreValue *v) {
    return RedisLoadName(*c->load, word, stem, v);
}
StoreOutcome LoadElements(StoreCall *c, const char *prefix, size_t, StoreValue *) {
    return RedisLoadElements(*c->load, prefix);
}

// The pool lives on the server, for every machine that uses it: dropping
// the package in one process closes that process's connection and leaves
// the pool as it is.
void Drop() { CloseIdleLinks(); }

StoreTrouble Trouble(std::string *line) {
    switch (LastRedisTrouble(line)) {
    case RedisTrouble::None: return StoreTrouble::None;
    case RedisTrouble::Unreachable: return StoreTrouble::Unreachable;
    case RedisTrouble::Refused:
    case RedisTrouble::Failed: return StoreTrouble::Failed;
    }
    return StoreTrouble::None;
}

uint64_t LargestValue() { return kRedisLargestValue; }

const PoolStore kRedis{
    .name = "redis",
    .onServer = true,
    .begin = Begin,
    .end = End,
    .saveName = SaveName,
    .saveCount = Count,
    .saveElements = Elements,
    .saveDefault = Default,
    .endUnit = EndUnit,
    .loadName = Load,
    .loadElements = LoadElements,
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


void DumpChain(const std::vector<DumpItem> &items) {
    if (!TraceHasReader()) return;
    TraceChainHead(items.empty() ? 0 : 1);
    for (size_t i = 0; i < items.size(); ++i) {
        const DumpItem &d = items[i];
        TraceChainEntry(d.name, d.value, d.length, i + 1, i + 1 < items.size() ? i + 2 : 0);
    }
}
