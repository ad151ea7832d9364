// Stems and pools of any size: long and binary element values saved by one
// process and loaded by another, byte for byte; a million short elements
// within twice what they hold; many names in one save; limits answered at once.
#include "platform/syscalls.h"
#include "pool_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>

using namespace pooltest;
using namespace pool;

namespace {

class PoolSizes : public FreshPoolTest {};

}  // namespace

// REXX that sets L. to the elements under test: lengths around the old
// 256-character limit and far beyond, and every byte value.
const char *kLongElements =
    "l.1 = copies('a', 257); l.2 = copies('b', 300); l.3 = copies('c', 4000);"
    "l.4 = copies('0123456789', 10000); l.5 = copies('e', 1000000); l.6 = xrange('00'x, 'ff'x);"
    "l.7 = ''; l.8 = copies('00'x, 300); l.0 = 8;";

TEST_F(PoolSizes, LongAndBinaryElementsGoFromOneProcessToAnotherByteForByte) {
    ASSERT_EQ(Rexx("held = 1; return KvSave('held')"), "0");   // this process holds the pool
    const ProcessOutcome saved = RunReginaScript(std::string(kPoolPrologue) + kLongElements + "say KvSave('l.')");
    ASSERT_EQ(saved.out, "0\n") << saved.err;
    // Loaded here, compared with the same values made again.
    EXPECT_EQ(Rexx(std::string(kLongElements) +
                   "do i = 1 to 8; want.i = l.i; end; drop l.; r = KvLoad('l.'); if l.0 \\== 8 then return 'count' l.0;"
                   "do i = 1 to 8; if l.i \\== want.i then return 'element' i length(l.i); end; return r"),
              "0");
    // And back: saved here, loaded by another process.
    ASSERT_EQ(Rexx(std::string(kLongElements) + "l.6 = reverse(l.6); return KvSave('l.')"), "0");
    const ProcessOutcome loaded = RunReginaScript(
        std::string(kPoolPrologue) + kLongElements +
        "l.6 = reverse(l.6); do i = 1 to 8; want.i = l.i; end; drop l.; r = KvLoad('l.');"
        "do i = 1 to 8; if l.i \\== want.i then r = r 'element' i; end; say r");
    EXPECT_EQ(loaded.out, "0\n") << loaded.err;
}

TEST_F(PoolSizes, AMillionShortElementsTakeLessThanTwiceWhatTheyHold) {
    EXPECT_EQ(Rexx("do i = 1 to 1000000; s.i = right(i, 10, 'v'); end; s.0 = 1000000; return KvSave('s.')"), "0");
    // What the pool holds: each element's name (S.1 to S.1000000) and its 10 bytes.
    long long held = 0;
    for (long long i = 1; i <= 1000000; i *= 10) held += (std::min<long long>(i * 10, 1000001) - i) * (2 + std::to_string(i).size() + 10);
    const long long bytes = PoolBytes();
    EXPECT_LT(bytes, 2 * held + 512 * 1024) << bytes << " bytes for " << held;
    EXPECT_EQ(Rexx("drop s.; r = KvLoad('s.'); return r s.0 s.1 s.999999 s.1000000"),
              "0 1000000 vvvvvvvvv1 vvvv999999 vvv1000000");
}

TEST_F(PoolSizes, TwoHundredThousandNamesInOneSave) {
    // The list is built a thousand names at a time: one at a time costs minutes.
    const std::string names =
        "names = ''; do c = 0 to 199; part = ''; do i = c * 1000 + 1 to c * 1000 + 1000; part = part 'N' || i; end;"
        "names = names part; end;";
    EXPECT_EQ(Rexx(names + "do i = 1 to 200000; call value 'N' || i, 'v' || i; end; return KvSave(names)"), "0");
    EXPECT_EQ(Rexx(names + "do i = 1 to 200000; call value 'N' || i, ''; end; r = KvLoad(names);"
                           "do i = 1 to 200000; if value('N' || i) \\== 'v' || i then return 'N' || i; end; return r"),
              "0");
    Segment seg(kScalarBase, 0);
    ASSERT_TRUE(seg);
    EXPECT_EQ(RootOf(seg.get())->names, 200000u);
}

TEST_F(PoolSizes, AStemPastTheLimitAnswersTwoAtOnceAndKeepsTheOldOne) {
    ASSERT_EQ(Rexx("s.0 = 1; s.1 = 'old'; return KvSave('s.')"), "0");
    TraceCapture trace;
    // At once: refused on the count, before any element is asked for
    // (counted in requests to the interpreter, not in time, which a loaded
    // machine may take any amount of).
    const long asked = SysCallCount(Sys::rexx_request);
    EXPECT_EQ(Rexx("s.0 = 50000001; return KvSave('s.')"), "2");
    EXPECT_EQ(SysCallCount(Sys::rexx_request) - asked, 1) << "the count's request, and no other";
    EXPECT_TRUE(HasLine(Lines(trace), "Stem S. has 50000001 elements, max is 50000000"));
    EXPECT_EQ(Rexx("drop s.; r = KvLoad('s.'); return r s.0 s.1"), "0 1 old");
}
