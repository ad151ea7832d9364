// The order KvSort leaves: the Shell sort with gaps that are powers of three
// over CompareItems, and a way to reach exactly that order in far fewer steps.
//
// Keys as small integers. Sorted in plain byte order, a shorter key before a
// longer one that begins with it, the distinct keys get ranks 0, 1, 2 ...;
// the keys that begin with a key K follow K directly, so for each rank there
// is a last rank whose key still begins with K. Two keys compare equal
// exactly when one begins with the other (or both are the same), that is
// when the greater rank lies within the smaller rank's range; otherwise the
// ranks decide. The comparison then needs the ranks alone, never the values.
//
// Why merges give the same order when no key begins another one. A pass with
// gap h moves each item left past the items of its class (positions equal
// mod h) that compare greater, and stops at one that does not. When "equal"
// is transitive (the comparison is a strict weak order), that is a stable
// sort of every class. The classes mod h are then made of three classes of
// the previous pass, each sorted already and interleaved, so every pass is a
// stable three-way merge, ties going to the earlier position. Equal is
// transitive exactly when no key is a proper prefix of another: a value that
// ends inside the key range compares equal to every value that begins with
// its text, and those need not be equal to each other. Then the plain passes
// run, over the ranks and their ranges in one contiguous array.
#include "util/sort.h"

#include <algorithm>
#include <cstring>

namespace {

int64_t LastColumn(int32_t first, int32_t length) { return static_cast<int64_t>(first) + length - 1; }

// Characters of the key that a value has: none when it ends before the
// first column.
int64_t KeyLength(const SORTENTRY *e, int32_t first, int64_t last) {
    const int64_t end = std::min<int64_t>(last, e->textLength);
    return end < first ? 0 : end - first + 1;
}

template <bool Ascending>
int CompareKeys(const SORTENTRY *a, const SORTENTRY *b, int32_t first, int64_t last) {
    const int64_t end = std::min({last, static_cast<int64_t>(a->textLength), static_cast<int64_t>(b->textLength)});
    const int64_t n = end - first + 1;
    if (n <= 0) return 0;
    const int r = std::memcmp(a->value + first - 1, b->value + first - 1, static_cast<size_t>(n));
    return Ascending ? r : -r;
}

template <typename Item, typename Compare>
void ShellSort(Item *items, int64_t n, Compare compare) {
    int64_t h = 1;
    while (h <= n) h *= 3;
    h /= 3;
    for (; h > 0; h /= 3) {
        // Each swap of the passes moves the item being placed one gap to
        // the left: the same comparisons, with the item held aside and the
        // greater ones shifted over it.
        for (int64_t i = h; i < n; ++i) {
            const Item t = items[i];
            int64_t j = i - h;
            for (; j >= 0 && compare(items[j], t) > 0; j -= h) items[j + h] = items[j];
            items[j + h] = t;
        }
    }
}

// The first (up to) eight bytes of a key, big-endian, zero-padded. Bytes of
// a key are never NUL (a value's text ends at its first NUL), so padding
// sorts a shorter key before a longer one that begins with it.
uint64_t KeyPrefix(const char *key, int64_t length) {
    uint64_t p = 0;
    if (length >= 8) {
        std::memcpy(&p, key, 8);
        return __builtin_bswap64(p);
    }
    for (int64_t i = 0; i < 8; ++i) p = p << 8 | (i < length ? static_cast<unsigned char>(key[i]) : 0u);
    return p;
}

// ---- Ranks, their ranges, merges ------------------------------------------

struct KeyRecord {
    uint64_t prefix;
    uint32_t length;
    uint32_t index;   // the item's position before the sort
};

struct RecordOrder {
    SORTENTRY *const *items;
    int32_t first;

    const char *Key(const KeyRecord &r) const { return items[r.index]->value + first - 1; }

    // Plain byte order of the whole keys, a shorter key before a longer one
    // that begins with it: a total order, so that ranks can be read off.
    int Compare(const KeyRecord &a, const KeyRecord &b) const {
        if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
        const uint32_t n = std::min(a.length, b.length);
        if (n > 8)
            if (int r = std::memcmp(Key(a) + 8, Key(b) + 8, n - 8)) return r;
        return (a.length > b.length) - (a.length < b.length);
    }
    // Whether a, which sorts before b, is a proper prefix of b.
    bool ProperPrefix(const KeyRecord &a, const KeyRecord &b) const {
        if (a.length >= b.length) return false;
        if (a.length == 0) return true;
        if (a.length <= 8) {
            const int shift = static_cast<int>(64 - 8 * a.length);
            return (a.prefix >> shift) == (b.prefix >> shift);
        }
        return a.prefix == b.prefix && std::memcmp(Key(a) + 8, Key(b) + 8, a.length - 8) == 0;
    }
};

constexpr uint64_t kRankMask = 0xFFFFFFFF00000000ull;
constexpr uint64_t kExhausted = ~0ull;

// One pass of gap g: every class mod g is three sorted classes of the pass
// before, interleaved; merges them, an equal rank going to the earlier
// position. Elements are rank << 32 | item.
void MergePass(const uint64_t *from, uint64_t *to, int64_t n, int64_t g) {
    const int64_t step = 3 * g;
    auto key = [&](int64_t p) { return p < n ? (from[p] & kRankMask) | static_cast<uint64_t>(p) : kExhausted; };
    for (int64_t c = 0; c < g; ++c) {
        int64_t pa = c, pb = c + g, pc = c + 2 * g;
        uint64_t ka = key(pa), kb = key(pb), kc = key(pc);
        for (int64_t out = c; out < n; out += g) {
            if (ka <= kb && ka <= kc) {
                to[out] = from[pa];
                ka = key(pa += step);
            } else if (kb <= kc) {
                to[out] = from[pb];
                kb = key(pb += step);
            } else {
                to[out] = from[pc];
                kc = key(pc += step);
            }
        }
    }
}

KeyRecord RecordOf(const SORTENTRY *e, int32_t index, int32_t first, int64_t last) {
    const int64_t length = KeyLength(e, first, last);
    return KeyRecord{length > 0 ? KeyPrefix(e->value + first - 1, length) : 0, static_cast<uint32_t>(length),
                     static_cast<uint32_t>(index)};
}

// A distinct key's rank and the last rank whose key begins with it.
struct RankRange {
    uint32_t rank, last, index;
};

// Decides exactly as CompareKeys<true> over the keys the ranks stand for.
int CompareRanges(const RankRange &a, const RankRange &b) {
    if (a.rank == b.rank) return 0;
    if (a.rank < b.rank) return b.rank <= a.last ? 0 : -1;
    return a.rank <= b.last ? 0 : 1;
}

// Sorts the items by the records that NoteSortKey left at the start of the
// room. Room: records (16 bytes an item), then two arrays of 8 bytes an item.
void SortByRanks(SORTENTRY **items, void *room, int32_t n, int32_t first, bool ascending) {
    auto *records = static_cast<KeyRecord *>(room);
    auto *ranked = reinterpret_cast<uint64_t *>(records + n);   // by item: rank << 32 | item
    auto *spare = ranked + n;
    auto *lastOf = reinterpret_cast<uint32_t *>(spare);         // by rank, until the merges
    const RecordOrder order{items, first};
    std::sort(records, records + n,
              [&](const KeyRecord &a, const KeyRecord &b) { return order.Compare(a, b) < 0; });

    // Ranks and ranges in one walk. The open keys may begin keys still to
    // come; each begins the next, so their lengths rise and there are at most
    // as many as key lengths. A key that does not begin the current one
    // begins no later key either: its range is closed.
    struct Open {
        int32_t at;   // its place among the sorted records
        uint32_t rank;
    } open[kSortValueSize + 1];
    int depth = 0;
    uint32_t rank = 0;
    bool ties = false, prefixes = false;
    for (int32_t i = 0; i < n; ++i) {
        const KeyRecord &b = records[i];
        if (i > 0) {
            if (order.Compare(records[i - 1], b) == 0) {
                ties = true;
                ranked[b.index] = static_cast<uint64_t>(rank) << 32 | b.index;
                continue;
            }
            ++rank;
            while (depth > 0 && !order.ProperPrefix(records[open[depth - 1].at], b)) lastOf[open[--depth].rank] = rank - 1;
            prefixes = prefixes || depth > 0;
        }
        ranked[b.index] = static_cast<uint64_t>(rank) << 32 | b.index;
        open[depth++] = Open{i, rank};
    }
    while (depth > 0) lastOf[open[--depth].rank] = rank;

    if (rank == 0) return;   // all equal: nothing moves
    if (prefixes) {
        // The records are done with: their room takes the ranges, and the
        // ranks' room the references meanwhile.
        auto *ranges = reinterpret_cast<RankRange *>(records);
        for (int32_t i = 0; i < n; ++i) {
            const auto r = static_cast<uint32_t>(ranked[i] >> 32);
            ranges[i] = RankRange{r, lastOf[r], static_cast<uint32_t>(i)};
        }
        if (ascending) ShellSort(ranges, n, CompareRanges);
        else ShellSort(ranges, n, [](const RankRange &a, const RankRange &b) { return CompareRanges(b, a); });
        auto *originals = reinterpret_cast<SORTENTRY **>(ranked);
        std::memcpy(originals, items, static_cast<size_t>(n) * sizeof *items);
        for (int32_t i = 0; i < n; ++i) items[i] = originals[ranges[i].index];
        return;
    }
    if (!ties) {
        // Any correct sort of distinct keys is the order of the passes.
        auto *originals = reinterpret_cast<SORTENTRY **>(spare);
        std::memcpy(originals, items, static_cast<size_t>(n) * sizeof *items);
        for (int32_t i = 0; i < n; ++i) items[ascending ? i : n - 1 - i] = originals[records[i].index];
        return;
    }
    if (!ascending)
        for (int32_t i = 0; i < n; ++i)
            ranked[i] = static_cast<uint64_t>(rank - (ranked[i] >> 32)) << 32 | (ranked[i] & 0xFFFFFFFFu);
    int64_t h = 1;
    while (h <= n) h *= 3;
    h /= 3;
    uint64_t *from = ranked, *to = spare;
    for (; h > 0; h /= 3) {
        MergePass(from, to, n, h);
        std::swap(from, to);
    }
    // The records are done with: their room holds the references meanwhile.
    auto *originals = reinterpret_cast<SORTENTRY **>(records);
    std::memcpy(originals, items, static_cast<size_t>(n) * sizeof *items);
    for (int32_t i = 0; i < n; ++i) items[i] = originals[from[i] & 0xFFFFFFFFu];
}

}  // namespace

int CompareItems(const SORTENTRY *a, const SORTENTRY *b, int32_t first, int32_t length, char order) {
    const int64_t last = LastColumn(first, length);
    return order == 'A' ? CompareKeys<true>(a, b, first, last) : CompareKeys<false>(a, b, first, last);
}

// A Shell sort whose gaps are the powers of three, largest first; equal keys
// are never swapped with each other, but the sort is not stable.
void SortItems(SORTENTRY **items, int32_t n, int32_t first, int32_t length, char order) {
    const int64_t last = LastColumn(first, length);
    if (order == 'A')
        ShellSort(items, n, [&](const SORTENTRY *a, const SORTENTRY *b) { return CompareKeys<true>(a, b, first, last); });
    else
        ShellSort(items, n, [&](const SORTENTRY *a, const SORTENTRY *b) { return CompareKeys<false>(a, b, first, last); });
}

void NoteSortKey(void *room, int32_t index, const SORTENTRY *e, int32_t first, int32_t length) {
    static_cast<KeyRecord *>(room)[index] = RecordOf(e, index, first, LastColumn(first, length));
}

void SortItemsWithRoom(SORTENTRY **items, void *room, int32_t n, int32_t first, int32_t length, char order) {
    for (int32_t i = 0; i < n; ++i) NoteSortKey(room, i, items[i], first, length);
    SortNotedItems(items, room, n, first, order);
}

void SortNotedItems(SORTENTRY **items, void *room, int32_t n, int32_t first, char order) {
    if (n >= 2) SortByRanks(items, room, n, first, order == 'A');
}

size_t SortRoom(int32_t n) { return static_cast<size_t>(n) * (sizeof(KeyRecord) + 2 * sizeof(uint64_t)); }
