// The working storage of one KvSort call: private memory, given back when
// the storage goes out of scope, by whichever way the call leaves.
//
// A small sort takes its memory from the process's heap: the pages an
// earlier call gave back are there still, while a fresh mapping costs a
// page fault (or a page populated) for every 4 KB and its unmapping as
// much again, which for a stem of a few thousand elements is more than the
// sort itself. A large one takes mappings, populated ahead as below; the
// heap would map memory that large anew on every call.
//
// Laid out once the count n is known, in one block:
// - the store's request blocks, one per place (STEM.1 ... STEM.n), and their
//   names;
// - the order the sort leaves, and the room it works in;
// - the values, back to back in element order, each as long as it is.
// Everything but the values is populated at once; the values' part is
// reserved for n values of 256 bytes and populated step by step as they
// arrive, so that a stem of short values takes memory for short values.
// Populating ahead turns a lack of memory into an answer ("2") instead of a
// fault at some later touch, and fresh pages handed over in one call cost
// far less than a fault each.
//
// Values have any length. Where long ones use up the values' part, the
// values go on in further blocks (chunks) of a megabyte, populated whole;
// a value of a quarter megabyte or more that does not fit takes a chunk of
// its own size instead. No value ever moves once it is kept, so keys can
// point into them.
//
// A second block, once the values are all there, takes them in their new
// order: the interpreter then reads them straight on through memory while
// it stores, instead of one cache miss for every element (a third of the
// time of a store). Without the memory for it the store reads them where
// they are.
//
// Codes: NO_ERROR, or ERROR_NOT_ENOUGH_MEMORY (8) when a block cannot be
// had or the system cannot back it.
#pragma once

#include "util/sort.h"

#include "platform/services.h"

#include <rexxsaa.h>

struct SortValueChunk;

// Storage of at most this many bytes (SortStorageBytes) comes from the heap:
// about 80,000 elements of a short stem name. It is the most that glibc's
// malloc keeps in its heap once given back; larger blocks it maps anew on
// every call, without populating them ahead.
constexpr uint64_t kSortHeapUpTo = uint64_t{32} << 20;

struct SortStorage {
    bool onHeap = false;          // every block from the heap, else mappings
    char *mapping = nullptr;      // the first block
    size_t mappingSize = 0;
    SHVBLOCK *blocks = nullptr;   // place k's request at blocks[k - 1]
    char *names = nullptr;        // "STEM.1", "STEM.2", ..., each with its NUL
    uint32_t *order = nullptr;
    void *room = nullptr;
    // The values go on at tail, in the values' part or the chunk they fill
    // now; populated up to populatedEnd, reserved up to areaEnd.
    char *tail = nullptr;
    char *populatedEnd = nullptr;
    char *areaEnd = nullptr;
    uint64_t valueBytes = 0;      // of every value kept
    SortValueChunk *chunks = nullptr;
    bool populateWorks = true;    // false on the heap, and where the system cannot populate ahead
    char *ordered = nullptr;      // the second block
    size_t orderedSize = 0;

    SortStorage() = default;
    SortStorage(const SortStorage &) = delete;
    SortStorage &operator=(const SortStorage &) = delete;
    ~SortStorage();
};

// Bytes the storage for `count` elements of a stem prefix of prefixLength
// characters takes at most while no value is longer than kSortValueSize.
uint64_t SortStorageBytes(int32_t count, size_t prefixLength);

// Takes the first block (from the heap when it is small) and populates all
// but the values' part.
APIRET ReserveSortStorage(SortStorage &s, int32_t count, size_t prefixLength);

// Where the next value can go: *room bytes, at least `need`, populated at
// *at. Nothing is kept there until KeepValue says so. Inline for the case
// of every element, room that is there already.
APIRET MoreValueRoom(SortStorage &s, size_t need, char **at, size_t *room);
inline APIRET ValueRoom(SortStorage &s, size_t need, char **at, size_t *room) {
    if (static_cast<size_t>(s.populatedEnd - s.tail) < need) return MoreValueRoom(s, need, at, room);
    *at = s.tail;
    *room = static_cast<size_t>(s.populatedEnd - s.tail);
    return NO_ERROR;
}

// The value of `length` bytes at `at` (from ValueRoom) stays there.
inline void KeepValue(SortStorage &s, char *at, size_t length) {
    s.valueBytes += length;
    if (at == s.tail) s.tail += length;
}

// The second block, for every value kept, or null when the system has
// not the memory.
char *ReserveOrderedValues(SortStorage &s);
