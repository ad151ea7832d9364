// KvDispVars' lines for the pool in shared memory: the records of the
// scalar chain in the pool's order, and a stem segment's elements, handed
// to the front's writer of the lines (pool/chain_dump.h) with their
// addresses as places.
#include "pool/shm/pool_dump.h"

#include "frame/trace.h"
#include "pool/chain_dump.h"
#include "pool/shm/pool_records.h"

#include <cstdio>
#include <cstring>

namespace {

unsigned long Address(const void *p) { return reinterpret_cast<unsigned long>(p); }

}  // namespace

void DumpScalars(const PoolChain &scalar) {
    if (!TraceHasReader()) return;
    ChainDump dump;
    ForEachRecord(scalar, [&](PoolRecord *r) {
        if (RecordIsName(r)) dump.Name(RecordName(r), RecordValue(r), r->valueLength, Address(r));
        else dump.Free(Address(r), static_cast<unsigned long>(RecordCapacity(r)));
        return true;
    });
    dump.End();
}

void DumpStem(POOLSEG *seg) {
    if (!TraceHasReader()) return;
    const StemHeader *h = StemOf(seg);
    char *p = ElementsOf(seg);
    ChainDump dump;
    char name[pool::kNameBuffer + 24];
    std::memcpy(name, h->prefix, h->prefixLength);
    for (uint64_t i = 1; i <= h->elements; ++i) {
        uint32_t length = 0;
        char *value = nullptr;
        char *next = ReadElement(p, &length, &value);
        std::snprintf(name + h->prefixLength, sizeof name - h->prefixLength, "%llu", static_cast<unsigned long long>(i));
        dump.Name(name, value, length, Address(p));
        p = next;
    }
    dump.End();
}
