#include "pool/pool_engine.h"

#include "frame/results.h"
#include "frame/trace.h"

#include "korvane_version.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "pool/pool_module.h"
#include "pool/shm/shm_engine.h"
#ifdef KORVANE_HAVE_REDIS
#include "pool/redis/redis_module.h"
#endif

namespace {

// What the setting said when it chose no engine this build has; traced by
// every call of the refusing engine.
std::string g_refusal;

void Refuse(PoolCallKind kind, ULONG argc, PRXSTRING, PRXSTRING retstr) {
    // The argument rule stands first, as in every engine.
    const ULONG most = kind == PoolCallKind::Save || kind == PoolCallKind::Load ? 1 : 0;
    if (argc > most) {
        ResultWrongCall(retstr);
        return;
    }
    TracePrintf("No pool: %s\n", g_refusal.c_str());
    ResultNoMemory(retstr);
}

void NoDrop() {}

const PoolEngine kRefusing{"none", Refuse, NoDrop, false};

#ifdef KORVANE_HAVE_REDIS
// The Redis engine is a module of its own, in the package korvane-redis,
// opened only when the setting names it (pool_module.h).
const RedisModule *g_redis = nullptr;

const RedisModule *Redis(std::string *problem) {
    if (g_redis) return g_redis;
    void *entry = OpenEngineModule("libkorvane-redis.so", KORVANE_REDIS_MODULE_ENTRY, "korvane-redis", problem);
    if (!entry) return nullptr;
    g_redis = reinterpret_cast<decltype(&KorvaneRedisModule)>(entry)(&LibraryServices());
    if (!g_redis) *problem = "is of another version of Korvane (install korvane-redis " KORVANE_VERSION ")";
    return g_redis;
}
#endif

bool HasScheme(const char *setting, const char *scheme) {
    return std::strncmp(setting, scheme, std::strlen(scheme)) == 0;
}

const PoolEngine &Choose() {
    const char *setting = std::getenv("KORVANE_POOL");
    if (!setting || !*setting) return SharedMemoryEngine();
    const bool redis = HasScheme(setting, "redis://") || HasScheme(setting, "rediss://") ||
                       HasScheme(setting, "redis+unix://") || HasScheme(setting, "redis-sentinel://");
#ifdef KORVANE_HAVE_REDIS
    if (redis) {
        std::string problem;
        if (const RedisModule *m = Redis(&problem)) {
            if (const PoolEngine *e = m->engine(setting, &problem)) return *e;
            g_refusal = problem;
        } else {
            g_refusal = "KORVANE_POOL names a Redis server, and the Redis engine " + problem;
        }
        return kRefusing;
    }
#else
    if (redis) {
        g_refusal = "KORVANE_POOL names a Redis server, and this build of Korvane has no Redis engine "
                    "(built without hiredis)";
        return kRefusing;
    }
#endif
    // Only the scheme is repeated: the rest may hold what should not be traced.
    const char *colon = std::strstr(setting, "://");
    const std::string scheme = colon ? std::string(setting, static_cast<size_t>(colon - setting)) : "";
    g_refusal = "KORVANE_POOL is not a pool setting (" +
                (scheme.empty() ? std::string("no scheme") : "scheme " + scheme.substr(0, 32)) +
                "; redis://, rediss://, redis+unix://, redis-sentinel:// or unset)";
    return kRefusing;
}

}  // namespace

const PoolEngine &CurrentEngine() {
    static const PoolEngine &engine = Choose();
    return engine;
}

#ifdef KORVANE_HAVE_REDIS
// For korvane-pool's listing, which runs only once the Redis engine was chosen.
ViewResult ReadWholeRedisPool(RedisPoolView *out, std::string *problem) {
    return g_redis->readWholePool(out, problem);
}
const RedisConfig &RedisSettings() { return g_redis->settings(); }
RedisTrouble LastRedisTrouble(std::string *line) { return g_redis->lastTrouble(line); }
#endif

const char *PoolEngineProblem() {
    CurrentEngine();
    return g_refusal.c_str();
}

