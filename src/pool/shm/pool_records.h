// The scalar chain as a heap of records with an index of names
// (pool_layout.h): finding a name, walking the records in the pool's order,
// and, inside a unit of KvSave, placing, freeing and indexing records.
//
// Every change here is journaled before it is made (pool_journal.h): bytes
// that the root, the index or a free list reaches are recorded first; bytes
// behind a segment's next free byte, which nothing reaches, are written
// freely and are unreachable again when the segment's header is rolled back.
//
// Invariant, between units: every record with a name is reached from the
// index exactly once, every free record is on the list of its size exactly
// once, and the records of each segment lie end to end from its records'
// start to its next free byte. Recovery is the journal's; an index found
// invalid (its chain was mended after segments vanished) is built again
// from the records, which are the source of truth, before it is used.
#pragma once

#include "pool/shm/pool_core.h"
#include "pool/shm/pool_journal.h"
#include "pool/shm/pool_layout.h"

#include <cstddef>
#include <cstdint>
#include <vector>

uint32_t HashRecordName(const char *name, size_t length);

// Sets up the root and the first index in a new segment 000 (not journaled:
// the segment is new).
bool InitRoot(POOLSEG *first);

// Creates the pool: segment 000 of the scalar chain with the pool's root and
// an empty index, as the call's scalar chain. False after tracing.
bool CreatePoolSegment(PoolCall *call);

// The named record, exactly; null when none.
PoolRecord *FindRecord(const PoolChain &scalar, const char *name, size_t length);
// The first record with a name that begins with prefix, in the pool's order.
PoolRecord *FirstWithPrefix(const PoolChain &scalar, const char *prefix, size_t length);

// Calls f(record) for every record of the chain in the pool's order: named
// and free ones (the index's own record is left out). Stops when f answers false.
template <typename F>
void ForEachRecord(const PoolChain &scalar, F f) {
    for (POOLSEG *seg = scalar.first; seg;) {
        char *p = RecordsOf(seg, seg == scalar.first);
        const char *end = FreeAt(seg);
        while (p + pool::kRecordHeader <= end) {
            auto *r = reinterpret_cast<PoolRecord *>(p);
            if (r->size < pool::kRecordHeader || r->size > static_cast<uint64_t>(end - p)) break;
            p += r->size;
            if (!(r->flags & pool::kRecordIndex) && !f(r)) return;
        }
        POOLSEG *next = NextOf(seg);
        if (seg->hasNext && !next) scalar.lost = true;
        seg = next;
    }
}

// Names and free records of the pool, for a limit and for a listing.
uint64_t NameCount(const PoolChain &scalar);

// A unit's changes of the heap. Each answers false when the journal or the
// memory failed (traced where a segment could not be had); the unit is then
// rolled back.
class HeapUnit {
public:
    HeapUnit(PoolChain *scalar, UndoJournal *journal) : scalar_(scalar), journal_(journal) {}
    // A unit ends: the next one journals the root again. A unit rolled
    // back may have taken segments with it: the list of them is made again.
    void Reset(bool rolledBack = false) {
        rootSaved_ = false;
        if (rolledBack) segs_.clear();
    }

    // Builds the index again when a mended chain left it invalid.
    bool CheckIndex();
    // A record of at least `size` bytes: a free one that fits, or a new one
    // at the end of the heap (a new segment when the last one has no room).
    // Its header is journaled when it was free; its size is set.
    PoolRecord *Take(uint64_t size);
    // A record goes: free on the list of its size, or its segment destroyed
    // at commit when it was the segment's only record.
    bool Free(PoolRecord *r);
    // The index: a new name, a name whose record moved, a name that went.
    bool Insert(PoolRecord *r);
    bool Replace(PoolRecord *from, PoolRecord *to);
    bool Remove(PoolRecord *r);
    // Journals the bytes before they change.
    bool Journal(const void *p, size_t n);
    // Creates a segment of the unit (journaled: a rolled-back unit destroys
    // it). Null after tracing when it cannot be had.
    POOLSEG *CreateSegment(const char *name, uint32_t chain, uint32_t number, uint64_t size);
    // A segment of either chain is made, dropped or renamed in this unit:
    // every process's map of numbers to mappings must be made again.
    bool Restamp();

private:
    bool SaveRoot();
    bool Grow(uint64_t names);
    // Puts a free record on the list of its size, or takes it off; Unlink
    // answers false when it is not found near the list's head.
    bool Push(PoolRecord *r);
    bool Unlink(PoolRecord *r);
    POOLSEG *AppendSegment(uint64_t size, bool own);
    bool MarkBehind(char *at, bool prevFree);
    bool DropSegment(POOLSEG *seg);
    uint64_t *Slot(const PoolRecord *r);
    // The chain's segments in order, known for the call (the lock is held
    // alone, so only this unit changes them): finding room looks at each.
    const std::vector<POOLSEG *> &Segments();
    PoolChain *scalar_;
    UndoJournal *journal_;
    std::vector<POOLSEG *> segs_;
    bool rootSaved_ = false;
};

// The pool was made by this layout (a pool left by another version of the
// library is refused, traced, rather than misread).
bool PoolLayoutKnown(POOLSEG *first);
