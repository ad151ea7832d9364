#include "pool/shm/pool_core.h"

#include "frame/trace.h"
#include "frame/trace_texts.h"
#include "platform/mutex_sem.h"
#include "platform/named_memory.h"
#include "platform/process_info.h"
#include "platform/services.h"
#include "pool/shm/pool_host.h"
#include "pool/shm/pool_journal.h"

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
// Attempts at the lock when calls race to create it: every call closes it,
// so among many processes it is made and removed often.
constexpr int kLockAttempts = 100;

// A later segment by name, mapped without a reference.
APIRET MapSegment(const char *base, uint32_t number, POOLSEG **seg) {
    char name[64];
    SegmentName(name, sizeof name, base, number);
    PVOID p = nullptr;
    APIRET rc = NamedMemoryMap(&p, name);
    *seg = rc == NO_ERROR ? static_cast<POOLSEG *>(p) : nullptr;
    return rc;
}

struct ChainSegment {
    POOLSEG *seg;
    uint32_t number;
};

struct Found {
    std::vector<ChainSegment> *segs;
    std::vector<std::pair<uint32_t, POOLSEG *>> more;
};

void CollectNumber(const char *rest, void *pb, void *ctx) {
    auto *f = static_cast<Found *>(ctx);
    char *end = nullptr;
    const unsigned long n = std::strtoul(rest, &end, 10);
    if (end == rest || *end != '\0' || n == 0 || n > UINT32_MAX) return;
    for (const auto &s : *f->segs)
        if (s.number == n) return;
    f->more.push_back({static_cast<uint32_t>(n), static_cast<POOLSEG *>(pb)});
}

// The chain ends where a segment vanished. Every segment of the chain that
// still exists behind the gap, whatever its number, is found in the list of
// live segments and linked in again, in number order (the order in which
// scalar segments were appended).
void RepairChain(const char *base, std::vector<ChainSegment> &segs) {
    POOLSEG *last = segs.back().seg;
    last->next = nullptr;
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%s.", base);
    Found found{&segs, {}};
    NamedMemoryList(prefix, CollectNumber, &found);
    std::sort(found.more.begin(), found.more.end());
    for (const auto &[n, unused] : found.more) {
        POOLSEG *seg = nullptr;
        if (MapSegment(base, n, &seg) != NO_ERROR) continue;
        last->next = seg;
        last->nextNumber = n;
        seg->next = nullptr;
        segs.push_back({seg, n});
        last = seg;
    }
    // The next appended segment takes the number behind the highest one
    // still there: vanished numbers are free again.
    uint32_t top = 0;
    for (const auto &s : segs) top = std::max(top, s.number);
    last->nextNumber = top + 1;
    // Records of the vanished segments may still be named by the index and
    // the free lists: the next save builds them again from the records.
    if (std::strcmp(base, pool::kScalarBase) == 0) RootOf(segs[0].seg)->indexValid = 0;
}

void CollectAddress(const char *, void *pb, void *ctx) { static_cast<std::vector<void *> *>(ctx)->push_back(pb); }

// Without segment 000 of the scalar chain there is no pool: a segment of
// either chain still there was left by a clear that was cut short (its
// process killed after segment 000 went) and nothing reaches it. The same
// for the journal, which recovery has already put right.
void SweepOrphans() {
    std::vector<void *> left;
    char prefix[64];
    for (const char *base : {pool::kScalarBase, pool::kStemBase}) {
        std::snprintf(prefix, sizeof prefix, "%s.", base);
        NamedMemoryList(prefix, CollectAddress, &left);
    }
    NamedMemoryList(pool::kJournalName, CollectAddress, &left);
    for (void *pb : left) NamedMemoryDestroy(pb);
    if (!left.empty()) journal::Forget();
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

void InitSegment(POOLSEG *seg, POOLSEG *predecessor, uint64_t size) {
    seg->next = nullptr;
    seg->size = size;
    seg->freeBytes = size - pool::kSegmentHeader;
    seg->nextFree = reinterpret_cast<char *>(seg) + pool::kSegmentHeader;
    seg->data = seg->nextFree;
    seg->nextNumber = 1;
    if (predecessor) {
        predecessor->next = seg;
        seg->nextNumber = predecessor->nextNumber + 1;
    }
}

// A call that ended inside a unit of change (killed, as a rule) left its
// undo journal dirty: it is put right before any chain is read. The
// journal is looked at by every holder, not only after a dead holder's
// lock, so a pool is never read half changed whatever told the lock.
void RecoverPool() {
    if (journal::Attach(false) && journal::Dirty()) journal::Recover();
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

AttachResult AttachChain(const char *base, PoolChain *chain, APIRET *code, bool repair) {
    chain->first = chain->last = nullptr;
    const bool scalar = std::strcmp(base, pool::kScalarBase) == 0;
    POOLSEG *seg = nullptr;
    APIRET rc = MapSegment(base, 0, &seg);
    if (rc == NO_ERROR && (!seg->data || (scalar && RootOf(seg)->magic == 0))) {
        // Made by a process that ended before it wrote the header: it holds nothing.
        if (!repair) return AttachResult::NeedsRepair;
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
    chain->first = seg;
    std::vector<ChainSegment> segs{{seg, 0}};
    while (seg->next) {
        if (segs.size() > kNamedMemoryMaxSegments) {
            if (!repair) return AttachResult::NeedsRepair;
            // More segments than the session can have: the links go round
            // (left by a holder killed while it relinked). The chain is
            // made again from the segments that exist, in number order.
            TracePrintf("Chain %s goes round; linked again\n", base);
            segs.resize(1);
            RepairChain(base, segs);
            break;
        }
        const uint32_t number = seg->nextNumber;
        POOLSEG *next = nullptr;
        rc = MapSegment(base, number, &next);
        if (rc == NO_ERROR) {
            seg->next = next;
            segs.push_back({next, number});
            seg = next;
            continue;
        }
        if (rc == ERROR_FILE_NOT_FOUND && !repair) return AttachResult::NeedsRepair;
        TraceGetError(static_cast<long>(rc));
        if (rc != ERROR_FILE_NOT_FOUND) {
            chain->first = nullptr;
            *code = rc;
            return AttachResult::LaterFailed;
        }
        RepairChain(base, segs);
        break;
    }
    chain->last = segs.back().seg;
    return AttachResult::Attached;
}

POOLSEG *AllocPoolSegment(POOLSEG *predecessor, const char *name, uint64_t size, APIRET *code) {
    POOLSEG *seg = nullptr;
    APIRET rc = TryAlloc(name, size, &seg);
    if (code) *code = rc;
    if (!seg) {
        TraceAllocError(static_cast<long>(rc));
        return nullptr;
    }
    InitSegment(seg, predecessor, size);
    return seg;
}

POOLSEG *AllocNamedSegment(const char *name, uint64_t size) {
    POOLSEG *seg = nullptr;
    APIRET rc = TryAlloc(name, size, &seg);
    if (rc == ERROR_ALREADY_EXISTS) {
        // Left behind by a chain that was cut where a segment vanished.
        PVOID stale = nullptr;
        if (NamedMemoryMap(&stale, name) == NO_ERROR) NamedMemoryDestroy(stale);
        rc = TryAlloc(name, size, &seg);
    }
    if (!seg) {
        TraceAllocError(static_cast<long>(rc));
        return nullptr;
    }
    InitSegment(seg, nullptr, size);
    return seg;
}

void ReleasePoolChains(POOLSEG *chainA, POOLSEG *chainB, int32_t floor) {
    // The pool's holders keep its segments; a call takes no reference of
    // its own, so only floor 0 (a clear) has anything to do.
    if (floor > 0) return;
    // Destroys: the chains' first segments go first, so that a pool cut
    // short here is a pool that is gone, never one with a hole.
    std::vector<POOLSEG *> order;
    for (POOLSEG *seg : {chainA, chainB})
        for (; seg; seg = seg->next) order.push_back(seg);
    for (POOLSEG *seg : order) {
        APIRET rc = NamedMemoryDestroy(seg);
        if (rc != NO_ERROR) TraceFreeError(rc, seg);
    }
}

