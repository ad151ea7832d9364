// The order KvSort leaves: the Shell sort with gaps that are powers of three
// over CompareItems, and a way to reach exactly that order in O(n log n).
//
// The comparison. Keys (the text in the column range) compare byte by byte
// over their common length; when that much is the same, the shorter key
// sorts first (descending: last). That is plain string order, a strict weak
// order: two keys are equal only when they are the same text. (Compared
// over the common length alone, "ab" would equal both "abc" and "abd" while
// those two differ, and no sort could keep its order.)
//
// Why merges give the passes' order. A pass with gap h moves each item left
// past the items of its class (positions equal mod h) that compare greater,
// and stops at one that does not: with a strict weak order, a stable sort
// of every class. Each class mod h is made of three classes of the pass
// before (mod 3h), each sorted already and interleaved, so every pass is a
// stable three-way merge, equal keys going to the earlier position. The
// largest gap's classes are made of single items. So the keys become ranks
// (equal keys, equal ranks; one sort of the keys), and the passes run as
// merges over the ranks, O(n) each. When no two keys are equal, no pass can
// tell its order from any other sort's, and the merges are skipped.
//
// Layout of the merges. Were the items kept where the passes put them, a
// pass with a large gap would read every class a gap apart, a cache miss
// for every item. Instead, after the pass with gap h, the classes mod h lie
// one after the other, each in its order (class 0 first, then class 1, ...).
// The next pass, gap h / 3, then reads three such classes and writes one:
// as the class number goes up, each of the four moves straight on through
// memory.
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
    const int64_t la = KeyLength(a, first, last), lb = KeyLength(b, first, last);
    const int64_t n = std::min(la, lb);
    int r = n > 0 ? std::memcmp(a->value + first - 1, b->value + first - 1, static_cast<size_t>(n)) : 0;
    if (r == 0) r = (la > lb) - (la < lb);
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

// ---- Ranks -----------------------------------------------------------------

// Eight bytes of a key from `depth` on, big-endian, zero-padded. Bytes of a
// key are never NUL (a value's text ends at its first NUL), so padding sorts
// a key that ends before another one's end first, as the comparison does.
uint64_t KeyChunk(const char *key, int64_t length, int64_t depth) {
    const int64_t left = length - depth;
    uint64_t p = 0;
    if (left >= 8) {
        std::memcpy(&p, key + depth, 8);
        return __builtin_bswap64(p);
    }
    for (int64_t i = 0; i < 8; ++i) p = p << 8 | (i < left ? static_cast<unsigned char>(key[depth + i]) : 0u);
    return p;
}

struct KeyRecord {
    uint64_t chunk;    // eight bytes of the key, from the depth its group is at
    uint32_t length;   // of the whole key
    uint32_t index;    // the item's position before the sort
};

// The ranks are assigned in key order: equal chunks that still go on are
// sorted again by the next eight bytes, read from the entries, while a
// group whose keys all ended is one key.
struct Ranker {
    SORTENTRY *const *items;
    int32_t first;
    uint64_t *ranked;   // by item: rank << 32 | item
    uint32_t rank = 0;
    bool ties = false;

    void Assign(const KeyRecord *r, int32_t n) {
        for (int32_t k = 0; k < n; ++k) ranked[r[k].index] = static_cast<uint64_t>(rank) << 32 | r[k].index;
        ties = ties || n > 1;
        ++rank;
    }

    // Records whose keys share their first `depth` bytes.
    void Rank(KeyRecord *r, int32_t n, uint32_t depth) {
        if (n == 1) return Assign(r, 1);
        std::sort(r, r + n, [](const KeyRecord &a, const KeyRecord &b) { return a.chunk < b.chunk; });
        for (int32_t a = 0; a < n;) {
            int32_t b = a + 1;
            bool goesOn = r[a].length > depth + 8;
            for (; b < n && r[b].chunk == r[a].chunk; ++b) goesOn = goesOn || r[b].length > depth + 8;
            // Equal chunks are the same bytes up to where each key ends: when
            // none goes on behind them, they are one key; else the next
            // bytes decide (those that end here read as zeros and sort first).
            if (b - a > 1 && goesOn) {
                for (int32_t k = a; k < b; ++k)
                    r[k].chunk = KeyChunk(items[r[k].index]->value + first - 1, r[k].length, depth + 8);
                Rank(r + a, b - a, depth + 8);
            } else {
                Assign(r + a, b - a);
            }
            a = b;
        }
    }
};

// ---- Merges ----------------------------------------------------------------

constexpr uint64_t kRankMask = 0xFFFFFFFF00000000ull;
constexpr uint64_t kExhausted = ~0ull;

// Where class c mod g begins, and how many items it has, with the classes
// back to back.
struct ClassLayout {
    int64_t q, r;   // n = q * g + r: the first r classes have q + 1 items
    ClassLayout(int64_t n, int64_t g) : q(n / g), r(n % g) {}
    int64_t Start(int64_t c) const { return c * q + std::min(c, r); }
    int64_t Size(int64_t c) const { return q + (c < r ? 1 : 0); }
};

// The pass with gap g: from the classes mod 3g to the classes mod g. Class
// c mod g is classes c, c + g and c + 2g mod 3g interleaved: the j-th item
// of the k-th of them stood at c + k*g + 3g*j, so an equal rank goes to the
// smaller 3j + k. Elements are rank << 32 | item.
void MergePass(const uint64_t *from, uint64_t *to, int64_t n, int64_t g) {
    const ClassLayout before(n, 3 * g);
    const uint64_t *pa = from + before.Start(0), *pb = from + before.Start(g), *pc = from + before.Start(2 * g);
    uint64_t *out = to;
    for (int64_t c = 0; c < g; ++c) {
        const int64_t na = before.Size(c), nb = before.Size(c + g), nc = before.Size(c + 2 * g);
        int64_t ia = 0, ib = 0, ic = 0;
        auto key = [](const uint64_t *p, int64_t i, int64_t size, int64_t k) {
            return i < size ? (p[i] & kRankMask) | static_cast<uint64_t>(3 * i + k) : kExhausted;
        };
        uint64_t ka = key(pa, 0, na, 0), kb = key(pb, 0, nb, 1), kc = key(pc, 0, nc, 2);
        for (int64_t left = na + nb + nc; left > 0; --left) {
            if (ka <= kb && ka <= kc) {
                *out++ = pa[ia];
                ka = key(pa, ++ia, na, 0);
            } else if (kb <= kc) {
                *out++ = pb[ib];
                kb = key(pb, ++ib, nb, 1);
            } else {
                *out++ = pc[ic];
                kc = key(pc, ++ic, nc, 2);
            }
        }
        pa += na;
        pb += nb;
        pc += nc;
    }
}

// Sorts the items by the records that NoteSortKey left at the start of the
// room. Room: records (16 bytes an item), then two arrays of 8 bytes an item.
void SortByRanks(SORTENTRY **items, void *room, int32_t n, int32_t first, bool ascending) {
    auto *records = static_cast<KeyRecord *>(room);
    auto *ranked = reinterpret_cast<uint64_t *>(records + n);
    auto *spare = ranked + n;
    Ranker ranker{items, first, ranked};
    ranker.Rank(records, n, 0);
    const uint32_t ranks = ranker.rank;
    if (ranks == 1) return;   // all equal: nothing moves

    // The records are in key order now; their room holds the references
    // meanwhile once they are read.
    if (!ranker.ties) {
        auto *originals = reinterpret_cast<SORTENTRY **>(spare);
        std::memcpy(originals, items, static_cast<size_t>(n) * sizeof *items);
        for (int32_t i = 0; i < n; ++i) items[ascending ? i : n - 1 - i] = originals[records[i].index];
        return;
    }
    if (!ascending)
        for (int32_t i = 0; i < n; ++i)
            ranked[i] = static_cast<uint64_t>(ranks - 1 - (ranked[i] >> 32)) << 32 | (ranked[i] & 0xFFFFFFFFu);
    // Before the first pass the classes mod 3h are single items in their
    // places: the layout is the items' own order.
    int64_t h = 1;
    while (h <= n) h *= 3;
    h /= 3;
    uint64_t *from = ranked, *to = spare;
    for (; h > 0; h /= 3) {
        MergePass(from, to, n, h);
        std::swap(from, to);
    }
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
    const int64_t keyLength = KeyLength(e, first, LastColumn(first, length));
    static_cast<KeyRecord *>(room)[index] =
        KeyRecord{keyLength > 0 ? KeyChunk(e->value + first - 1, keyLength, 0) : 0, static_cast<uint32_t>(keyLength),
                  static_cast<uint32_t>(index)};
}

void SortItemsWithRoom(SORTENTRY **items, void *room, int32_t n, int32_t first, int32_t length, char order) {
    for (int32_t i = 0; i < n; ++i) NoteSortKey(room, i, items[i], first, length);
    SortNotedItems(items, room, n, first, order);
}

void SortNotedItems(SORTENTRY **items, void *room, int32_t n, int32_t first, char order) {
    if (n >= 2) SortByRanks(items, room, n, first, order == 'A');
}

size_t SortRoom(int32_t n) { return static_cast<size_t>(n) * (sizeof(KeyRecord) + 2 * sizeof(uint64_t)); }
