// The pool as a whole on shared memory: the dump of KvDispVars, the clear
// of KvClearVars (pool_display.cpp) and korvane-pool's listing
// (pool_listing.cpp).
#pragma once

#include "pool/pool_store.h"

StoreOutcome ShmDump();
StoreOutcome ShmClear();
ListResult ShmList(size_t headBytes, size_t headElements, PoolListing *out, std::string *problem);
