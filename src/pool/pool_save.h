// Shared between saving variables and saving stems.
#pragma once

#include "pool/pool_core.h"

#include <rexxsaa.h>

#include <cstddef>

// After the count entry of a stem reference was saved: reads the element
// count from its value and saves elements 1 to n into a stem segment of their
// own, replacing the stem's old segment. Returns false when the call has
// ended (the result is written, the references released, the lock given back).
bool SaveStemElements(PoolCall *call, POOLENTRY *countEntry, const char *prefix, size_t prefixLength,
                      PRXSTRING retstr);
