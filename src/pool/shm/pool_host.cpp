// Who holds the pool, and the session's keeper (promises in pool_host.h).
#include "pool/shm/pool_host.h"

#include "platform/named_memory.h"
#include "platform/services.h"
#include "pool/shm/pool_core.h"
#include "pool/shm/pool_records.h"

#include <mutex>
#include <unistd.h>

namespace {

constexpr const char *kKeeperName = "\\SHAREMEM\\KVKEEPER";

// Guards the two fields below, which change together.
std::mutex g_keeperMutex;
PVOID g_keeperMark = nullptr;   // the keeper's own segment, held for its life
pid_t g_keeperPid = 0;          // the process that made it (not a fork child)

// Creating the named segment is itself the test for another keeper: the name can be made once, so
// an existing one becomes ERROR_BUSY. A fork child inherits a non-null mark but has another pid,
// so it does not pass as registered.
APIRET RegisterKeeper() {
    std::lock_guard<std::mutex> lock(g_keeperMutex);
    if (g_keeperMark && g_keeperPid == getpid()) return NO_ERROR;
    PVOID p = nullptr;
    APIRET rc = DosAllocSharedMem(&p, kKeeperName, 64, PAG_COMMIT | PAG_READ | PAG_WRITE);
    if (rc == ERROR_ALREADY_EXISTS) return ERROR_BUSY;
    if (rc != NO_ERROR) return rc;
    g_keeperMark = p;
    g_keeperPid = getpid();
    return NO_ERROR;
}

}  // namespace

pid_t PoolKeeperPid() {
    {
        // The inner block gives the mutex back before the system calls below.
        std::lock_guard<std::mutex> lock(g_keeperMutex);
        if (g_keeperMark && g_keeperPid == getpid()) return g_keeperPid;
    }
    PVOID p = nullptr;
    if (DosGetNamedSharedMem(&p, kKeeperName, PAG_READ) != NO_ERROR) return 0;
    const pid_t pid = NamedMemoryCreatorPid(p);
    // Only the pid is wanted, so the reference taken for the lookup is given back at once.
    DosFreeMem(p);
    return pid;
}

// The mark comes before the pool lock, so a refused second keeper never touches the pool.
APIRET PoolBecomeKeeper() {
    APIRET rc = RegisterKeeper();
    if (rc != NO_ERROR) return rc;
    PoolCall c{};
    rc = LockPool(&c.lock);   // holds the pool from here on
    if (rc != NO_ERROR) return rc;
    APIRET code = 0;
    switch (AttachChain(pool::kScalarChain, &c.scalar, &code)) {
    case AttachResult::Attached:
        break;
    case AttachResult::Absent:
        if (CreatePoolSegment(&c)) break;
        UnlockPool(&c.lock, false);
        return ERROR_NOT_ENOUGH_MEMORY;
    case AttachResult::FirstFailed:
    case AttachResult::LaterFailed:
    case AttachResult::NeedsRepair:
        UnlockPool(&c.lock, false);
        return code;
    }
    UnlockPool(&c.lock, true);
    return NO_ERROR;
}

size_t PoolHolders(pid_t *pids, size_t max) { return NamedMemoryGroupHolders(pids, max); }

// DropPoolReferences calls this under the pool lock and, on true, forgets its mapped segments.
bool PoolLeave() { return NamedMemoryLeaveGroup(); }
