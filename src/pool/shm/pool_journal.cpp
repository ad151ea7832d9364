// The pool's undo journal (promises and recovery in pool_journal.h).
#include "pool/shm/pool_journal.h"

#include "platform/named_memory.h"
#include "platform/services.h"
#include "pool/shm/pool_core.h"
#include "pool/shm/pool_maps.h"

#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kMagic = 0x314c4e524a4c564bull;   // "KVLJRNL1"
constexpr uint32_t kIdle = 0;
constexpr uint32_t kCommitted = 1;
constexpr uint32_t kMaxActions = 8;

enum : uint32_t { kBytes = 1, kCreated = 2 };
enum : uint32_t { kDestroy = 1, kRename = 2 };

// A segment is named by its name alone: each process maps it at an
// address of its own.
struct JAction {
    uint32_t kind;
    uint32_t pad;
    char name[64];
};

}  // namespace

// Who writes: only the holder of the pool lock, inside a unit. `used` is the
// commit word: records beyond it do not exist.
struct JournalHead {
    uint64_t magic;
    uint64_t used;        // bytes of records
    uint32_t state;       // kIdle, or kCommitted while the actions are done
    uint32_t actions;     // actions recorded for the commit
    JAction act[kMaxActions];
};

namespace {


// kBytes: old bytes of segment `number` of `chain`, at `offset` in it.
// kCreated: the name of a segment the unit makes (its body).
struct JRecord {
    uint64_t offset;
    uint32_t len;
    uint32_t kind;
    uint32_t chain;
    uint32_t number;
};

constexpr size_t kArea = pool::kJournalSize - sizeof(JournalHead);

char *Area(JournalHead *j) { return reinterpret_cast<char *>(j + 1); }
size_t Round8(size_t n) { return (n + 7) & ~size_t{7}; }

uint64_t Used(const JournalHead *j) { return __atomic_load_n(&j->used, __ATOMIC_ACQUIRE); }
void SetUsed(JournalHead *j, uint64_t v) { __atomic_store_n(&j->used, v, __ATOMIC_RELEASE); }
void SetState(JournalHead *j, uint32_t v) { __atomic_store_n(&j->state, v, __ATOMIC_RELEASE); }

bool Append(JournalHead *j, uint32_t kind, const POOLSEG *seg, uint64_t offset, const void *bytes, size_t n) {
    if (!j) return false;
    const uint64_t used = Used(j);
    const size_t size = sizeof(JRecord) + Round8(n);
    if (used + size > kArea) return false;
    auto *r = reinterpret_cast<JRecord *>(Area(j) + used);
    r->offset = offset;
    r->len = static_cast<uint32_t>(n);
    r->kind = kind;
    r->chain = seg ? seg->chain : 0;
    r->number = seg ? seg->number : 0;
    std::memcpy(r + 1, bytes, n);
    SetUsed(j, used + size);
    return true;
}

// The bytes a record saved, in this process's mapping of their segment (a
// recovering process may not have mapped it yet); null when the segment is
// gone or too small for them.
char *Reach(const JRecord *r) {
    char name[64];
    SegmentName(name, sizeof name, ChainBase(r->chain), r->number);
    PVOID base = nullptr;
    if (NamedMemoryMap(&base, name) != NO_ERROR) return nullptr;
    const auto *seg = static_cast<const POOLSEG *>(base);
    if (r->offset + r->len > seg->size) return nullptr;
    return static_cast<char *>(base) + r->offset;
}

// Destroys the segment of that name, if there is one.
void DestroyNamed(const char *name) {
    PVOID seg = nullptr;
    if (NamedMemoryMap(&seg, name) != NO_ERROR) return;
    ForgetSegment(seg);
    NamedMemoryDestroy(seg);
}

void Undo(const JRecord *r) {
    if (r->kind == kBytes) {
        if (char *p = Reach(r)) std::memcpy(p, r + 1, r->len);
        return;
    }
    // A segment this unit created: nothing else can have made one of its
    // name while the unit held the pool.
    DestroyNamed(reinterpret_cast<const char *>(r + 1));
}

void UndoFrom(JournalHead *j, size_t mark) {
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

bool RenamedTo(const JournalHead *j, const char *name) {
    for (uint32_t i = 0; i < j->actions && i < kMaxActions; ++i)
        if (j->act[i].kind == kRename && std::strcmp(j->act[i].name, name) == 0) return true;
    return false;
}

// Each action can be done again. A rename gives the new stem segment
// (pool::kStemNewName) the name of the one destroyed before it, so once the
// new name is gone the rename was done, and a destroy of the name it took
// must leave it alone.
void RunActions(JournalHead *j) {
    PVOID fresh = nullptr;
    const bool renamed = NamedMemoryMap(&fresh, pool::kStemNewName) != NO_ERROR;
    for (uint32_t i = 0; i < j->actions && i < kMaxActions; ++i) {
        const JAction &a = j->act[i];
        if (a.kind == kDestroy) {
            if (!(renamed && RenamedTo(j, a.name))) DestroyNamed(a.name);
        } else if (a.kind == kRename && NamedMemoryMap(&fresh, pool::kStemNewName) == NO_ERROR) {
            NamedMemoryRename(fresh, a.name);
        }
    }
}

bool AddAction(JournalHead *j, uint32_t kind, const char *name) {
    if (!j || j->actions >= kMaxActions) return false;
    JAction &a = j->act[j->actions];
    a.kind = kind;
    std::memset(a.name, 0, sizeof a.name);
    if (name) std::strncpy(a.name, name, sizeof a.name - 1);
    __atomic_store_n(&j->actions, j->actions + 1, __ATOMIC_RELEASE);
    return true;
}

}  // namespace

bool UndoJournal::Attach(bool create) {
    j_ = nullptr;
    PVOID p = nullptr;
    APIRET rc = NamedMemoryMap(&p, pool::kJournalName);
    if (rc == ERROR_FILE_NOT_FOUND && create) {
        rc = DosAllocSharedMem(&p, pool::kJournalName, pool::kJournalSize,
                               PAG_COMMIT | PAG_READ | PAG_WRITE | OBJ_GROUP);
    }
    if (rc != NO_ERROR) return false;
    auto *j = static_cast<JournalHead *>(p);
    if (j->magic != kMagic) {   // new, or made by a process that died before this word
        std::memset(j, 0, sizeof *j);
        j->magic = kMagic;
    }
    j_ = j;
    return true;
}

bool UndoJournal::Recover() {
    JournalHead *j = j_;
    if (!j) return false;
    // What this process knew of the segments may be what the dead unit made.
    ForgetAllSegments();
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

bool UndoJournal::Save(const void *p, size_t n) {
    const POOLSEG *seg = SegmentHolding(p);
    if (!seg) return false;
    const auto offset = static_cast<uint64_t>(static_cast<const char *>(p) - SegmentBase(seg));
    if (offset + n > seg->size) return false;
    return Append(j_, kBytes, seg, offset, p, n);
}

bool UndoJournal::NoteCreate(const char *name) { return Append(j_, kCreated, nullptr, 0, name, std::strlen(name) + 1); }

bool UndoJournal::DeferDestroy(const char *name) { return AddAction(j_, kDestroy, name); }
bool UndoJournal::DeferRename(const char *name) { return AddAction(j_, kRename, name); }

// The records' length and the number of actions, both of which a rollback cuts back to.
size_t UndoJournal::Mark() const { return j_ ? (static_cast<size_t>(Used(j_)) << 8) | j_->actions : 0; }

void UndoJournal::RollbackTo(size_t mark) {
    JournalHead *j = j_;
    if (!j) return;
    const uint32_t actions = static_cast<uint32_t>(mark & 0xff);
    if (j->actions > actions) __atomic_store_n(&j->actions, actions, __ATOMIC_RELEASE);
    UndoFrom(j, mark >> 8);
}

void UndoJournal::Commit() {
    JournalHead *j = j_;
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

bool UndoJournal::Dirty() const { return j_ && (Used(j_) != 0 || j_->actions != 0); }

namespace journal {

void Destroy() {
    PVOID p = nullptr;
    if (NamedMemoryMap(&p, pool::kJournalName) == NO_ERROR) NamedMemoryDestroy(p);
}

}  // namespace journal
