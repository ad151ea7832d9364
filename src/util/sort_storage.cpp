#include "util/sort_storage.h"

#include "frame/trace.h"
#include "frame/trace_texts.h"
#include "platform/errors.h"
#include "platform/syscalls.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/mman.h>

namespace {

// Values arrive in steps of this many bytes of populated memory; a chunk
// holds that many, and a value of a quarter of it or more that does not fit
// where the values go on gets a chunk of its own.
constexpr size_t kValueStep = size_t{1} << 20;
constexpr size_t kOwnChunkFrom = kValueStep / 4;
constexpr size_t kPage = 4096;

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// The digits of all the numbers from 1 to n.
uint64_t DigitsUpTo(uint64_t n) {
    uint64_t total = 0;
    for (uint64_t low = 1, digits = 1; low <= n; low *= 10, ++digits) total += (std::min(n, low * 10 - 1) - low + 1) * digits;
    return total;
}

struct Layout {
    uint64_t blocks, names, order, room, values;   // offsets
    uint64_t fixedEnd, end;
};

Layout LayoutFor(int32_t count, size_t prefixLength) {
    const auto n = static_cast<uint64_t>(count);
    Layout l{};
    l.blocks = 0;
    l.names = l.blocks + n * sizeof(SHVBLOCK);
    l.order = RoundUp(l.names + n * (prefixLength + 1) + DigitsUpTo(n), 8);
    l.room = RoundUp(l.order + n * sizeof(uint32_t), 8);
    l.fixedEnd = l.room + SortRoom(count);
    l.values = RoundUp(l.fixedEnd, kPage);
    l.end = l.values + n * kSortValueSize;
    return l;
}

// Populates [from, to) of a mapping: false when the system has not the
// memory. A system that cannot populate ahead (EINVAL) leaves the pages to
// be faulted in as they are touched, as the heap's are.
bool Populate(SortStorage &s, char *from, char *to) {
    if (!s.populateWorks || from >= to) return true;
    if (sys_madvise(from, static_cast<size_t>(to - from), MADV_POPULATE_WRITE) == 0) return true;
    if (errno == ENOMEM) return false;
    s.populateWorks = false;
    return true;
}

// `size` bytes of private memory, from the heap or a mapping of their own;
// null when the system has none.
char *Obtain(const SortStorage &s, size_t size) {
    if (s.onHeap) return static_cast<char *>(sys_malloc(size));
    void *m = sys_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return m == MAP_FAILED ? nullptr : static_cast<char *>(m);
}

void GiveBack(const SortStorage &s, char *at, size_t size) {
    if (!at) return;
    if (s.onHeap) sys_free(at);
    else if (sys_munmap(at, size) != 0) TraceFreeError(static_cast<long>(OsCodeFromErrno(errno)), at);
}

}  // namespace

// The head of a further mapping of values; the values follow it.
struct SortValueChunk {
    SortValueChunk *next;
    size_t size;   // of the whole mapping
};

namespace {

// A chunk with room for `bytes` of values, populated whole and linked into
// the storage, or null.
char *NewChunk(SortStorage &s, size_t bytes, char **end) {
    const size_t size = RoundUp(sizeof(SortValueChunk) + bytes, kPage);
    if (size < bytes) return nullptr;
    char *m = Obtain(s, size);
    if (!m) return nullptr;
    auto *chunk = reinterpret_cast<SortValueChunk *>(m);
    chunk->next = s.chunks;
    chunk->size = size;
    s.chunks = chunk;
    char *start = m;
    if (!Populate(s, start, start + size)) return nullptr;   // given back with the rest
    *end = start + size;
    return start + sizeof(SortValueChunk);
}

}  // namespace

SortStorage::~SortStorage() {
    GiveBack(*this, ordered, orderedSize);
    for (SortValueChunk *c = chunks; c;) {
        SortValueChunk *next = c->next;
        GiveBack(*this, reinterpret_cast<char *>(c), c->size);
        c = next;
    }
    GiveBack(*this, mapping, mappingSize);
}

uint64_t SortStorageBytes(int32_t count, size_t prefixLength) { return LayoutFor(count, prefixLength).end; }

APIRET ReserveSortStorage(SortStorage &s, int32_t count, size_t prefixLength) {
    const Layout l = LayoutFor(count, prefixLength);
    s.onHeap = l.end <= kSortHeapUpTo;
    s.populateWorks = !s.onHeap;
    s.mapping = Obtain(s, l.end);
    if (!s.mapping) return ERROR_NOT_ENOUGH_MEMORY;
    s.mappingSize = l.end;
    s.blocks = reinterpret_cast<SHVBLOCK *>(s.mapping + l.blocks);
    s.names = s.mapping + l.names;
    s.order = reinterpret_cast<uint32_t *>(s.mapping + l.order);
    s.room = s.mapping + l.room;
    s.tail = s.populatedEnd = s.mapping + l.values;
    s.areaEnd = s.mapping + l.end;
    if (s.onHeap) s.populatedEnd = s.areaEnd;   // the heap's pages come as they are touched
    if (!Populate(s, s.mapping, s.mapping + l.fixedEnd)) return ERROR_NOT_ENOUGH_MEMORY;
    return NO_ERROR;
}

APIRET MoreValueRoom(SortStorage &s, size_t need, char **at, size_t *room) {
    if (static_cast<size_t>(s.areaEnd - s.tail) < need) {
        char *end = nullptr;
        if (need >= kOwnChunkFrom) {
            // Where the values go on stays as it is, for the values after it.
            char *start = NewChunk(s, need, &end);
            if (!start) return ERROR_NOT_ENOUGH_MEMORY;
            *at = start;
            *room = static_cast<size_t>(end - start);
            return NO_ERROR;
        }
        char *start = NewChunk(s, kValueStep, &end);
        if (!start) return ERROR_NOT_ENOUGH_MEMORY;
        s.tail = start;
        s.populatedEnd = s.areaEnd = end;
    }
    if (static_cast<size_t>(s.populatedEnd - s.tail) < need) {
        // Pages from where populating stopped (a page boundary) to a step
        // further or as far as the value needs, within the reserve.
        const size_t wanted = std::max(kValueStep, RoundUp(need - static_cast<size_t>(s.populatedEnd - s.tail), kPage));
        char *to = s.populatedEnd + std::min(wanted, static_cast<size_t>(s.areaEnd - s.populatedEnd));
        if (!Populate(s, s.populatedEnd, to)) return ERROR_NOT_ENOUGH_MEMORY;
        s.populatedEnd = to;
    }
    *at = s.tail;
    *room = static_cast<size_t>(s.populatedEnd - s.tail);
    return NO_ERROR;
}

char *ReserveOrderedValues(SortStorage &s) {
    const auto bytes = static_cast<size_t>(s.valueBytes);
    if (bytes == 0) return nullptr;
    s.ordered = Obtain(s, bytes);
    if (!s.ordered) return nullptr;
    s.orderedSize = bytes;
    if (!Populate(s, s.ordered, s.ordered + bytes)) return nullptr;   // given back with the rest
    return s.ordered;
}
