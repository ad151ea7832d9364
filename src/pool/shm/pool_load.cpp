// KvLoad: sets the caller's variables from the pool. The entries themselves,
// where they lie in the shared segments, are handed to the interpreter as set
// requests; a stem's elements go in one request over its segment's chain.
//
// A stem reference is read twice: the first pass loads the stem's own value
// (the entry named S.), the second the first entry that begins with S.
// (the count S.0, found by its exact name; without one, the first entry that
// begins with S.) and then, when that entry counts elements, the stem's segment.
#include "bridge/variable_pool.h"
#include "frame/entry.h"
#include "frame/results.h"
#include "frame/trace.h"
#include "pool/shm/pool_core.h"
#include "pool/shm/shm_engine.h"
#include "pool/shm/pool_index.h"
#include "pool/pool_names.h"

#include <cstring>

namespace {

using namespace pool;

struct LoadCall {
    PoolCall pool;
    NameList list;
    PRXSTRING retstr;
    ScalarIndex index;   // built once a call looks up more than a few names
    int lookups = 0;
};

constexpr int kWalksBeforeIndex = 4;

POOLENTRY *Walk(const LoadCall &c, const char *word, size_t prefixLength) {
    for (POOLENTRY *e = c.pool.scalar.first->firstEntry; e; e = NextEntry(e)) {
        if (EntryIsFree(e)) continue;
        if (prefixLength ? std::strncmp(e->name, word, prefixLength) == 0 : std::strcmp(e->name, word) == 0)
            return e;
    }
    return nullptr;
}

POOLENTRY *Exact(LoadCall &c, const char *name) {
    if (!c.index.Built() && ++c.lookups > kWalksBeforeIndex) c.index.Build(c.pool.scalar.first);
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

void EndWithFailure(LoadCall &c, ULONG rc) {
    ReleaseNameList(&c.list);
    ResultCode(c.retstr, static_cast<long>(PoolFailureCode(rc)));
    AbandonPoolCall(&c.pool);
}

// The request goes in a copy of the entry's block, which points to the
// entry's own name and value: the chain's link is never cut in shared
// memory, so a process killed inside the request leaves the chain whole.
// Returns false when the call has ended.
bool LoadEntry(LoadCall &c, POOLENTRY *e) {
    SHVBLOCK request = e->shv;
    request.shvnext = nullptr;
    request.shvcode = RXSHV_SET;
    request.shvret = 0;
    const ULONG rc = CallVariablePool(&request);
    e->shv.shvcode = request.shvcode;
    e->shv.shvret = request.shvret;
    if (PoolRequestFailed(rc)) {
        TracePrintf("RexxVarPool Return: %x\n", static_cast<unsigned>(rc));
        if (rc & RXSHV_TRUNC)
            TracePrintf("Variable for %s is %lu long, max is %lu\n", e->name, e->shv.shvvaluelen,
                        e->shv.shvvalue.strlength);
        EndWithFailure(c, rc);
        return false;
    }
    const char *value = EntryValue(e);
    const TracedValue shown(value, strnlen(value, e->shv.shvvalue.strlength));
    TracePrintf("%s = |%.*s|, Length = %lu,%lu\n", e->name, shown.length, shown.text, e->shv.shvvalue.strlength,
                e->shv.shvvaluelen);
    return true;
}

bool LoadElements(LoadCall &c, const char *prefix, size_t prefixLength) {
    if (!c.pool.stem.first) {
        APIRET code = 0;
        if (AttachChain(kStemBase, &c.pool.stem, &c.pool.scalar, &code) ==
            AttachResult::LaterFailed) {
            ReleaseNameList(&c.list);
            ResultNoMemory(c.retstr);
            UnlockPool(&c.pool.lock, false);
            return false;
        }
    }
    POOLSEG *seg = c.pool.stem.first;
    while (seg && std::strncmp(seg->firstEntry->name, prefix, prefixLength) != 0) seg = seg->next;
    if (!seg) {
        TracePrintf("Variables for stem. %s not found\n", prefix);
        return true;
    }
    for (POOLENTRY *e = seg->firstEntry; e; e = NextEntry(e)) {
        e->shv.shvcode = RXSHV_SET;
        e->shv.shvret = 0;
    }
    const ULONG rc = CallVariablePool(&seg->firstEntry->shv);
    if (PoolRequestFailed(rc)) {
        TracePrintf("RexxVarPool Return: %x\n", static_cast<unsigned>(rc));
        EndWithFailure(c, rc);
        return false;
    }
    DumpEntryChain(seg->firstEntry);
    return true;
}

// Processes the list; returns false when the call has ended with a failure.
bool LoadWords(LoadCall &c) {
    LoadWalk walk(c.list.text);
    LoadWord w;
    while (walk.Next(&w)) {
        const size_t prefixLength = w.pass == LoadPass::Elements ? std::strlen(w.word) : 0;
        POOLENTRY *e = Lookup(c, w.word, prefixLength);
        if (!e) {
            if (walk.Missing(w)) continue;
            return true;
        }
        if (!LoadEntry(c, e)) return false;
        if (w.pass == LoadPass::Count) {
            walk.Again();
            continue;
        }
        if (w.pass == LoadPass::Elements && e->elementCount > 0 && !LoadElements(c, w.word, prefixLength))
            return false;
    }
    return true;
}

}  // namespace

void ShmLoad(ULONG argc, PRXSTRING argv, PRXSTRING retstr) {
    if (argc > 1) {
        ResultWrongCall(retstr);
        return;
    }
    TracePrintf("====> KvLoad entered\n");
    LoadCall c{};
    c.retstr = retstr;
    if (!GetNameList(argc, argv, &c.list, retstr)) return;
    TracePrintf("Requested to load variable(s) %s\n", c.list.text);
    if (APIRET rc = LockPool(&c.pool.lock)) {
        ReleaseNameList(&c.list);
        ResultCode(retstr, static_cast<long>(rc));
        return;
    }
    APIRET code = ERROR_FILE_NOT_FOUND;
    const AttachResult attached = AttachChain(kScalarBase, &c.pool.scalar, nullptr, &code);
    if (attached != AttachResult::Attached) {
        if (attached != AttachResult::LaterFailed)
            TracePrintf("Get error for shared memory: %d\n", static_cast<int>(code));
        UnlockPool(&c.pool.lock, false);
        ReleaseNameList(&c.list);
        ResultNoMemory(retstr);
        return;
    }
    if (!LoadWords(c)) return;
    ReleaseNameList(&c.list);
    ReleasePoolChains(c.pool.scalar.first, c.pool.stem.first, 1);
    UnlockPool(&c.pool.lock, true);
    ResultZero(retstr);
}
