// Shared between saving variables and saving stems.
#pragma once

#include "pool/pool_store.h"
#include "pool/shm/pool_core.h"
#include "pool/shm/pool_held.h"
#include "pool/shm/pool_records.h"

#include <cstddef>

struct SaveCall;
void AbandonUnit(SaveCall &c);

// One KvSave: the hold on the pool, the unit's changes of the heap, the
// chains as they stood when the current unit began (a rolled-back unit puts
// them back), and the count record of the stem reference in progress.
//
// It guards the journal's unit: a unit still open when the call goes (any
// end but a kept one) is rolled back before the hold on the pool ends, so
// no way out can leave a unit half done.
struct SaveCall {
    SaveCall() : held(HeldPool::IfAbsent::Create), pool(held.call), heap(&held.call.scalar) {}
    ~SaveCall() {
        if (unitOpen) AbandonUnit(*this);
    }
    SaveCall(const SaveCall &) = delete;
    SaveCall &operator=(const SaveCall &) = delete;
    // The call ended well: every unit was committed, the hold is kept.
    void Keep() {
        unitOpen = false;
        held.Keep();
    }
    HeldPool held;
    PoolCall &pool;
    HeapUnit heap;
    PoolCall unitStart;
    PoolRecord *countRecord = nullptr;
    bool unitOpen = false;   // BeginSave opened a unit that no end has closed
};

// Opens the journal and the first unit; false (traced) when it cannot be had.
bool BeginSave(SaveCall &c);
// The unit went well: it stands.
void CommitUnit(SaveCall &c);
// Rolls the current unit back (the pool as the unit found it); the hold
// then ends as an error exit. The call's guard does it when it goes.
void AbandonUnit(SaveCall &c);

// The steps of a unit (pool_store.h).
StoreOutcome SaveScalar(SaveCall &c, const char *name, StoreValue *v);
StoreOutcome SaveCount(SaveCall &c, const char *prefix, size_t prefixLength, StoreValue *v);
StoreOutcome SaveDefault(SaveCall &c, const char *prefix, size_t prefixLength, StoreValue *v);

// After the count record of a stem reference was saved: records the element
// count on it and saves elements 1 to n into a stem segment of their own,
// which replaces the stem's old segment when the unit commits.
StoreOutcome SaveStemElements(SaveCall &c, const char *prefix, size_t prefixLength, int32_t elements,
                              StoreValue *v);
