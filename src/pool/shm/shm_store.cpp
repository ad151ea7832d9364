// The shared-memory store's table and its calls: a save or a load is a
// SaveCall or LoadCall made in the front's room when the call begins and
// gone (with its hold on the pool) when it ends.
#include "pool/shm/shm_store.h"

#include "pool/shm/pool_host.h"
#include "pool/shm/pool_layout.h"

#include "pool/shm/pool_drop.h"
#include "pool/shm/pool_load.h"
#include "pool/shm/pool_save.h"
#include "pool/shm/pool_whole.h"

namespace {

// A save takes the pool once it has fetched its first value (EnsureHeld).
StoreSaveCall *OpenSave(StoreCallRoom &room, StoreOutcome *out) {
    *out = {};
    return room.Make<SaveCall>();
}

StoreLoadCall *OpenLoad(StoreCallRoom &room, const ListNames &names, StoreOutcome *out) {
    LoadCall *c = room.Make<LoadCall>();
    *out = c->held.Opened();
    c->oneWord = names.OneWord();
    if (out->answer == StoreAnswer::Ok) return c;
    room.Close();
    return nullptr;
}

// No server: a failed call has no trouble of a server's to tell.
StoreTrouble NoTrouble(std::string *line) {
    line->clear();
    return StoreTrouble::None;
}

// A value's length is a 32-bit number in its record.
uint64_t LargestValue() { return pool::kMaxValue; }

unsigned long Keep() { return PoolBecomeKeeper(); }

const PoolKeeping kHeld{
    .keep = Keep,
    .holders = PoolHolders,
    .keeper = PoolKeeperPid,
    .leave = PoolLeave,
};

const PoolStore kSharedMemory{
    .name = "shared memory",
    .onServer = false,
    .beginSave = OpenSave,
    .beginLoad = OpenLoad,
    .dump = ShmDump,
    .clear = ShmClear,
    .drop = DropPoolReferences,
    .list = ShmList,
    .trouble = NoTrouble,
    .largestValue = LargestValue,
    .keeping = &kHeld,
};

}  // namespace

const PoolStore &SharedMemoryStore() { return kSharedMemory; }

// The calls' steps go to the engine's functions of pool_save.h and
// pool_load.h, which take the call they belong to.
StoreOutcome SaveCall::SaveName(const char *name, StoreValue *v) { return SaveScalar(*this, name, v); }

StoreOutcome SaveCall::SaveCount(const char *prefix, size_t prefixLength, StoreValue *v) {
    return ::SaveCount(*this, prefix, prefixLength, v);
}

StoreOutcome SaveCall::SaveElements(const char *prefix, size_t prefixLength, int32_t elements, StoreValue *v) {
    return SaveStemElements(*this, prefix, prefixLength, elements, v);
}

StoreOutcome SaveCall::SaveDefault(const char *prefix, size_t prefixLength, StoreValue *v) {
    return ::SaveDefault(*this, prefix, prefixLength, v);
}

void SaveCall::EndUnit() { CommitUnit(*this); }

StoreEnd SaveCall::End(const StoreOutcome &walk) {
    const bool well = walk.answer == StoreAnswer::Ok;
    // A save that took no name (none given, or the first refused) still
    // makes the pool, as it did when the pool was taken first.
    const bool taken = EnsureHeld(*this).answer == StoreAnswer::Ok;
    const bool kept = well && taken;
    if (kept) Keep();   // else the call's guard rolls its open unit back when it goes
    return well && !kept ? StoreEnd::Lost : StoreEnd::Kept;
}

StoreOutcome LoadCall::LoadName(const char *word, bool stem, StoreValue *v) {
    return ::LoadName(*this, word, stem, v);
}

StoreOutcome LoadCall::LoadElements(const char *prefix, size_t prefixLength, StoreValue *) {
    return LoadStemElements(*this, prefix, prefixLength);
}

StoreEnd LoadCall::End(const StoreOutcome &walk) {
    if (walk.answer == StoreAnswer::Ok) held.Keep();
    return StoreEnd::Kept;
}
