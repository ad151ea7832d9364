#include "pool/shm/pool_core.h"

#include "frame/trace.h"
#include "frame/trace_texts.h"
#include "platform/mutex_sem.h"
#include "platform/named_memory.h"
#include "platform/process_info.h"
#include "platform/services.h"
#include "pool/shm/pool_host.h"
#include "pool/shm/pool_journal.h"
#include "pool/shm/pool_maps.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr ULONG kAccess = PAG_READ | PAG_WRITE;
// How long a wait for the pool lock goes unsaid.
constexpr ULONG kPatienceMs = 3000;
// Attempts at the lock when processes race to create it: it is made by the
// first holder of a pool and removed with the last one.
constexpr int kLockAttempts = 100;

struct ChainSegment {
    POOLSEG *seg;
    uint32_t number;
};

struct Found {
    std::vector<ChainSegment> *segs;
    std::vector<uint32_t> more;
};

void CollectNumber(const char *rest, void *, void *ctx) {
    auto *f = static_cast<Found *>(ctx);
    char *end = nullptr;
    const unsigned long n = std::strtoul(rest, &end, 10);
    if (end == rest || *end != '\0' || n == 0 || n > UINT32_MAX) return;
    for (const auto &s : *f->segs)
        if (s.number == n) return;
    f->more.push_back(static_cast<uint32_t>(n));
}

// The chain ends where a segment vanished. Every segment of the chain that
// still exists behind the gap, whatever its number, is found in the list of
// live segments and linked in again, in number order (the order in which
// scalar segments were appended). Each takes the number of its name, which
// references name it by from now on.
void RepairChain(uint32_t chain, std::vector<ChainSegment> &segs) {
    const char *base = ChainBase(chain);
    POOLSEG *last = segs.back().seg;
    last->hasNext = 0;
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%s.", base);
    Found found{&segs, {}};
    NamedMemoryList(prefix, CollectNumber, &found);
    std::sort(found.more.begin(), found.more.end());
    for (const uint32_t n : found.more) {
        char name[64];
        SegmentName(name, sizeof name, base, n);
        PVOID p = nullptr;
        if (NamedMemoryMap(&p, name) != NO_ERROR) continue;
        auto *seg = static_cast<POOLSEG *>(p);
        last->hasNext = 1;
        last->nextNumber = n;
        seg->number = n;
        seg->hasNext = 0;
        segs.push_back({seg, n});
        last = seg;
    }
    // The next appended segment takes the number behind the highest one
    // still there: vanished numbers are free again.
    uint32_t top = 0;
    for (const auto &s : segs) top = std::max(top, s.number);
    last->nextNumber = top + 1;
    // Records of the vanished segments may still be named by the index and
    // the free lists: the next save builds them again from the records. The
    // stamp tells every process that its map of numbers is out of date.
    if (chain == pool::kScalarChain) RootOf(segs[0].seg)->indexValid = 0;
    PVOID p = nullptr;
    char first[64];
    SegmentName(first, sizeof first, pool::kScalarBase, 0);
    if (NamedMemoryMap(&p, first) == NO_ERROR) ++RootOf(static_cast<POOLSEG *>(p))->stamp;
    ForgetAllSegments();
}

void CollectAddress(const char *, void *pb, void *ctx) { static_cast<std::vector<void *> *>(ctx)->push_back(pb); }

// Every segment of both chains, found by name (and so of any layout).
std::vector<void *> ChainSegmentsByName() {
    std::vector<void *> found;
    char prefix[64];
    for (const char *base : {pool::kScalarBase, pool::kStemBase}) {
        std::snprintf(prefix, sizeof prefix, "%s.", base);
        NamedMemoryList(prefix, CollectAddress, &found);
    }
    return found;
}

// Without segment 000 of the scalar chain there is no pool: a segment of
// either chain still there was left by a clear that was cut short (its
// process killed after segment 000 went) and nothing reaches it. The same
// for the journal, which recovery has already put right.
void SweepOrphans() {
    std::vector<void *> left = ChainSegmentsByName();
    NamedMemoryList(pool::kJournalName, CollectAddress, &left);
    ForgetAllSegments();
    for (void *pb : left) NamedMemoryDestroy(pb);
}

// One attempt: the caller holds the pool lock, and waiting here for memory
// to come back would hold every other pool call of the session too.
APIRET TryAlloc(const char *name, uint64_t size, POOLSEG **seg) {
    *seg = nullptr;
    PVOID p = nullptr;
    // The pool's, not the maker's: it lives as long as some process holds
    // the pool (named memory's group), whoever made it.
    const APIRET rc = DosAllocSharedMem(&p, name, size, PAG_COMMIT | kAccess | OBJ_GROUP);
    if (rc == NO_ERROR) *seg = static_cast<POOLSEG *>(p);
    return rc;
}

void InitSegment(POOLSEG *seg, uint32_t chain, uint32_t number, uint64_t size) {
    seg->size = size;
    seg->freeBytes = size - pool::kSegmentHeader;
    seg->freeOffset = pool::kSegmentHeader;
    seg->chain = chain;
    seg->number = number;
    seg->nextNumber = number + 1;
    seg->hasNext = 0;
    seg->flags = 0;
    seg->ready = pool::kSegmentReady;
}

// A call that ended inside a unit of change (killed, as a rule) left its
// undo journal dirty: it is put right before any chain is read. The
// journal is looked at by every holder, not only after a dead holder's
// lock, so a pool is never read half changed whatever told the lock.
void RecoverPool() {
    UndoJournal journal;
    if (journal.Attach(false) && journal.Dirty()) journal.Recover();
}

// The wait for the lock has no limit, as designed; one that lasts more than
// a few seconds says who holds the lock, so that a stuck holder can be found.
APIRET RequestPoolLock(HMTX h, bool shared, BOOL32 *exclusive) {
    auto request = [&](ULONG timeout) {
        if (shared) return RequestMutexSemShared(h, timeout, exclusive);
        *exclusive = 1;
        return DosRequestMutexSem(h, timeout);
    };
    APIRET rc = request(kPatienceMs);
    if (rc != ERROR_TIMEOUT) return rc;
    PID holder = 0;
    DosQueryMutexSem(h, &holder, nullptr, nullptr);
    TracePrintf("Waiting for the pool lock, held by process %lu for over %lu s\n", holder, kPatienceMs / 1000);
    return request(SEM_INDEFINITE_WAIT);
}

// The process's handle of the pool lock, opened at its first call and kept
// until it drops the pool or ends (a child of fork opens its own).
std::mutex g_lockMutex;
HMTX g_lock = 0;
ULONG g_lockPid = 0;

void CloseLockAtExit() {
    std::lock_guard<std::mutex> guard(g_lockMutex);
    if (g_lock && g_lockPid == CurrentProcessId()) DosCloseMutexSem(g_lock);
    g_lock = 0;
}

// Opens the lock, or makes it when no process has it open. Made owned (as
// its maker's first request), so `*owned` then says the lock is held.
APIRET OpenPoolLock(HMTX *out, bool *owned) {
    std::lock_guard<std::mutex> guard(g_lockMutex);
    *owned = false;
    if (g_lock && g_lockPid == CurrentProcessId()) {
        *out = g_lock;
        return NO_ERROR;
    }
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(CloseLockAtExit); });
    g_lock = 0;
    APIRET rc = NO_ERROR;
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        HMTX h = 0;
        rc = DosOpenMutexSem(pool::kLockName, &h);
        if (rc == NO_ERROR) {
            g_lock = h;
            break;
        }
        if (rc != ERROR_SEM_NOT_FOUND) {
            TracePrintf("Semaphore Open return = %d\n", static_cast<int>(rc));
            return rc;
        }
        rc = DosCreateMutexSem(pool::kLockName, &h, 0, 1);
        if (rc == NO_ERROR) {
            g_lock = h;
            *owned = true;
            break;
        }
        // Another process made it between our open and create: open it again.
        if (rc != ERROR_DUPLICATE_NAME) break;
    }
    if (!g_lock) {
        TracePrintf("Semaphore Create return = %d\n", static_cast<int>(rc));
        return rc;
    }
    g_lockPid = CurrentProcessId();
    *out = g_lock;
    return NO_ERROR;
}

// The lock is held: the process holds the pool from its first call on, and
// the journal of a call cut short is put right before anything reads a
// chain. A shared hold finds the journal clean (an owner that died leaves
// the lock to a reader as its owner, 105): it leaves recovery to owners.
void Acquired(PoolLock *lock, HMTX h, bool exclusive) {
    lock->handle = h;
    lock->exclusive = exclusive;
    NamedMemoryJoinGroup();
    if (exclusive) RecoverPool();
}

}  // namespace

const char *ChainBase(uint32_t chain) { return chain == pool::kStemChain ? pool::kStemBase : pool::kScalarBase; }

// "%s.%03u" without the formatter: an attach names every segment of a chain.
void SegmentName(char *out, size_t outSize, const char *base, uint32_t number) {
    char digits[16];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number);
    while (n < 3) digits[n++] = '0';
    const size_t baseLength = std::strlen(base);
    if (outSize == 0) return;
    if (baseLength + 1 + static_cast<size_t>(n) >= outSize) {
        out[0] = '\0';
        return;
    }
    std::memcpy(out, base, baseLength);
    char *p = out + baseLength;
    *p++ = '.';
    while (n) *p++ = digits[--n];
    *p = '\0';
}

APIRET LockPool(PoolLock *lock, bool shared) {
    HMTX h = 0;
    bool owned = false;
    APIRET rc = OpenPoolLock(&h, &owned);
    if (rc != NO_ERROR) return rc;
    if (owned) {
        Acquired(lock, h, true);
        return NO_ERROR;
    }
    BOOL32 exclusive = 1;
    rc = RequestPoolLock(h, shared, &exclusive);
    if (rc == NO_ERROR || rc == ERROR_SEM_OWNER_DIED) {
        if (rc == ERROR_SEM_OWNER_DIED) TraceSemaphoreRequest(static_cast<long>(rc));
        Acquired(lock, h, exclusive != 0);
        return NO_ERROR;
    }
    TraceSemaphoreRequest(static_cast<long>(rc));
    return rc;
}

void UnlockPool(PoolLock *lock, bool normalEnd) {
    const APIRET rc = ReleaseMutexSemShared(lock->handle, lock->exclusive ? 1 : 0);
    if (normalEnd && rc != NO_ERROR) TracePrintf("Semaphore Release return = %d\n", static_cast<int>(rc));
    lock->handle = 0;
}

void ClosePoolLock() {
    std::lock_guard<std::mutex> guard(g_lockMutex);
    if (g_lock && g_lockPid == CurrentProcessId()) {
        // Another thread of the process inside a call keeps it open.
        if (DosCloseMutexSem(g_lock) != NO_ERROR) return;
    }
    g_lock = 0;
}

AttachResult AttachChain(uint32_t chain, PoolChain *out, APIRET *code, bool repair, bool whole) {
    out->first = out->last = nullptr;
    const bool scalar = chain == pool::kScalarChain;
    char name[64];
    SegmentName(name, sizeof name, ChainBase(chain), 0);
    PVOID p = nullptr;
    APIRET rc = NamedMemoryMap(&p, name);
    auto *seg = static_cast<POOLSEG *>(p);
    if (rc == NO_ERROR && scalar && RootOf(seg)->magic != 0 && RootOf(seg)->magic != pool::kRootMagic) {
        // Another layout's pool: its callers refuse it (PoolLayoutKnown);
        // none of its links is followed.
        out->first = out->last = seg;
        ForgetAllSegments();
        return AttachResult::Attached;
    }
    if (rc == NO_ERROR && (seg->ready != pool::kSegmentReady || (scalar && RootOf(seg)->magic == 0))) {
        // Made by a process that ended before it wrote the header: it holds nothing.
        if (!repair) return AttachResult::NeedsRepair;
        ForgetSegment(seg);
        NamedMemoryDestroy(seg);
        rc = ERROR_FILE_NOT_FOUND;
    }
    if (rc == ERROR_FILE_NOT_FOUND) {
        if (scalar && repair) SweepOrphans();
        return AttachResult::Absent;
    }
    if (rc != NO_ERROR) {
        *code = rc;
        return AttachResult::FirstFailed;
    }
    if (scalar) StartPoolMaps(seg);
    else KnowSegment(seg);
    out->first = seg;
    if (!whole) return AttachResult::Attached;
    std::vector<ChainSegment> segs{{seg, 0}};
    while (seg->hasNext) {
        if (segs.size() > kNamedMemoryMaxSegments) {
            if (!repair) return AttachResult::NeedsRepair;
            // More segments than the session can have: the links go round
            // (left by a holder killed while it relinked). The chain is
            // made again from the segments that exist, in number order.
            TracePrintf("Chain %s goes round; linked again\n", ChainBase(chain));
            segs.resize(1);
            RepairChain(chain, segs);
            break;
        }
        const uint32_t number = seg->nextNumber;
        POOLSEG *next = nullptr;
        rc = FindSegment(chain, number, &next);
        if (rc == NO_ERROR) {
            segs.push_back({next, number});
            seg = next;
            continue;
        }
        if (rc == ERROR_FILE_NOT_FOUND && !repair) return AttachResult::NeedsRepair;
        TraceGetError(static_cast<long>(rc));
        if (rc != ERROR_FILE_NOT_FOUND) {
            out->first = nullptr;
            *code = rc;
            return AttachResult::LaterFailed;
        }
        RepairChain(chain, segs);
        if (scalar) StartPoolMaps(segs[0].seg);
        for (const auto &s : segs) KnowSegment(s.seg);
        break;
    }
    out->last = segs.back().seg;
    return AttachResult::Attached;
}

POOLSEG *AllocPoolSegment(const char *name, uint32_t chain, uint32_t number, uint64_t size) {
    POOLSEG *seg = nullptr;
    APIRET rc = TryAlloc(name, size, &seg);
    if (rc == ERROR_ALREADY_EXISTS) {
        // Left behind by a chain that was cut where a segment vanished.
        PVOID stale = nullptr;
        if (NamedMemoryMap(&stale, name) == NO_ERROR) {
            ForgetSegment(stale);
            NamedMemoryDestroy(stale);
        }
        rc = TryAlloc(name, size, &seg);
    }
    if (!seg) {
        TraceAllocError(static_cast<long>(rc));
        return nullptr;
    }
    InitSegment(seg, chain, number, size);
    KnowSegment(seg);
    return seg;
}

void DestroyPool(POOLSEG *first) {
    // Segment 000 goes first, so that a pool cut short here is a pool that
    // is gone, never one with a hole; every other segment of either chain
    // is found by its name, whatever layout made it.
    ForgetAllSegments();
    if (first) {
        APIRET rc = NamedMemoryDestroy(first);
        if (rc != NO_ERROR) TraceFreeError(rc, first);
    }
    for (void *pb : ChainSegmentsByName()) {
        APIRET rc = NamedMemoryDestroy(pb);
        if (rc != NO_ERROR) TraceFreeError(rc, pb);
    }
}
