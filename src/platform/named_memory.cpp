#include "platform/named_memory.h"

// Placeholder until named segments are built: there are none.
bool NamedMemoryContains(const void *) { return false; }
APIRET NamedMemoryAlloc(PVOID *, PCSZ, ULONG, ULONG) { return ERROR_NOT_ENOUGH_MEMORY; }
APIRET NamedMemoryGet(PVOID *, PCSZ, ULONG) { return ERROR_FILE_NOT_FOUND; }
APIRET NamedMemoryFree(PVOID) { return ERROR_INVALID_ADDRESS; }
