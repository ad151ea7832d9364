// korvane-pool's listing of the pool in shared memory: read under the pool
// lock without changing an entry; only names, lengths and the first bytes
// of values are copied.
#include "pool/shm/pool_whole.h"

#include "pool/shm/pool_held.h"
#include "pool/shm/pool_records.h"

#include <cstring>

#include <algorithm>
#include <set>

namespace {

using namespace pool;

// Cuts by length, not at a NUL: a value of 5 bytes with headBytes 3 gives the first 3.
std::string Head(const char *value, uint64_t length, size_t headBytes) {
    return std::string(value, static_cast<size_t>(std::min<uint64_t>(length, headBytes)));
}

}  // namespace

ListResult ShmList(size_t headBytes, size_t headElements, PoolListing *out, std::string *problem) {
    HeldPool held(HeldPool::IfAbsent::Refuse, HeldPool::Access::Read);
    const StoreOutcome &opened = held.Opened();
    if (opened.answer == StoreAnswer::Code) {
        *problem = "the pool lock could not be had (code " + std::to_string(opened.code) + ")";
        return ListResult::Failed;
    }
    if (held.Absent()) return ListResult::NoPool;
    if (opened.answer == StoreAnswer::Ok && !PoolLayoutKnown(held.call.scalar.first)) {
        *problem = "the pool was made by another version of the library";
        return ListResult::Failed;
    }
    if (opened.answer != StoreAnswer::Ok || !held.AttachStems()) {
        *problem = "a segment of the pool could not be had (code " + std::to_string(held.Code()) + ")";
        return ListResult::Failed;
    }
    const PoolCall &c = held.call;
    // A stem's elements are those its count record says were saved: a save
    // with no elements, or without the count, leaves the old segment in the
    // chain until the stem is saved again, and a load gives none of it.
    std::set<std::string> counted;   // the count records that saved elements
    for (POOLSEG *seg = c.scalar.first; seg; seg = NextOf(seg)) {
        ++out->scalarSegments;
        out->bytes += seg->size;
    }
    ForEachRecord(c.scalar, [&](PoolRecord *r) {
        if (!RecordIsName(r)) return true;
        std::string name(RecordName(r), r->nameLength);
        if (r->stem) counted.insert(name);
        out->scalars.push_back({std::move(name), r->valueLength, Head(RecordValue(r), r->valueLength, headBytes)});
        return true;
    });
    for (POOLSEG *seg = c.stem.first; seg; seg = NextOf(seg)) {
        ++out->stemSegments;
        out->bytes += seg->size;
        const StemHeader *h = StemOf(seg);
        ListedStem stem;
        stem.prefix.assign(h->prefix, h->prefixLength);
        if (!counted.count(stem.prefix + "0")) continue;
        stem.elements = h->elements;
        char *p = ElementsOf(seg);
        for (uint64_t i = 0; i < h->elements && stem.heads.size() < headElements; ++i) {
            uint32_t length = 0;
            char *value = nullptr;
            p = ReadElement(p, &length, &value);
            stem.heads.push_back(Head(value, length, headBytes));
        }
        out->stems.push_back(std::move(stem));
    }
    held.Keep();
    return ListResult::Read;
}
