// Saving a stem's elements: one stem segment per stem, made whole once its
// elements were fetched (pool/value_fetch.h), just large enough for them:
// the header, then each value's length and bytes end to end. Saving the stem
// again builds the new segment completely before the old one is given back
// (when the unit commits), and places it so that the chain keeps reaching
// every other stem's segment.
#include "frame/trace.h"
#include "frame/trace_texts.h"
#include "pool/shm/pool_journal.h"
#include "pool/shm/pool_save.h"
#include "pool/value_fetch.h"

#include <cstring>

namespace {

using namespace pool;

constexpr StoreOutcome kNoRoom{StoreAnswer::NoMemory, 0};   // a segment or the journal

// The elements stay with the thread for its next save unless they grew large.
thread_local FetchedStem t_fetched;
constexpr size_t kKeptFetchBytes = 16u << 20;

void ReleaseIfLarge(FetchedStem *f) {
    if (f->bytes.capacity() + f->ends.capacity() * sizeof(uint64_t) > kKeptFetchBytes) *f = FetchedStem{};
}

uint64_t StemBytes(const FetchedStem &f) {
    return kSegmentHeader + kStemHeader + f.Count() * kElementHeader + f.bytes.size();
}

void Fill(POOLSEG *seg, const char *prefix, size_t prefixLength, const FetchedStem &f) {
    StemHeader *h = StemOf(seg);
    h->elements = f.Count();
    h->prefixLength = static_cast<uint32_t>(prefixLength);
    std::memcpy(h->prefix, prefix, prefixLength);
    h->prefix[prefixLength] = '\0';
    char *p = ElementsOf(seg);
    for (size_t i = 0; i < f.Count(); ++i) {
        const std::string_view value = f.Value(i);
        const auto length = static_cast<uint32_t>(value.size());
        std::memcpy(p, &length, kElementHeader);
        std::memcpy(p + kElementHeader, value.data(), value.size());
        p += kElementHeader + value.size();
    }
    seg->nextFree = p;
    seg->freeBytes = static_cast<uint64_t>(SegmentEnd(seg) - p);
}

bool IsStemOf(const POOLSEG *seg, const char *prefix, size_t prefixLength) {
    const StemHeader *h = StemOf(seg);
    return h->prefixLength == prefixLength && std::memcmp(h->prefix, prefix, prefixLength) == 0;
}

// The stem's values, or why not (a limit is traced here).
StoreOutcome Fetch(const char *prefix, size_t prefixLength, int32_t elements, StoreValue *v) {
    if (elements > kMaxStemElements) {
        TraceStemTooLarge(prefix, elements, kMaxStemElements);
        return kNoRoom;
    }
    const StoreOutcome o = FetchStem(prefix, prefixLength, elements, &t_fetched, v);
    if (o.answer != StoreAnswer::Ok) return o;
    if (StemBytes(t_fetched) > kMaxStemBytes) {
        TracePrintf("Stem %s takes %llu bytes, max is %llu\n", prefix,
                    static_cast<unsigned long long>(StemBytes(t_fetched)),
                    static_cast<unsigned long long>(kMaxStemBytes));
        return kNoRoom;
    }
    return o;
}

}  // namespace

StoreOutcome SaveStemElements(SaveCall &c, const char *prefix, size_t prefixLength, int32_t elements,
                              StoreValue *v) {
    c.countRecord->elementCount = elements;   // its header is in the unit's journal already
    if (elements <= 0) return {};
    const StoreOutcome fetched = Fetch(prefix, prefixLength, elements, v);
    if (fetched.answer != StoreAnswer::Ok) {
        ReleaseIfLarge(&t_fetched);
        return fetched;
    }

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
    while (old && !IsStemOf(old, prefix, prefixLength)) {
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
    POOLSEG *seg = CreateUnitSegment(renamed ? kStemNewName : name, StemBytes(t_fetched));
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

    Fill(seg, prefix, prefixLength, t_fetched);
    ReleaseIfLarge(&t_fetched);
    if (old && !journal::DeferDestroy(old, oldName)) return kNoRoom;
    if (renamed && !journal::DeferRename(seg, name)) return kNoRoom;
    DumpStem(seg);
    return {};
}
