// Writes the pool's records to the trace channel (KvDispVars, and a
// stem's elements after its load or save), when a reader is there.
#pragma once

#include "pool/shm/pool_core.h"

// Traces the records of the scalar chain, in the pool's order, and the
// elements of one stem segment.
void DumpScalars(const PoolChain &scalar);
void DumpStem(POOLSEG *seg);
