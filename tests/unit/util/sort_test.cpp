// KvSort through the real interpreter: orders, column ranges, counts, value
// lengths, the store's effects on the stem, and the working memory.
#include "frame/entry.h"
#include "platform/syscalls.h"
#include "rexx_harness.h"
#include "trace_capture.h"
#include "util/sort.h"
#include "util/sort_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <map>
#include <vector>
#include <sys/mman.h>

namespace {

// A REXX expression that lists s.1 .. s.n joined by commas.
std::string Joined(int n, const std::string &stem = "s") {
    std::string e;
    for (int i = 1; i <= n; ++i) e += (i > 1 ? " || ',' || " : "") + stem + "." + std::to_string(i);
    return e;
}

// Sets s.0 = count and s.1.. to the values, calls KvSort with `call`
// arguments, and returns "result|s.1,s.2,...".
std::string SortStem(const std::vector<std::string> &values, const std::string &call,
                     const std::string &count = "*") {
    std::string src = "s.0 = '" + (count == "*" ? std::to_string(values.size()) : count) + "'\n";
    for (size_t i = 0; i < values.size(); ++i) src += "s." + std::to_string(i + 1) + " = '" + values[i] + "'\n";
    src += "r = KvSort(" + call + ")\n";
    src += "return r || '|' || " + Joined(static_cast<int>(values.size())) + "\n";
    RexxOutcome o = RunRexx(src);
    EXPECT_EQ(o.rexxError, 0) << src;
    return o.result;
}

}  // namespace

TEST(KvSort, OrdersAndColumnRanges) {
    const std::vector<std::string> fruit = {"pear", "apple", "plum"};
    struct Case {
        std::vector<std::string> values;
        std::string call, expected;
    } cases[] = {
        {fruit, "'s'", "0|apple,pear,plum"},
        {fruit, "'s', 'A'", "0|apple,pear,plum"},
        {fruit, "'s', 'ascending'", "0|apple,pear,plum"},
        {fruit, "'s', 'a'", "0|apple,pear,plum"},
        {fruit, "'s', 'D'", "0|plum,pear,apple"},
        {fruit, "'s', 'x'", "0|plum,pear,apple"},
        {fruit, "'s', ''", "0|plum,pear,apple"},           // the NUL order is not "A"
        {fruit, "'S.', 'A'", "0|apple,pear,plum"},
        {fruit, "'s', 'A', 2", "0|pear,plum,apple"},        // e < l < p
        {fruit, "'s', 'A', 'x'", "0|apple,pear,plum"},      // a column that is no number counts as 1
        {fruit, "'s', 'A', 0", "0|apple,pear,plum"},        // below 1 counts as 1
        {fruit, "'s', 'A', -7", "0|apple,pear,plum"},
        {fruit, "'s', 'A', 1, ''", "0|apple,pear,plum"},    // an empty length counts as 256
        {fruit, "'s', 'A', 9", "0|pear,apple,plum"},        // beyond every value: order kept
        {fruit, "'s', 'A', 1, 0", "0|pear,apple,plum"},     // a key length below 1: all equal
        {fruit, "'s', 'A', 1, -3", "0|pear,apple,plum"},
        {{"b3", "a2", "c1"}, "'s', 'A', 2, 1", "0|c1,a2,b3"},
        {{"x9a", "x1b", "x5c"}, "'s', 'D', 2, 1", "0|x9a,x5c,x1b"},
        {{"abcdef", "abcd"}, "'s', 'A', 1, 4", "0|abcdef,abcd"},   // equal in columns 1 to 4: kept
        {{"abcd", "abcdef"}, "'s', 'D', 1, 4", "0|abcd,abcdef"},
        {{"b", "B", "a"}, "'s', 'A'", "0|B,a,b"},            // case counts, byte order
        // Equal keys end where the gaps of three put them: the pass with gap 3
        // swaps b1 and a2, and gap 1 never swaps equal keys.
        {{"b1", "a1", "b2", "a2"}, "'s', 'A', 1, 1", "0|a2,a1,b2,b1"},
    };
    for (const Case &c : cases) EXPECT_EQ(SortStem(c.values, c.call), c.expected) << c.call;
}

// A key that ends where another goes on sorts before it (descending: after
// it), so that the order is one: "ab" is not equal to both "abc" and "abd".
TEST(KvSort, AKeyThatBeginsAnotherSortsBeforeIt) {
    const std::vector<std::string> users = {"From: user12", "From: user1", "From: user10", "From: user13",
                                            "From: user2"};
    struct Case {
        std::vector<std::string> values;
        std::string call, expected;
    } cases[] = {
        {{"abd", "ab", "abc"}, "'s', 'A'", "0|ab,abc,abd"},
        {{"abd", "ab", "abc"}, "'s', 'D'", "0|abd,abc,ab"},
        {users, "'s', 'A'", "0|From: user1,From: user10,From: user12,From: user13,From: user2"},
        {users, "'s', 'D'", "0|From: user2,From: user13,From: user12,From: user10,From: user1"},
        {{"abcdef", "abc"}, "'s', 'A'", "0|abc,abcdef"},
        {{"abcdef", "abc"}, "'s', 'A', 1, 4", "0|abc,abcdef"},      // "abc" has only 3 of the 4 columns
        {{"abc", "abcdef"}, "'s', 'D'", "0|abcdef,abc"},
        {{"xabc", "xa", "xab"}, "'s', 'A', 2", "0|xa,xab,xabc"},
        {{"zz", "a", "qq"}, "'s', 'A', 2", "0|a,qq,zz"},            // "a" has no column 2: an empty key
        {{"zz", "a", "qq"}, "'s', 'D', 2", "0|zz,qq,a"},
        // Keys of 8 and 9 characters: the same first eight, one goes on.
        {{"abcdefghi", "abcdefgh", "abcdefgh"}, "'s', 'A'", "0|abcdefgh,abcdefgh,abcdefghi"},
        {{"abcdefgh", "abcdefghi", "abcdefg"}, "'s', 'D'", "0|abcdefghi,abcdefgh,abcdefg"},
    };
    for (const Case &c : cases) EXPECT_EQ(SortStem(c.values, c.call), c.expected) << c.call << " " << c.values[0];
}

TEST(KvSort, CountsBelowTwoAndRejectedCountsChangeNothing) {
    struct Case {
        std::string count, expected;
    } cases[] = {
        {"0", "0|pear,apple"},  {"1", "0|pear,apple"},  {"-1", "0|pear,apple"},
        {" 2", "4|pear,apple"}, {"2.0", "4|pear,apple"}, {"+2", "4|pear,apple"},
        {"1234567890", "4|pear,apple"}, {"", "4|pear,apple"}, {"two", "4|pear,apple"},
        {"2", "0|apple,pear"},
    };
    for (const Case &c : cases) EXPECT_EQ(SortStem({"pear", "apple"}, "'s'", c.count), c.expected) << c.count;
}

TEST(KvSort, ElementsAboveTheCountAreUntouchedAndMissingOnesAreCreated) {
    RexxOutcome o = RunRexx(
        "s.0 = 3; s.1 = 'b'; s.3 = 'a'; s.4 = 'zzz'\n"
        "r = KvSort('s', 'A')\n"
        "return r s.1 s.2 s.3 s.4 symbol('s.2')\n");
    // s.2 had no value: the interpreter delivered its name, which sorts first.
    EXPECT_EQ(o.result, "0 S.2 a b zzz VAR");
}

TEST(KvSort, ValuesOfTheBufferSizeAndBeyond) {
    RexxOutcome o = RunRexx(
        "s.0 = 2; s.1 = copies('b', 256); s.2 = copies('a', 255) || 'c'\n"
        "r = KvSort('s', 'A')\n"
        "return r length(s.1) length(s.2) (s.1 == copies('a', 255) || 'c') (s.2 == copies('b', 256))\n");
    EXPECT_EQ(o.result, "0 256 256 1 1");
    o = RunRexx(
        "s.0 = 3; s.1 = 'q'; s.2 = copies('b', 257); s.3 = 'a'\n"
        "r = KvSort('s', 'A')\n"
        "return r s.1 length(s.2) s.3\n");
    EXPECT_EQ(o.result, "0 a 257 q");
}

TEST(KvSort, WrongCallsAndNamesTheInterpreterRejects) {
    struct Case {
        std::string call, expected;
    } cases[] = {
        {"", "4"}, {"''", "4"}, {"'s', 'A', 1, 1, 1", "4"}, {", 'A'", "4"},
        {"'a b'", "8"},                              // a blank in the name
        {"copies('x', 100000)", "4"},
        {"'" + std::string(254, 'S') + "'", "4"},    // no room for ".0" and the NUL
    };
    for (const Case &c : cases) {
        RexxOutcome o = RunRexx("s.0 = 2; s.1 = 'b'; s.2 = 'a'\nreturn KvSort(" + c.call + ") s.1 s.2\n");
        EXPECT_EQ(o.result, c.expected + " b a") << c.call.substr(0, 40);
    }
}

TEST(KvSort, StemNameMustLeaveRoomForTheLargestIndex) {
    // 253 characters and the period leave room for one digit and the NUL.
    const std::string stem(253, 'S');
    for (auto [count, expected] : {std::pair{"9", "0 b"}, std::pair{"10", "4 j"}}) {
        std::string src = stem + ".0 = " + count + "\n";
        for (int i = 1; i <= 10; ++i) src += stem + "." + std::to_string(i) + " = '" + char('k' - i) + "'\n";
        src += "return KvSort('" + stem + "', 'A')" + " " + stem + ".1\n";
        RexxOutcome o = RunRexx(src);
        EXPECT_EQ(o.result, expected) << count;
    }
}

namespace {

// The working storage a sort takes: blocks from the heap (the table's
// malloc) and private anonymous mappings (not the trace channel's), with
// their sizes, and those not given back yet.
std::mutex g_allocMutex;
std::vector<size_t> g_mapped, g_heaped;
std::map<void *, size_t> g_live;   // mappings
std::map<void *, size_t> g_heapLive;
void *(*g_realMmap)(void *, size_t, int, int, int, off_t) = nullptr;
int (*g_realMunmap)(void *, size_t) = nullptr;
void *(*g_realMalloc)(size_t) = nullptr;
void (*g_realFree)(void *) = nullptr;

size_t g_refusedSize = 0;   // an anonymous mapping or heap block of this size fails

void *RecordingMmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
    if (len == g_refusedSize && (flags & MAP_ANONYMOUS)) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    void *p = g_realMmap(addr, len, prot, flags, fd, off);
    std::lock_guard<std::mutex> lock(g_allocMutex);
    if (p != MAP_FAILED && (flags & MAP_ANONYMOUS)) {
        g_mapped.push_back(len);
        g_live[p] = len;
    }
    return p;
}
int RecordingMunmap(void *addr, size_t len) {
    {
        std::lock_guard<std::mutex> lock(g_allocMutex);
        auto it = g_live.find(addr);
        if (it != g_live.end() && it->second == len) g_live.erase(it);
    }
    return g_realMunmap(addr, len);
}
void *RecordingMalloc(size_t len) {
    if (len == g_refusedSize) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = g_realMalloc(len);
    std::lock_guard<std::mutex> lock(g_allocMutex);
    if (p) {
        g_heaped.push_back(len);
        g_heapLive[p] = len;
    }
    return p;
}
void RecordingFree(void *p) {
    {
        std::lock_guard<std::mutex> lock(g_allocMutex);
        g_heapLive.erase(p);
    }
    g_realFree(p);
}

// What populating ahead asked for, in bytes.
size_t g_populated = 0;
int (*g_realMadvise)(void *, size_t, int) = nullptr;
int RecordingMadvise(void *addr, size_t len, int advice) {
    const int r = g_realMadvise(addr, len, advice);
    std::lock_guard<std::mutex> lock(g_allocMutex);
    if (r == 0 && advice == MADV_POPULATE_WRITE) g_populated += len;
    return r;
}

struct AllocRecorder {
    AllocRecorder() {
        SysRestoreTable();
        g_mapped.clear();
        g_live.clear();
        g_heaped.clear();
        g_heapLive.clear();
        g_populated = 0;
        g_realMmap = g_sysTable.mmap;
        g_realMunmap = g_sysTable.munmap;
        g_realMadvise = g_sysTable.madvise;
        g_realMalloc = g_sysTable.malloc;
        g_realFree = g_sysTable.free;
        g_sysTable.mmap = RecordingMmap;
        g_sysTable.munmap = RecordingMunmap;
        g_sysTable.madvise = RecordingMadvise;
        g_sysTable.malloc = RecordingMalloc;
        g_sysTable.free = RecordingFree;
    }
    ~AllocRecorder() { SysRestoreTable(); }
    long Allocated() const { return SysCallCount(Sys::calloc) + SysCallCount(Sys::malloc); }
    // Every mapping made was unmapped, whole, and every heap block freed.
    bool AllUnmapped() const { return g_live.empty() && g_heapLive.empty(); }
};

// Whether a sort of `count` elements of the stem S. works in heap memory.
bool OnHeap(int count) { return SortStorageBytes(count, 2) <= kSortHeapUpTo; }

std::string RandomStem(int n, int length = 10) {
    return "s.0 = " + std::to_string(n) + "\ndo i = 1 to s.0; s.i = left(d2x(random(0, 99999) * 7919 + i, 10), " +
           std::to_string(length) + ", 'x'); end\n";
}

const char *kCheckOrder =
    "ok = 1; do i = 2 to s.0; j = i - 1; if s.j >> s.i then ok = 0; end\n";

}  // namespace

// Every byte value, NUL included, comes back as it went in, in values short
// and long; the key is the text up to the first NUL.
TEST(KvSort, EveryByteValueIsStoredBackExactly) {
    const char *values =
        "a = xrange('00'x, 'ff'x)\n"                        // no text: an empty key
        "b = copies(xrange('01'x, 'ff'x) || '00'x, 16)\n"   // 4,096 bytes
        "c = 'zz'\n"
        "d = reverse(a) || copies('ee'x, 4000)\n"
        "s.0 = 4; s.1 = c; s.2 = d; s.3 = a; s.4 = b\n";
    struct Case {
        const char *order, *check;
    } cases[] = {{"A", "(s.1 == a) (s.2 == b) (s.3 == c) (s.4 == d)"},
                 {"D", "(s.1 == d) (s.2 == c) (s.3 == b) (s.4 == a)"}};
    for (const Case &c : cases) {
        RexxOutcome o = RunRexx(std::string(values) + "r = KvSort('s', '" + c.order + "')\nreturn r " + c.check +
                                " length(b) length(d)\n");
        EXPECT_EQ(o.result, "0 1 1 1 1 4096 4256") << c.order;
    }
}

// A stem of 100,001 lines where one has 257 characters, as SysStemSort
// sorts it.
TEST(KvSort, OneLongLineAmongManySortsAsSysStemSortDoes) {
    RexxOutcome o = RunRexx(RandomStem(100001) +
                            "s.50000 = copies('m', 256) || 'n'\n"
                            "do i = 0 to s.0; t.i = s.i; end\n"
                            "call RxFuncAdd 'SysStemSort', 'regutil', 'SysStemSort'\n"
                            "r = KvSort('s', 'A')\n"
                            "call SysStemSort 't.', 'A', 'C'\n"
                            "same = 1; do i = 1 to s.0 while same; if s.i \\== t.i then same = 0; end\n" +
                            kCheckOrder + "return r same ok s.0 length(s.100001)\n");
    EXPECT_EQ(o.result, "0 1 1 100001 257");
}

// One block holds everything a sort needs, a second the values in their
// new order for the store; both go back whole. A small sort takes them from
// the heap, a large one maps them. Values take the memory they need, not
// that of the longest value a stem may hold. Without the second block the
// sort is the same.
TEST(KvSort, WorkingMemoryIsTwoBlocksSizedToTheValues) {
    struct Case {
        int count, length;
        bool refuseSecond;
    } cases[] = {{2, 10, false},      {434, 10, false},     {5000, 256, false}, {5000, 10, true},
                 {100000, 10, false}, {100000, 10, true}};
    ASSERT_TRUE(OnHeap(5000));
    ASSERT_FALSE(OnHeap(100000));
    for (const Case &c : cases) {
        AllocRecorder rec;
        const size_t valueBytes = static_cast<size_t>(c.count) * static_cast<size_t>(c.length);
        if (c.refuseSecond) g_refusedSize = valueBytes;
        RexxOutcome o = RunRexx(RandomStem(c.count, c.length) + "r = KvSort('s', 'A')\n" + kCheckOrder +
                                "return r ok s.0 length(s.1) length(s." + std::to_string(c.count) + ")\n");
        g_refusedSize = 0;
        const std::string len = std::to_string(c.length);
        EXPECT_EQ(o.result, "0 1 " + std::to_string(c.count) + " " + len + " " + len) << c.count;
        EXPECT_TRUE(rec.AllUnmapped()) << c.count;
        const size_t blocks = c.refuseSecond ? 1u : 2u;
        const std::vector<size_t> &taken = OnHeap(c.count) ? g_heaped : g_mapped;
        EXPECT_EQ((OnHeap(c.count) ? g_mapped : g_heaped).size(), 0u) << c.count;
        ASSERT_EQ(taken.size(), blocks) << c.count;
        if (!c.refuseSecond) {
            EXPECT_EQ(taken[1], valueBytes) << c.count;
        }
        if (OnHeap(c.count)) {
            // Nothing to populate: the heap's pages come as they are touched.
            EXPECT_EQ(g_populated, 0u) << c.count;
            EXPECT_EQ(taken[0], SortStorageBytes(c.count, 2)) << c.count;
            continue;
        }
        EXPECT_EQ(rec.Allocated(), 0) << c.count;
        // Beside the values (twice), well under 200 bytes an element; the
        // values are populated a megabyte at a time.
        const size_t ordered = c.refuseSecond ? 0 : valueBytes;
        EXPECT_LT(g_populated, static_cast<size_t>(c.count) * 200 + valueBytes + ordered + (size_t{1} << 20))
            << c.count;
        EXPECT_GE(g_populated, valueBytes + ordered) << c.count;
    }
}

// Long values are kept once each, packed by their length: beside the
// fixed part and the copy in the new order, the memory taken for them is
// their bytes and less than a megabyte of each chunk left over (populated,
// where the blocks are mappings).
TEST(KvSort, LongValuesTakeTheMemoryOfTheirLength) {
    struct Case {
        int count, length;
    } cases[] = {{2000, 4000}, {300, 257}, {3, 3000000}, {20, 100000}, {100000, 300}};
    for (const Case &c : cases) {
        AllocRecorder rec;
        const size_t valueBytes = static_cast<size_t>(c.count) * static_cast<size_t>(c.length);
        RexxOutcome o = RunRexx(RandomStem(c.count, c.length) + "r = KvSort('s', 'A')\n" + kCheckOrder +
                                "return r ok length(s.1) length(s." + std::to_string(c.count) + ")\n");
        const std::string len = std::to_string(c.length);
        EXPECT_EQ(o.result, "0 1 " + len + " " + len) << c.length;
        EXPECT_TRUE(rec.AllUnmapped()) << c.length;
        const bool heap = OnHeap(c.count);
        const std::vector<size_t> &taken = heap ? g_heaped : g_mapped;
        ASSERT_GE(taken.size(), 2u) << c.length;
        const size_t chunks = taken.size() - 2;
        // Beside the first block and the values in their new order.
        size_t chunkBytes = 0;
        for (size_t k = 1; k + 1 < taken.size(); ++k) chunkBytes += taken[k];
        const size_t firstBlock = taken[0];
        EXPECT_EQ(taken.back(), valueBytes) << c.length;
        const size_t reserved = static_cast<size_t>(c.count) * kSortValueSize;
        EXPECT_LT(firstBlock + chunkBytes, static_cast<size_t>(c.count) * 200 + reserved + valueBytes +
                                               (chunks + 1) * (size_t{1} << 20))
            << c.length;
        if (heap) {
            EXPECT_EQ(rec.Allocated(), static_cast<long>(taken.size())) << c.length;
        } else {
            EXPECT_EQ(rec.Allocated(), 0) << c.length;
            EXPECT_LT(g_populated,
                      static_cast<size_t>(c.count) * 200 + 2 * valueBytes + (chunks + 1) * (size_t{1} << 20))
                << c.length;
            EXPECT_GE(g_populated, 2 * valueBytes) << c.length;
        }
        // What does not fit the room reserved for short values goes to
        // chunks of a megabyte, each well filled, or of its own size.
        const bool beyond = valueBytes > reserved;
        EXPECT_EQ(chunks > 0, beyond) << c.length;
        const size_t most = c.length >= (1 << 18) ? static_cast<size_t>(c.count) : valueBytes / (768 << 10) + 1;
        EXPECT_LE(chunks, most) << c.length;
    }
}

TEST(KvSort, HugeCountAnswersNoMemoryQuickly) {
    AllocRecorder rec;
    const auto start = std::chrono::steady_clock::now();
    RexxOutcome o = RunRexx("s.0 = 999999999; s.1 = 'b'; s.2 = 'a'\nreturn KvSort('s') s.1 s.2\n");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(o.result, "2 b a");
    EXPECT_LT(seconds, 10.0);   // a guard against exhausting the machine, not a timing test
    EXPECT_TRUE(g_mapped.empty());
    EXPECT_TRUE(g_heaped.empty());
}

// Whatever fails, the stem is as it was and every byte goes back, from
// the heap (a small sort) or from mappings (a large one). Where the system
// cannot populate ahead (EINVAL), the sort goes on; where it has not the
// memory (ENOMEM), the answer is "2". Without the block for the values in
// their new order the sort goes on too.
TEST(KvSort, FailedStorageAnswersAndGivesEverythingBack) {
    enum Where { kHeap, kMapped, kBoth };
    const char *longer = "do i = 1 to s.0; s.i = copies(s.i, 100); end\n";   // beyond the reserve
    struct Case {
        Where where;
        Sys call;
        int nth, err, repeat;
        std::string setup, result;
    } cases[] = {
        {kHeap, Sys::malloc, 1, ENOMEM, 0, "", "2 1"},                                  // the first block
        {kHeap, Sys::malloc, 2, ENOMEM, 0, "", "0 0"},                                  // the new order's
        {kHeap, Sys::malloc, 2, ENOMEM, 1, "s.300 = copies('x', 2000000)\n", "2 1"},    // a chunk of its own
        {kHeap, Sys::malloc, 2, ENOMEM, 1, longer, "2 1"},                              // the next chunk
        {kMapped, Sys::mmap, 1, ENOMEM, 0, "", "2 1"},      // the mapping
        {kMapped, Sys::madvise, 1, ENOMEM, 1, "", "2 1"},   // all but the values
        {kMapped, Sys::madvise, 2, ENOMEM, 1, "", "2 1"},   // the first megabyte of values
        {kMapped, Sys::madvise, 3, ENOMEM, 1, "do i = 1 to s.0; s.i = copies(s.i, 25); end\n", "2 1"},   // the second
        {kMapped, Sys::madvise, 1, EINVAL, 0, "", "0 0"},   // sorted: s.1 moved
        {kMapped, Sys::mmap, 2, ENOMEM, 1, "s.300 = copies('x', 30000000)\n", "2 1"},   // beyond the reserve
        {kMapped, Sys::mmap, 2, ENOMEM, 1, longer, "2 1"},
        // A fetch fails after the storage was had: request 1 is the count's.
        {kBoth, Sys::rexx_request, 300, RXSHV_MEMFL, 1, "", "16 1"},
        // The second fetch of a long value.
        {kBoth, Sys::rexx_request, 302, RXSHV_MEMFL, 1, "s.300 = copies('x', 5000)\n", "16 1"},
    };
    for (int n : {5000, 100000}) {
        ASSERT_EQ(OnHeap(n), n == 5000);
        for (const Case &c : cases) {
            if (c.where != kBoth && (c.where == kHeap) != OnHeap(n)) continue;
            AllocRecorder rec;
            SysFailNth(c.call, c.nth, c.err, c.repeat);
            RexxOutcome o = RunRexx(RandomStem(n) + c.setup + "s.1 = 'zzzzzzzzzzzz'\n" +
                                    "keep = s.1\nr = KvSort('s', 'A')\nreturn r (s.1 == keep)\n");
            SysClearFaults();
            EXPECT_EQ(o.result, c.result) << n << " " << SysName(c.call) << " " << c.nth << " " << c.err;
            EXPECT_TRUE(rec.AllUnmapped()) << n << " " << SysName(c.call);
        }
    }
}

TEST(KvSortTrace, TraceLines) {
    TraceCapture trace;
    ASSERT_TRUE(trace.ok());
    auto run = [&](const std::string &src) {
        trace.Take();
        RunRexx(src);
        std::vector<std::string> texts = trace.TakeTexts();
        std::string all;
        for (auto &t : texts) all += t + "\n";
        return all;
    };
    std::string t = run("s.0 = 2; s.1 = 'b'; s.2 = 'a'\ncall KvSort 's', 'a', 2, 5\n");
    EXPECT_NE(t.find("====> Sorting s from 2 for 5 in A order"), std::string::npos) << t;
    // An order that is empty or begins with a control character shows as a
    // blank; the line stays whole and the next one is a line of its own.
    for (const char *order : {"''", "'00'x || 'A'", "'0a'x", "'07'x"}) {
        t = run("s.0 = 1\ncall KvSort 's', " + std::string(order) + "\ncall KvSort 't'\n");
        const size_t line = t.find("====> Sorting s from 1 for 256 in   order\n");
        ASSERT_NE(line, std::string::npos) << order << "\n" << t;
        const size_t next = t.find('\n', line) + 1;
        EXPECT_NE(t.find("] ====> Sorting t from 1 for 256 in A order\n", next), std::string::npos) << order << "\n" << t;
        EXPECT_EQ(t.find("====>", line + 1), t.find("====> Sorting t", next)) << order << "\n" << t;
    }
    t = run("s.0 = ' 2'\ncall KvSort 's'\n");
    EXPECT_NE(t.find("Invalid stem.0 value  2 returned from Rexx Pool"), std::string::npos) << t;
    // A long element is fetched whole, a count too long for any number is
    // refused as cut.
    t = run("s.0 = 2; s.1 = copies('x', 300); s.2 = 'a'\ncall KvSort 's'\n");
    EXPECT_EQ(t.find("RexxVarPool Return"), std::string::npos) << t;
    EXPECT_EQ(t.find("Variable for"), std::string::npos) << t;
    t = run("s.0 = copies('1', 300)\ncall KvSort 's'\n");
    EXPECT_NE(t.find("RexxVarPool Return: 4"), std::string::npos) << t;
    EXPECT_NE(t.find("Variable for S.0 is 300 long, max is 256"), std::string::npos) << t;
    t = run("s.0 = 2; s.1 = 'b'\ncall KvSort 's'\n");
    // The store sets S.2, which did not exist before: the interpreter flags it new.
    EXPECT_NE(t.find("Var S.2 returned 1"), std::string::npos) << t;
    t = run("s.0 = 999999999\ncall KvSort 's'\n");
    EXPECT_NE(t.find("Alloc error for memory: 8"), std::string::npos) << t;
}

TEST(KvSort, ValuesWithNulsAreSortedByTheirTextAndStoredWhole) {
    // The comparison sees each value up to its first NUL; the store gives
    // every value back whole.
    RexxOutcome o = RunRexx(
        "s.0 = 4; s.1 = 'b' || '00'x || 'tail'; s.2 = 'a' || '00'x; s.3 = 'b' || '00'x || 'a'; s.4 = '00'x || 'z'\n"
        "r = KvSort('s', 'A')\n"
        "return r c2x(s.1) c2x(s.2) c2x(s.3) c2x(s.4)\n");
    // b..tail and b..a compare as "b", equal (the pass with gap 3 put b..a
    // first); '00'x || 'z' has no text, an empty key, which sorts first.
    EXPECT_EQ(o.result, "0 007A 6100 620061 62007461696C");
}

// ---- The order against a plain reference ---------------------------------

namespace {

// The passes and the comparison of KvSort, over plain strings: a value's
// text ends at its first NUL, and a key that ends where another goes on
// sorts before it.
int ReferenceCompare(const std::string &a, const std::string &b, int64_t first, int64_t length, bool ascending) {
    const int64_t la = static_cast<int64_t>(strnlen(a.c_str(), a.size()));
    const int64_t lb = static_cast<int64_t>(strnlen(b.c_str(), b.size()));
    const int64_t last = std::min({first + length - 1, la, lb});
    const int64_t n = last - first + 1;
    for (int64_t i = 0; i < n; ++i) {
        const int ca = static_cast<unsigned char>(a[first - 1 + i]), cb = static_cast<unsigned char>(b[first - 1 + i]);
        if (ca != cb) return ascending ? ca - cb : cb - ca;
    }
    // Equal over the common length: the shorter key first.
    const int64_t ka = std::max<int64_t>(0, std::min(first + length - 1, la) - first + 1);
    const int64_t kb = std::max<int64_t>(0, std::min(first + length - 1, lb) - first + 1);
    const int r = (ka > kb) - (ka < kb);
    return ascending ? r : -r;
}

std::vector<int> ReferenceOrder(const std::vector<std::string> &values, int64_t first, int64_t length, bool ascending) {
    const int64_t n = static_cast<int64_t>(values.size());
    std::vector<int> order(values.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    int64_t h = 1;
    while (h * 3 <= n) h *= 3;
    for (; h >= 1; h /= 3)
        for (int64_t i = h; i < n; ++i)
            for (int64_t j = i - h; j >= 0; j -= h) {
                if (ReferenceCompare(values[order[j]], values[order[j + h]], first, length, ascending) <= 0) break;
                std::swap(order[j], order[j + h]);
            }
    return order;
}

struct Random {
    uint64_t state;
    uint32_t Next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    }
    int Below(int n) { return static_cast<int>(Next() % static_cast<uint32_t>(n)); }
};

// Values of the kinds that make the order hard: few letters (many equal
// keys), lengths that end inside the key range (prefixes), NULs inside,
// bytes above 127, long distinct values; mail headers of 3-line records,
// whose keys share ten characters and more, some the same; and long values
// of two letters, which share their first eight bytes and end on both sides
// of them; values that share a long beginning, with a few letters behind
// it or none. On records the plain passes are quadratic (the pass with gap 1
// finds each line kind in its own class mod 3): not beyond 5000 of them.
constexpr int kKinds = 7;
constexpr int kRecordKind = 4;
bool ReferenceTakesLong(int n, int kind) { return kind == kRecordKind && n > 5000; }
std::vector<std::string> RandomValues(Random &r, int n, int kind) {
    static const char *const kAlphabets[] = {"ab", "aab\xff", "abcdefghij", "a\0b"};
    const int alphabet = kind == 3 ? 3 : kind >= 5 ? 0 : r.Below(3);
    const size_t letters = alphabet == 3 ? 3 : std::strlen(kAlphabets[alphabet]);
    const int fixedLength = 1 + r.Below(6);
    const std::string shared(static_cast<size_t>(8 + r.Below(30)), 'x');
    std::vector<std::string> values(static_cast<size_t>(n));
    for (size_t k = 0; k < values.size(); ++k) {
        std::string &v = values[k];
        if (kind == kRecordKind) {
            v = k % 3 == 0 ? "Date:" : k % 3 == 2 ? "Subject:" : "From: user" + std::to_string(1 + r.Below(n / 4 + 1));
            continue;
        }
        const int length = kind == 0   ? fixedLength
                           : kind == 2 ? 12 + r.Below(9)
                           : kind == 5 ? 6 + r.Below(8)
                           : kind == 6 ? r.Below(4)
                                       : r.Below(8);
        for (int i = 0; i < length; ++i)
            v += kind == 2 ? static_cast<char>(32 + r.Below(95)) : kAlphabets[alphabet][r.Below(static_cast<int>(letters))];
        if (kind == 5) v = "ab" + v;
        if (kind == 6) v = shared + v;
    }
    return values;
}

struct SortCase {
    int32_t first, length;
    bool ascending;
};

SortCase RandomCase(Random &r) {
    static const int32_t kLengths[] = {256, 1, 2, 3, 5, 8, 9, 0, -2};
    return {1 + r.Below(r.Below(4) == 0 ? 12 : 3), kLengths[r.Below(9)], r.Below(2) == 0};
}

}  // namespace

TEST(KvSort, QuickOrderIsTheOrderOfThePlainPasses) {
    Random r{20261222};
    int trials = 0;
    for (int n : {2, 3, 4, 8, 9, 10, 26, 27, 28, 100, 433, 434, 1000, 5000, 50000}) {
        const int rounds = n <= 1000 ? 24 : n <= 5000 ? 12 : 6;
        for (int round = 0; round < rounds; ++round, ++trials) {
            const int kind = round % kKinds;
            if (ReferenceTakesLong(n, kind)) continue;
            const std::vector<std::string> values = RandomValues(r, n, kind);
            const SortCase c = RandomCase(r);
            std::vector<uint64_t> room(SortRoom(n) / sizeof(uint64_t) + 1);
            for (int i = 0; i < n; ++i) {
                const std::string &v = values[static_cast<size_t>(i)];
                NoteSortKey(room.data(), n, i, v.data(), static_cast<uint32_t>(strnlen(v.data(), v.size())), c.first,
                            c.length);
            }
            std::vector<uint32_t> order(static_cast<size_t>(n));
            SortNotedKeys(room.data(), order.data(), n, c.ascending);
            const std::vector<int> got(order.begin(), order.end());
            const std::vector<int> expected = ReferenceOrder(values, c.first, c.length, c.ascending);
            ASSERT_EQ(got, expected) << "n " << n << " kind " << kind << " from " << c.first << " for " << c.length
                                     << (c.ascending ? " A" : " D");
        }
    }
    EXPECT_GT(trials, 250);
}

namespace {

// The stem's values, handed to and taken from the script by two functions
// of this test, through the variable pool.
std::vector<std::string> g_stem;

std::string FetchVariable(const std::string &name) {
    SHVBLOCK b{};
    b.shvname = {name.size(), const_cast<char *>(name.data())};
    b.shvnamelen = name.size();
    b.shvcode = RXSHV_FETCH;
    RexxVariablePool(&b);
    std::string v(b.shvvalue.strptr ? b.shvvalue.strptr : "", b.shvvalue.strlength);
    if (b.shvvalue.strptr) RexxFreeMemory(b.shvvalue.strptr);
    return v;
}

APIRET APIENTRY FillStem(PCSZ, ULONG, PRXSTRING, PCSZ, PRXSTRING retstr) {
    SetRexxVariable("S.0", std::to_string(g_stem.size()));
    for (size_t i = 0; i < g_stem.size(); ++i) SetRexxVariable("S." + std::to_string(i + 1), g_stem[i]);
    retstr->strlength = 0;
    return 0;
}

APIRET APIENTRY TakeStem(PCSZ, ULONG, PRXSTRING, PCSZ, PRXSTRING retstr) {
    for (size_t i = 0; i < g_stem.size(); ++i) g_stem[i] = FetchVariable("S." + std::to_string(i + 1));
    retstr->strlength = 0;
    return 0;
}

}  // namespace

TEST(KvSort, WholeCallsLeaveTheReferenceOrderWithValuesWhole) {
    RexxRegisterFunctionExe("TestFillStem", FillStem);
    RexxRegisterFunctionExe("TestTakeStem", TakeStem);
    Random r{4711};
    for (int n : {2, 50, 433, 434, 3000, 50000}) {
        for (int kind = 0; kind < kKinds; ++kind) {
            if (ReferenceTakesLong(n, kind)) continue;
            const std::vector<std::string> values = RandomValues(r, n, kind);
            const SortCase c = RandomCase(r);
            g_stem = values;
            RexxOutcome o = RunRexx("call TestFillStem\nr = KvSort('s', '" + std::string(c.ascending ? "A" : "D") +
                                    "', " + std::to_string(c.first) + ", " + std::to_string(c.length) +
                                    ")\ncall TestTakeStem\nreturn r\n");
            std::vector<std::string> expected;
            for (int i : ReferenceOrder(values, c.first, c.length, c.ascending)) expected.push_back(values[static_cast<size_t>(i)]);
            EXPECT_EQ(o.result, "0");
            EXPECT_TRUE(g_stem == expected) << "n " << n << " kind " << kind << " from " << c.first << " for "
                                            << c.length << (c.ascending ? " A" : " D");
        }
    }
}

// Values of 257 to 1,000,000 characters among short ones, sorted by column
// ranges inside them and beyond the short ones' ends, in the order of the
// plain passes; a stem of long values beyond the room reserved for short
// ones; values of a quarter megabyte and more, each in memory of its own.
TEST(KvSort, LongValuesSortInTheReferenceOrder) {
    RexxRegisterFunctionExe("TestFillStem", FillStem);
    RexxRegisterFunctionExe("TestTakeStem", TakeStem);
    const std::vector<size_t> mixed = {257, 300, 4000, 100000, 5, 12, 256};
    struct Case {
        int count;
        std::vector<size_t> lengths;
        int32_t first, length;
        bool ascending;
    } cases[] = {
        {40, mixed, 1, 256, true},
        {40, mixed, 250, 10, false},      // across column 256
        {40, mixed, 3995, 8, true},       // where only the long ones have text
        {40, mixed, 99990, 20, false},
        {40, mixed, 1, 2, true},          // many ties among long values
        {3000, {300, 4000, 17, 9}, 290, 12, true},
        {3000, {300, 4000, 17, 9}, 1, 256, false},
        {12, {300000, 1000000, 40}, 299990, 16, false},
    };
    Random r{9001};
    for (const Case &c : cases) {
        std::vector<std::string> values(static_cast<size_t>(c.count));
        for (std::string &v : values) {
            v.resize(c.lengths[static_cast<size_t>(r.Below(static_cast<int>(c.lengths.size())))]);
            for (char &ch : v) ch = "ab"[r.Below(2)];
        }
        g_stem = values;
        RexxOutcome o = RunRexx("call TestFillStem\nr = KvSort('s', '" + std::string(c.ascending ? "A" : "D") +
                                "', " + std::to_string(c.first) + ", " + std::to_string(c.length) +
                                ")\ncall TestTakeStem\nreturn r\n");
        std::vector<std::string> expected;
        for (int i : ReferenceOrder(values, c.first, c.length, c.ascending))
            expected.push_back(values[static_cast<size_t>(i)]);
        EXPECT_EQ(o.result, "0") << c.count << " from " << c.first;
        EXPECT_TRUE(g_stem == expected) << c.count << " from " << c.first << " for " << c.length;
    }
}
