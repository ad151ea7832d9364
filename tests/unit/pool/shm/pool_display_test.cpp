// KvDispVars's dump on the trace channel and KvClearVars.
#include "pool_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace pooltest;
using namespace pool;

namespace {

class PoolDisplay : public FreshPoolTest {};

// Gives an address in decimal, the form the dump prints it in, so expected lines can be built from
// live pointers.
std::string N(const void *p) { return std::to_string(reinterpret_cast<unsigned long>(p)); }

}  // namespace

// The last save finds A dropped, so it has no value to store and leaves A's record free in the
// chain, ahead of B.
TEST_F(PoolDisplay, FreeRecordsAndNamedRecords) {
    // A saved short, B saved, then A saved again after the script dropped it.
    ASSERT_EQ(Rexx("a = 'x'; b = 'yy'; call KvSave 'a'; call KvSave 'b'; drop a; return KvSave('a')"), "0");
    TraceCapture trace;
    ASSERT_EQ(Rexx("return KvDispVars()"), "0");
    // The dump shows addresses, so the expected text comes from the records as mapped here; the
    // two match only if the dump saw the segment at the same address.
    Segment seg(kScalarBase, 0);
    auto records = ScalarRecords(seg.get());
    ASSERT_EQ(records.size(), 2u);
    PoolRecord *a = records[0], *b = records[1];
    // A's record, free, keeps its 24 bytes: room for a value of 7 behind its header and NUL.
    const std::vector<std::string> expected = {
        "====> VyDispVars entered",
        "Variables in chain:" + N(a),
        "   Entry at " + N(a) + " = NULL, value length = 7, next:" + N(b),
        "   B = yy, length: 2,2 this:" + N(b) + ", next:0",
    };
    EXPECT_EQ(Lines(trace), expected);
}

TEST_F(PoolDisplay, StemsAreSeparatedByEmptyLinesAndCountsStay) {
    ASSERT_EQ(Rexx("x.0 = 1; x.1 = 'x'; return KvSave('x.')"), "0");
    TraceCapture trace;
    ASSERT_EQ(Rexx("return KvDispVars()"), "0");
    auto one = Lines(trace);
    // Empty lines stand between stems, not after each: one stem gives 0, and the three below (x.,
    // y., z.) give 2.
    EXPECT_EQ(std::count(one.begin(), one.end(), ""), 0);
    EXPECT_EQ(std::count_if(one.begin(), one.end(),
                            [](const std::string &l) { return l.rfind("Variables in chain:", 0) == 0; }),
              2);

    ASSERT_EQ(Rexx("y.0 = 1; y.1 = 'y'; z.0 = 1; z.1 = 'z'; return KvSave('y. z.')"), "0");
    // Reading the lines also empties the capture, so this discards what the save traced and leaves
    // just the dump for the next read.
    Lines(trace);
    ASSERT_EQ(Rexx("return KvDispVars()"), "0");
    auto first = Lines(trace);
    ASSERT_EQ(Rexx("return KvDispVars()"), "0");
    auto second = Lines(trace);
    EXPECT_EQ(std::count(first.begin(), first.end(), ""), 2);
    EXPECT_EQ(first, second);
}

TEST_F(PoolDisplay, ArgumentsNoPoolAndClearing) {
    TraceCapture trace;
    EXPECT_EQ(Rexx("return KvDispVars(1)"), "4");
    EXPECT_EQ(Rexx("return KvClearVars(1)"), "4");
    // Not even the "entered" line may appear, so a wrong argument count is refused before anything
    // is traced.
    EXPECT_TRUE(Lines(trace).empty());

    EXPECT_EQ(Rexx("return KvClearVars()"), "2");
    auto lines = Lines(trace);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Get error for shared memory: 2"), lines.end());
    EXPECT_EQ(Rexx("return KvDispVars()"), "2");

    ASSERT_EQ(Rexx("a = 1; s.0 = 1; s.1 = 2; return KvSave('a s.')"), "0");
    EXPECT_EQ(Rexx("return KvClearVars()"), "0");
    EXPECT_FALSE(Exists(kScalarBase, 0));
    EXPECT_FALSE(Exists(kStemBase, 0));
    EXPECT_EQ(Rexx("return KvLoad('a')"), "2");
    // A save after a clear has to build the pool anew; dropping a first proves that the 5 comes
    // from there.
    EXPECT_EQ(Rexx("a = 5; call KvSave 'a'; drop a; r = KvLoad('a'); return r a"), "0 5");
    EXPECT_EQ(Rexx("return KvClearVars()"), "0");
    EXPECT_TRUE(SessionObjectsLeft().empty());
}
