// korvane-pool's listing of the pool in shared memory: read under the pool
// lock without changing an entry; only names, lengths and the first bytes
// of values are copied.
#include "pool/shm/pool_whole.h"

#include "pool/shm/pool_held.h"

#include <algorithm>

namespace {

using namespace pool;

std::string Head(const POOLENTRY *e, size_t headBytes) {
    // An element's buffer is full when its value is; never read past it.
    const uint64_t n = std::min<uint64_t>(e->shv.shvvalue.strlength, headBytes);
    return std::string(EntryValue(e), n);
}

std::string Name(const POOLENTRY *e) {
    return std::string(e->name, std::min<size_t>(e->shv.shvname.strlength, kMaxNameLength));
}

}  // namespace

ListResult ShmList(size_t headBytes, size_t headElements, PoolListing *out, std::string *problem) {
    HeldPool held(HeldPool::IfAbsent::Refuse);
    const StoreOutcome &opened = held.Opened();
    if (opened.answer == StoreAnswer::Code) {
        *problem = "the pool lock could not be had (code " + std::to_string(opened.code) + ")";
        return ListResult::Failed;
    }
    if (held.Absent()) return ListResult::NoPool;
    if (opened.answer != StoreAnswer::Ok || !held.AttachStems()) {
        *problem = "a segment of the pool could not be had (code " + std::to_string(held.Code()) + ")";
        return ListResult::Failed;
    }
    const PoolCall &c = held.call;
    for (POOLSEG *seg = c.scalar.first; seg; seg = seg->next) {
        ++out->scalarSegments;
        out->bytes += seg->size;
    }
    for (const POOLENTRY *e = c.scalar.first->firstEntry; e; e = NextEntry(e))
        if (!EntryIsFree(e)) out->scalars.push_back({Name(e), e->shv.shvvalue.strlength, Head(e, headBytes)});
    for (POOLSEG *seg = c.stem.first; seg; seg = seg->next) {
        ++out->stemSegments;
        out->bytes += seg->size;
        ListedStem stem;
        const std::string first = Name(seg->firstEntry);
        stem.prefix = first.substr(0, first.find('.') + 1);
        for (const POOLENTRY *e = seg->firstEntry; e; e = NextEntry(e)) {
            if (stem.heads.size() < headElements) stem.heads.push_back(Head(e, headBytes));
            ++stem.elements;
        }
        out->stems.push_back(std::move(stem));
    }
    held.Keep();
    return ListResult::Read;
}
