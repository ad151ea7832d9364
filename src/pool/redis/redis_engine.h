// The pool on a Redis server: the engine that KORVANE_POOL=redis://... or
// redis+unix://... chooses (pool_engine.h).
#pragma once

#include "pool/pool_engine.h"

#include <string>

// Reads the settings (redis_config.h) and gives the engine, or null with the
// problem that the refusing engine traces.
const PoolEngine *RedisEngine(const char *setting, std::string *problem);
