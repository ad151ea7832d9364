// The Redis engine as a module of its own (libkorvane-redis.so, the package
// korvane-redis): what the module gives the library that opens it. The
// library asks for it only when KORVANE_POOL names a Redis server
// (pool/pool_engine.cpp); the services it hands over are in pool/pool_module.h.
#pragma once

#include "pool/pool_module.h"
#include "pool/pool_store.h"
#include "pool/redis/redis_pool.h"

#include <string>

struct RedisModule {
    // RedisStore(setting, problem) of redis_engine.h: the store, its
    // listing and its trouble for korvane-pool included.
    const PoolStore *(*store)(const char *setting, std::string *problem);
    // RedisSettings of redis_pool.h: the settings the store was made with,
    // for the tests of their reading.
    const RedisConfig &(*settings)();
};

// The module's one exported symbol. Null when the services are of another
// build (their size or version differ).
#define KORVANE_REDIS_MODULE_ENTRY "KorvaneRedisModule"
extern "C" const RedisModule *KorvaneRedisModule(const PoolModuleServices *services);
