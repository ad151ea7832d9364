// Where the pool keeps its variables: the engine behind KvSave, KvLoad,
// KvDispVars, KvClearVars and the pool's step of KvDropFuncs.
//
// One setting chooses it, read once per process (the first pool call):
// - KORVANE_POOL unset or empty: named shared memory on this machine, the
//   default, which needs no server (pool/shm/).
// - KORVANE_POOL=redis://..., rediss://... (TLS), redis+unix://... or
//   redis-sentinel://...: a Redis server (pool/redis/, docs/redis.md). That
//   engine is a module of its own, libkorvane-redis.so beside the library
//   (the package korvane-redis), opened at this choice (pool_module.h).
// Any other value, or a Redis setting where the module is not installed (or
// a build without hiredis), chooses an engine that answers every pool call
// with "2" and a trace line saying why: a script must not quietly fill a
// private pool that no other machine sees.
//
// The front (pool_front.cpp) owns what a script sees of each call; the
// engine is a store behind it (pool_store.h). An engine is one folder under
// src/pool (shm/, redis/) with one build option, and one line in the choice
// in pool_engine.cpp; the front does not change.
#pragma once

#include "pool/pool_store.h"

// The store this process uses; null when the setting chose none (every pool
// call then answers "2", tracing PoolEngineProblem()).
const PoolStore *CurrentStore();
// Why the setting chose no engine this build has ("" when it chose one).
const char *PoolEngineProblem();

