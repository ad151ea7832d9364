#include "util/sort_storage.h"

#include "frame/trace.h"
#include "platform/errors.h"
#include "platform/syscalls.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>

namespace {

constexpr size_t kLargePage = size_t{2} << 20;

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

bool InMapping(const SortStorage &s, const void *p) {
    const char *c = static_cast<const char *>(p);
    return s.mapping && c >= s.mapping && c < s.mapping + s.mappingSize;
}

void TraceRelease(APIRET rc, const void *at) {
    TracePrintf("Error return: %d from DosFreeMem to %lu\n", static_cast<int>(rc),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(at)));
}

APIRET NewBlock(SortStorage &s) {
    SORTBLOCK *b = nullptr;
    if (s.nextBlock && s.nextBlock + kSortBlockSize <= s.blocksEnd) {
        b = reinterpret_cast<SORTBLOCK *>(s.nextBlock);
        s.nextBlock += kSortBlockSize;
    } else {
        PVOID p = nullptr;
        if (APIRET rc = DosAllocMem(&p, kSortBlockSize, PAG_COMMIT | PAG_READ | PAG_WRITE)) return rc;
        b = static_cast<SORTBLOCK *>(p);
    }
    b->next = nullptr;
    b->freeBytes = static_cast<uint32_t>(kSortBlockSize - sizeof(SORTBLOCK));
    b->first = reinterpret_cast<SORTENTRY *>(b + 1);
    b->nextFree = reinterpret_cast<char *>(b + 1);
    if (s.current) s.current->next = b;
    else s.firstBlock = b;
    s.current = b;
    return NO_ERROR;
}

// Blocks the elements can fill beyond the first block: its remainder may
// hold a few, so this is an upper bound.
uint64_t ElementBlocks(int32_t count) {
    return (static_cast<uint64_t>(count) + kSortEntriesPerBlock - 1) / kSortEntriesPerBlock;
}

}  // namespace

SortStorage::~SortStorage() {
    // The chain's blocks of the allocator's own (the first block) go back
    // one by one; those in the mapping go with it.
    for (SORTBLOCK *b = firstBlock; b;) {
        SORTBLOCK *next = b->next;
        if (!InMapping(*this, b))
            if (APIRET rc = DosFreeMem(b)) TraceRelease(rc, b);
        b = next;
    }
    if (mapping && sys_munmap(mapping, mappingSize) != 0) TraceRelease(OsCodeFromErrno(errno), mapping);
}

APIRET NewSortEntry(SortStorage &s, SORTENTRY *&entry) {
    if (!s.current || s.current->freeBytes < sizeof(SORTENTRY))
        if (APIRET rc = NewBlock(s)) return rc;
    entry = reinterpret_cast<SORTENTRY *>(s.current->nextFree);
    s.current->nextFree += sizeof(SORTENTRY);
    s.current->freeBytes -= static_cast<uint32_t>(sizeof(SORTENTRY));
    std::memset(entry, 0, offsetof(SORTENTRY, name) + 1);
    return NO_ERROR;
}

uint64_t SortStorageBytes(int32_t count, size_t roomBytes) {
    return kSortBlockSize + RoundUp(sizeof(SORTBLOCK) + static_cast<size_t>(count) * sizeof(SORTENTRY *) + roomBytes,
                                    kSortBlockSize) +
           ElementBlocks(count) * kSortBlockSize;
}

APIRET ReserveSortStorage(SortStorage &s, int32_t count, size_t arrayBytes, size_t roomBytes, void **array) {
    const size_t objectBytes = arrayBytes ? RoundUp(sizeof(SORTBLOCK) + arrayBytes + roomBytes, kSortBlockSize) : 0;
    const size_t size = objectBytes + ElementBlocks(count) * kSortBlockSize;
    // The system places a mapping whose size is a whole number of large
    // pages at a large page's boundary, where large pages can back it.
    const size_t mapped = size >= kLargePage ? RoundUp(size, kLargePage) : size;
    void *m = sys_mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
    s.mapping = static_cast<char *>(m);
    s.mappingSize = mapped;
    // Large pages are a wish (the system may not have them to give); the
    // population is not: without the memory behind it the call stops here
    // rather than at some later touch.
    if (mapped >= kLargePage) sys_madvise(m, mapped, MADV_HUGEPAGE);
    if (sys_madvise(m, size, MADV_POPULATE_WRITE) != 0 && errno == ENOMEM) return ERROR_NOT_ENOUGH_MEMORY;
    if (arrayBytes) {
        s.arrayObject = reinterpret_cast<SORTBLOCK *>(s.mapping);
        *s.arrayObject = SORTBLOCK{};
        *array = s.arrayObject + 1;
    }
    s.nextBlock = s.mapping + objectBytes;
    s.blocksEnd = s.mapping + size;
    return NO_ERROR;
}
