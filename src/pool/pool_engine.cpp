#include "pool/pool_engine.h"

#include "frame/results.h"
#include "frame/trace.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "pool/shm/shm_engine.h"
#ifdef KORVANE_HAVE_REDIS
#include "pool/redis/redis_engine.h"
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
        if (const PoolEngine *e = RedisEngine(setting, &problem)) return *e;
        g_refusal = problem;
        return kRefusing;
    }
#else
    if (redis) {
        g_refusal = "KORVANE_POOL names a Redis server, and this build of Korvane has no Redis engine";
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

const char *PoolEngineProblem() {
    CurrentEngine();
    return g_refusal.c_str();
}
