// Shared between saving variables and saving stems.
#pragma once

#include "pool/pool_store.h"
#include "pool/shm/pool_core.h"
#include "pool/shm/pool_held.h"
#include "pool/shm/pool_records.h"
#include "pool/value_fetch.h"

#include <string>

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
struct SaveCall final : StoreSaveCall {
    // The lock is taken once the first value is fetched (EnsureHeld), so
    // that the interpreter's fetch does not hold other processes up.
    SaveCall() : held(HeldPool::IfAbsent::Create, HeldPool::Later{}), pool(held.call), heap(&held.call.scalar, &journal) {}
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
    // The store's steps (pool_store.h); SaveElements in pool_stem_save.cpp.
    StoreOutcome SaveName(const char *name, StoreValue *v) override;
    StoreOutcome SaveCount(const char *prefix, size_t prefixLength, StoreValue *v) override;
    // SaveElements, after the count record of a stem reference was saved:
    // saves elements 1 to n into a stem segment of their own, which
    // replaces the stem's old segment when the unit commits, and names that
    // segment on the count record.
    StoreOutcome SaveElements(const char *prefix, size_t prefixLength, int32_t elements, StoreValue *v) override;
    StoreOutcome SaveDefault(const char *prefix, size_t prefixLength, StoreValue *v) override;
    void EndUnit() override;
    StoreEnd End(const StoreOutcome &walk) override;

    HeldPool held;
    PoolCall &pool;
    UndoJournal journal;   // the unit's, attached once the pool is held
    HeapUnit heap;
    PoolCall unitStart;
    PoolRecord *countRecord = nullptr;
    bool unitOpen = false;   // BeginSave opened a unit that no end has closed
    // The first batch of a stem's elements, fetched with its count before
    // the pool was taken (for the stem of that prefix and count only).
    struct Prefetched {
        bool valid = false;
        std::string prefix;
        size_t count = 0;
        ElementBatch batch;
        StoreOutcome outcome;   // the fetch's answer, a refusal included
        StoreValue value;
    } prefetched;
};

// Opens the journal and the first unit; false (traced) when it cannot be had.
bool BeginSave(SaveCall &c);
// Takes the pool for the save, once: the lock, the scalar chain (made when
// there is no pool), the journal and the first unit. Ok, or why the call ends.
StoreOutcome EnsureHeld(SaveCall &c);
// The unit went well: it stands.
void CommitUnit(SaveCall &c);
// Rolls the current unit back (the pool as the unit found it); the hold
// then ends as an error exit. The call's guard does it when it goes.
void AbandonUnit(SaveCall &c);

