// KvSave: copies the named variables and stems of the caller into the pool.
//
// Each name becomes one or more requests. A request finds its entry in the
// scalar chain, or reuses a free entry large enough, or appends a new one;
// the interpreter fetches the value straight into the entry, which then
// shrinks to fit when it is the chain's last. A value longer than the
// entry's capacity is fetched again into an entry that can hold it.
#include "bridge/variable_pool.h"
#include "frame/entry.h"
#include "frame/results.h"
#include "frame/trace.h"
#include "pool/pool_names.h"
#include "pool/pool_save.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace pool;

enum class Request { Scalar, Count, Default };

struct SaveCall {
    PoolCall pool;
    PRXSTRING retstr;
};

bool Matches(const POOLENTRY *e, Request kind, const char *word, size_t prefixLength) {
    if (kind == Request::Count) return std::strncmp(e->name, word, prefixLength) == 0;
    return std::strcmp(e->name, word) == 0;
}

POOLENTRY *ChainHead(const SaveCall &c) { return c.pool.scalar.first->firstEntry; }

POOLSEG *SegmentHolding(const SaveCall &c, const void *p) {
    const char *q = static_cast<const char *>(p);
    for (POOLSEG *s = c.pool.scalar.first; s; s = s->next)
        if (q >= reinterpret_cast<char *>(s) && q < SegmentEnd(s)) return s;
    return nullptr;
}

POOLENTRY *Predecessor(const SaveCall &c, const POOLENTRY *e) {
    for (POOLENTRY *p = ChainHead(c); p; p = NextEntry(p))
        if (NextEntry(p) == e) return p;
    return nullptr;
}

void ReturnBytes(POOLSEG *seg, char *from) {
    seg->nextFree = from;
    seg->freeBytes = static_cast<uint32_t>(SegmentEnd(seg) - from);
}

void MakeFree(POOLENTRY *e, ULONG capacity) {
    e->shv.shvname.strptr = nullptr;
    e->shv.shvname.strlength = 0;
    e->shv.shvnamelen = 0;
    e->shv.shvvaluelen = capacity;
}

// The variable has no value: the entry is given up. Only the chain's last
// entry leaves the chain; the head of segment 000 stays, with capacity 0.
void GiveUp(SaveCall &c, POOLENTRY *e, ULONG offered) {
    if (NextEntry(e)) {
        MakeFree(e, offered);
        return;
    }
    POOLSEG *seg = SegmentHolding(c, e);
    if (POOLENTRY *pred = Predecessor(c, e)) {
        pred->shv.shvnext = nullptr;
        MakeFree(e, offered);
    } else {
        MakeFree(e, 0);
        e->shv.shvvalue.strlength = 0;
    }
    if (seg) ReturnBytes(seg, reinterpret_cast<char *>(e));
}

// A new entry behind the chain's last, holding every byte to the end of the
// last scalar segment. A value too long for any ordinary segment gets a
// segment made for it. Returns null after ending the call with "2".
POOLENTRY *Append(SaveCall &c, POOLENTRY *lastEntry, ULONG needed) {
    POOLSEG *seg = c.pool.scalar.last;
    const bool large = needed > kNewEntryCapacity;
    const uint64_t room = seg->freeBytes >= kDefaultEntry ? seg->freeBytes - kEntryFixed : 0;
    if (seg->freeBytes < kDefaultEntry || (large && room < needed)) {
        const uint64_t size = large ? LargeScalarSegmentSize(needed) : kScalarSegmentSize;
        POOLSEG *next = AllocChainSegment(seg, kScalarBase, seg->nextNumber, size);
        if (!next) {
            ResultNoMemory(c.retstr);
            AbandonPoolCall(&c.pool);
            return nullptr;
        }
        c.pool.scalar.last = seg = next;
    }
    seg->freeBytes -= kDefaultEntry;
    auto *e = reinterpret_cast<POOLENTRY *>(seg->nextFree);
    lastEntry->shv.shvnext = reinterpret_cast<PSHVBLOCK>(e);   // may be e itself: the head of 000
    std::memset(e, 0, kEntryFixed);
    e->shv.shvvaluelen = seg->freeBytes + kDefaultValue;
    e->shv.shvvalue.strlength = e->shv.shvvaluelen;
    seg->freeBytes = 0;
    return e;
}

void NameNewEntry(POOLENTRY *e, Request kind, const char *word, size_t prefixLength) {
    std::memset(e->name, 0, kNameBuffer);
    if (kind == Request::Count) {
        std::memcpy(e->name, word, prefixLength);
        e->name[prefixLength] = '0';
        e->prefixLength = static_cast<uint32_t>(prefixLength);
    } else {
        std::strcpy(e->name, word);
    }
}

// Runs one request to its end. Returns false when the call has ended.
bool SaveRequest(SaveCall &c, Request kind, const char *word, size_t prefixLength) {
    ULONG needed = kNeededCapacity;
    for (;;) {
        POOLENTRY *e = nullptr;
        POOLENTRY *last = nullptr;
        for (POOLENTRY *p = ChainHead(c); p && !e; p = NextEntry(p))
            if (!EntryIsFree(p) && Matches(p, kind, word, prefixLength)) e = p;
        if (!e) {
            for (POOLENTRY *p = ChainHead(c); p; p = NextEntry(p)) {
                if (EntryIsFree(p) && p->shv.shvvaluelen >= needed) {
                    e = p;
                    break;
                }
                last = p;
            }
        }
        if (!e && !(e = Append(c, last, needed))) return false;

        const ULONG offered = e->shv.shvvaluelen;
        e->workLength = static_cast<uint32_t>(offered);
        if (EntryIsFree(e)) NameNewEntry(e, kind, word, prefixLength);
        const size_t nameLength = std::strlen(e->name);
        char *value = EntryValue(e);
        e->shv.shvname.strptr = e->name;
        e->shv.shvname.strlength = nameLength;
        e->shv.shvnamelen = nameLength;
        e->shv.shvvalue.strptr = value;
        std::memset(value, 0, offered);
        e->shv.shvvalue.strlength = offered;
        e->shv.shvcode = RXSHV_FETCH;
        e->shv.shvret = 0;

        PSHVBLOCK link = e->shv.shvnext;
        e->shv.shvnext = nullptr;
        const ULONG rc = CallVariablePool(&e->shv);
        e->shv.shvnext = link;

        if (rc & RXSHV_NEWV) {
            GiveUp(c, e, offered);
            return true;
        }
        if (rc & (RXSHV_BADN | RXSHV_MEMFL | RXSHV_BADF)) {
            // Nothing usable was fetched: the entry is given up rather than
            // left for a later load to set from.
            GiveUp(c, e, offered);
            AnswerPoolFailure(c.retstr, rc);
            AbandonPoolCall(&c.pool);
            return false;
        }
        if (rc & RXSHV_TRUNC) {
            needed = e->shv.shvvaluelen;
            MakeFree(e, offered);
            continue;
        }

        const ULONG length = e->shv.shvvaluelen;
        TracePrintf("%s = |%.*s|, Length = %lu,%lu\n", e->name,
                    static_cast<int>(strnlen(value, std::min(e->shv.shvvalue.strlength, offered))), value,
                    e->shv.shvvalue.strlength, e->shv.shvvaluelen);
        e->shv.shvvalue.strlength = length;
        if (!NextEntry(e)) {
            POOLSEG *seg = SegmentHolding(c, e);
            const uint64_t room = static_cast<uint64_t>(SegmentEnd(seg) - value);
            const uint64_t kept = std::min(ShrunkBuffer(length), room);
            e->shv.shvvaluelen = kept - 1;
            e->workLength = static_cast<uint32_t>(kept);
            ReturnBytes(seg, value + kept);
        } else {
            e->shv.shvvaluelen = offered;
        }
        e->elementCount = 0;
        if (kind == Request::Count) return SaveStemElements(&c.pool, e, word, prefixLength, c.retstr);
        return true;
    }
}

// Refuses a name that does not fit the name buffer and ends the call.
void RefuseLongName(SaveCall &c, const char *word, size_t length) {
    TracePrintf("Variable name %.32s... is %zu long, max is %zu\n", word, length, kMaxNameLength);
    ResultWrongCall(c.retstr);
    AbandonPoolCall(&c.pool);
}

}  // namespace

KV_ENTRY(KVSAVE) {
    if (argc > 1) {
        ResultWrongCall(retstr);
        return 0;
    }
    TracePrintf("====> VySave entered\n");
    NameList list;
    if (!GetNameList(argc, argv, &list, retstr)) return 0;
    TracePrintf("Saving variable(s): %s\n", list.text);

    SaveCall c{};
    c.retstr = retstr;
    if (APIRET rc = LockPool(&c.pool.lock)) {
        ReleaseNameList(&list);
        ResultCode(retstr, static_cast<long>(rc));
        return 0;
    }
    APIRET code = 0;
    switch (AttachChain(kScalarBase, &c.pool.scalar, nullptr, c.pool.lock.ownerDied, &code)) {
    case AttachResult::Attached:
        break;
    case AttachResult::Absent:
        if (CreatePoolSegment(&c.pool)) break;
        UnlockPool(&c.pool.lock, false);
        ReleaseNameList(&list);
        ResultNoMemory(retstr);
        return 0;
    case AttachResult::FirstFailed:
        TracePrintf("Get error for shared memory: %d\n", static_cast<int>(code));
        [[fallthrough]];
    case AttachResult::LaterFailed:
        UnlockPool(&c.pool.lock, false);
        ReleaseNameList(&list);
        ResultNoMemory(retstr);
        return 0;
    }

    char word[kNameBuffer];
    size_t pos = 0, length = 0;
    bool going = true;
    while (going && NextWord(list.text, &pos, word, &length)) {
        if (length > kMaxNameLength) {
            RefuseLongName(c, word, length);
            going = false;
            break;
        }
        const char *period = std::strchr(word, '.');
        if (!period) {
            going = SaveRequest(c, Request::Scalar, word, 0);
            continue;
        }
        const size_t prefixLength = static_cast<size_t>(period - word) + 1;
        word[prefixLength] = '\0';
        if (prefixLength + 1 > kMaxNameLength) {
            RefuseLongName(c, word, prefixLength + 1);
            going = false;
            break;
        }
        going = SaveRequest(c, Request::Count, word, prefixLength) &&
                SaveRequest(c, Request::Default, word, prefixLength);
    }
    ReleaseNameList(&list);
    if (!going) return 0;
    ReleasePoolChains(c.pool.scalar.first, c.pool.stem.first, 1);
    UnlockPool(&c.pool.lock, true);
    ResultZero(retstr);
    return 0;
}
