// Saving stems: the element count, the stem segment's size and values, the
// refusals, and the numbering and placement of segments saved again.
#include "platform/syscalls.h"
#include "pool_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace pooltest;
using namespace pool;

namespace {

class PoolStem : public FreshPoolTest {};

std::string FirstName(const char *base, uint32_t n) {
    Segment s(base, n);
    return s ? StemPrefix(s.get()) + "1" : "";
}

}  // namespace

TEST_F(PoolStem, ThreeElementsGetTheirOwnSegment) {
    TraceCapture trace;
    ASSERT_EQ(Rexx("s.0 = 3; s.1 = 'a'; s.2 = 'bb'; s.3 = 'ccc'; return KvSave('s.')"), "0");
    Segment seg(kStemBase, 0);
    ASSERT_TRUE(seg);
    // The header (48), the stem's header (272), then each value after its
    // 4-byte length: nothing more (x86-64).
    EXPECT_EQ(seg->size, 48u + 272 + 3 * 4 + 6);
    EXPECT_EQ(seg->freeBytes, 0u);
    EXPECT_EQ(StemPrefix(seg.get()), "S.");
    EXPECT_EQ(StemOf(seg.get())->elements, 3u);
    EXPECT_EQ(StemValues(seg.get()), (std::vector<std::string>{"a", "bb", "ccc"}));
    Segment scalars(kScalarBase, 0);
    PoolRecord *count = FindEntry(scalars.get(), "S.0");
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->stem, 1u);   // segment 000 holds its elements
    auto lines = Lines(trace);
    EXPECT_TRUE(HasLine(lines, "Variables in chain:" + std::to_string(reinterpret_cast<unsigned long>(ElementsOf(seg.get())))));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.rfind("   S.3 = ccc, length: 3,3 this:", 0) == 0; }));
}

TEST_F(PoolStem, CountsWithoutElements) {
    ASSERT_EQ(Rexx("s.0 = 1; s.1 = 'kept'; return KvSave('s.')"), "0");
    struct Case {
        const char *count;
        bool traced;
    } cases[] = {{"0", false}, {"-2", false}, {"''", true}, {"'abc'", true}};
    for (const Case &c : cases) {
        TraceCapture trace;
        EXPECT_EQ(Rexx(std::string("s.0 = ") + c.count + "; return KvSave('s.')"), "0") << c.count;
        auto lines = Lines(trace);
        const bool traced = std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
            return l.rfind("Invalid stem.0 value of ", 0) == 0 && l.find(" from S.0") != std::string::npos;
        });
        EXPECT_EQ(traced, c.traced) << c.count;
        EXPECT_EQ(FirstName(kStemBase, 0), "S.1") << c.count;   // the old segment stays
        Segment scalars(kScalarBase, 0);
        EXPECT_EQ(FindEntry(scalars.get(), "S.0")->stem, 0u) << c.count;
    }
}

TEST_F(PoolStem, MissingAndLongElementsSaveAsTheyAre) {
    // An element without a value saves what the interpreter gives for it.
    EXPECT_EQ(Rexx("drop s.; s.0 = 2; s.1 = 'one'; return KvSave('s.')"), "0");
    EXPECT_EQ(Rexx("drop s.; call KvLoad 's.'; return s.0 s.1 s.2"), "2 one S.2");
    EXPECT_EQ(Rexx("t.0 = 2; t.1 = 'x'; t.2 = copies('y', 300); return KvSave('t.')"), "0");
    EXPECT_EQ(Rexx("drop t.; call KvLoad 't.'; return t.0 t.1 (t.2 == copies('y', 300))"), "2 x 1");
}

TEST_F(PoolStem, CountsBeyondMemoryAndNamesTooLong) {
    TraceCapture trace;
    // At once: refused on the count, before any element is asked for
    // (counted in requests to the interpreter, not in time, which a loaded
    // machine may take any amount of).
    const long asked = SysCallCount(Sys::rexx_request);
    EXPECT_EQ(Rexx("s.0 = 999999999; return KvSave('s.')"), "2");
    EXPECT_EQ(SysCallCount(Sys::rexx_request) - asked, 1) << "the count's request, and no other";
    EXPECT_TRUE(HasLine(Lines(trace), "Stem S. has 999999999 elements, max is 50000000"));
    // A stem prefix whose element names pass 255 characters.
    const std::string stem(250, 'L');
    EXPECT_EQ(Rexx(stem + ".0 = 100000; return KvSave('" + stem + ".')"), "4");
    EXPECT_FALSE(Exists(kStemBase, 0));
}

TEST_F(PoolStem, NumberingAndPlacementOfSegmentsSavedAgain) {
    // Saved again, each stem outgrows its segment, so a new one is made (a
    // stem that fits is written in place: PoolStem.ASmallStemSavedAgainStaysInItsSegment).
    const std::string first = "x.0 = 1; x.1 = 'x'; y.0 = 2; y.1 = 'y'; y.2 = 'y'; z.0 = 1; z.1 = 'z';";
    const std::string set = "x.0 = 1; x.1 = copies('x', 5000); y.0 = 2; y.1 = copies('y', 5000); y.2 = 'y';"
                            "z.0 = 1; z.1 = copies('z', 5000);";
    ASSERT_EQ(Rexx(first + "return KvSave('x. y. z.')"), "0");
    EXPECT_EQ(FirstName(kStemBase, 0), "X.1");
    EXPECT_EQ(FirstName(kStemBase, 1), "Y.1");
    EXPECT_EQ(FirstName(kStemBase, 2), "Z.1");

    ASSERT_EQ(Rexx(set + "return KvSave('z.')"), "0");   // last: destroyed, numbered 002 again
    EXPECT_EQ(Rexx(set + "z.1 = copies('z', 9000); return KvSave('z.')"), "0");
    EXPECT_EQ(FirstName(kStemBase, 2), "Z.1");
    EXPECT_FALSE(Exists(kStemBase, 3));

    ASSERT_EQ(Rexx(set + "return KvSave('y.')"), "0");   // between: 003 behind Z
    EXPECT_FALSE(Exists(kStemBase, 1));
    EXPECT_EQ(FirstName(kStemBase, 3), "Y.1");
    {
        Segment x(kStemBase, 0), z(kStemBase, 2), y(kStemBase, 3);
        EXPECT_EQ(x->nextNumber, 2u);
        EXPECT_EQ(x->hasNext, 1u);
        EXPECT_EQ(z->nextNumber, 3u);
        EXPECT_EQ(z->hasNext, 1u);
        EXPECT_EQ(y->hasNext, 0u);
    }

    ASSERT_EQ(Rexx(set + "x.1 = copies('x', 9000); return KvSave('x.')"), "0");   // first: 000 again, in front, next number 2
    Segment x(kStemBase, 0), z(kStemBase, 2), y(kStemBase, 3);
    EXPECT_EQ(StemPrefix(x.get()), "X.");
    EXPECT_EQ(x->nextNumber, 2u);
    EXPECT_EQ(x->hasNext, 1u);
    EXPECT_EQ(x->number, 0u);
}

// The segment is made from the first 1,024 elements' usual length and the
// elements are written into it as they come. Where the rest of the stem
// belies that guess, the segment is made again at the elements' exact
// size; either way every value is kept byte for byte, the segment holds
// little more than its elements, and a save of it again reads the same.
TEST_F(PoolStem, ValuesThatBelieTheFirstBatchKeepEveryByteInASegmentOfTheirSize) {
    struct Case {
        const char *what;
        int count;
        const char *rexx;             // sets s.i
        std::string (*value)(int i);  // the same in C++
        bool exact;                   // the guess was wrong: the segment was made again
    } cases[] = {
        {"values alike", 5000, "s.i = copies(d2c(97 + i // 26), 20 + i // 81)",
         [](int i) { return std::string(20 + i % 81, static_cast<char>(97 + i % 26)); }, false},
        {"one long value early", 3000, "if i = 5 then s.i = copies('L', 300000); else s.i = copies('v', 10 + i // 7)",
         [](int i) { return i == 5 ? std::string(300000, 'L') : std::string(10 + i % 7, 'v'); }, false},
        {"short first, long later", 3000, "if i <= 1024 then s.i = 's'; else s.i = copies(d2c(i // 256), 1000)",
         [](int i) { return i <= 1024 ? std::string(1, 's') : std::string(1000, static_cast<char>(i % 256)); }, true},
        {"long first, short later", 21000, "if i <= 1024 then s.i = copies('l', 100); else s.i = 'x'",
         [](int i) { return i <= 1024 ? std::string(100, 'l') : std::string(1, 'x'); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DestroyPool();
        std::vector<std::string> expected;
        uint64_t used = kSegmentHeader + kStemHeader;
        for (int i = 1; i <= c.count; ++i) {
            expected.push_back(c.value(i));
            used += kElementHeader + expected.back().size();
        }
        const std::string count = std::to_string(c.count);
        ASSERT_EQ(Rexx("do i = 1 to " + count + "; " + c.rexx + "; end; s.0 = " + count + "; return KvSave('s.')"), "0");
        {
            Segment seg(kStemBase, 0);
            ASSERT_TRUE(seg);
            EXPECT_EQ(StemValues(seg.get()), expected);
            EXPECT_EQ(seg->freeOffset, used);
            if (c.exact) {
                EXPECT_EQ(seg->freeBytes, 0u);
            } else {
                EXPECT_LE(seg->freeBytes, used / 16 + 8192);
            }
        }
        ASSERT_EQ(Rexx("do i = 1 to " + count + "; " + c.rexx + "; end; s.0 = " + count + "; return KvSave('s.')"), "0");
        Segment again(kStemBase, 0);
        ASSERT_TRUE(again);
        EXPECT_EQ(StemValues(again.get()), expected);
    }
}

// A small stem saved again with elements that fit its segment is written in
// place, journaled: the same segment, the new elements, and nothing made.
TEST_F(PoolStem, ASmallStemSavedAgainStaysInItsSegment) {
    ASSERT_EQ(Rexx("s.0 = 3; s.1 = 'one'; s.2 = 'two'; s.3 = 'three'; return KvSave('s.')"), "0");
    void *before = nullptr;
    {
        Segment seg(kStemBase, 0);
        before = seg.get();
    }
    ASSERT_EQ(Rexx("s.0 = 2; s.1 = 'uno'; s.2 = ''; return KvSave('s.')"), "0");
    {
        Segment seg(kStemBase, 0);
        EXPECT_EQ(seg.get(), before);
    }
    EXPECT_FALSE(Exists(kStemBase, 1));
    EXPECT_EQ(Rexx("drop s.; r = KvLoad('s.'); return r s.0 s.1 '[' || s.2 || ']' s.3"), "0 2 uno [] S.3");
}
