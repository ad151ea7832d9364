// Named shared memory: the segments of the variable pool.
//
// (Promises to be written here by the unit that implements them.)
#pragma once

#include "platform/os2.h"

// True when p lies in the address window of named segments.
bool NamedMemoryContains(const void *p);
APIRET NamedMemoryAlloc(PVOID *ppb, PCSZ name, ULONG cb, ULONG flag);
APIRET NamedMemoryGet(PVOID *ppb, PCSZ name, ULONG flag);
APIRET NamedMemoryFree(PVOID pb);
