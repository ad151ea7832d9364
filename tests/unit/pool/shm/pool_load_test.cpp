// KvLoad through real Regina in this process, and round trips of values
// that scripts care about.
#include "platform/named_memory.h"
#include "platform/syscalls.h"
#include "pool_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace pooltest;
using namespace pool;

namespace {

class PoolLoad : public FreshPoolTest {};

const char *kFiles = "drop files.; files. = 'dflt'; files.0 = 2; files.1 = 'a.eml'; files.2 = 'b.eml';";

}  // namespace

TEST_F(PoolLoad, EmptyListsAndWrongCalls) {
    EXPECT_EQ(Rexx("return KvLoad('')"), "2");           // no pool
    EXPECT_EQ(Rexx("drop vyrovars; return KvLoad()"), "2");
    ASSERT_EQ(Rexx("return KvSave('')"), "0");
    EXPECT_EQ(Rexx("return KvLoad('   ')"), "0");
    EXPECT_EQ(Rexx("drop vyrovars; return KvLoad()"), "0");
    EXPECT_EQ(Rexx("return KvLoad(, )"), "0");           // an omitted argument: an empty list
    EXPECT_EQ(Rexx("return KvLoad(a, b)"), "4");
}

TEST_F(PoolLoad, SimpleNamesStopAtTheFirstMissingOne) {
    ASSERT_EQ(Rexx("mailer = 'm'; a = 1; x = 2; return KvSave('mailer a x')"), "0");
    TraceCapture trace;
    EXPECT_EQ(Rexx("drop a b x mailer; r = KvLoad('a b x mailer'); return r a symbol('X')"), "0 1 LIT");
    EXPECT_TRUE(HasLine(Lines(trace), "Variable B not saved"));
    EXPECT_EQ(Rexx("drop mailer; r = KvLoad('mailer'); return r mailer"), "0 m");
    // A word no name of the pool can match: reported cut to 255, and the list ends.
    const std::string longWord(300, 'w');
    EXPECT_EQ(Rexx("drop a; r = KvLoad('" + longWord + " a'); return r symbol('A')"), "0 LIT");
    auto lines = Lines(trace);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
        return l.rfind("Variable " + std::string(40, 'W'), 0) == 0;
    }));
}

TEST_F(PoolLoad, StemReferencesRestoreTheWholeStem) {
    ASSERT_EQ(Rexx(std::string(kFiles) + "return KvSave('files.')"), "0");
    for (const char *word : {"files.", "files.7", "FILES.ANY"}) {
        EXPECT_EQ(Rexx(std::string("drop files.; r = KvLoad('") + word +
                       "'); return r files.0 files.1 files.2 files.9"),
                  "0 2 a.eml b.eml dflt")
            << word;
    }
    // Named twice: loaded twice.
    TraceCapture trace;
    EXPECT_EQ(Rexx("drop files.; return KvLoad('files. files.')"), "0");
    auto lines = Lines(trace);
    // The count's record: 24 bytes, FILES.0 and its NUL, the value, rounded up to 40: room for 8.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "FILES.0 = |2|, Length = 1,8"), 2);
}

TEST_F(PoolLoad, StemsWithoutValueCountOrSegment) {
    // No value of its own: the first pass misses FILES., the second loads FILES.0 and the elements.
    ASSERT_EQ(Rexx("drop files.; files.0 = 1; files.1 = 'one'; return KvSave('files.')"), "0");
    TraceCapture trace;
    EXPECT_EQ(Rexx("drop files.; r = KvLoad('files.'); return r files.0 files.1"), "0 1 one");
    EXPECT_TRUE(HasLine(Lines(trace), "Variable FILES. not saved"));

    // Counts that save no elements restore FILES.0 and the default only.
    for (const char *count : {"0", "-2", "'abc'"}) {
        DestroyPool();
        ASSERT_EQ(Rexx(std::string("drop files.; files. = 'd'; files.0 = ") + count +
                       "; files.1 = 'e'; return KvSave('files.')"),
                  "0");
        EXPECT_EQ(Rexx("drop files.; r = KvLoad('files.'); return r files.0 files.1"),
                  std::string("0 ") + (count[0] == '\'' ? "abc" : count) + " d")
            << count;
    }

    // A count without its segment: traced, and the list goes on.
    DestroyPool();
    ASSERT_EQ(Rexx(std::string(kFiles) + "after = 'yes'; return KvSave('files. after')"), "0");
    {
        Segment stem(kStemBase, 0);
        POOLSEG *raw = stem.get();
        NamedMemoryDestroy(raw);   // as a clear would, for this segment only
    }
    EXPECT_EQ(Rexx("drop files. after; r = KvLoad('files. after'); return r files.0 files.1 after"),
              "0 2 dflt yes");
    EXPECT_TRUE(HasLine(Lines(trace), "Variables for stem. FILES. not found"));

    // No entry at all for the stem: both passes miss, the list stops.
    EXPECT_EQ(Rexx("drop q. after; r = KvLoad('q. after'); return r symbol('AFTER')"), "0 LIT");
    auto lines = Lines(trace);
    EXPECT_TRUE(HasLine(lines, "Variable Q. not saved"));
    EXPECT_TRUE(HasLine(lines, "Variable Q.0 not saved"));
}

TEST_F(PoolLoad, ListFromVyrovarsOnEveryPath) {
    // Run under the sanitizers, a leaked list would be reported.
    EXPECT_EQ(Rexx("vyrovars = 'a'; return KvLoad()"), "2");
    ASSERT_EQ(Rexx("a = 1; b = 2; vyrovars = 'a b'; return KvSave()"), "0");
    EXPECT_EQ(Rexx("drop a b; vyrovars = 'a b'; r = KvLoad(); return r a b"), "0 1 2");
    EXPECT_EQ(Rexx("vyrovars = 'a' || '09'x; return KvSave()"), "8");
    EXPECT_EQ(Rexx("vyrovars = 'nothere a'; return KvLoad()"), "0");
}

TEST_F(PoolLoad, RoundTripsInThisProcess) {
    ASSERT_EQ(Rexx("all = xrange('00'x, 'ff'x); empty = ''; big = copies('0123456789', 100000);"
                   "do i = 1 to 100000; s.i = 'v' || i; end; s.0 = 100000;"
                   "return KvSave('all empty big s.')"),
              "0");
    EXPECT_EQ(Rexx("drop all empty big s.; r = KvLoad('all empty big s.');"
                   "ok = (all == xrange('00'x, 'ff'x)) (empty == '') (length(empty)) "
                   "(big == copies('0123456789', 100000)) s.0 (s.1 == 'v1') (s.100000 == 'v100000');"
                   "return r ok"),
              "0 1 1 0 1 100000 1 1");
    // Saved again with fewer elements: the old ones are gone.
    ASSERT_EQ(Rexx("drop s.; s.0 = 2; s.1 = 'n1'; s.2 = 'n2'; return KvSave('s.')"), "0");
    EXPECT_EQ(Rexx("drop s.; r = KvLoad('s.'); return r s.0 s.1 s.2 symbol('S.3')"), "0 2 n1 n2 LIT");
}

// Two stems in one list attach the stem chain once: loading X. and Y.
// together takes the shared-memory table exactly as often as loading X.
// alone (every get and every give-back takes it), and both stems arrive.
TEST_F(PoolLoad, TwoStemsAttachTheStemChainOnce) {
    ASSERT_EQ(Rexx("x.0 = 1; x.1 = 'ex'; y.0 = 1; y.1 = 'why'; return KvSave('x. y.')"), "0");
    // Once mapped, a segment behind 000 is attached from this process's cache.
    ASSERT_EQ(Rexx("return KvLoad('x. y.')"), "0");
    const long before = SysCallCount(Sys::flock);
    ASSERT_EQ(Rexx("return KvLoad('x.')"), "0");
    const long one = SysCallCount(Sys::flock) - before;
    ASSERT_EQ(Rexx("return KvLoad('x.')"), "0");
    const long oneAgain = SysCallCount(Sys::flock) - before - one;
    ASSERT_EQ(one, oneAgain);   // the measure is steady
    const long mid = SysCallCount(Sys::flock);
    EXPECT_EQ(Rexx("drop x. y.; r = KvLoad('x. y.'); return r x.1 y.1"), "0 ex why");
    EXPECT_EQ(SysCallCount(Sys::flock) - mid, one);
}

// A load of one word copies what it reads and lets the lock go before it
// sets a variable; a load of several words, one of more than a snapshot
// holds, and any load while a trace reader is there sets them from the
// pool. Each case gives the same answer and variables both ways.
TEST_F(PoolLoad, OneWordFromACopyLoadsAsFromThePool) {
    ASSERT_EQ(Rexx("a = 'alpha'; e = ''; s. = 'sdef'; s.0 = 3; s.1 = 'one'; s.2 = ''; s.3 = copies('3', 300);"
                   "t.0 = 0; n. = 'only default'; big.0 = 2; big.1 = copies('b', 700000); big.2 = copies('c', 700000);"
                   "return KvSave('a e s. t. n. big.')"),
              "0");
    const struct {
        const char *what, *script, *want;
    } cases[] = {
        {"a simple name", "drop a; r = KvLoad('a'); return r a", "0 alpha"},
        {"an empty value", "e = 'x'; r = KvLoad(' e '); return r '[' || e || ']'", "0 []"},
        {"a missing name", "drop zz; r = KvLoad('zz'); return r symbol('ZZ')", "0 LIT"},
        {"a stem with elements",
         "drop s.; r = KvLoad('s.'); return r s.0 s.1 '[' || s.2 || ']' length(s.3) s.4", "0 3 one [] 300 sdef"},
        {"a stem saved with none", "drop t.; r = KvLoad('t.'); return r t.0 symbol('T.1')", "0 0 LIT"},
        {"a stem of its default only", "drop n.; r = KvLoad('n.'); return r n.7", "0 only default"},
        {"a stem larger than a copy", "drop big.; r = KvLoad('big.'); return r big.0 length(big.1) left(big.2, 1)",
         "0 2 700000 c"},
        {"two words", "drop a s.; r = KvLoad('a s.'); return r a s.1", "0 alpha one"},
    };
    for (const auto &c : cases) {
        const std::string plain = Rexx(c.script);
        std::string traced;
        {
            TraceCapture trace;
            traced = Rexx(c.script);
        }
        EXPECT_EQ(plain, c.want) << c.what;
        EXPECT_EQ(traced, c.want) << c.what << ", with a trace reader";
    }
}
