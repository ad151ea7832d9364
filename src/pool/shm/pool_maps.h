// This process's map of the pool's segments. Shared memory names a segment
// by its chain and number only (pool_layout.h), and each process maps it
// wherever the kernel puts it; this map turns a number into the mapping,
// maps a segment on its first use, and finds the segment that holds an
// address (for the journal, which keeps numbers and offsets).
//
// Invariant: every entry is a live segment of the pool, mapped here, with
// the chain and number its header says. Whoever destroys a pool segment
// forgets it here first (this process), or changes the root's stamp (any
// process); named memory's epoch changes with every destroyed segment too,
// whoever destroyed it. A call that finds the stamp or the epoch changed,
// or another segment 000, starts from an empty map. Entries are never wrong, only missing; a missing
// one is mapped again by name. Nothing here is shared between processes,
// so a killed process leaves nothing of it behind.
//
// Thread safe: threads of one process may read the pool side by side.
#pragma once

#include "platform/os2.h"
#include "pool/shm/pool_layout.h"

#include <cstdint>

// The segment `number` of the chain, mapped on first use; null when no live
// segment has that name (the chain lost it: a reader then asks a writer to
// mend it, see PoolChain::lost).
POOLSEG *SegmentOf(uint32_t chain, uint32_t number);
// The same, with the system's code when there is no such segment.
APIRET FindSegment(uint32_t chain, uint32_t number, POOLSEG **out);
// The record a reference names, in this process's mapping; null as above.
PoolRecord *RecordOf(PoolRef ref);
// The segment that follows seg in its chain; null at the end, or when it
// was lost (as above).
POOLSEG *NextOf(const POOLSEG *seg);

// A segment made or mapped by this process from now on.
void KnowSegment(POOLSEG *seg);
// A segment this process is about to destroy, or that leaves its number.
void ForgetSegment(const void *seg);
// The pool segment mapped here that holds p; null when none is known.
POOLSEG *SegmentHolding(const void *p);

// A call begins on the pool whose segment 000 is first: the map stays when
// it is the same pool at the same stamp, else it starts empty.
void StartPoolMaps(POOLSEG *first);
// The stamp this process's map is good for (a writer that changed it).
void SetMapsStamp(uint64_t stamp);
// The pool is gone, or its segments were mended: nothing is known.
void ForgetAllSegments();
