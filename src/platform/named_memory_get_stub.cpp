// Temporary: until named shared memory lands.
#include "platform/named_memory.h"
#include "platform/services.h"
APIRET DosGetNamedSharedMem(PVOID *ppb, PCSZ name, ULONG flag) { return NamedMemoryGet(ppb, name, flag); }
