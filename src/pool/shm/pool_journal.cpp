// The pool's undo journal (promises and recovery in pool_journal.h).
#include "pool/shm/pool_journal.h"

#include "platform/named_memory.h"
#include "platform/services.h"
#include "pool/shm/pool_core.h"

#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kMagic = 0x314c4e524a4c564bull;   // "KVLJRNL1"
constexpr uint32_t kIdle = 0;
constexpr uint32_t kCommitted = 1;
constexpr uint32_t kMaxActions = 8;

enum : uint32_t { kBytes = 1, kCreated = 2 };
enum : uint32_t { kDestroy = 1, kRename = 2 };

struct JAction {
    uint32_t kind;
    uint32_t pad;
    uint64_t addr;
    char name[64];
};

// Who writes: only the holder of the pool lock, inside a unit. `used` is the
// commit word: records beyond it do not exist.
struct JHead {
    uint64_t magic;
    uint64_t used;        // bytes of records
    uint32_t state;       // kIdle, or kCommitted while the actions are done
    uint32_t actions;     // actions recorded for the commit
    JAction act[kMaxActions];
};

struct JRecord {
    uint64_t addr;
    uint32_t len;
    uint32_t kind;
};

constexpr size_t kArea = pool::kJournalSize - sizeof(JHead);

thread_local JHead *t_j = nullptr;

char *Area(JHead *j) { return reinterpret_cast<char *>(j + 1); }
size_t Round8(size_t n) { return (n + 7) & ~size_t{7}; }

uint64_t Used(const JHead *j) { return __atomic_load_n(&j->used, __ATOMIC_ACQUIRE); }
void SetUsed(JHead *j, uint64_t v) { __atomic_store_n(&j->used, v, __ATOMIC_RELEASE); }
void SetState(JHead *j, uint32_t v) { __atomic_store_n(&j->state, v, __ATOMIC_RELEASE); }

bool Append(uint32_t kind, uint64_t addr, const void *bytes, size_t n) {
    JHead *j = t_j;
    if (!j) return false;
    const uint64_t used = Used(j);
    const size_t size = sizeof(JRecord) + Round8(n);
    if (used + size > kArea) return false;
    auto *r = reinterpret_cast<JRecord *>(Area(j) + used);
    r->addr = addr;
    r->len = static_cast<uint32_t>(n);
    r->kind = kind;
    std::memcpy(r + 1, bytes, n);
    SetUsed(j, used + size);
    return true;
}

// The segment memory at addr, mapped in this process (a recovering process
// may not have mapped it yet); null when no live segment holds it.
char *Reach(uint64_t addr) {
    PVOID base = nullptr;
    if (NamedMemoryMapAt(reinterpret_cast<void *>(addr), &base) != NO_ERROR) return nullptr;
    return reinterpret_cast<char *>(addr);
}

void Undo(const JRecord *r) {
    if (r->kind == kBytes) {
        if (char *p = Reach(r->addr)) std::memcpy(p, r + 1, r->len);
        return;
    }
    // A segment this unit created: destroyed, if it is still the one made.
    PVOID seg = nullptr;
    const char *name = reinterpret_cast<const char *>(r + 1);
    if (NamedMemoryMap(&seg, name) != NO_ERROR) return;
    if (r->addr == 0 || reinterpret_cast<uint64_t>(seg) == r->addr) NamedMemoryDestroy(seg);
}

void UndoFrom(JHead *j, size_t mark) {
    std::vector<size_t> offsets;
    const uint64_t used = Used(j);
    for (size_t at = mark; at < used;) {
        offsets.push_back(at);
        const auto *r = reinterpret_cast<const JRecord *>(Area(j) + at);
        at += sizeof(JRecord) + Round8(r->len);
    }
    for (size_t i = offsets.size(); i-- > 0;) Undo(reinterpret_cast<const JRecord *>(Area(j) + offsets[i]));
    SetUsed(j, mark);
}

// Each action can be done again: a destroy finds no segment at its address
// once done, a rename finds its name taken by the segment itself.
void RunActions(JHead *j) {
    for (uint32_t i = 0; i < j->actions && i < kMaxActions; ++i) {
        const JAction &a = j->act[i];
        void *seg = reinterpret_cast<void *>(a.addr);
        if (a.kind == kDestroy) {
            // Only the segment that still has this name at this address: once
            // destroyed, its name may already be the renamed new segment's.
            PVOID named = nullptr;
            if (NamedMemoryMap(&named, a.name) == NO_ERROR && named == seg) {
                NamedMemoryDestroy(seg);
            }
        }
        else if (a.kind == kRename) NamedMemoryRename(seg, a.name);
    }
}

bool AddAction(uint32_t kind, const void *seg, const char *name) {
    JHead *j = t_j;
    if (!j || j->actions >= kMaxActions) return false;
    JAction &a = j->act[j->actions];
    a.kind = kind;
    a.addr = reinterpret_cast<uint64_t>(seg);
    std::memset(a.name, 0, sizeof a.name);
    if (name) std::strncpy(a.name, name, sizeof a.name - 1);
    __atomic_store_n(&j->actions, j->actions + 1, __ATOMIC_RELEASE);
    return true;
}

}  // namespace

namespace journal {

bool Attach(bool create) {
    t_j = nullptr;
    PVOID p = nullptr;
    APIRET rc = NamedMemoryMap(&p, pool::kJournalName);
    if (rc == ERROR_FILE_NOT_FOUND && create) {
        rc = DosAllocSharedMem(&p, pool::kJournalName, pool::kJournalSize,
                               PAG_COMMIT | PAG_READ | PAG_WRITE | OBJ_GROUP);
    }
    if (rc != NO_ERROR) return false;
    auto *j = static_cast<JHead *>(p);
    if (j->magic != kMagic) {   // new, or made by a process that died before this word
        std::memset(j, 0, sizeof *j);
        j->magic = kMagic;
    }
    t_j = j;
    return true;
}

bool Recover() {
    JHead *j = t_j;
    if (!j) return false;
    if (j->state == kCommitted) {
        RunActions(j);
        j->actions = 0;
        SetUsed(j, 0);
        SetState(j, kIdle);
        return true;
    }
    const bool dirty = Used(j) != 0 || j->actions != 0;
    if (Used(j) != 0) UndoFrom(j, 0);
    j->actions = 0;
    return dirty;
}

void Forget() { t_j = nullptr; }

void Destroy() {
    PVOID p = nullptr;
    if (NamedMemoryMap(&p, pool::kJournalName) == NO_ERROR) NamedMemoryDestroy(p);
    t_j = nullptr;
}

bool Save(const void *p, size_t n) { return Append(kBytes, reinterpret_cast<uint64_t>(p), p, n); }

bool NoteCreate(const char *name) { return Append(kCreated, 0, name, std::strlen(name) + 1); }

void NoteCreated(const void *seg) {
    JHead *j = t_j;
    if (!j) return;
    // The newest record is the one NoteCreate wrote.
    size_t last = SIZE_MAX;
    const uint64_t used = Used(j);
    for (size_t at = 0; at < used;) {
        const auto *r = reinterpret_cast<const JRecord *>(Area(j) + at);
        if (r->kind == kCreated) last = at;
        at += sizeof(JRecord) + Round8(r->len);
    }
    if (last != SIZE_MAX)
        __atomic_store_n(&reinterpret_cast<JRecord *>(Area(j) + last)->addr, reinterpret_cast<uint64_t>(seg),
                         __ATOMIC_RELEASE);
}

bool DeferDestroy(const void *seg, const char *name) { return AddAction(kDestroy, seg, name); }
bool DeferRename(const void *seg, const char *name) { return AddAction(kRename, seg, name); }

// The records' length and the number of actions, both of which a rollback cuts back to.
size_t Mark() { return t_j ? (static_cast<size_t>(Used(t_j)) << 8) | t_j->actions : 0; }

void RollbackTo(size_t mark) {
    JHead *j = t_j;
    if (!j) return;
    const uint32_t actions = static_cast<uint32_t>(mark & 0xff);
    if (j->actions > actions) __atomic_store_n(&j->actions, actions, __ATOMIC_RELEASE);
    UndoFrom(j, mark >> 8);
}

void Commit() {
    JHead *j = t_j;
    if (!j) return;
    if (j->actions == 0) {
        SetUsed(j, 0);
        return;
    }
    SetState(j, kCommitted);
    RunActions(j);
    j->actions = 0;
    SetUsed(j, 0);
    SetState(j, kIdle);
}

bool Dirty() { return t_j && (Used(t_j) != 0 || t_j->actions != 0); }

}  // namespace journal
