// The pool on a Redis server: the engine that KORVANE_POOL=redis://... or
// redis+unix://... chooses (pool_engine.h).
#pragma once

#include "pool/pool_store.h"

#include <string>

// Reads the settings (redis_config.h) and gives the store, or null with the
// problem that the refusing engine traces.
const PoolStore *RedisStore(const char *setting, std::string *problem);
