// Shared between saving variables and saving stems.
#pragma once

#include "pool/shm/pool_core.h"
#include "pool/shm/pool_index.h"

#include <rexxsaa.h>

#include <cstddef>

// One KvSave: the lock and chains, the index of the scalar chain, and the
// chains as they stood when the current unit began (a rolled-back unit
// puts them back).
struct SaveCall {
    PoolCall pool;
    PRXSTRING retstr = nullptr;
    ScalarIndex index;
    PoolCall unitStart;
};

// Rolls the current unit back (the pool as the unit found it), releases the
// references and gives the lock back. The caller has written the result.
void AbandonUnit(SaveCall &c);

// Creates a segment of the current unit (journaled: a rolled-back unit
// destroys it). Null after tracing when it cannot be had.
POOLSEG *CreateUnitSegment(const char *name, uint64_t size);

// After the count entry of a stem reference was saved: reads the element
// count from its value and saves elements 1 to n into a stem segment of
// their own, which replaces the stem's old segment when the unit commits.
// Returns false when the call has ended (the result is written, the unit
// rolled back, the references released, the lock given back).
bool SaveStemElements(SaveCall &c, POOLENTRY *countEntry, const char *prefix, size_t prefixLength);
