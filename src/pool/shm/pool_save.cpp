// KvSave: copies the named variables and stems of the caller into the pool.
//
// Each name becomes one unit of change: a request for a simple name, the
// count, elements and default value together for a stem reference. A
// request finds its entry by name through the call's index, else takes the
// free entry that fits best, else appends a new one; the interpreter fetches
// the value straight into the entry, which then shrinks to fit (the bytes
// behind it become a free entry, or go back to the segment). Every byte a
// chain reaches is journaled before it is written (pool_journal.h), so a
// unit that fails, or a process killed inside one, leaves the old value. A
// value that outgrows its entry is fetched into another one, and the old
// entry is given up only once the new one holds the value.
#include "bridge/variable_pool.h"
#include "frame/trace.h"
#include "frame/trace_texts.h"
#include "pool/shm/pool_journal.h"
#include "pool/shm/pool_save.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace pool;

enum class Request { Scalar, Count, Default };

POOLENTRY *ChainHead(const SaveCall &c) { return c.pool.scalar.first->firstEntry; }

bool IsHead(const SaveCall &c, const POOLENTRY *e) { return e == ChainHead(c); }

bool JournalSegment(POOLSEG *seg) { return journal::Save(seg, sizeof(POOLSEG)); }
bool JournalFixed(POOLENTRY *e) { return journal::Save(e, kEntryFixed); }

void EnsureIndex(SaveCall &c) {
    if (!c.index.Built()) c.index.Build(c.pool.scalar.first);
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

// A scalar segment other than 000 that holds no entry leaves the chain; it
// is destroyed when the unit commits.
bool DropEmptySegment(SaveCall &c, POOLSEG *seg) {
    if (seg == c.pool.scalar.first) return true;
    POOLSEG *prev = c.index.PrevSegment(seg);
    if (!prev || !JournalSegment(prev)) return false;
    char name[64];
    SegmentName(name, sizeof name, kScalarBase, prev->nextNumber);
    prev->next = seg->next;
    prev->nextNumber = seg->nextNumber;
    if (c.pool.scalar.last == seg) c.pool.scalar.last = prev;
    c.index.RemoveSegment(seg);
    return journal::DeferDestroy(seg, name);
}

// A free entry joins its free neighbours in its segment; one that is then
// the last entry of its segment leaves the chain and its bytes go back to
// the segment (the head of 000 stays, with capacity 0); a segment left
// without entries goes. False when the journal is full.
bool Tidy(SaveCall &c, POOLENTRY *e) {
    POOLSEG *seg = c.index.SegmentOf(e);
    if (!seg) return true;
    if (POOLENTRY *n = c.index.NextInSegment(e); n && EntryIsFree(n)) {
        if (!JournalFixed(e)) return false;
        c.index.RemoveFree(e);
        c.index.RemoveFree(n);
        c.index.Unlinked(n);
        e->shv.shvnext = n->shv.shvnext;
        e->shv.shvvaluelen = c.index.Extent(e) - kEntryFixed;
        c.index.AddFree(e);
    }
    if (POOLENTRY *p = c.index.Prev(e); p && EntryIsFree(p) && c.index.SegmentOf(p) == seg) {
        if (!JournalFixed(p)) return false;
        c.index.RemoveFree(p);
        c.index.RemoveFree(e);
        c.index.Unlinked(e);
        p->shv.shvnext = e->shv.shvnext;
        p->shv.shvvaluelen = c.index.Extent(p) - kEntryFixed;
        c.index.AddFree(p);
        e = p;
    }
    if (c.index.NextInSegment(e)) return true;
    if (!JournalSegment(seg)) return false;
    if (IsHead(c, e)) {
        if (!JournalFixed(e)) return false;
        c.index.RemoveFree(e);
        MakeFree(e, 0);
        e->shv.shvvalue.strlength = 0;
        c.index.AddFree(e);
        ReturnBytes(seg, reinterpret_cast<char *>(e));
        return true;
    }
    POOLENTRY *prev = c.index.Prev(e);
    if (!prev || !JournalFixed(prev)) return false;
    c.index.RemoveFree(e);
    c.index.Unlinked(e);
    prev->shv.shvnext = e->shv.shvnext;
    ReturnBytes(seg, reinterpret_cast<char *>(e));
    if (seg->nextFree == reinterpret_cast<char *>(seg->firstEntry)) return DropEmptySegment(c, seg);
    return true;
}

// Gives an entry up: it becomes free with the capacity it had to offer.
bool GiveUp(SaveCall &c, POOLENTRY *e, ULONG capacity) {
    if (!JournalFixed(e)) return false;
    if (!EntryIsFree(e)) c.index.Unnamed(e);
    else c.index.RemoveFree(e);
    MakeFree(e, capacity);
    c.index.AddFree(e);
    return Tidy(c, e);
}

// A new entry behind the chain's last, holding every byte to the end of the
// last scalar segment. A value too long for any ordinary segment gets a
// segment made for it. Null when no segment can be had.
POOLENTRY *Append(SaveCall &c, ULONG needed) {
    POOLSEG *seg = c.pool.scalar.last;
    POOLENTRY *lastEntry = c.index.Last();
    const bool large = needed > kNewEntryCapacity;
    const uint64_t room = seg->freeBytes >= kDefaultEntry ? seg->freeBytes - kEntryFixed : 0;
    // A new entry that could not hold the value would only be given back
    // again: the value gets a segment with room for it. The tail of a
    // segment made for one large value is not used: it would keep that
    // segment alive after its value is gone.
    if (seg->freeBytes < kDefaultEntry || room < needed || seg->size != kScalarSegmentSize) {
        const uint64_t size = large ? LargeScalarSegmentSize(needed) : kScalarSegmentSize;
        if (!JournalSegment(seg)) return nullptr;
        char name[64];
        SegmentName(name, sizeof name, kScalarBase, seg->nextNumber);
        POOLSEG *next = CreateUnitSegment(name, size);
        if (next) {
            seg->next = next;
            next->nextNumber = seg->nextNumber + 1;
        }
        if (!next) return nullptr;
        c.index.AddSegment(next, seg);
        c.pool.scalar.last = seg = next;
    }
    if (!JournalSegment(seg)) return nullptr;
    auto *e = reinterpret_cast<POOLENTRY *>(seg->nextFree);
    if (!JournalFixed(e) || (lastEntry && !JournalFixed(lastEntry))) return nullptr;
    seg->freeBytes -= kDefaultEntry;
    if (lastEntry == e) {
        // The head of 000, free with capacity 0: the new entry takes its place.
        c.index.RemoveFree(e);
        c.index.Unlinked(e);
        lastEntry = c.index.Last();
    }
    std::memset(e, 0, kEntryFixed);
    if (lastEntry) lastEntry->shv.shvnext = reinterpret_cast<PSHVBLOCK>(e);
    e->shv.shvvaluelen = seg->freeBytes + kDefaultValue;
    e->shv.shvvalue.strlength = e->shv.shvvaluelen;
    seg->freeBytes = 0;
    c.index.Linked(e, lastEntry);
    c.index.AddFree(e);
    return e;
}

// A free entry of a segment made for a large value is taken only by a value
// of about its size: a small value in it would keep the whole segment alive.
POOLENTRY *Reusable(POOLENTRY *e, ULONG needed) {
    if (!e) return nullptr;
    const uint64_t capacity = e->shv.shvvaluelen;
    return capacity <= kNewEntryCapacity || capacity <= 2ull * needed ? e : nullptr;
}

// A reused entry keeps what its value needs; the rest of its bytes become a
// free entry behind it when they can hold one.
bool Split(SaveCall &c, POOLENTRY *e, uint64_t kept) {
    const size_t extent = c.index.Extent(e);
    if (extent < kEntryFixed + kept + kShortEntry) return true;
    auto *rest = reinterpret_cast<POOLENTRY *>(reinterpret_cast<char *>(e) + kEntryFixed + kept);
    if (!JournalFixed(rest)) return false;
    std::memset(rest, 0, kEntryFixed);
    rest->shv.shvnext = e->shv.shvnext;
    e->shv.shvnext = reinterpret_cast<PSHVBLOCK>(rest);
    e->shv.shvvaluelen = kept - 1;
    e->workLength = static_cast<uint32_t>(kept);
    c.index.Linked(rest, e);
    rest->shv.shvvaluelen = c.index.Extent(rest) - kEntryFixed;
    rest->shv.shvvalue.strlength = rest->shv.shvvaluelen;
    c.index.AddFree(rest);
    return Tidy(c, rest);
}

void NameNewEntry(POOLENTRY *e, const char *name, size_t prefixLength, Request kind) {
    std::memset(e->name, 0, kNameBuffer);
    std::strcpy(e->name, name);
    if (kind == Request::Count) e->prefixLength = static_cast<uint32_t>(prefixLength);
}

constexpr StoreOutcome kNoMemory{StoreAnswer::NoMemory, 0};

// Runs one request to its end: Ok with the value reported, NoValue, or why
// the call ends (the front then rolls the unit back).
StoreOutcome SaveRequest(SaveCall &c, Request kind, const char *word, size_t prefixLength, StoreValue *v) {
    EnsureIndex(c);
    char name[kNameBuffer];
    std::strcpy(name, word);
    if (kind == Request::Count) {
        name[prefixLength] = '0';
        name[prefixLength + 1] = '\0';
    }
    // The variable's own entry: filled in place when its old bytes fit the
    // journal, else kept whole until another entry holds the new value.
    POOLENTRY *own = c.index.Find(name);
    POOLENTRY *replacing = nullptr;
    POOLENTRY *e = nullptr;
    if (own && kEntryFixed + own->shv.shvvaluelen <= kJournalInPlaceMax) e = own;
    else replacing = own;
    ULONG needed = kNeededCapacity;
    for (;;) {
        if (!e) e = Reusable(c.index.BestFree(needed, replacing), needed);
        if (!e && !(e = Append(c, needed))) return kNoMemory;

        const size_t mark = journal::Mark();
        const ULONG offered = e->shv.shvvaluelen;
        const bool inPlace = e == own;
        if (!(inPlace ? journal::Save(e, kEntryFixed + offered) : JournalFixed(e))) return kNoMemory;
        e->workLength = static_cast<uint32_t>(offered);
        if (EntryIsFree(e)) {
            c.index.RemoveFree(e);
            NameNewEntry(e, name, prefixLength, kind);
        }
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

        if (rc & (RXSHV_BADN | RXSHV_MEMFL | RXSHV_BADF))
            return {StoreAnswer::Rejected, rc};   // nothing usable was fetched: the old value stays
        if (rc & RXSHV_NEWV) {
            // No value: the entry is given up, and so is the old one.
            if (!GiveUp(c, e, offered)) return kNoMemory;
            if (replacing && !GiveUp(c, replacing, replacing->shv.shvvaluelen)) return kNoMemory;
            return {StoreAnswer::NoValue, 0};
        }
        if (rc & RXSHV_TRUNC) {
            needed = e->shv.shvvaluelen;
            if (inPlace) {
                // The old value comes back; a larger entry takes the new one.
                journal::RollbackTo(mark);
                c.index.Drop();
                EnsureIndex(c);
                replacing = own;
            } else {
                e->shv.shvvaluelen = offered;
                c.index.Unnamed(e);
                MakeFree(e, offered);
                c.index.AddFree(e);
                if (!Tidy(c, e)) return kNoMemory;
            }
            e = nullptr;
            continue;
        }

        const ULONG length = e->shv.shvvaluelen;
        *v = {e->name, value, strnlen(value, std::min(e->shv.shvvalue.strlength, offered)),
              e->shv.shvvalue.strlength, e->shv.shvvaluelen};
        e->shv.shvvalue.strlength = length;
        if (!NextEntry(e)) {
            POOLSEG *seg = c.index.SegmentOf(e);
            if (!JournalSegment(seg)) return kNoMemory;
            const uint64_t room = static_cast<uint64_t>(SegmentEnd(seg) - value);
            const uint64_t kept = std::min(ShrunkBuffer(length), room);
            e->shv.shvvaluelen = kept - 1;
            e->workLength = static_cast<uint32_t>(kept);
            ReturnBytes(seg, value + kept);
        } else {
            e->shv.shvvaluelen = offered;
            if (!inPlace && !Split(c, e, ShrunkBuffer(length))) return kNoMemory;
        }
        e->elementCount = 0;
        c.index.Named(e);
        if (replacing && !GiveUp(c, replacing, replacing->shv.shvvaluelen)) return kNoMemory;
        if (kind == Request::Count) c.countEntry = e;
        return {};
    }
}

}  // namespace

POOLSEG *CreateUnitSegment(const char *name, uint64_t size) {
    if (!journal::NoteCreate(name)) return nullptr;
    POOLSEG *seg = AllocNamedSegment(name, size);
    if (seg) journal::NoteCreated(seg);
    return seg;
}

bool BeginSave(SaveCall &c) {
    if (!journal::Attach(true)) {
        TraceAllocError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    c.unitStart = c.pool;
    c.unitOpen = true;
    return true;
}

void CommitUnit(SaveCall &c) {
    journal::Commit();
    c.unitStart = c.pool;
    c.countEntry = nullptr;
}

void AbandonUnit(SaveCall &c) {
    journal::RollbackTo(0);
    c.pool.scalar = c.unitStart.scalar;
    c.pool.stem = c.unitStart.stem;
    c.index.Drop();
    c.countEntry = nullptr;
}

StoreOutcome SaveScalar(SaveCall &c, const char *name, StoreValue *v) {
    return SaveRequest(c, Request::Scalar, name, 0, v);
}

StoreOutcome SaveCount(SaveCall &c, const char *prefix, size_t prefixLength, StoreValue *v) {
    return SaveRequest(c, Request::Count, prefix, prefixLength, v);
}

StoreOutcome SaveDefault(SaveCall &c, const char *prefix, size_t prefixLength, StoreValue *v) {
    return SaveRequest(c, Request::Default, prefix, prefixLength, v);
}
