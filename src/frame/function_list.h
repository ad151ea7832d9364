// The one list of the package's functions, in the order KvLoadFuncs registers
// them: the name a script calls and the upper-case symbol the library exports
// for it. The registration table and the entry declarations are made from
// this list, and the build writes the export list from it, so they cannot
// disagree. Keep one entry per line: the build reads the lines.
#pragma once

#define KORVANE_FUNCTIONS(X)        \
    X(KvLoadFuncs, KVLOADFUNCS)     \
    X(KvDropFuncs, KVDROPFUNCS)     \
    X(KvClearVars, KVCLEARVARS)     \
    X(KvDecode, KVDECODE)           \
    X(KvDispVars, KVDISPVARS)       \
    X(KvLoad, KVLOAD)               \
    X(KvPriority, KVPRIORITY)       \
    X(KvSave, KVSAVE)               \
    X(KvSetDate, KVSETDATE)         \
    X(KvSort, KVSORT)               \
    X(KvTrace, KVTRACE)
