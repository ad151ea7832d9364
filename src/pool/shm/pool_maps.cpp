#include "pool/shm/pool_maps.h"

#include "platform/named_memory.h"
#include "pool/shm/pool_core.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

uint64_t Key(uint32_t chain, uint32_t number) { return (static_cast<uint64_t>(chain) << 32) | number; }

std::mutex g_mutex;
POOLSEG *g_first = nullptr;   // the pool the map belongs to
uint64_t g_stamp = 0;
uint64_t g_epoch = 0;          // named memory's, when the map was last found good
std::unordered_map<uint64_t, POOLSEG *> g_byNumber;
std::vector<POOLSEG *> g_byAddress;   // sorted by address, never overlapping

// Lookups run several times for every record a call reads or writes, so
// the segments of low numbers, and the segment of the last address asked
// about, are kept where any thread reads them without the mutex. Each is a
// segment of the map or null; the map's changes clear what they remove. An
// answer read a moment before its entry was cleared is still good through
// the reader's call: a segment leaves the map when it or the pool is
// destroyed, which only a holder of the pool lock alone does, or when a
// call begins on a pool whose stamp or epoch moved, which unmaps nothing.
constexpr uint32_t kFastNumbers = 256;
std::atomic<POOLSEG *> g_fast[2][kFastNumbers];
std::atomic<POOLSEG *> g_lastHeld{nullptr};

std::atomic<POOLSEG *> *FastSlot(uint32_t chain, uint32_t number) {
    return chain < 2 && number < kFastNumbers ? &g_fast[chain][number] : nullptr;
}

// A segment leaves the map: the fast answers that name it go.
void Removed(POOLSEG *seg) {
    if (std::atomic<POOLSEG *> *fast = FastSlot(seg->chain, seg->number)) {
        POOLSEG *expected = seg;
        fast->compare_exchange_strong(expected, nullptr);
    }
    POOLSEG *expected = seg;
    g_lastHeld.compare_exchange_strong(expected, nullptr);
}

void ClearLocked() {
    g_byNumber.clear();
    g_byAddress.clear();
    for (auto &chain : g_fast)
        for (auto &slot : chain) slot.store(nullptr, std::memory_order_relaxed);
    g_lastHeld.store(nullptr, std::memory_order_release);
}

// The entry by address at `it` goes, with the other answers that name it.
std::vector<POOLSEG *>::iterator EraseLocked(std::vector<POOLSEG *>::iterator it) {
    POOLSEG *seg = *it;
    auto n = g_byNumber.find(Key(seg->chain, seg->number));
    if (n != g_byNumber.end() && n->second == seg) g_byNumber.erase(n);
    Removed(seg);
    return g_byAddress.erase(it);
}

void ForgetLocked(const void *p) {
    auto it = std::lower_bound(g_byAddress.begin(), g_byAddress.end(), p,
                               [](const POOLSEG *s, const void *a) { return s < a; });
    if (it != g_byAddress.end() && *it == p) EraseLocked(it);
}

void KnowLocked(POOLSEG *seg) {
    // A mapping that overlaps this one is gone (its range was given again).
    auto it = std::lower_bound(g_byAddress.begin(), g_byAddress.end(), seg,
                               [](POOLSEG *s, POOLSEG *a) { return SegmentEnd(s) <= SegmentBase(a); });
    while (it != g_byAddress.end() && SegmentBase(*it) < SegmentEnd(seg)) it = EraseLocked(it);
    g_byAddress.insert(it, seg);
    auto [at, fresh] = g_byNumber.try_emplace(Key(seg->chain, seg->number), seg);
    if (!fresh && at->second != seg) {
        Removed(at->second);
        at->second = seg;
    }
    if (std::atomic<POOLSEG *> *fast = FastSlot(seg->chain, seg->number)) fast->store(seg, std::memory_order_release);
}

}  // namespace

APIRET FindSegment(uint32_t chain, uint32_t number, POOLSEG **out) {
    if (std::atomic<POOLSEG *> *fast = FastSlot(chain, number)) {
        if (POOLSEG *seg = fast->load(std::memory_order_acquire)) {
            *out = seg;
            return NO_ERROR;
        }
    }
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        auto it = g_byNumber.find(Key(chain, number));
        if (it != g_byNumber.end()) {
            *out = it->second;
            return NO_ERROR;
        }
    }
    *out = nullptr;
    char name[64];
    SegmentName(name, sizeof name, ChainBase(chain), number);
    PVOID p = nullptr;
    const APIRET rc = NamedMemoryMap(&p, name);
    if (rc != NO_ERROR) return rc;
    auto *seg = static_cast<POOLSEG *>(p);
    std::lock_guard<std::mutex> guard(g_mutex);
    // A segment that a mend gave another name keeps the number it was made
    // with until the mend writes the new one; until then it is not known by
    // either.
    if (seg->ready == pool::kSegmentReady && seg->chain == chain && seg->number == number) KnowLocked(seg);
    *out = seg;
    return NO_ERROR;
}

POOLSEG *SegmentOf(uint32_t chain, uint32_t number) {
    POOLSEG *seg = nullptr;
    FindSegment(chain, number, &seg);
    return seg;
}

PoolRecord *RecordOf(PoolRef ref) {
    if (RefOffset(ref) < pool::kSegmentHeader) return nullptr;   // no record (0), or not one
    POOLSEG *seg = SegmentOf(pool::kScalarChain, RefNumber(ref));
    if (!seg || RefOffset(ref) + pool::kRecordHeader > seg->size) return nullptr;
    return reinterpret_cast<PoolRecord *>(SegmentBase(seg) + RefOffset(ref));
}

POOLSEG *NextOf(const POOLSEG *seg) { return seg->hasNext ? SegmentOf(seg->chain, seg->nextNumber) : nullptr; }

void KnowSegment(POOLSEG *seg) {
    std::lock_guard<std::mutex> guard(g_mutex);
    KnowLocked(seg);
}

void ForgetSegment(const void *seg) {
    std::lock_guard<std::mutex> guard(g_mutex);
    ForgetLocked(seg);
}

POOLSEG *SegmentHolding(const void *p) {
    const char *at = static_cast<const char *>(p);
    auto holds = [at](POOLSEG *s) { return s && at >= SegmentBase(s) && at < SegmentEnd(s); };
    if (POOLSEG *last = g_lastHeld.load(std::memory_order_acquire); holds(last)) return last;
    std::lock_guard<std::mutex> guard(g_mutex);
    auto it = std::upper_bound(g_byAddress.begin(), g_byAddress.end(), at,
                               [](const char *a, POOLSEG *s) { return a < SegmentBase(s); });
    if (it == g_byAddress.begin() || !holds(*(it - 1))) return nullptr;
    g_lastHeld.store(*(it - 1), std::memory_order_release);
    return *(it - 1);
}

void StartPoolMaps(POOLSEG *first) {
    const uint64_t stamp = RootOf(first)->stamp;
    const uint64_t epoch = NamedMemoryEpoch();
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_first == first && g_stamp == stamp && g_epoch == epoch) return;
    g_epoch = epoch;
    ClearLocked();
    g_first = first;
    g_stamp = stamp;
    if (first->ready == pool::kSegmentReady) KnowLocked(first);
}

void SetMapsStamp(uint64_t stamp) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_stamp = stamp;
}

void ForgetAllSegments() {
    std::lock_guard<std::mutex> guard(g_mutex);
    ClearLocked();
    g_first = nullptr;
    g_stamp = 0;
}
