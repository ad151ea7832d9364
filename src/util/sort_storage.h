// The working storage of one KvSort call, given back when it goes out of
// scope, by whichever way the call leaves.
//
// The first block comes from the private allocator (DosAllocMem) before the
// count is known. Once it is, one mapping takes everything else the call can
// need: the item array's own object (when the array does not fit behind the
// head entry), then every block the elements can fill. The mapping is
// populated in one step, with large pages where the system gives them:
// fresh memory touched page by page costs a fault for every 4096 bytes,
// which for a large stem costs more than fetching its values. Blocks taken
// from the mapping are ordinary 4096-byte SORTBLOCKs in the one chain.
//
// Codes: NO_ERROR, or ERROR_NOT_ENOUGH_MEMORY (8) when the mapping cannot
// be made or the system cannot back it; the code of DosAllocMem for a
// block of the allocator's own.
#pragma once

#include "util/sort.h"

#include "platform/services.h"

struct SortStorage {
    SORTBLOCK *firstBlock = nullptr;
    SORTBLOCK *current = nullptr;
    SORTBLOCK *arrayObject = nullptr;   // the item array's own object, if any
    char *mapping = nullptr;
    size_t mappingSize = 0;
    char *nextBlock = nullptr;          // the mapping's blocks not handed out yet
    char *blocksEnd = nullptr;

    SortStorage() = default;
    SortStorage(const SortStorage &) = delete;
    SortStorage &operator=(const SortStorage &) = delete;
    ~SortStorage();
};

// An entry at the current block's next free, or at the start of a new
// block, with its request block and bookkeeping zeroed and an empty name.
APIRET NewSortEntry(SortStorage &s, SORTENTRY *&entry);

// Makes the mapping for `count` elements. With arrayBytes above 0 the item
// array gets its object at the mapping's start, followed by `roomBytes` of
// room for the sort, and *array points behind its header.
APIRET ReserveSortStorage(SortStorage &s, int32_t count, size_t arrayBytes, size_t roomBytes, void **array);

// Bytes the storage for `count` elements can take at most.
uint64_t SortStorageBytes(int32_t count, size_t roomBytes);
