// KvDispVars and KvClearVars: the pool as a whole. Both attach both chains;
// the dump writes them to the trace channel and releases to floor 1, the
// clear releases to floor 0, which destroys every segment for every process.
#include "frame/entry.h"
#include "frame/results.h"
#include "frame/trace.h"
#include "pool/shm/pool_core.h"
#include "pool/shm/shm_engine.h"
#include "pool/shm/pool_journal.h"

namespace {

using namespace pool;

void RunWholePool(bool dump, PRXSTRING retstr) {
    PoolCall c{};
    if (APIRET rc = LockPool(&c.lock)) {
        ResultCode(retstr, static_cast<long>(rc));
        return;
    }
    APIRET code = ERROR_FILE_NOT_FOUND;
    AttachResult attached = AttachChain(kScalarBase, &c.scalar, nullptr, &code);
    if (attached != AttachResult::Attached) {
        if (attached != AttachResult::LaterFailed)
            TracePrintf("Get error for shared memory: %d\n", static_cast<int>(code));
        UnlockPool(&c.lock, false);
        ResultNoMemory(retstr);
        return;
    }
    if (dump) DumpEntryChain(c.scalar.first->firstEntry);
    attached = AttachChain(kStemBase, &c.stem, &c.scalar, &code);
    if (attached == AttachResult::LaterFailed) {
        UnlockPool(&c.lock, false);
        ResultNoMemory(retstr);
        return;
    }
    if (dump) {
        for (POOLSEG *seg = c.stem.first; seg; seg = seg->next) {
            DumpEntryChain(seg->firstEntry);
            if (seg->next) TracePrintf("\n");
        }
    }
    ReleasePoolChains(c.scalar.first, c.stem.first, dump ? 1 : 0);
    if (!dump) journal::Destroy();
    UnlockPool(&c.lock, true);
    ResultZero(retstr);
}

}  // namespace

void ShmDisplay(ULONG argc, PRXSTRING, PRXSTRING retstr) {
    if (argc > 0) {
        ResultWrongCall(retstr);
        return;
    }
    TracePrintf("====> VyDispVars entered\n");
    RunWholePool(true, retstr);
}

void ShmClear(ULONG argc, PRXSTRING, PRXSTRING retstr) {
    if (argc > 0) {
        ResultWrongCall(retstr);
        return;
    }
    TracePrintf("====> VyClearVars entered\n");
    RunWholePool(false, retstr);
}
