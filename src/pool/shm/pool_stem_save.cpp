// Saving a stem's elements: one stem segment per stem, filled completely when
// it is made and fetched with a single request over its chain of entries.
// Saving the stem again builds the new segment completely before the old one
// is given back (when the unit commits), and places it so that the chain
// keeps reaching every other stem's segment.
#include "bridge/variable_pool.h"
#include "frame/number.h"
#include "frame/results.h"
#include "frame/trace.h"
#include "pool/shm/pool_journal.h"
#include "pool/shm/pool_save.h"

#include <cstring>

namespace {

using namespace pool;

// A new segment's memory is zero-filled: every value buffer already holds
// its 256 NUL bytes, and only the fields that are not zero are written.
void Fill(POOLSEG *seg, int32_t elements, const char *prefix, size_t prefixLength) {
    char *base = reinterpret_cast<char *>(seg->firstEntry);
    for (int32_t i = 1; i <= elements; ++i) {
        auto *e = reinterpret_cast<POOLENTRY *>(base + static_cast<size_t>(i - 1) * kDefaultEntry);
        std::memcpy(e->name, prefix, prefixLength);
        const size_t nameLength = prefixLength + WriteDecimal(e->name + prefixLength, static_cast<uint64_t>(i));
        e->prefixLength = static_cast<uint32_t>(prefixLength);
        e->shv.shvnext = i < elements ? reinterpret_cast<PSHVBLOCK>(reinterpret_cast<char *>(e) + kDefaultEntry)
                                      : nullptr;
        e->shv.shvname.strptr = e->name;
        e->shv.shvname.strlength = nameLength;
        e->shv.shvnamelen = nameLength;
        e->shv.shvvalue.strptr = EntryValue(e);
        e->shv.shvvalue.strlength = kDefaultValue;
        e->shv.shvvaluelen = kDefaultValue;
        e->shv.shvcode = RXSHV_FETCH;
        e->shv.shvret = 0;
    }
    seg->freeBytes = 0;
    seg->nextFree = base + static_cast<size_t>(elements) * kDefaultEntry;
}

// Every element in its at-rest form: the value's length, capacity 256.
void AtRest(POOLSEG *seg) {
    for (POOLENTRY *e = seg->firstEntry; e; e = NextEntry(e)) {
        const ULONG length = e->shv.shvvaluelen;
        e->shv.shvvalue.strlength = length < kDefaultValue ? length : kDefaultValue;
        e->shv.shvvaluelen = kDefaultValue;
    }
}

constexpr StoreOutcome kNoRoom{StoreAnswer::NoMemory, 0};   // a segment or the journal

}  // namespace

StoreOutcome SaveStemElements(SaveCall &c, const char *prefix, size_t prefixLength, int32_t elements,
                              StoreValue *v) {
    c.countEntry->elementCount = elements;
    if (elements <= 0) return {};

    PoolChain &stem = c.pool.stem;
    if (!stem.first) {
        if (!c.held.AttachStems()) return kNoRoom;   // the references are back at floor 1 already
        // Attaching changes no variable: a rolled-back unit keeps the chain.
        c.unitStart.stem = stem;
    }

    // The stem's old segment leaves the chain now and is destroyed when the
    // unit commits; until then it holds the old elements untouched.
    uint32_t number = stem.first ? stem.last->nextNumber : 0;
    uint32_t oldNext = 0;
    POOLSEG *pred = nullptr;
    POOLSEG *old = stem.first;
    while (old && std::strncmp(old->firstEntry->name, prefix, prefixLength) != 0) {
        pred = old;
        old = old->next;
    }
    char oldName[64] = "";
    if (old) {
        SegmentName(oldName, sizeof oldName, kStemBase, pred ? pred->nextNumber : 0);
        if (!journal::Save(old, sizeof(POOLSEG)) || (pred && !journal::Save(pred, sizeof(POOLSEG))))
            return kNoRoom;
        oldNext = old->nextNumber;
        if (old == stem.first) {
            number = 0;
            stem.first = old->next;
            if (!stem.first) stem.last = nullptr;
        } else if (old == stem.last) {
            stem.last = pred;
            pred->next = nullptr;
            number = pred->nextNumber;
        } else {
            pred->next = old->next;
            pred->nextNumber = old->nextNumber;
        }
        old->next = nullptr;
    }

    // A new segment that takes the old one's number is made under a name of
    // its own and renamed once the old one is gone.
    char name[64];
    SegmentName(name, sizeof name, kStemBase, number);
    const bool renamed = old && std::strcmp(name, oldName) == 0;
    POOLSEG *seg = CreateUnitSegment(renamed ? kStemNewName : name,
                                     StemSegmentSize(static_cast<uint64_t>(elements)));
    if (!seg) return kNoRoom;
    seg->nextNumber = number + 1;
    if (number == 0 && stem.first) {
        seg->next = stem.first;
        seg->nextNumber = oldNext;
        stem.first = seg;
    } else if (!stem.first) {
        stem.first = stem.last = seg;
    } else {
        if (!journal::Save(stem.last, sizeof(POOLSEG))) return kNoRoom;
        stem.last->next = seg;
        stem.last = seg;
    }

    Fill(seg, elements, prefix, prefixLength);
    const ULONG rc = CallVariablePool(&seg->firstEntry->shv);
    if (PoolRequestFailed(rc)) {
        // The unit is rolled back: the old stem, count and segment, stays.
        v->refused = &seg->firstEntry->shv;
        return {StoreAnswer::Rejected, rc};
    }
    AtRest(seg);
    if (old && !journal::DeferDestroy(old, oldName)) return kNoRoom;
    if (renamed && !journal::DeferRename(seg, name)) return kNoRoom;
    DumpEntryChain(seg->firstEntry);
    return {};
}
