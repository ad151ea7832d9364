// KvLoad: sets the caller's variables from the pool. The entries themselves,
// where they lie in the shared segments, are handed to the interpreter as set
// requests; a stem's elements go in one request over its segment's chain.
//
// A stem reference is read twice: the first pass loads the stem's own value
// (the entry named S.), the second the first entry that begins with S.
// (the count S.0, found by its exact name; without one, the first entry that
// begins with S.) and then, when that entry counts elements, the stem's segment.
#include "pool/shm/pool_load.h"

#include "bridge/variable_pool.h"
#include "frame/results.h"
#include "pool/shm/pool_core.h"

#include <cstring>

namespace {

using namespace pool;

constexpr int kWalksBeforeIndex = 4;

POOLENTRY *Walk(const LoadCall &c, const char *word, size_t prefixLength) {
    for (POOLENTRY *e = c.held.call.scalar.first->firstEntry; e; e = NextEntry(e)) {
        if (EntryIsFree(e)) continue;
        if (prefixLength ? std::strncmp(e->name, word, prefixLength) == 0 : std::strcmp(e->name, word) == 0)
            return e;
    }
    return nullptr;
}

POOLENTRY *Exact(LoadCall &c, const char *name) {
    if (!c.index.Built() && ++c.lookups > kWalksBeforeIndex) c.index.Build(c.held.call.scalar.first);
    return c.index.Built() ? c.index.Find(name) : Walk(c, name, 0);
}

// A name exactly; for a stem's second pass (prefixLength > 0) its count
// entry S.0 exactly, else the first entry that begins with the prefix.
POOLENTRY *Lookup(LoadCall &c, const char *word, size_t prefixLength) {
    if (!prefixLength) return Exact(c, word);
    char count[kNameBuffer + 1];
    std::memcpy(count, word, prefixLength);
    count[prefixLength] = '0';
    count[prefixLength + 1] = '\0';
    if (POOLENTRY *e = Exact(c, count)) return e;
    return Walk(c, word, prefixLength);
}

}  // namespace

// The request goes in a copy of the entry's block, which points to the
// entry's own name and value: the chain's link is never cut in shared
// memory, so a process killed inside the request leaves the chain whole.
StoreOutcome LoadName(LoadCall &c, const char *word, bool stem, StoreValue *v) {
    POOLENTRY *e = Lookup(c, word, stem ? std::strlen(word) : 0);
    if (!e) return {StoreAnswer::Missing, 0};
    SHVBLOCK request = e->shv;
    request.shvnext = nullptr;
    request.shvcode = RXSHV_SET;
    request.shvret = 0;
    const ULONG rc = CallVariablePool(&request);
    e->shv.shvcode = request.shvcode;
    e->shv.shvret = request.shvret;
    if (PoolRequestFailed(rc)) {
        v->name = e->name;
        v->length = e->shv.shvvaluelen;
        v->capacity = e->shv.shvvalue.strlength;
        return {StoreAnswer::Rejected, rc};
    }
    const char *value = EntryValue(e);
    *v = {e->name, value, strnlen(value, e->shv.shvvalue.strlength), e->shv.shvvalue.strlength,
          e->shv.shvvaluelen};
    v->counts = e->elementCount > 0;
    return {};
}

StoreOutcome LoadStemElements(LoadCall &c, const char *prefix, size_t prefixLength) {
    if (!c.held.AttachStems()) return {StoreAnswer::NoMemory, 0};
    POOLSEG *seg = c.held.call.stem.first;
    while (seg && std::strncmp(seg->firstEntry->name, prefix, prefixLength) != 0) seg = seg->next;
    if (!seg) return {StoreAnswer::Missing, 0};
    for (POOLENTRY *e = seg->firstEntry; e; e = NextEntry(e)) {
        e->shv.shvcode = RXSHV_SET;
        e->shv.shvret = 0;
    }
    const ULONG rc = CallVariablePool(&seg->firstEntry->shv);
    if (PoolRequestFailed(rc)) return {StoreAnswer::Rejected, rc};
    DumpEntryChain(seg->firstEntry);
    return {};
}
