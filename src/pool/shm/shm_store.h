// The pool in named shared memory on this machine: the default store, which
// needs no server. Each call takes the pool lock, attaches the chains it
// needs by name and does its whole work under the lock (pool_core.h,
// pool_held.h); values go between the interpreter and the entries in place.
#pragma once

#include "pool/pool_store.h"

const PoolStore &SharedMemoryStore();
