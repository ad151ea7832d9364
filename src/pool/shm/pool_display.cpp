// KvDispVars and KvClearVars: the pool as a whole. The dump attaches both
// chains and writes them to the trace channel; the clear destroys every
// segment of the pool for every process.
#include "pool/shm/pool_whole.h"

#include "pool/chain_dump.h"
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
    if (dump) {
        DumpScalars(c.scalar);
        if (!held.AttachStems()) return {StoreAnswer::NoMemory, 0};
        for (POOLSEG *seg = c.stem.first; seg; seg = NextOf(seg)) {
            ChainDump::NextStem(seg == c.stem.first);
            DumpStem(seg);
        }
        held.Keep();
        return {};
    }
    // Every segment goes, then the journal.
    DestroyPool(c.scalar.first);
    journal::Destroy();
    held.Keep(true);
    return {};
}

}  // namespace

StoreOutcome ShmDump() { return RunWholePool(true); }
StoreOutcome ShmClear() { return RunWholePool(false); }
