// KvDispVars' lines for the pool in shared memory: the records of the
// scalar chain in the pool's order, and a stem segment's elements.
#include "pool/shm/pool_dump.h"

#include "frame/trace.h"
#include "frame/trace_texts.h"
#include "pool/shm/pool_records.h"

#include <cstdio>
#include <cstring>

namespace {

unsigned long Address(const void *p) { return reinterpret_cast<unsigned long>(p); }

}  // namespace

void DumpScalars(const PoolChain &scalar) {
    if (!TraceHasReader()) return;
    PoolRecord *first = nullptr;
    ForEachRecord(scalar, [&](PoolRecord *r) {
        first = r;
        return false;
    });
    TraceChainHead(Address(first));
    PoolRecord *pending = nullptr;
    auto line = [](PoolRecord *r, PoolRecord *next) {
        if (RecordIsName(r))
            TraceChainEntry(RecordName(r), RecordValue(r), r->valueLength, Address(r), Address(next));
        else
            TraceChainFree(Address(r), static_cast<unsigned long>(RecordCapacity(r)), Address(next));
    };
    ForEachRecord(scalar, [&](PoolRecord *r) {
        if (pending) line(pending, r);
        pending = r;
        return true;
    });
    if (pending) line(pending, nullptr);
}

void DumpStem(POOLSEG *seg) {
    if (!TraceHasReader()) return;
    const StemHeader *h = StemOf(seg);
    char *p = ElementsOf(seg);
    TraceChainHead(Address(h->elements ? p : nullptr));
    char name[pool::kNameBuffer + 24];
    std::memcpy(name, h->prefix, h->prefixLength);
    for (uint64_t i = 1; i <= h->elements; ++i) {
        uint32_t length = 0;
        char *value = nullptr;
        char *next = ReadElement(p, &length, &value);
        std::snprintf(name + h->prefixLength, sizeof name - h->prefixLength, "%llu", static_cast<unsigned long long>(i));
        TraceChainEntry(name, value, length, Address(p), Address(i < h->elements ? next : nullptr));
        p = next;
    }
}
