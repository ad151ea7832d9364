// Where the pool keeps its variables: the engine behind KvSave, KvLoad,
// KvDispVars, KvClearVars and the pool's step of KvDropFuncs.
//
// One setting chooses it, read once per process (the first pool call):
// - KORVANE_POOL unset or empty: named shared memory on this machine, the
//   default, which needs no server. Its code is the entry points' own.
// - KORVANE_POOL=redis://[user@]host[:port][/db] or
//   redis+unix:///path/to/socket[?db=N]: a Redis server (pool/redis/), when
//   the library was built with it.
// Any other value, or a Redis setting in a build without Redis, chooses an
// engine that answers every pool call with "2" and a trace line saying why:
// a script must not quietly fill a private pool that no other machine sees.
//
// Each pool entry point begins with one line that hands the whole call to the
// engine when it is not shared memory; the engine then does the whole call:
// the argument check, the trace lines and the result.
#pragma once

#include <rexxsaa.h>

enum class PoolCallKind { Save, Load, Display, Clear };

struct PoolEngine {
    const char *name;   // "shared memory", "redis", "none"
    // The whole call of an entry point; null for shared memory, whose code
    // follows the dispatch line.
    void (*call)(PoolCallKind kind, ULONG argc, PRXSTRING argv, PRXSTRING retstr);
    // The pool's step of KvDropFuncs; null for shared memory.
    void (*drop)();
};

const PoolEngine &CurrentEngine();
// Why the setting chose no engine this build has ("" when it chose one).
const char *PoolEngineProblem();

// The dispatch lines: true when another engine than shared memory took the call.
bool PoolCallElsewhere(PoolCallKind kind, ULONG argc, PRXSTRING argv, PRXSTRING retstr);
bool PoolDropElsewhere();
