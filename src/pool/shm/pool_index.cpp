/*
 * Keeps lookup tables beside the entry chain, so that finding a name, a fitting free entry, a
 * predecessor or the owning segment needs no walk. Build fills them from the chain. After that the
 * caller must report each change through the paired calls, because nothing here notices when the
 * chain changes.
 */
#include "pool/shm/pool_index.h"

void ScalarIndex::Build(POOLSEG *first) {
    Drop();
    POOLSEG *prevSeg = nullptr;
    for (POOLSEG *s = first; s; s = s->next) {
        AddSegment(s, prevSeg);
        prevSeg = s;
    }
    POOLENTRY *prev = nullptr;
    for (POOLENTRY *e = first->firstEntry; e; e = NextEntry(e)) {
        prev_[e] = prev;
        if (EntryIsFree(e)) AddFree(e);
        else byName_.emplace(e->name, e);   // the first of a name wins, as a walk finds it
        prev = e;
        if (prev_.size() > (1u << 26)) break;   // a looped chain cannot hold the call
    }
    last_ = prev;
    built_ = true;
}

void ScalarIndex::Drop() {
    byName_.clear();
    free_.clear();
    prev_.clear();
    segs_.clear();
    prevSeg_.clear();
    last_ = nullptr;
    built_ = false;
}

POOLENTRY *ScalarIndex::Find(const char *name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
}

POOLENTRY *ScalarIndex::BestFree(ULONG needed, const POOLENTRY *except) const {
    const ULONG want = needed > 0 ? needed : 1;
    // Pairs sort by size, then address, so a null address starts at the smallest entry that fits.
    // With 16, 40 and 64 free, a need of 30 gives 40, or 64 if the 40 is except.
    for (auto it = free_.lower_bound({want, nullptr}); it != free_.end(); ++it)
        if (it->second != except) return it->second;
    return nullptr;
}

POOLENTRY *ScalarIndex::Prev(const POOLENTRY *e) const {
    auto it = prev_.find(e);
    return it == prev_.end() ? nullptr : it->second;
}

POOLSEG *ScalarIndex::SegmentOf(const void *p) const {
    const char *c = static_cast<const char *>(p);
    // upper_bound lands one segment past the candidate, so step back; the end check rejects a
    // pointer in a gap.
    auto it = segs_.upper_bound(c);
    if (it == segs_.begin()) return nullptr;
    --it;
    return c < SegmentEnd(it->second) ? it->second : nullptr;
}

POOLSEG *ScalarIndex::PrevSegment(const POOLSEG *s) const {
    auto it = prevSeg_.find(s);
    return it == prevSeg_.end() ? nullptr : it->second;
}

POOLENTRY *ScalarIndex::NextInSegment(const POOLENTRY *e) const {
    POOLENTRY *n = NextEntry(e);
    return n && SegmentOf(n) == SegmentOf(e) ? n : nullptr;
}

// Entries of a segment must be linked in rising address order, or the subtraction wraps.
size_t ScalarIndex::Extent(const POOLENTRY *e) const {
    const char *from = reinterpret_cast<const char *>(e);
    if (POOLENTRY *n = NextInSegment(e)) return static_cast<size_t>(reinterpret_cast<const char *>(n) - from);
    POOLSEG *s = SegmentOf(e);
    return s && s->nextFree > from ? static_cast<size_t>(s->nextFree - from) : 0;
}

void ScalarIndex::Named(POOLENTRY *e) { byName_[e->name] = e; }

void ScalarIndex::Unnamed(const POOLENTRY *e) {
    auto it = byName_.find(e->name);
    // Another entry may own the name by now; its mapping stays.
    if (it != byName_.end() && it->second == e) byName_.erase(it);
}

void ScalarIndex::AddFree(POOLENTRY *e) { free_.insert({static_cast<ULONG>(e->shv.shvvaluelen), e}); }

// Call before shvvaluelen changes: it is part of the key, so a new length would miss the old pair.
void ScalarIndex::RemoveFree(POOLENTRY *e) { free_.erase({static_cast<ULONG>(e->shv.shvvaluelen), e}); }

void ScalarIndex::Linked(POOLENTRY *e, POOLENTRY *prev) {
    prev_[e] = prev;
    if (POOLENTRY *n = NextEntry(e)) prev_[n] = e;
    else last_ = e;
}

// The next link of e must still be intact here, as it names the entry that inherits prev.
void ScalarIndex::Unlinked(POOLENTRY *e) {
    POOLENTRY *prev = Prev(e);
    if (POOLENTRY *n = NextEntry(e)) prev_[n] = prev;
    else last_ = prev;
    prev_.erase(e);
}

void ScalarIndex::AddSegment(POOLSEG *s, POOLSEG *prev) {
    segs_[reinterpret_cast<const char *>(s)] = s;
    prevSeg_[s] = prev;
    if (s->next) prevSeg_[s->next] = s;
}

void ScalarIndex::RemoveSegment(POOLSEG *s) {
    POOLSEG *prev = PrevSegment(s);
    if (s->next) prevSeg_[s->next] = prev;
    prevSeg_.erase(s);
    segs_.erase(reinterpret_cast<const char *>(s));
}
