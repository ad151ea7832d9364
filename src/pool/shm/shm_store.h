// The pool in named shared memory on this machine: the default store, which
// needs no server. Each call takes the pool lock, maps the chains it needs
// and does its work under the lock (pool_core.h, pool_held.h); values go
// between the interpreter and the records where they lie. A save fetches
// its first value before it takes the lock, and a load of one word sets
// its variables from a copy after letting the lock go (pool_load.h).
#pragma once

#include "pool/pool_store.h"

const PoolStore &SharedMemoryStore();
