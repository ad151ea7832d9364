// The working storage of one KvSort call: one private mapping, given back
// when the storage goes out of scope, by whichever way the call leaves.
//
// Laid out once the count n is known:
// - the store's request blocks, one per place (STEM.1 ... STEM.n), and their
//   names;
// - the order the sort leaves, and the room it works in;
// - the values, back to back in element order, each as long as it is.
// Everything but the values is populated at once; the values' part is
// reserved for n values of the largest size and populated step by step as
// they arrive, so that a stem of short values takes memory for short
// values. Populating ahead turns a lack of memory into an answer ("2")
// instead of a fault at some later touch, and fresh pages handed over in
// one call cost far less than a fault each.
//
// A second mapping, once the values are all there, takes them in their new
// order: the interpreter then reads them straight on through memory while
// it stores, instead of one cache miss for every element (a third of the
// time of a store). Without the memory for it the store reads them where
// they are.
//
// Codes: NO_ERROR, or ERROR_NOT_ENOUGH_MEMORY (8) when the mapping cannot be
// made or the system cannot back it.
#pragma once

#include "util/sort.h"

#include "platform/services.h"

#include <rexxsaa.h>

struct SortStorage {
    char *mapping = nullptr;
    size_t mappingSize = 0;
    SHVBLOCK *blocks = nullptr;   // place k's request at blocks[k - 1]
    char *names = nullptr;        // "STEM.1", "STEM.2", ..., each with its NUL
    uint32_t *order = nullptr;
    void *room = nullptr;
    char *values = nullptr;       // the first value
    char *valuesTail = nullptr;   // where the next value goes
    char *populatedEnd = nullptr;
    char *valuesEnd = nullptr;
    bool populateWorks = true;    // false where the system cannot populate ahead
    char *ordered = nullptr;      // the second mapping
    size_t orderedSize = 0;

    SortStorage() = default;
    SortStorage(const SortStorage &) = delete;
    SortStorage &operator=(const SortStorage &) = delete;
    ~SortStorage();
};

// Bytes the storage for `count` elements of a stem prefix of prefixLength
// characters can take at most.
uint64_t SortStorageBytes(int32_t count, size_t prefixLength);

// Makes the mapping and populates all but the values' part.
APIRET ReserveSortStorage(SortStorage &s, int32_t count, size_t prefixLength);

// Where the next value goes, with kSortValueSize bytes populated behind it.
APIRET NextValueRoom(SortStorage &s, char **at);

// The second mapping, for the values from the first to the tail, or null
// when the system has not the memory.
char *ReserveOrderedValues(SortStorage &s);
