// KvLoad's steps on shared memory (pool_store.h).
#pragma once

#include "pool/pool_store.h"
#include "pool/shm/pool_held.h"

#include <cstddef>

struct LoadCall {
    LoadCall() : held(HeldPool::IfAbsent::Refuse, HeldPool::Access::Read) {}
    HeldPool held;
};

StoreOutcome LoadName(LoadCall &c, const char *word, bool stem, StoreValue *v);
StoreOutcome LoadStemElements(LoadCall &c, const char *prefix, size_t prefixLength);
