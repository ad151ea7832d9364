// The Redis engine as a module of its own (libkorvane-redis.so, the package
// korvane-redis): what the module gives the library that opens it. The
// library asks for it only when KORVANE_POOL names a Redis server
// (pool/pool_engine.cpp); the services it hands over are in pool/pool_module.h.
#pragma once

#include "pool/pool_engine.h"
#include "pool/pool_module.h"
#include "pool/redis/redis_pool.h"
#include "pool/redis/redis_trouble.h"

#include <string>

struct RedisModule {
    // RedisEngine(setting, problem) of redis_engine.h.
    const PoolEngine *(*engine)(const char *setting, std::string *problem);
    // ReadWholeRedisPool and RedisSettings of redis_pool.h, and
    // LastRedisTrouble of redis_trouble.h, for korvane-pool.
    ViewResult (*readWholePool)(RedisPoolView *out, std::string *problem);
    const RedisConfig &(*settings)();
    RedisTrouble (*lastTrouble)(std::string *line);
};

// The module's one exported symbol. Null when the services are of another
// build (their size or version differ).
#define KORVANE_REDIS_MODULE_ENTRY "KorvaneRedisModule"
extern "C" const RedisModule *KorvaneRedisModule(const PoolModuleServices *services);
