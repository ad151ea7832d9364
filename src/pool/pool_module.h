// A pool engine built as a module of its own (libkorvane-redis.so): a
// shared object beside the library, opened with dlopen when the setting
// names its engine, so that the library and its package need none of the
// engine's libraries.
//
// The library exports its eleven entry points and nothing else, so a module
// cannot link to the library's own functions. What an engine needs of the
// layers below it comes instead in this table, filled by the library that
// opens the module: the same trace buffers, system-call table (with its
// planned faults), variable-pool bridge and name walker as the rest of the
// process, never copies of them. The module defines the functions of those
// headers as calls through the table (the engine's sources are unchanged);
// an engine that starts to use another function of those headers fails to
// link until it is added here, on both sides. The system calls are all
// there, made from the platform layer's own list (KV_SYSTEM_CALLS).
//
// A module and the library come from one build: the table's size and the
// version string must match, or the module refuses and the library says so.
#pragma once

#include "bridge/variable_pool.h"
#include "platform/syscalls.h"
#include "pool/pool_names.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

struct PoolModuleServices {
    size_t size;           // sizeof(PoolModuleServices) of the library's build
    const char *version;   // the library's KORVANE_VERSION

    // frame/trace.h
    int32_t (*traceVPrintf)(const char *format, va_list ap);
    bool (*traceHasReader)();
    bool (*traceShowsValues)();
    // bridge/variable_pool.h
    ULONG (*callVariablePool)(PSHVBLOCK chain);
    ULONG (*freeInterpreterValue)(void *value);
    // pool/pool_names.h
    bool (*nextWord)(const char *text, size_t *pos, char *word, size_t *fullLength);
    // platform/memory_limit.h
    bool (*privateMemoryCanHold)(uint64_t bytes);

    // platform/syscalls.h: every wrapper of the one list of system calls,
    // so that a module's calls go through the library's table (its counts,
    // planned faults and kill points) whichever of them an engine makes.
#define KORVANE_SERVICE_MEMBER(name, result, parameters, arguments, real, wrapper) result(*sys_##name) parameters;
    KV_SYSTEM_CALLS(KORVANE_SERVICE_MEMBER)
#undef KORVANE_SERVICE_MEMBER
};

// The library's table, filled once.
const PoolModuleServices &LibraryServices();

// Opens the module `file` (a name such as "libkorvane-redis.so") from the
// folder of the library, or of the program that holds the pool's code, and
// gives the address of its `symbol`. Null when there is none, with *problem
// saying why, in words that follow "the ... engine ": "is not installed:
// install the package PACKAGE (no FILE in FOLDER)", or why the file found
// could not be used.
void *OpenEngineModule(const char *file, const char *symbol, const char *package, std::string *problem);

// For test programs and benchmarks, whose executables lie elsewhere: the
// folder to take modules from (a build folder). Set before the first pool call.
void SetEngineModuleFolder(const char *folder);
