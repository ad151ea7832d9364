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

