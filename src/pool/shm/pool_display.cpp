// KvDispVars and KvClearVars: the pool as a whole. Both attach both chains;
// the dump writes them to the trace channel and releases to floor 1, the
// clear releases to floor 0, which destroys every segment for every process.
#include "pool/shm/pool_whole.h"

#include "frame/trace.h"
#include "pool/shm/pool_dump.h"
#include "pool/shm/pool_held.h"
#include "pool/shm/pool_records.h"
#include "pool/shm/pool_journal.h"

namespace {

StoreOutcome RunWholePool(bool dump) {
    HeldPool held(HeldPool::IfAbsent::Refuse, dump ? HeldPool::Access::Read : HeldPool::Access::Write);
    if (held.Opened().answer != StoreAnswer::Ok) return held.Opened();
    PoolCall &c = held.call;
    if (dump && !PoolLayoutKnown(c.scalar.first)) return {StoreAnswer::NoMemory, 0};
    if (dump) DumpScalars(c.scalar);
    if (!held.AttachStems()) return {StoreAnswer::NoMemory, 0};
    if (dump) {
        for (POOLSEG *seg = c.stem.first; seg; seg = seg->next) {
            DumpStem(seg);
            if (seg->next) TracePrintf("\n");
        }
        held.Keep(1);
        return {};
    }
    // Floor 0 destroys every segment; then the journal goes.
    ReleasePoolChains(c.scalar.first, c.stem.first, 0);
    journal::Destroy();
    held.Keep(0);
    return {};
}

}  // namespace

StoreOutcome ShmDump() { return RunWholePool(true); }
StoreOutcome ShmClear() { return RunWholePool(false); }
