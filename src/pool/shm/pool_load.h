// KvLoad's steps on shared memory (pool_store.h).
#pragma once

#include "pool/pool_store.h"
#include "pool/shm/pool_held.h"
#include "pool/value_fetch.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A load of one word copies what that word reads (its record, a stem's
// count and its elements, up to kSnapshotBytes) out of the pool and gives
// the lock back before it sets any variable: the interpreter's work, most
// of a load's time, then holds no save up. A load of several words, or of
// more than that, sets its variables with the lock held, from where the
// values lie. While a trace reader is there, every load keeps the lock, so
// that a stem's dump is written from the pool in its place.
struct LoadSnapshot {
    struct Record {
        bool found = false;
        std::string name, value;
        uint64_t capacity = 0;
        bool counts = false;
    };
    bool taken = false;   // the word's records are here and the lock is given back
    std::string word;
    Record records[2];   // the word as a name; as a stem, its count
    bool hasElements = false;
    FetchedStem elements;   // the elements' values, as a save's fetch keeps them
};

struct LoadCall final : StoreLoadCall {
    LoadCall() : held(HeldPool::IfAbsent::Refuse, HeldPool::Lazy{}) {}
    // The store's steps (pool_store.h).
    StoreOutcome LoadName(const char *word, bool stem, StoreValue *v) override;
    StoreOutcome LoadElements(const char *prefix, size_t prefixLength, StoreValue *v) override;
    StoreEnd End(const StoreOutcome &walk) override;

    HeldPool held;
    bool oneWord = false;   // the call's list is one word (a snapshot may serve it)
    bool tried = false;
    LoadSnapshot snap;
    // The count record a stem's second pass found, for its elements next.
    const PoolRecord *count = nullptr;
    std::string countPrefix;
};

constexpr uint64_t kSnapshotBytes = 1u << 20;

