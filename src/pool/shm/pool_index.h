// A private index of the scalar chain, built once per call by one walk of
// the chain and kept up to date by the call's own changes, so that every
// lookup of a save or a load costs about the same however long the chain.
// It holds no pool state beyond the call: after a unit is rolled back it is
// dropped and built again from the chain, the source of truth.
#pragma once

#include "pool/shm/pool_layout.h"

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

class ScalarIndex {
public:
    bool Built() const { return built_; }
    void Build(POOLSEG *first);
    void Drop();

    // The named entry, exactly; null when none.
    POOLENTRY *Find(const char *name) const;
    // The free entry of least capacity that is at least `needed`, other
    // than `except`; null when none. A free entry of capacity 0 is never taken.
    POOLENTRY *BestFree(ULONG needed, const POOLENTRY *except) const;

    POOLENTRY *Last() const { return last_; }
    POOLENTRY *Prev(const POOLENTRY *e) const;
    POOLSEG *SegmentOf(const void *p) const;
    POOLSEG *PrevSegment(const POOLSEG *s) const;
    // The entry behind e in the same segment, or null.
    POOLENTRY *NextInSegment(const POOLENTRY *e) const;
    // Bytes from e to the next entry of its segment, or to its next free byte.
    size_t Extent(const POOLENTRY *e) const;

    void Named(POOLENTRY *e);
    void Unnamed(const POOLENTRY *e);
    void AddFree(POOLENTRY *e);
    void RemoveFree(POOLENTRY *e);
    // e now follows prev in the chain (prev null: e is the head).
    void Linked(POOLENTRY *e, POOLENTRY *prev);
    // e left the chain; its predecessor links to e's old successor.
    void Unlinked(POOLENTRY *e);
    void AddSegment(POOLSEG *s, POOLSEG *prev);
    void RemoveSegment(POOLSEG *s);

private:
    bool built_ = false;
    std::unordered_map<std::string, POOLENTRY *> byName_;
    std::set<std::pair<ULONG, POOLENTRY *>> free_;
    std::unordered_map<const POOLENTRY *, POOLENTRY *> prev_;
    std::map<const char *, POOLSEG *> segs_;                  // by start address
    std::unordered_map<const POOLSEG *, POOLSEG *> prevSeg_;  // chain order
    POOLENTRY *last_ = nullptr;
};
