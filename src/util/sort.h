// KvSort's working structures, shared with its tests.
#pragma once

#include <rexxsaa.h>

#include <cstddef>
#include <cstdint>

constexpr size_t kSortNameSize = 256;
constexpr size_t kSortValueSize = 256;
constexpr size_t kSortBlockSize = 4096;

// One variable handled by a sort: the request block handed to the
// interpreter, then the bookkeeping, then the name and value buffers.
struct SORTENTRY {
    SHVBLOCK shv;
    uint32_t prefixLength;   // length of "STEM." (every entry)
    int32_t workLength;      // working length while the head's name is built
    int32_t count;           // the element count (head entry)
    uint32_t textLength;     // characters before the first NUL: what the comparison sees
    char name[kSortNameSize];
    char value[kSortValueSize];
};

// The header of a 4096-byte block of entries; entries follow it back to back.
struct SORTBLOCK {
    SORTBLOCK *next;
    uint32_t freeBytes;      // bytes behind the header that no entry holds yet
    SORTENTRY *first;
    char *nextFree;
};

// The item array fits into the first block while it is smaller than the
// bytes left there behind the head entry.
constexpr size_t kSortFirstBlockRoom = kSortBlockSize - sizeof(SORTBLOCK) - sizeof(SORTENTRY);
constexpr size_t kSortEntriesPerBlock = (kSortBlockSize - sizeof(SORTBLOCK)) / sizeof(SORTENTRY);

// The comparison and the Shell sort whose order KvSort leaves: values are
// compared by their text (textLength), the store gives them back whole.
int CompareItems(const SORTENTRY *a, const SORTENTRY *b, int32_t first, int32_t length, char order);
void SortItems(SORTENTRY **items, int32_t n, int32_t first, int32_t length, char order);
// Leaves exactly SortItems' order, equal keys included, in far fewer steps;
// room: SortRoom(n) bytes, 8-aligned, that the call may write over.
void SortItemsWithRoom(SORTENTRY **items, void *room, int32_t n, int32_t first, int32_t length, char order);
// The same in two steps, so that each key is read while its entry is fresh
// in the cache: NoteSortKey for every item (index: its place in items),
// then SortNotedItems. The entries' values must not change in between.
void NoteSortKey(void *room, int32_t index, const SORTENTRY *e, int32_t first, int32_t length);
void SortNotedItems(SORTENTRY **items, void *room, int32_t n, int32_t first, char order);
size_t SortRoom(int32_t n);
