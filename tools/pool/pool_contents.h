// The pool's names as its users see them, from a reading of the store
// (pool_snapshot.h): one entry per simple variable and one per stem, whose
// count STEM.0 and own value STEM. belong to it, in the order of the pool
// (a stem where its first name stands).
#pragma once

#include "pool_entry.h"
#include "pool_snapshot.h"

#include <vector>

// Values and elements as far as the reading copied them; length says how
// long each really is.
std::vector<PoolEntry> PoolEntries(const PoolSnapshot &s);

// Reads the pool (heads of at most headBytes bytes, headElements elements
// per stem); on failure says why and returns the exit code, else 0. With
// noPoolIsEmpty, no pool is none of the names rather than a failure.
int ReadPoolEntries(size_t headBytes, size_t headElements, PoolSnapshot *s, std::vector<PoolEntry> *entries,
                    bool noPoolIsEmpty = false);
