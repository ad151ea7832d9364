#include "keeper_host.h"

#include "keeper_lock.h"
#include "platform/named_memory.h"
#include "platform/services.h"
#include "pool/pool_core.h"
#include "pool_rexx.h"

#include <unistd.h>

namespace {

void *g_hostedSegment = nullptr;   // segment 000 of the pool this process created

// Segment 000 of the scalar chain and whether this process holds its
// creator's reference, looked at under the pool lock.
bool HoldsSegmentZero(void **segment) {
    PoolLock lock;
    if (LockPool(&lock) != NO_ERROR) return false;
    char name[64];
    SegmentName(name, sizeof name, pool::kScalarBase, 0);
    PVOID p = nullptr;
    bool holds = false;
    if (DosGetNamedSharedMem(&p, name, PAG_READ | PAG_WRITE) == NO_ERROR) {
        // The get took one reference; a creator holds one more.
        holds = NamedMemoryOwnRefs(p) >= 2;
        DosFreeMem(p);
        *segment = p;
    }
    UnlockPool(&lock, true);
    return holds;
}

}  // namespace

HostResult BecomePoolHost(pid_t *otherHost, std::string *problem) {
    *otherHost = 0;
    const PoolOutcome created = SaveNothing();
    if (created.answer != PoolAnswer::Done) {
        *problem = created.problem.empty() ? "the pool could not be made (KvSave answered " + created.result + ")"
                                           : created.problem;
        return HostResult::Failed;
    }
    void *segment = nullptr;
    if (!HoldsSegmentZero(&segment)) {
        *otherHost = 0;
        *problem = "a pool made by another process exists; a keeper can hold only a pool it makes";
        return HostResult::OtherHost;
    }
    g_hostedSegment = segment;
    return HostResult::Hosting;
}

bool StillPoolHost() {
    return g_hostedSegment && NamedMemoryOwnRefs(g_hostedSegment) >= 1;
}

pid_t PoolHostPid() {
    // Only a keeper's pool has a known host until segments name theirs.
    return KeeperPid();
}

bool PoolHasHost() {
    // A segment lives only while its creator does: a pool that exists has
    // its host alive.
    char name[64];
    SegmentName(name, sizeof name, pool::kScalarBase, 0);
    PVOID p = nullptr;
    if (DosGetNamedSharedMem(&p, name, PAG_READ) != NO_ERROR) return false;
    DosFreeMem(p);
    return true;
}
