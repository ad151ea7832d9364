// The shared-memory store's table: one call at a time per thread, its state
// made when the call begins and gone (with its hold on the pool) when it ends.
#include "pool/shm/shm_store.h"

#include "pool/shm/pool_host.h"
#include "pool/shm/pool_layout.h"

#include "pool/shm/pool_drop.h"
#include "pool/shm/pool_load.h"
#include "pool/shm/pool_save.h"
#include "pool/shm/pool_whole.h"

#include <optional>

struct StoreCall {
    std::optional<SaveCall> save;
    std::optional<LoadCall> load;
};

namespace {

thread_local StoreCall t_call;

// A list of one word: no blank between its first and its last character.
bool OneWord(const char *text) {
    const char *p = text;
    while (*p == ' ') ++p;
    if (!*p) return false;
    while (*p && *p != ' ' && *p != '\t') ++p;
    while (*p == ' ') ++p;
    return *p == '\0';
}

StoreCall *Begin(StoreCallKind kind, const char *text, StoreOutcome *out) {
    StoreCall &c = t_call;
    if (kind == StoreCallKind::Load) {
        c.load.emplace();
        *out = c.load->held.Opened();
        c.load->oneWord = text && OneWord(text);
        if (out->answer == StoreAnswer::Ok) return &c;
        c.load.reset();
        return nullptr;
    }
    // A save takes the pool once it has fetched its first value (EnsureHeld).
    c.save.emplace();
    *out = {};
    return &c;
}

StoreEnd End(StoreCall *c, const StoreOutcome &walk) {
    const bool well = walk.answer == StoreAnswer::Ok;
    if (c->save) {
        // A save that took no name (none given, or the first refused) still
        // makes the pool, as it did when the pool was taken first.
        const bool held = EnsureHeld(*c->save).answer == StoreAnswer::Ok;
        const bool kept = well && held;
        if (kept) c->save->Keep();   // else the call's guard rolls its open unit back
        c->save.reset();
        if (well && !kept) return StoreEnd::Lost;
    }
    if (c->load) {
        if (well) c->load->held.Keep();
        c->load.reset();
    }
    return StoreEnd::Kept;
}

StoreOutcome SaveName(StoreCall *c, const char *name, StoreValue *v) { return SaveScalar(*c->save, name, v); }

StoreOutcome Count(StoreCall *c, const char *prefix, size_t prefixLength, StoreValue *v) {
    return SaveCount(*c->save, prefix, prefixLength, v);
}

StoreOutcome Elements(StoreCall *c, const char *prefix, size_t prefixLength, int32_t elements, StoreValue *v) {
    return SaveStemElements(*c->save, prefix, prefixLength, elements, v);
}

StoreOutcome Default(StoreCall *c, const char *prefix, size_t prefixLength, StoreValue *v) {
    return SaveDefault(*c->save, prefix, prefixLength, v);
}

void EndUnit(StoreCall *c) { CommitUnit(*c->save); }

StoreOutcome Load(StoreCall *c, const char *word, bool stem, StoreValue *v) {
    return LoadName(*c->load, word, stem, v);
}

StoreOutcome LoadElements(StoreCall *c, const char *prefix, size_t prefixLength, StoreValue *) {
    return LoadStemElements(*c->load, prefix, prefixLength);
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
    .begin = Begin,
    .end = End,
    .saveName = SaveName,
    .saveCount = Count,
    .saveElements = Elements,
    .saveDefault = Default,
    .endUnit = EndUnit,
    .loadName = Load,
    .loadElements = LoadElements,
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
