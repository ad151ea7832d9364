// The trace lines that several units write, one function each, so that
// each text stands in one place (as errors.cpp keeps one map of codes).
#pragma once

#include "frame/trace.h"

#include <cstdint>
#include <cstring>

inline void TraceAllocError(long code) { TracePrintf("Alloc error for memory: %d\n", static_cast<int>(code)); }

inline void TraceGetError(long code) { TracePrintf("Get error for shared memory: %d\n", static_cast<int>(code)); }

inline void TraceSemaphoreRequest(long code) {
    TracePrintf("Semaphore Request return = %d\n", static_cast<int>(code));
}

// Giving memory back failed: its code and the memory's address.
inline void TraceFreeError(long code, const void *address) {
    TracePrintf("Error return: %d from DosFreeMem to %lu\n", static_cast<int>(code),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
}

// The interpreter refused a variable-pool request: its return, in hex.
inline void TraceVariablePoolReturn(unsigned long rc) {
    TracePrintf("RexxVarPool Return: %x\n", static_cast<unsigned>(rc));
}

// A fetch was cut: the value's length and the room it had.
inline void TraceValueTooLong(const char *name, unsigned long length, unsigned long room) {
    TracePrintf("Variable for %s is %lu long, max is %lu\n", name, length, room);
}

// A stem with more elements than the store keeps in one stem.
inline void TraceStemTooLarge(const char *prefix, long elements, long max) {
    TracePrintf("Stem %s has %ld elements, max is %ld\n", prefix, elements, max);
}

inline void TraceNotSaved(const char *name) { TracePrintf("Variable %s not saved\n", name); }

// KvDispVars' lines of a chain, in every engine: the chain's first place,
// each variable with its value as text (up to its first NUL) and its place
// and the next one's (0 for the last), and a free place with its room. A
// store in memory gives addresses; a server's store gives positions 1, 2, ...
inline void TraceChainHead(unsigned long first) { TracePrintf("Variables in chain:%lu\n", first); }

inline void TraceChainEntry(const char *name, const char *value, unsigned long length, unsigned long at,
                            unsigned long next) {
    const size_t text = strnlen(value, length);
    const TracedValue shown(value, text);
    TracePrintf("   %s = %.*s, length: %lu,%zu this:%lu, next:%lu\n", name, shown.length, shown.text, length, text,
                at, next);
}

inline void TraceChainFree(unsigned long at, unsigned long room, unsigned long next) {
    TracePrintf("   Entry at %lu = NULL, value length = %lu, next:%lu\n", at, room, next);
}

// One block of a request came back with flags.
inline void TraceVariableReturned(const char *name, int flags) { TracePrintf("Var %s returned %d\n", name, flags); }
