// Dropping the package ends this process's hold on the pool.
//
// It runs under the pool lock like every other pool operation, so no other
// thread or process is inside a pool call meanwhile. A call holds no
// reference of its own between calls, so only the hold itself goes: when it
// was the last one, the pool's segments (chains and journal) go with it.
#include "pool/shm/pool_drop.h"

#include "frame/trace.h"
#include "pool/shm/pool_core.h"
#include "pool/shm/pool_host.h"
#include "pool/shm/pool_journal.h"

void DropPoolReferences() {
    PoolCall c{};
    if (APIRET rc = LockPool(&c.lock)) {
        TracePrintf("Pool not released, lock return = %d\n", static_cast<int>(rc));
        return;
    }
    if (PoolLeave()) ForgetAllSegments();
    UnlockPool(&c.lock, true);
    ClosePoolLock();
}
