// Dropping the package gives back this process's references on the pool.
//
// It runs under the pool lock like every other pool operation, so no other
// thread or process is inside a pool call meanwhile. Every segment of both
// chains is attached by name (a segment behind 000 may not be mapped here
// yet); then each segment gives back the references this process holds,
// which in the process that created the pool are all of them: the pool is
// gone. A process that did not create a segment holds only the reference of
// this call on it, so the segment stays with its creator.
#include "pool/shm/pool_drop.h"

#include "frame/trace.h"
#include "platform/named_memory.h"
#include "platform/services.h"
#include "pool/shm/pool_core.h"
#include "pool/shm/pool_journal.h"

namespace {

void GiveBackOwn(POOLSEG *first) {
    for (POOLSEG *seg = first; seg;) {
        POOLSEG *next = seg->next;
        const long own = NamedMemoryOwnRefs(seg);
        const int32_t mine = static_cast<int32_t>(own > 0 ? own : 0);
        seg->refCount -= mine;
        for (int32_t i = 0; i < mine; ++i) {
            APIRET rc = DosFreeMem(seg);
            if (rc != NO_ERROR)
                TracePrintf("Error return: %d from DosFreeMem to %lu\n", static_cast<int>(rc),
                            reinterpret_cast<unsigned long>(seg));
        }
        seg = next;
    }
}

}  // namespace

void DropPoolReferences() {
    PoolCall c{};
    if (APIRET rc = LockPool(&c.lock)) {
        TracePrintf("Pool not released, lock return = %d\n", static_cast<int>(rc));
        return;
    }
    APIRET code = 0;
    if (AttachChain(pool::kScalarBase, &c.scalar, nullptr, c.lock.ownerDied, &code) == AttachResult::LaterFailed) {
        UnlockPool(&c.lock, false);
        return;
    }
    if (AttachChain(pool::kStemBase, &c.stem, &c.scalar, c.lock.ownerDied, &code) == AttachResult::LaterFailed) {
        UnlockPool(&c.lock, false);
        return;
    }
    GiveBackOwn(c.scalar.first);
    GiveBackOwn(c.stem.first);
    // The journal goes with the pool in its host (it holds no variable).
    PVOID j = nullptr;
    if (NamedMemoryMap(&j, pool::kJournalName) == NO_ERROR) {
        for (long own = NamedMemoryOwnRefs(j); own > 0; --own) DosFreeMem(j);
        journal::Forget();
    }
    UnlockPool(&c.lock, true);
}
