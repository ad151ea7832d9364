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
// The entry points (pool_entries.cpp) hand each whole call to the engine:
// the engine checks the arguments, writes the trace lines and answers. An
// engine is one folder under src/pool (shm/, redis/) with one build option,
// and one line in the choice in pool_engine.cpp; no entry point changes.
#pragma once

#include <rexxsaa.h>

enum class PoolCallKind { Save, Load, Display, Clear };

struct PoolEngine {
    const char *name;   // "shared memory", "redis", "none"
    // The whole call of an entry point.
    void (*call)(PoolCallKind kind, ULONG argc, PRXSTRING argv, PRXSTRING retstr);
    // The pool's step of KvDropFuncs.
    void (*drop)();
    // The pool is kept by a server and outlives every process.
    bool onServer;
};

const PoolEngine &CurrentEngine();
// Why the setting chose no engine this build has ("" when it chose one).
const char *PoolEngineProblem();

