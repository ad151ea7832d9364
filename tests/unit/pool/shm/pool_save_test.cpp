// KvSave through real Regina in this process: the layout of the scalar chain
// after each kind of request, checked against sizes written out.
#include "pool_fixture.h"
#include "trace_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace pooltest;
using namespace pool;

namespace {

class PoolSave : public FreshPoolTest {};

// The numbers the layout must give on x86-64, written out rather than derived
// from the constants under test: a 48-byte segment header, a 376-byte root,
// an index of 256 slots in a 2,072-byte record, and records of a 16-byte
// header, the name and its NUL and the value, rounded up to 8.
constexpr uint64_t kRecordsStart = 48 + 376;
constexpr uint64_t kFirstIndex = 2072;
constexpr uint64_t kFirstSegment = 16384;

bool Contains(const std::vector<std::string> &lines, const std::string &text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

}  // namespace

TEST_F(PoolSave, EmptyListCreatesThePoolWithItsRootAndAnEmptyIndex) {
    EXPECT_EQ(Rexx("return KvSave('   ')"), "0");
    Segment seg(kScalarBase, 0);
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->size, kFirstSegment);
    EXPECT_EQ(seg->hasNext, 0u);
    EXPECT_EQ(FreeAt(seg.get()), Addr(seg.get(), kRecordsStart + kFirstIndex));
    EXPECT_EQ(seg->freeBytes, kFirstSegment - kRecordsStart - kFirstIndex);
    EXPECT_EQ(RootOf(seg.get())->magic, kRootMagic);
    EXPECT_EQ(RootOf(seg.get())->names, 0u);
    EXPECT_EQ(RootOf(seg.get())->slots, 256u);
    EXPECT_TRUE(ScalarRecords(seg.get()).empty());
    EXPECT_FALSE(Exists(kStemBase, 0));
}

TEST_F(PoolSave, RecordsArePackedWrittenInPlaceAndMovedWhenTheyOutgrow) {
    TraceCapture trace;
    ASSERT_EQ(Rexx("a = 'xyz'; return KvSave('a')"), "0");
    char *first = nullptr;
    {
        Segment seg(kScalarBase, 0);
        auto records = ScalarRecords(seg.get());
        ASSERT_EQ(records.size(), 1u);
        first = reinterpret_cast<char *>(records[0]);
        EXPECT_EQ(first, Addr(seg.get(), kRecordsStart + kFirstIndex));
        EXPECT_STREQ(RecordName(records[0]), "A");
        EXPECT_EQ(Value(records[0]), "xyz");
        EXPECT_EQ(records[0]->size, 24u);   // 16 + "A" and its NUL + 3, rounded up
        EXPECT_EQ(FreeAt(seg.get()), first + 24);
    }
    EXPECT_TRUE(Contains(Lines(trace), "A = |xyz|, Length = 3,6"));

    // A shorter or equal value stays where it is.
    ASSERT_EQ(Rexx("a = 'abcd'; return KvSave('a')"), "0");
    {
        Segment seg(kScalarBase, 0);
        PoolRecord *a = FindEntry(seg.get(), "A");
        EXPECT_EQ(reinterpret_cast<char *>(a), first);
        EXPECT_EQ(Value(a), "abcd");
    }

    // A longer one gets a record of its size; the old one waits, free, for reuse.
    const std::string thirty(30, 'q');
    ASSERT_EQ(Rexx("a = copies('q', 30); return KvSave('a')"), "0");
    {
        Segment seg(kScalarBase, 0);
        auto records = ScalarRecords(seg.get());
        ASSERT_EQ(records.size(), 2u);
        EXPECT_FALSE(RecordIsName(records[0]));
        EXPECT_EQ(Value(records[1]), thirty);
        EXPECT_EQ(records[1]->size, 48u);
        EXPECT_EQ(RootOf(seg.get())->names, 1u);
    }
    EXPECT_TRUE(Contains(Lines(trace), "A = |" + thirty + "|, Length = 30,30"));
    // The free record takes the next name that fits.
    ASSERT_EQ(Rexx("b = 'x'; return KvSave('b')"), "0");
    Segment seg(kScalarBase, 0);
    EXPECT_EQ(reinterpret_cast<char *>(FindEntry(seg.get(), "B")), first);
}

TEST_F(PoolSave, ManyNamesGrowTheIndexAndTheSegments) {
    std::string script = "names = ''; do i = 1 to 3000; call value 'V' || i, i; names = names 'V' || i; end;";
    ASSERT_EQ(Rexx(script + "return KvSave(names)"), "0");
    Segment seg0(kScalarBase, 0), seg1(kScalarBase, 1);
    ASSERT_TRUE(seg0);
    ASSERT_TRUE(seg1);
    EXPECT_EQ(seg0->hasNext, 1u);
    EXPECT_EQ(seg0->nextNumber, 1u);
    EXPECT_EQ(seg1->number, 1u);
    EXPECT_EQ(seg1->size, kFirstSegment);   // half the chain before it, at least 16 KB
    EXPECT_EQ(RootOf(seg0.get())->names, 3000u);
    EXPECT_GE(RootOf(seg0.get())->slots, 4096u);
    EXPECT_EQ(Rexx(script + "do i = 1 to 3000; call value 'V' || i, ''; end; r = KvLoad(names);"
                            "do i = 1 to 3000; if value('V' || i) \\== i then return 'V' || i; end; return r"),
              "0");
}

TEST_F(PoolSave, NamesWithoutValuesLeaveThePool) {
    ASSERT_EQ(Rexx("drop n1 n2; return KvSave('n1 n2')"), "0");
    {
        Segment seg(kScalarBase, 0);
        EXPECT_TRUE(ScalarRecords(seg.get()).empty());
    }
    ASSERT_EQ(Rexx("a = 1; n = 2; return KvSave('a n')"), "0");
    ASSERT_EQ(Rexx("drop n; return KvSave('n')"), "0");
    Segment seg(kScalarBase, 0);
    EXPECT_NE(FindEntry(seg.get(), "A"), nullptr);
    EXPECT_EQ(FindEntry(seg.get(), "N"), nullptr);
    EXPECT_EQ(RootOf(seg.get())->names, 1u);
    EXPECT_EQ(Rexx("n = 'kept'; r = KvLoad('n'); return r n"), "0 kept");
}

TEST_F(PoolSave, NamesAreUpperCasedAndStemReferencesShareOneStem) {
    ASSERT_EQ(Rexx("abc = 'v'; s.0 = 1; s.1 = 'e'; s. = 'd'; return KvSave('abc s.x S.')"), "0");
    Segment seg(kScalarBase, 0);
    EXPECT_NE(FindEntry(seg.get(), "ABC"), nullptr);
    int counts = 0, defaults = 0;
    for (PoolRecord *r : ScalarRecords(seg.get())) {
        if (!RecordIsName(r)) continue;
        counts += std::string(RecordName(r)) == "S.0";
        defaults += std::string(RecordName(r)) == "S.";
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
    Segment seg1(kScalarBase, 1);
    ASSERT_TRUE(seg1);
    // A segment of its size: the header and the record.
    EXPECT_EQ(seg1->size, 48u + RoundUp(16 + 4 + 1000000));
    auto *r = reinterpret_cast<PoolRecord *>(DataOf(seg1.get()));
    EXPECT_STREQ(RecordName(r), "BIG");
    EXPECT_EQ(r->valueLength, 1000000u);
    EXPECT_EQ(Value(r).substr(999990), "0123456789");
    // A later short variable goes into a segment of its own kind, and the
    // large one goes with its value.
    EXPECT_EQ(Rexx("x = 1; return KvSave('x')"), "0");
    EXPECT_EQ(Rexx("big = 1; return KvSave('big')"), "0");
    EXPECT_FALSE(Exists(kScalarBase, 1));
    EXPECT_EQ(Rexx("big = ''; r = KvLoad('big x'); return r big x"), "0 1 1");
}

// A pool that another layout made (here the one that kept addresses) is
// refused with a trace line, never misread, and a clear makes room for a new one.
TEST_F(PoolSave, APoolOfAnotherLayoutIsRefusedUntilCleared) {
    ASSERT_EQ(Rexx("a = 'old'; s.0 = 1; s.1 = 'e'; return KvSave('a s.')"), "0");
    {
        Segment seg(kScalarBase, 0);
        ASSERT_TRUE(seg);
        RootOf(seg.get())->magic = 0x4b56504f4f4c3032ull;   // "KVPOOL02"
        seg->hasNext = 0x5a5a5a5a;   // what an address in the old header would look like here
    }
    TraceCapture trace;
    EXPECT_EQ(Rexx("drop a; return KvLoad('a') symbol('A')"), "2 LIT");
    EXPECT_EQ(Rexx("b = 1; return KvSave('b')"), "2");
    EXPECT_EQ(Rexx("return KvDispVars()"), "2");
    EXPECT_TRUE(Contains(Lines(trace),
                         "The pool was made by another version of the library: clear it with KvClearVars"));
    EXPECT_EQ(Rexx("return KvClearVars()"), "0");
    EXPECT_FALSE(Exists(kStemBase, 0));
    EXPECT_EQ(Rexx("b = 1; r = KvSave('b'); drop b; return r KvLoad('b') b"), "0 0 1");
}
