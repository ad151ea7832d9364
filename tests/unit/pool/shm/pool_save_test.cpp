// KvSave through real Regina in this process: the layout of the scalar chain
// after each kind of request, checked against the derived sizes.
#include "pool_test_util.h"
#include "trace_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace pooltest;
using namespace pool;

namespace {

class PoolSave : public ::testing::Test {
protected:
    void SetUp() override { DestroyPool(); }
    void TearDown() override { DestroyPool(); }
};

// The numbers the layout must give on x86-64, written out rather than derived
// from the constants under test: a 40-byte segment header, 336-byte entries
// before the value, 360 bytes for a short value's entry (capacity 23), so a
// 4,096-byte segment starts with 4,056 free bytes and holds 10 short entries.
constexpr uint32_t kHeader = 40;
constexpr uint32_t kFreeInEmpty = 4056;
constexpr uint32_t kShort = 360;
uint32_t FreeAfterShort(int entries) { return kFreeInEmpty - entries * kShort; }

bool Contains(const std::vector<std::string> &lines, const std::string &text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

}  // namespace

TEST_F(PoolSave, EmptyListCreatesThePoolWithOneFreeEntry) {
    EXPECT_EQ(Rexx("return KvSave('   ')"), "0");
    Segment seg(kScalarBase, 0);
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->freeBytes, 0u);
    EXPECT_EQ(seg->next, nullptr);
    POOLENTRY *e = seg->firstEntry;
    EXPECT_EQ(reinterpret_cast<char *>(e), Addr(seg.get(), kHeader));
    EXPECT_TRUE(EntryIsFree(e));
    EXPECT_EQ(e->shv.shvvaluelen, 3720u);
    EXPECT_EQ(NextEntry(e), nullptr);
    EXPECT_FALSE(Exists(kStemBase, 0));
}

TEST_F(PoolSave, ShrinkReuseAndTruncationRetry) {
    TraceCapture trace;
    ASSERT_EQ(Rexx("a = 'xyz'; return KvSave('a')"), "0");
    {
        Segment seg(kScalarBase, 0);
        POOLENTRY *a = seg->firstEntry;
        EXPECT_STREQ(a->name, "A");
        EXPECT_EQ(Value(a), "xyz");
        EXPECT_EQ(a->shv.shvvaluelen, 23u);
        EXPECT_EQ(seg->nextFree, Addr(seg.get(), kHeader + kShort));
        EXPECT_EQ(seg->freeBytes, FreeAfterShort(1));
    }
    EXPECT_TRUE(Contains(Lines(trace), "A = |xyz|, Length = 3,3"));

    ASSERT_EQ(Rexx("a = 'abcd'; return KvSave('a')"), "0");
    {
        Segment seg(kScalarBase, 0);
        EXPECT_EQ(Value(seg->firstEntry), "abcd");
        EXPECT_EQ(seg->firstEntry->shv.shvvaluelen, 23u);
        EXPECT_EQ(seg->freeBytes, FreeAfterShort(1));
    }

    const std::string thirty(30, 'q');
    ASSERT_EQ(Rexx("a = copies('q', 30); return KvSave('a')"), "0");
    Segment seg(kScalarBase, 0);
    POOLENTRY *old = seg->firstEntry;
    EXPECT_TRUE(EntryIsFree(old));
    EXPECT_EQ(old->shv.shvvaluelen, 23u);
    POOLENTRY *a = NextEntry(old);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name, "A");
    EXPECT_EQ(Value(a), thirty);
    EXPECT_EQ(a->shv.shvvaluelen, 31u);   // 31 bytes and a NUL: aligned to 8
    EXPECT_EQ(seg->freeBytes, FreeAfterShort(1) - (336 + 32));
    // The capacity the retry was offered: every byte of the segment behind the entry.
    EXPECT_TRUE(Contains(Lines(trace), "A = |" + thirty + "|, Length = 30,30"));
}

TEST_F(PoolSave, ShortVariablesFillSegmentZeroThenOne) {
    // Segment 000 holds 10 short entries: an append needs a default entry's
    // 592 bytes, and 456 are left after the tenth.
    const int fit = 10;
    std::string script, names;
    for (int i = 1; i <= fit + 1; ++i) {
        script += "v" + std::to_string(i) + " = " + std::to_string(i) + ";";
        names += " v" + std::to_string(i);
    }
    ASSERT_EQ(Rexx(script + "return KvSave('" + names + "')"), "0");
    Segment seg0(kScalarBase, 0), seg1(kScalarBase, 1);
    ASSERT_TRUE(seg0);
    ASSERT_TRUE(seg1);
    EXPECT_EQ(seg0->freeBytes, FreeAfterShort(fit));
    EXPECT_EQ(seg0->next, seg1.get());
    EXPECT_EQ(seg0->nextNumber, 1u);
    EXPECT_EQ(seg1->nextNumber, 2u);
    auto entries = ScalarEntries(seg0.get());
    ASSERT_EQ(entries.size(), static_cast<size_t>(fit + 1));
    EXPECT_EQ(entries[fit - 1]->shv.shvnext, &seg1->firstEntry->shv);
    EXPECT_EQ(std::string(entries[fit]->name), "V" + std::to_string(fit + 1));
}

TEST_F(PoolSave, NamesWithoutValuesAreGivenUp) {
    // As the first entries of a new pool: the head stays, with capacity 0.
    ASSERT_EQ(Rexx("drop n1 n2; return KvSave('n1 n2')"), "0");
    {
        Segment seg(kScalarBase, 0);
        EXPECT_TRUE(EntryIsFree(seg->firstEntry));
        EXPECT_EQ(seg->firstEntry->shv.shvvaluelen, 0u);
        EXPECT_EQ(NextEntry(seg->firstEntry), nullptr);
        EXPECT_EQ(seg->freeBytes, kFreeInEmpty);
    }
    // As the chain's last entry: it leaves the chain, its bytes go back.
    ASSERT_EQ(Rexx("a = 1; drop n; return KvSave('a n')"), "0");
    Segment seg(kScalarBase, 0);
    auto entries = ScalarEntries(seg.get());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_STREQ(entries[0]->name, "A");
    EXPECT_EQ(seg->freeBytes, FreeAfterShort(1));
}

TEST_F(PoolSave, NamesAreUpperCasedAndStemReferencesShareOneStem) {
    ASSERT_EQ(Rexx("abc = 'v'; s.0 = 1; s.1 = 'e'; s. = 'd'; return KvSave('abc s.x S.')"), "0");
    Segment seg(kScalarBase, 0);
    EXPECT_NE(FindEntry(seg.get(), "ABC"), nullptr);
    int counts = 0, defaults = 0;
    for (POOLENTRY *e : ScalarEntries(seg.get())) {
        if (EntryIsFree(e)) continue;
        counts += std::string(e->name) == "S.0";
        defaults += std::string(e->name) == "S.";
    }
    EXPECT_EQ(counts, 1);
    EXPECT_EQ(defaults, 1);
    EXPECT_FALSE(Exists(kStemBase, 1));   // saved twice, replaced: one segment
}

TEST_F(PoolSave, WrongCallsAndRejectedNames) {
    TraceCapture trace;
    EXPECT_EQ(Rexx("return KvSave('a', 'b')"), "4");
    EXPECT_TRUE(Lines(trace).empty());
    EXPECT_EQ(Rexx("a = 1; return KvSave('a' || '09'x || 'b')"), "8");
    // Names that do not fit a name buffer: refused when their turn comes.
    const std::string longName(256, 'N');
    EXPECT_EQ(Rexx("a = 1; return KvSave('a " + longName + " b')"), "4");
    auto lines = Lines(trace);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.find("is 256 long, max is 255") != std::string::npos; }));
    Segment seg(kScalarBase, 0);
    EXPECT_NE(FindEntry(seg.get(), "A"), nullptr);
}

TEST_F(PoolSave, ValueLongerThanAnySegmentSavesIntact) {
    ASSERT_EQ(Rexx("big = copies('0123456789', 100000); return KvSave('big')"), "0");
    Segment seg(kScalarBase, 0);
    POOLENTRY *e = FindEntry(seg.get(), "BIG");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->shv.shvvalue.strlength, 1000000u);
    EXPECT_EQ(Value(e).substr(999990), "0123456789");
    Segment seg1(kScalarBase, 1);
    ASSERT_TRUE(seg1);
    EXPECT_EQ(seg1->size, LargeScalarSegmentSize(1000000));
    // A later short variable still finds room.
    EXPECT_EQ(Rexx("x = 1; return KvSave('x')"), "0");
}
