#include "pool/shm/pool_records.h"

#include "frame/trace.h"
#include "platform/process_info.h"
#include "pool/shm/pool_journal.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

using namespace pool;

constexpr uint64_t kEmpty = 0;
constexpr uint64_t kGone = 1;
// The index's slots start 8-aligned behind its record's header.
constexpr uint64_t kSlotsOffset = RoundUp(kRecordHeader + 1);
// Free room left in a record taken for a smaller one becomes a record of its own.
constexpr uint64_t kSmallestSplit = 64;
// How far down a list of free records a fit is looked for.
constexpr int kFitsLookedAt = 16;
// How far down its list a free record is looked for to join it to another.
constexpr int kUnlinkLookedAt = 256;
// A free record's size, kept again in its last bytes (the boundary tag).
constexpr uint64_t kTag = sizeof(uint32_t);

uint32_t TagBefore(const char *at) {
    uint32_t size;
    std::memcpy(&size, at - kTag, kTag);
    return size;
}

uint64_t *SlotsOf(PoolRecord *index) {
    return reinterpret_cast<uint64_t *>(reinterpret_cast<char *>(index) + kSlotsOffset);
}

unsigned Log2Floor(uint64_t n) { return 63u - static_cast<unsigned>(__builtin_clzll(n)); }
unsigned Log2Ceil(uint64_t n) { return n <= 1 ? 0 : Log2Floor(n - 1) + 1; }
constexpr unsigned kLists = sizeof(PoolRoot::freeLists) / sizeof(PoolRoot::freeLists[0]);

// List j holds sizes from 2^j up to just below twice that: 100 goes to list 6 (64 to 127). A size
// of 0 must not come here, as counting its leading zeros is undefined.
unsigned ListOf(uint64_t size) {
    const unsigned j = Log2Floor(size);
    return j < kLists ? j : kLists - 1;
}

bool SameName(const PoolRecord *r, const char *name, size_t length) {
    return r->nameLength == length && std::memcmp(RecordName(r), name, length) == 0;
}

uint32_t HashOf(const PoolRecord *r) { return HashRecordName(RecordName(r), r->nameLength); }

// Doubles until the names and a quarter more fit: 176 names ask for 221, 256 slots have room for
// 175 and 512 for 357, so the answer is 512.
uint64_t SlotsFor(uint64_t names) {
    uint64_t slots = kFirstSlots;
    while (IndexRoom(slots) <= names + names / 4 + 1) slots *= 2;
    return slots;
}

// The reference of a record of the chain; 0 when its segment is not known.
PoolRef RefOf(const PoolRecord *r) {
    const POOLSEG *seg = SegmentHolding(r);
    return seg ? RefIn(seg, r) : 0;
}

// A number of its own for every new pool, so that a process's map of an
// earlier pool is never taken for this one's.
uint64_t NewPoolStamp() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    return (ns ^ (static_cast<uint64_t>(CurrentProcessId()) << 40)) | 1;
}

}  // namespace

// Slots in shared memory were placed by this hash, so a changed formula would miss names already
// indexed. Whole 8-byte words go in first, then single bytes: 11 characters make one word and
// three bytes.
uint32_t HashRecordName(const char *name, size_t length) {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ length;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t w;
        std::memcpy(&w, name + i, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    for (; i < length; ++i) h = (h ^ static_cast<unsigned char>(name[i])) * 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 29;
    return static_cast<uint32_t>(h ^ (h >> 32));
}

bool InitRoot(POOLSEG *first) {
    auto *root = RootOf(first);
    std::memset(root, 0, sizeof(PoolRoot));
    char *p = RecordsOf(first, true);
    const uint64_t size = kSlotsOffset + kFirstSlots * sizeof(uint64_t);
    if (FreeAt(first) + size > SegmentEnd(first) || p != FreeAt(first)) return false;
    auto *index = reinterpret_cast<PoolRecord *>(p);
    std::memset(index, 0, size);
    index->size = static_cast<uint32_t>(size);
    index->flags = kRecordIndex;
    SetFreeAt(first, p + size);
    first->freeBytes = static_cast<uint64_t>(SegmentEnd(first) - FreeAt(first));
    root->index = RefIn(first, index);
    root->stamp = NewPoolStamp();
    root->slots = kFirstSlots;
    root->indexValid = 1;
    root->magic = kRootMagic;
    return true;
}

PoolRecord *FindRecord(const PoolChain &scalar, const char *name, size_t length) {
    PoolRoot *root = RootOf(scalar.first);
    if (!root->indexValid) {
        PoolRecord *found = nullptr;
        ForEachRecord(scalar, [&](PoolRecord *r) {
            if (RecordIsName(r) && SameName(r, name, length)) found = r;
            return !found;
        });
        return found;
    }
    PoolRecord *index = RecordOf(root->index);
    if (!index) {
        scalar.lost = true;
        return nullptr;
    }
    const uint64_t *slots = SlotsOf(index);
    const uint64_t mask = root->slots - 1;
    for (uint64_t i = HashRecordName(name, length) & mask, n = 0; n < root->slots; i = (i + 1) & mask, ++n) {
        if (slots[i] == kEmpty) return nullptr;
        if (slots[i] == kGone) continue;
        PoolRecord *r = RecordOf(slots[i]);
        if (!r) scalar.lost = true;
        else if (SameName(r, name, length)) return r;
    }
    return nullptr;
}

// The index is keyed by whole names and cannot serve a prefix, so this walks the records, all of
// them when none matches. A name equal to the prefix matches too.
PoolRecord *FirstWithPrefix(const PoolChain &scalar, const char *prefix, size_t length) {
    PoolRecord *found = nullptr;
    ForEachRecord(scalar, [&](PoolRecord *r) {
        if (RecordIsName(r) && r->nameLength >= length && std::memcmp(RecordName(r), prefix, length) == 0) found = r;
        return !found;
    });
    return found;
}

uint64_t NameCount(const PoolChain &scalar) { return RootOf(scalar.first)->names; }

bool CreatePoolSegment(PoolCall *call) {
    char name[64];
    SegmentName(name, sizeof name, pool::kScalarBase, 0);
    POOLSEG *seg = AllocPoolSegment(name, kScalarChain, 0, pool::kFirstScalarSegment);
    if (!seg) return false;
    seg->freeOffset += pool::kRootSize;
    seg->freeBytes -= pool::kRootSize;
    InitRoot(seg);
    call->scalar.first = call->scalar.last = seg;
    StartPoolMaps(seg);
    return true;
}

POOLSEG *HeapUnit::CreateSegment(const char *name, uint32_t chain, uint32_t number, uint64_t size) {
    if (!journal_->NoteCreate(name)) return nullptr;
    POOLSEG *seg = AllocPoolSegment(name, chain, number, size);
    return seg;
}

bool HeapUnit::Journal(const void *p, size_t n) { return journal_->Save(p, n); }

// One copy is enough, as a rollback applies the oldest record last. rootSaved_ holds only while
// that record stays in the journal.
bool HeapUnit::SaveRoot() {
    if (rootSaved_) return true;
    rootSaved_ = Journal(RootOf(scalar_->first), sizeof(PoolRoot));
    return rootSaved_;
}

bool HeapUnit::Restamp() {
    if (!SaveRoot()) return false;
    PoolRoot *root = RootOf(scalar_->first);
    ++root->stamp;
    SetMapsStamp(root->stamp);
    return true;
}

const std::vector<POOLSEG *> &HeapUnit::Segments() {
    if (segs_.empty())
        for (POOLSEG *s = scalar_->first; s; s = NextOf(s)) segs_.push_back(s);
    return segs_;
}

POOLSEG *HeapUnit::AppendSegment(uint64_t size, bool own) {
    POOLSEG *last = scalar_->last;
    uint64_t shared = 0;
    for (POOLSEG *s : Segments())
        if (!(s->flags & kSegmentOwn)) shared += s->size;
    const uint64_t grown = std::min(kLargestGrownSegment, (shared / 2 + kFirstScalarSegment - 1) / kFirstScalarSegment * kFirstScalarSegment);
    if (!own && size < grown) size = grown;
    if (!Journal(last, sizeof(POOLSEG)) || !Restamp()) return nullptr;
    char name[64];
    SegmentName(name, sizeof name, kScalarBase, last->nextNumber);
    POOLSEG *seg = CreateSegment(name, kScalarChain, last->nextNumber, size);
    if (!seg) return nullptr;
    seg->flags = own ? kSegmentOwn : 0;
    last->hasNext = 1;
    scalar_->last = seg;
    segs_.push_back(seg);
    return seg;
}

PoolRecord *HeapUnit::Take(uint64_t size) {
    PoolRoot *root = RootOf(scalar_->first);
    // A free record that fits: the first fit among the first few of the list
    // of sizes like this one, or of a list whose every record is large enough.
    const bool own = size >= kOwnSegmentRecord;
    for (unsigned j = ListOf(size); !own && j < kLists && j <= Log2Ceil(size) + 8; ++j) {
        PoolRecord *r = RecordOf(root->freeLists[j]);
        for (int looked = 0; r && r->size < size && looked < kFitsLookedAt; ++looked) r = RecordOf(NextFreeRef(r));
        if (!r || r->size < size) continue;
        if (!Journal(r, kRecordHeader) || !Unlink(r)) return nullptr;
        char *end = reinterpret_cast<char *>(r) + r->size;
        if (r->size - size >= kSmallestSplit) {
            // The rest lies inside the record taken, which nothing else
            // reaches; its tag at the old end is journaled.
            auto *rest = reinterpret_cast<PoolRecord *>(reinterpret_cast<char *>(r) + size);
            std::memset(rest, 0, kRecordHeader);
            rest->size = static_cast<uint32_t>(r->size - size);
            r->size = static_cast<uint32_t>(size);
            if (!Journal(end - kTag, kTag)) return nullptr;
            std::memcpy(end - kTag, &rest->size, kTag);
            if (!Push(rest)) return nullptr;
        } else if (!MarkBehind(end, false)) {
            return nullptr;
        }
        return r;
    }
    // New room: the first segment shared by small records that has it, else
    // a new one at the chain's end.
    POOLSEG *seg = nullptr;
    if (!own)
        for (POOLSEG *s : Segments())
            if (!(s->flags & kSegmentOwn) && s->freeBytes >= size) {
                seg = s;
                break;
            }
    if (!seg) {
        seg = AppendSegment(RoundUp(kSegmentHeader + size), own);
        if (!seg) return nullptr;
    }
    if (!Journal(seg, sizeof(POOLSEG))) return nullptr;
    // The record before the next free byte is never free (freed room at the
    // end goes back to the segment), so the new one's flags start at 0.
    auto *r = reinterpret_cast<PoolRecord *>(FreeAt(seg));
    seg->freeOffset += size;
    seg->freeBytes -= size;
    std::memset(r, 0, kRecordHeader);
    r->size = static_cast<uint32_t>(size);
    return r;
}

// The record that starts at `at`, if one does before the segment's next
// free byte, learns whether the one before it is free (its header journaled).
bool HeapUnit::MarkBehind(char *at, bool prevFree) {
    POOLSEG *seg = SegmentHolding(at);
    if (!seg || at + kRecordHeader > FreeAt(seg)) return true;
    auto *next = reinterpret_cast<PoolRecord *>(at);
    const bool now = (next->flags & kRecordPrevFree) != 0;
    if (now == prevFree) return true;
    if (!Journal(next, kRecordHeader)) return false;
    next->flags = static_cast<uint8_t>(prevFree ? next->flags | kRecordPrevFree : next->flags & ~kRecordPrevFree);
    return true;
}

bool HeapUnit::DropSegment(POOLSEG *seg) {
    // The segment leaves the chain now and goes at commit.
    const std::vector<POOLSEG *> &segs = Segments();
    const auto at = std::find(segs.begin(), segs.end(), seg);
    POOLSEG *pred = at != segs.end() && at != segs.begin() ? *(at - 1) : nullptr;
    if (!pred || !Journal(pred, sizeof(POOLSEG)) || !Restamp()) return false;
    char name[64];
    SegmentName(name, sizeof name, kScalarBase, pred->nextNumber);
    pred->hasNext = seg->hasNext;
    pred->nextNumber = seg->nextNumber;
    if (scalar_->last == seg) scalar_->last = pred;
    segs_.erase(at);
    return journal_->DeferDestroy(name);
}

bool HeapUnit::Free(PoolRecord *r) {
    POOLSEG *seg = SegmentHolding(r);
    if (!seg) return true;   // not in a segment of the chain any more: nothing to give back
    char *const records = RecordsOf(seg, seg == scalar_->first);
    char *start = reinterpret_cast<char *>(r);
    char *end = start + r->size;
    if (seg != scalar_->first && start == records && end == FreeAt(seg)) return DropSegment(seg);
    // Free records beside it join it, so that freed room does not stay cut
    // into pieces too small for the values that come: the one before it is
    // found by its tag, those behind it by their headers.
    if (!Journal(r, kRecordHeader)) return false;
    if ((r->flags & kRecordPrevFree) && start - records >= static_cast<ptrdiff_t>(kRecordHeader + kTag)) {
        const uint32_t size = TagBefore(start);
        auto *before = reinterpret_cast<PoolRecord *>(start - size);
        if (size >= kRecordHeader && size <= static_cast<uint64_t>(start - records) && before->size == size &&
            RecordIsFree(before) && Unlink(before)) {
            if (!Journal(before, kRecordHeader)) return false;
            before->size += r->size;
            r = before;
            start = reinterpret_cast<char *>(r);
        }
    }
    while (end + kRecordHeader <= FreeAt(seg)) {
        auto *next = reinterpret_cast<PoolRecord *>(end);
        if (!RecordIsFree(next) || next->size < kRecordHeader ||
            next->size > static_cast<uint64_t>(FreeAt(seg) - end) || !Unlink(next))
            break;
        r->size += next->size;
        end = start + r->size;
    }
    if (end == FreeAt(seg)) {
        // The segment's last records: their bytes go back to the segment,
        // and a segment left without any goes.
        if (seg != scalar_->first && start == records) return DropSegment(seg);
        if (!Journal(seg, sizeof(POOLSEG))) return false;
        SetFreeAt(seg, start);
        seg->freeBytes += r->size;
        return true;
    }
    r->flags &= kRecordPrevFree;   // free; its header is in the journal already
    r->nameLength = 0;
    if (!Journal(end - kTag, kTag)) return false;
    std::memcpy(end - kTag, &r->size, kTag);
    return MarkBehind(end, true) && Push(r);
}

bool HeapUnit::Push(PoolRecord *r) {
    if (!SaveRoot()) return false;
    PoolRoot *root = RootOf(scalar_->first);
    const unsigned j = ListOf(r->size);
    const PoolRef ref = RefOf(r);
    if (!ref) return false;
    SetNextFreeRef(r, root->freeLists[j]);
    root->freeLists[j] = ref;
    return true;
}

bool HeapUnit::Unlink(PoolRecord *r) {
    PoolRoot *root = RootOf(scalar_->first);
    const unsigned j = ListOf(r->size);
    PoolRecord *prev = nullptr, *at = RecordOf(root->freeLists[j]);
    for (int looked = 0; at && at != r && looked < kUnlinkLookedAt; ++looked) {
        prev = at;
        at = RecordOf(NextFreeRef(at));
    }
    if (at != r) return false;
    if (!SaveRoot() || (prev && !Journal(prev, kRecordHeader))) return false;
    if (prev) SetNextFreeRef(prev, NextFreeRef(r));
    else root->freeLists[j] = NextFreeRef(r);
    return true;
}

uint64_t *HeapUnit::Slot(const PoolRecord *r) {
    PoolRoot *root = RootOf(scalar_->first);
    PoolRecord *index = RecordOf(root->index);
    const PoolRef want = RefOf(r);
    if (!index || !want) return nullptr;
    uint64_t *slots = SlotsOf(index);
    const uint64_t mask = root->slots - 1;
    for (uint64_t i = HashOf(r) & mask, n = 0; n < root->slots; i = (i + 1) & mask, ++n) {
        if (slots[i] == want) return &slots[i];
        if (slots[i] == kEmpty) return nullptr;
    }
    return nullptr;
}

bool HeapUnit::Grow(uint64_t names) {
    PoolRoot *root = RootOf(scalar_->first);
    const uint64_t slots = SlotsFor(names);
    PoolRecord *index = Take(kSlotsOffset + slots * sizeof(uint64_t));
    if (!index) return false;
    const uint8_t prevFree = index->flags & kRecordPrevFree;
    std::memset(reinterpret_cast<char *>(index) + sizeof(uint64_t), 0, index->size - sizeof(uint64_t));
    index->flags = static_cast<uint8_t>(kRecordIndex | prevFree);
    uint64_t *to = SlotsOf(index);
    const uint64_t mask = slots - 1;
    uint64_t count = 0;
    auto place = [&](PoolRef ref, const PoolRecord *r) {
        uint64_t i = HashOf(r) & mask;
        while (to[i] != kEmpty) i = (i + 1) & mask;
        to[i] = ref;
        ++count;
    };
    PoolRecord *old = RecordOf(root->index);
    if (root->indexValid && old) {
        const uint64_t *from = SlotsOf(old);
        for (uint64_t i = 0; i < root->slots; ++i)
            if (from[i] != kEmpty && from[i] != kGone) {
                const PoolRecord *r = RecordOf(from[i]);
                if (!r) return false;
                place(from[i], r);
            }
    } else {
        bool whole = true;
        ForEachRecord(*scalar_, [&](PoolRecord *r) {
            if (RecordIsName(r)) {
                const PoolRef ref = RefOf(r);
                if (!ref) return whole = false;
                place(ref, r);
            }
            return true;
        });
        if (!whole) return false;
    }
    if (!SaveRoot()) return false;
    const PoolRef indexRef = RefOf(index);
    const bool oldInChain = old && SegmentHolding(old) != nullptr;
    if (!indexRef) return false;
    root->index = indexRef;
    root->slots = slots;
    root->names = count;
    root->gone = 0;
    root->indexValid = 1;
    return !oldInChain || Free(old);
}

bool HeapUnit::CheckIndex() {
    PoolRoot *root = RootOf(scalar_->first);
    if (root->indexValid) return true;
    // The chain was mended: free records may have vanished with their
    // segments, so the lists are made again from the records themselves.
    if (!SaveRoot()) return false;
    // The lists' own links need no journal: a unit rolled back here leaves
    // the index invalid, and the lists are made again with it.
    std::memset(root->freeLists, 0, sizeof root->freeLists);
    uint64_t names = 0;
    ForEachRecord(*scalar_, [&](PoolRecord *r) {
        if (RecordIsName(r)) ++names;
        else Push(r);   // the root is journaled already
        return true;
    });
    // indexValid is still 0 here, so Grow fills the table from the records and then sets it.
    return Grow(names);
}

bool HeapUnit::Insert(PoolRecord *r) {
    PoolRoot *root = RootOf(scalar_->first);
    if (root->names + root->gone + 1 > IndexRoom(root->slots) && !Grow(root->names + 1)) return false;
    PoolRecord *index = RecordOf(root->index);
    const PoolRef ref = RefOf(r);
    if (!index || !ref) return false;
    uint64_t *slots = SlotsOf(index);
    const uint64_t mask = root->slots - 1;
    uint64_t i = HashOf(r) & mask;
    while (slots[i] != kEmpty && slots[i] != kGone) i = (i + 1) & mask;
    if (!SaveRoot() || !Journal(&slots[i], sizeof(uint64_t))) return false;
    if (slots[i] == kGone) --root->gone;
    slots[i] = ref;
    ++root->names;
    return true;
}

bool HeapUnit::Replace(PoolRecord *from, PoolRecord *to) {
    uint64_t *slot = Slot(from);
    const PoolRef ref = RefOf(to);
    if (!slot || !ref || !Journal(slot, sizeof(uint64_t))) return false;
    *slot = ref;
    return true;
}

// The slot is marked gone, not emptied: if two names hash to slot 5 and the second lies in 6, an
// empty 5 would hide it.
bool HeapUnit::Remove(PoolRecord *r) {
    PoolRoot *root = RootOf(scalar_->first);
    uint64_t *slot = Slot(r);
    if (!slot || !SaveRoot() || !Journal(slot, sizeof(uint64_t))) return false;
    *slot = kGone;
    --root->names;
    ++root->gone;
    return true;
}

// Reads through first->data, so the segment must be mapped and its header written.
bool PoolLayoutKnown(POOLSEG *first) {
    if (RootOf(first)->magic == kRootMagic) return true;
    TracePrintf("The pool was made by another version of the library: clear it with KvClearVars\n");
    return false;
}
