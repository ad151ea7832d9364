// The order KvSort leaves (see sort.h), reached in O(n log n) instead of by
// the Shell passes themselves, which on some stems are quadratic.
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

// Sorts records by their chunks. Large groups go by their bytes, least
// significant first (a stable counting sort per byte, skipping bytes that
// every record shares), through a spare array as large as the group;
// small ones by comparison.
void SortByChunk(KeyRecord *r, int32_t n, KeyRecord *spare) {
    constexpr int32_t kRadixFrom = 2048;
    if (n < kRadixFrom) {
        std::sort(r, r + n, [](const KeyRecord &a, const KeyRecord &b) { return a.chunk < b.chunk; });
        return;
    }
    uint32_t counts[8][256] = {};
    for (int32_t i = 0; i < n; ++i)
        for (int d = 0; d < 8; ++d) ++counts[d][(r[i].chunk >> (8 * d)) & 0xFF];
    KeyRecord *from = r, *to = spare;
    for (int d = 0; d < 8; ++d) {
        uint32_t *count = counts[d];
        if (count[(from[0].chunk >> (8 * d)) & 0xFF] == static_cast<uint32_t>(n)) continue;   // one byte for all
        uint32_t at = 0;
        for (int v = 0; v < 256; ++v) {
            const uint32_t c = count[v];
            count[v] = at;
            at += c;
        }
        for (int32_t i = 0; i < n; ++i) to[count[(from[i].chunk >> (8 * d)) & 0xFF]++] = from[i];
        std::swap(from, to);
    }
    if (from != r) std::memcpy(r, from, static_cast<size_t>(n) * sizeof *r);
}

// Bytes that every key of the group has the same from `depth` on, as far
// as the shortest goes.
uint32_t SharedLength(const KeyRecord *r, int32_t n, const char *const *keyAt, uint32_t depth) {
    uint32_t shortest = r[0].length;
    for (int32_t k = 1; k < n; ++k) shortest = std::min(shortest, r[k].length);
    uint32_t shared = shortest - depth;
    const char *model = keyAt[r[0].index] + depth;
    for (int32_t k = 1; k < n && shared > 0; ++k) {
        const char *key = keyAt[r[k].index] + depth;
        uint32_t same = 0;
        uint64_t x = 0, y = 0;
        for (; same + 8 <= shared; same += 8) {
            std::memcpy(&x, key + same, 8);
            std::memcpy(&y, model + same, 8);
            if (x != y) break;
        }
        while (same < shared && key[same] == model[same]) ++same;
        shared = same;
    }
    return shared;
}

// The ranks are assigned in key order: equal chunks that still go on are
// sorted again by the next eight bytes, read from the values, while a
// group whose keys all ended is one key.
struct Ranker {
    const char *const *keyAt;
    uint64_t *ranked;     // by item: rank << 32 | item
    KeyRecord *spare;     // as many records as there are items
    uint32_t rank = 0;
    bool ties = false;

    void Assign(const KeyRecord *r, int32_t n) {
        for (int32_t k = 0; k < n; ++k) ranked[r[k].index] = static_cast<uint64_t>(rank) << 32 | r[k].index;
        ties = ties || n > 1;
        ++rank;
    }

    // Records whose keys share their first `depth` bytes and go on behind
    // them (or end there), with their chunks read from `depth` on.
    void Rank(KeyRecord *r, int32_t n, uint32_t depth) {
        if (n == 1) return Assign(r, 1);
        int32_t same = 1;
        while (same < n && r[same].chunk == r[0].chunk) ++same;
        if (same == n) {
            // One chunk throughout: keys that share a long beginning. Rather
            // than read them eight bytes at a time, each cache line eight
            // times over, the group skips what all of them share.
            bool goesOn = false;
            for (int32_t k = 0; k < n && !goesOn; ++k) goesOn = r[k].length > depth + 8;
            if (!goesOn) return Assign(r, n);
            const uint32_t next = depth + 8 + SharedLength(r, n, keyAt, depth + 8) / 8 * 8;
            for (int32_t k = 0; k < n; ++k) r[k].chunk = KeyChunk(keyAt[r[k].index], r[k].length, next);
            return Rank(r, n, next);
        }
        SortByChunk(r, n, spare);
        for (int32_t a = 0; a < n;) {
            int32_t b = a + 1;
            bool goesOn = r[a].length > depth + 8;
            for (; b < n && r[b].chunk == r[a].chunk; ++b) goesOn = goesOn || r[b].length > depth + 8;
            // Equal chunks are the same bytes up to where each key ends: when
            // none goes on behind them, they are one key; else the next
            // bytes decide (those that end here read as zeros and sort first).
            if (b - a > 1 && goesOn) {
                for (int32_t k = a; k < b; ++k)
                    r[k].chunk = KeyChunk(keyAt[r[k].index], r[k].length, depth + 8);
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

// The room: the records, then where each key begins, then the ranks, then
// a spare array (records while the ranks are found, ranks in the merges).
struct Room {
    KeyRecord *records;
    const char **keyAt;
    uint64_t *ranked, *spare;
    Room(void *room, int64_t n)
        : records(static_cast<KeyRecord *>(room)),
          keyAt(reinterpret_cast<const char **>(records + n)),
          ranked(reinterpret_cast<uint64_t *>(keyAt + n)),
          spare(ranked + n) {}
};

}  // namespace

size_t SortRoom(int32_t n) {
    return static_cast<size_t>(n) * (2 * sizeof(KeyRecord) + sizeof(const char *) + sizeof(uint64_t));
}

void NoteSortKey(void *room, int32_t n, int32_t index, const char *text, size_t textLength, int32_t first,
                 int32_t length) {
    // The columns from first to first + length - 1 that the text has: none
    // when it ends before the first column.
    const auto textEnd = static_cast<int64_t>(std::min<uint64_t>(textLength, INT64_MAX));
    const int64_t end = std::min<int64_t>(static_cast<int64_t>(first) + length - 1, textEnd);
    const int64_t keyLength = end < first ? 0 : end - first + 1;
    const char *key = text + first - 1;
    Room r(room, n);
    r.records[index] = KeyRecord{keyLength > 0 ? KeyChunk(key, keyLength, 0) : 0, static_cast<uint32_t>(keyLength),
                                 static_cast<uint32_t>(index)};
    r.keyAt[index] = key;
}

void SortNotedKeys(void *room, uint32_t *order, int32_t n, bool ascending) {
    Room r(room, n);
    for (int32_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    if (n < 2) return;
    Ranker ranker{r.keyAt, r.ranked, reinterpret_cast<KeyRecord *>(r.spare)};
    ranker.Rank(r.records, n, 0);
    const uint32_t ranks = ranker.rank;
    if (ranks == 1) return;   // all equal: nothing moves

    // The records are in key order now.
    if (!ranker.ties) {
        for (int32_t i = 0; i < n; ++i) order[ascending ? i : n - 1 - i] = r.records[i].index;
        return;
    }
    uint64_t *ranked = r.ranked;
    if (!ascending)
        for (int32_t i = 0; i < n; ++i)
            ranked[i] = static_cast<uint64_t>(ranks - 1 - (ranked[i] >> 32)) << 32 | (ranked[i] & 0xFFFFFFFFu);
    // Before the first pass the classes mod 3h are single items in their
    // places: the layout is the items' own order.
    int64_t h = 1;
    while (h <= n) h *= 3;
    h /= 3;
    uint64_t *from = ranked, *to = r.spare;
    for (; h > 0; h /= 3) {
        MergePass(from, to, n, h);
        std::swap(from, to);
    }
    for (int32_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(from[i] & 0xFFFFFFFFu);
}
