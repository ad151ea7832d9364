#include "pool/pool_engine.h"

#include "korvane_version.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "pool/pool_module.h"
#include "pool/shm/shm_store.h"
#ifdef KORVANE_HAVE_REDIS
#include "pool/redis/redis_module.h"
#endif

namespace {

// What the setting said when it chose no engine this build has; traced by
// every pool call.
std::string g_refusal;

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

const PoolStore *Choose() {
    const char *setting = std::getenv("KORVANE_POOL");
    if (!setting || !*setting) return &SharedMemoryStore();
    const bool redis = HasScheme(setting, "redis://") || HasScheme(setting, "rediss://") ||
                       HasScheme(setting, "redis+unix://") || HasScheme(setting, "redis-sentinel://");
#ifdef KORVANE_HAVE_REDIS
    if (redis) {
        std::string problem;
        if (const RedisModule *m = Redis(&problem)) {
            if (const PoolStore *store = m->store(setting, &problem)) return store;
            g_refusal = problem;
        } else {
            g_refusal = "KORVANE_POOL names a Redis server, and the Redis engine " + problem;
        }
        return nullptr;
    }
#else
    if (redis) {
        g_refusal = "KORVANE_POOL names a Redis server, and this build of Korvane has no Redis engine "
                    "(built without hiredis)";
        return nullptr;
    }
#endif
    // Only the scheme is repeated: the rest may hold what should not be traced.
    const char *colon = std::strstr(setting, "://");
    const std::string scheme = colon ? std::string(setting, static_cast<size_t>(colon - setting)) : "";
    g_refusal = "KORVANE_POOL is not a pool setting (" +
                (scheme.empty() ? std::string("no scheme") : "scheme " + scheme.substr(0, 32)) +
                "; redis://, rediss://, redis+unix://, redis-sentinel:// or unset)";
    return nullptr;
}

}  // namespace

const PoolStore *CurrentStore() {
    static const PoolStore *const store = Choose();
    return store;
}

const char *PoolEngineProblem() {
    CurrentStore();
    return g_refusal.c_str();
}

