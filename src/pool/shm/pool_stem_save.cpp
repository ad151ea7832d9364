// Saving a stem's elements: one stem segment per stem, holding the header,
// then each value's length and bytes end to end. The elements go straight
// from the interpreter into the segment: it is made once the first batch of
// them tells their usual length, a little larger than they will need. When
// they turn out longer, or much shorter, than that, they are moved to
// private memory and the segment is made again at their exact size. Saving
// the stem again builds the new segment completely before the old one is
// given back (when the unit commits), and places it so that the chain keeps
// reaching every other stem's segment.
#include "frame/trace.h"
#include "frame/trace_texts.h"
#include "pool/shm/pool_dump.h"
#include "pool/shm/pool_journal.h"
#include "pool/shm/pool_maps.h"
#include "pool/shm/pool_save.h"
#include "pool/value_fetch.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace pool;

constexpr StoreOutcome kNoRoom{StoreAnswer::NoMemory, 0};   // a segment or the journal

// The elements of a guess that failed; kept with the thread (FetchedStem::ReleaseIfLarge).
thread_local FetchedStem t_fetched;

uint64_t StemBytes(const FetchedStem &f) {
    return kSegmentHeader + kStemHeader + f.Count() * kElementHeader + f.bytes.size();
}

void FillHeader(POOLSEG *seg, const char *prefix, size_t prefixLength, size_t elements) {
    StemHeader *h = StemOf(seg);
    h->elements = elements;
    h->prefixLength = static_cast<uint32_t>(prefixLength);
    std::memcpy(h->prefix, prefix, prefixLength);
    h->prefix[prefixLength] = '\0';
}

void SetEnd(POOLSEG *seg, char *p) {
    SetFreeAt(seg, p);
    seg->freeBytes = static_cast<uint64_t>(SegmentEnd(seg) - p);
}

void Fill(POOLSEG *seg, const char *prefix, size_t prefixLength, const FetchedStem &f) {
    FillHeader(seg, prefix, prefixLength, f.Count());
    char *p = ElementsOf(seg);
    for (size_t i = 0; i < f.Count(); ++i) {
        const std::string_view value = f.Value(i);
        const auto length = static_cast<uint32_t>(value.size());
        std::memcpy(p, &length, kElementHeader);
        std::memcpy(p + kElementHeader, value.data(), value.size());
        p += kElementHeader + value.size();
    }
    SetEnd(seg, p);
}

// The first `count` elements written into seg, up to `end`, copied to *f.
void CopyOut(POOLSEG *seg, size_t count, const char *end, FetchedStem *f) {
    f->bytes.clear();
    f->ends.clear();
    f->ends.reserve(count);
    f->bytes.reserve(static_cast<size_t>(end - ElementsOf(seg)) - count * kElementHeader);
    char *p = ElementsOf(seg);
    for (size_t i = 0; i < count; ++i) {
        uint32_t length = 0;
        char *value = nullptr;
        p = ReadElement(p, &length, &value);
        f->bytes.insert(f->bytes.end(), value, value + length);
        f->ends.push_back(f->bytes.size());
    }
}

bool TooLarge(const char *prefix, uint64_t bytes) {
    if (bytes <= kMaxStemBytes) return false;
    TracePrintf("Stem %s takes %llu bytes, max is %llu\n", prefix, static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(kMaxStemBytes));
    return true;
}

// The segment for n elements, guessed from the first batch: exact when the
// batch is the whole stem, else the batch's bytes and, for the rest, its
// values' usual length and 1/16 more. A few cut values (one in 64 or
// fewer) are counted at their length but not taken as usual: one long line
// does not make the rest long; more of them are part of what is usual.
uint64_t GuessBytes(const ElementBatch &b, size_t n) {
    const uint64_t batch = kSegmentHeader + kStemHeader + b.count * kElementHeader + b.Bytes() + (b.cutBytes ? 1 : 0);
    if (b.count == n) return batch;
    const bool fewCut = (b.count - b.wholeCount) * 64 <= b.count;
    const uint64_t usual = fewCut ? (b.wholeCount ? b.wholeBytes / b.wholeCount + 1 : 64) : b.Bytes() / b.count + 1;
    const uint64_t rest = (n - b.count) * (kElementHeader + usual);
    return batch + rest + rest / 16 + 4096;
}

// Room left over beyond this is given back by making the segment again at
// the elements' size.
bool TooMuchRoom(const POOLSEG *seg, uint64_t used) { return seg->size - used > used / 8 + (256u << 10); }

enum class Written { All, Moved, Failed };

// A stem of one batch whose elements fit the old segment of the stem, not
// leaving too much of it unused, and whose old bytes the journal can keep.
bool WritesInPlace(const POOLSEG *old, const ElementBatch &b, size_t n) {
    if (b.count != n) return false;
    const uint64_t need = GuessBytes(b, n);   // exact: the batch is the whole stem
    const uint64_t oldUsed = old->freeOffset;
    return need <= old->size && oldUsed <= kJournalInPlaceMax && !TooMuchRoom(old, need);
}

// Writes elements 1 to n into seg, the first batch already fetched into *b.
// All: seg holds them. Moved: they did not fit seg, or left too much of it
// unused, and those written so far are in t_fetched, the first *done of
// them. Failed: *o says why.
Written WriteElements(POOLSEG *seg, const char *prefix, size_t prefixLength, size_t n, ElementBatch *b,
                      StoreValue *v, size_t *done, StoreOutcome *o) {
    FillHeader(seg, prefix, prefixLength, n);
    char *p = ElementsOf(seg);
    const char *end = SegmentEnd(seg);
    size_t at = 0;
    for (;;) {
        // A cut value is fetched again with room for one byte more than its length.
        const uint64_t need = b->count * kElementHeader + b->Bytes() + (b->cutBytes ? 1 : 0);
        if (static_cast<uint64_t>(end - p) < need) break;
        for (size_t i = 0; i < b->count; ++i) {
            *o = CopyElement(b, i, p + kElementHeader, v);
            if (o->answer != StoreAnswer::Ok) return Written::Failed;
            const auto length = static_cast<uint32_t>(b->Length(i));
            std::memcpy(p, &length, kElementHeader);
            p += kElementHeader + length;
        }
        at += b->count;
        if (at == n) break;
        *o = FetchElementBatch(prefix, prefixLength, at, std::min(kElementBatch, n - at), b, v);
        if (o->answer != StoreAnswer::Ok) return Written::Failed;
    }
    const uint64_t used = static_cast<uint64_t>(p - reinterpret_cast<char *>(seg));
    if (at == n && !TooMuchRoom(seg, used)) {
        SetEnd(seg, p);
        return Written::All;
    }
    CopyOut(seg, at, p, &t_fetched);
    *done = at;
    return Written::Moved;
}

// The segment of the stem's n elements, made under `name`: written straight
// into, or made again at the exact size after a bad guess. Null when it
// could not be (*o says why).
POOLSEG *MakeStemSegment(SaveCall &c, const char *name, uint32_t number, const char *prefix, size_t prefixLength, size_t n, ElementBatch *b,
                         StoreValue *v, StoreOutcome *o) {
    *o = kNoRoom;
    const uint64_t guess = GuessBytes(*b, n);
    size_t done = 0;
    t_fetched.bytes.clear();
    t_fetched.ends.clear();
    // A guess past the limit may be wrong: only the elements' real size can
    // refuse the stem.
    if (guess <= kMaxStemBytes) {
        const size_t mark = c.journal.Mark();
        POOLSEG *seg = c.heap.CreateSegment(name, kStemChain, number, guess);
        if (!seg) return nullptr;
        const Written w = WriteElements(seg, prefix, prefixLength, n, b, v, &done, o);
        if (w == Written::All) return seg;
        if (w == Written::Failed) return nullptr;   // the unit's rollback destroys seg
        c.journal.RollbackTo(mark);   // seg goes; its first `done` elements are in t_fetched
    }
    *o = FetchStemFrom(prefix, prefixLength, done, n, &t_fetched, v);
    if (o->answer != StoreAnswer::Ok) return nullptr;
    *o = kNoRoom;
    if (TooLarge(prefix, StemBytes(t_fetched))) return nullptr;
    POOLSEG *seg = c.heap.CreateSegment(name, kStemChain, number, StemBytes(t_fetched));
    if (!seg) return nullptr;
    Fill(seg, prefix, prefixLength, t_fetched);
    *o = {};
    return seg;
}

}  // namespace

StoreOutcome SaveCall::SaveElements(const char *prefix, size_t prefixLength, int32_t elements, StoreValue *v) {
    SaveCall &c = *this;
    if (elements <= 0) return {};   // the count record, just written, names no segment
    if (elements > kMaxStemElements) {
        TraceStemTooLarge(prefix, elements, kMaxStemElements);
        return kNoRoom;
    }
    const auto n = static_cast<size_t>(elements);
    ElementBatch batch;
    SaveCall::Prefetched &early = c.prefetched;
    if (early.valid && early.count == n && early.prefix.size() == prefixLength &&
        std::memcmp(early.prefix.data(), prefix, prefixLength) == 0) {
        // Fetched with the count, before the pool was taken (a refusal then is answered now).
        early.valid = false;
        if (early.outcome.answer != StoreAnswer::Ok) {
            *v = early.value;
            return early.outcome;
        }
        batch = early.batch;
    } else {
        const StoreOutcome fetched = FetchElementBatch(prefix, prefixLength, 0, std::min(kElementBatch, n), &batch, v);
        if (fetched.answer != StoreAnswer::Ok) return fetched;
    }
    early.valid = false;

    PoolChain &stem = c.pool.stem;
    if (!stem.first) {
        if (!c.held.AttachStems()) return kNoRoom;   // traced
        // Attaching changes no variable: a rolled-back unit keeps the chain.
        c.unitStart.stem = stem;
    }

    POOLSEG *pred = nullptr;
    POOLSEG *old = stem.first;
    while (old && !IsStemOf(old, prefix, prefixLength)) {
        pred = old;
        old = NextOf(old);
    }
    if (old && WritesInPlace(old, batch, n)) {
        // A small stem saved again into the room of its old elements, whose
        // bytes the journal keeps: no segment is made or given back.
        if (!c.journal.Save(old, static_cast<size_t>(old->freeOffset))) return kNoRoom;
        size_t done = 0;
        StoreOutcome o;
        const Written w = WriteElements(old, prefix, prefixLength, n, &batch, v, &done, &o);
        if (w == Written::Failed) return o;   // the unit's rollback puts the old elements back
        if (w != Written::All) return kNoRoom;
        c.countRecord->stem = old->number + 1;
        DumpStem(old);
        return {};
    }

    // The stem's old segment leaves the chain now and is destroyed when the
    // unit commits; until then it holds the old elements untouched.
    if (!c.heap.Restamp()) return kNoRoom;
    uint32_t number = stem.first ? stem.last->nextNumber : 0;
    uint32_t oldNext = 0;
    bool oldHadNext = false;
    char oldName[64] = "";
    if (old) {
        SegmentName(oldName, sizeof oldName, kStemBase, old->number);
        if (!c.journal.Save(old, sizeof(POOLSEG)) || (pred && !c.journal.Save(pred, sizeof(POOLSEG))))
            return kNoRoom;
        oldNext = old->nextNumber;
        oldHadNext = old->hasNext != 0;
        if (old == stem.first) {
            number = 0;
            stem.first = NextOf(old);
            if (!stem.first) stem.last = nullptr;
        } else if (old == stem.last) {
            stem.last = pred;
            pred->hasNext = 0;
            number = pred->nextNumber;
        } else {
            pred->hasNext = 1;
            pred->nextNumber = old->nextNumber;
        }
        old->hasNext = 0;
    }

    // A new segment that takes the old one's number is made under a name of
    // its own and renamed once the old one is gone.
    char name[64];
    SegmentName(name, sizeof name, kStemBase, number);
    const bool renamed = old && std::strcmp(name, oldName) == 0;
    StoreOutcome made;
    POOLSEG *seg =
        MakeStemSegment(c, renamed ? kStemNewName : name, number, prefix, prefixLength, n, &batch, v, &made);
    t_fetched.ReleaseIfLarge();
    if (!seg) return made;
    if (number == 0 && stem.first) {
        seg->hasNext = oldHadNext ? 1 : 0;
        seg->nextNumber = oldNext;
        stem.first = seg;
    } else if (!stem.first) {
        stem.first = stem.last = seg;
    } else {
        if (!c.journal.Save(stem.last, sizeof(POOLSEG))) return kNoRoom;
        stem.last->hasNext = 1;
        stem.last->nextNumber = number;
        stem.last = seg;
    }

    if (old && !c.journal.DeferDestroy(oldName)) return kNoRoom;
    if (renamed && !c.journal.DeferRename(name)) return kNoRoom;
    c.countRecord->stem = number + 1;
    DumpStem(seg);
    return {};
}
