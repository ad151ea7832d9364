// Space in the pool is reused and given back: whatever the sequence of
// saves, the pool's objects in /dev/shm stay within twice its live data plus
// a small fixed overhead, and saving the same variables again and again
// never runs into a limit.
#include "pool_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>

using namespace pooltest;
using namespace pool;

namespace {

// Segment headers, the journal and the entries' fixed parts of a handful of
// variables, with room to spare: what does not grow with the data.
constexpr long long kFixedOverhead = 256 * 1024;

long long g_worst = 0;   // the largest excess over the bound seen, 0 when none
long long g_peak = 0;    // the most bytes the session's folder held (WHOLECHECK)

// POOLCHECK(live): after a save, compares the pool's bytes with the bound
// for `live` bytes of saved values. Returns "ok" or the bytes found.
ULONG APIENTRY PoolCheck(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING ret) {
    const long long live = argc ? std::atoll(argv[0].strptr) : 0;
    const long long bytes = PoolBytes();
    const long long excess = bytes - (2 * live + kFixedOverhead);
    if (excess > g_worst) g_worst = excess;
    std::string text = excess > 0 ? std::to_string(bytes) : "ok";
    std::snprintf(ret->strptr, 256, "%s", text.c_str());
    ret->strlength = text.size();
    return 0;
}

// WHOLECHECK(live): as POOLCHECK, for every object of the session's folder
// (segments, spares, journal, lock and table) against twice the live names
// and values plus 4 MB.
ULONG APIENTRY WholeCheck(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING ret) {
    const long long live = argc ? std::atoll(argv[0].strptr) : 0;
    const long long bytes = PoolBytes(true);
    g_peak = std::max(g_peak, bytes);
    const long long excess = bytes - (2 * live + (4ll << 20));
    if (excess > g_worst) g_worst = excess;
    std::string text = excess > 0 ? std::to_string(bytes) : "ok";
    std::snprintf(ret->strptr, 256, "%s", text.c_str());
    ret->strlength = text.size();
    return 0;
}

class PoolSpace : public ::testing::Test {
protected:
    void SetUp() override {
        DestroyPool();
        RegisterLibraryFunctions();
        RexxRegisterFunctionExe("PoolCheck", PoolCheck);
        RexxRegisterFunctionExe("WholeCheck", WholeCheck);
        g_worst = 0;
    }
    void TearDown() override { DestroyPool(); }
};

// Each sequence saves, then calls PoolCheck with the live bytes; it returns
// the first failed check, or "done".
struct Sequence {
    const char *what;
    const char *script;
};

}  // namespace

TEST_F(PoolSpace, SequencesOfSavesStayWithinTwiceTheLiveData) {
    const Sequence cases[] = {
        {"a value grown by 4,000 bytes before each of 250 saves",
         "v = ''; do i = 1 to 250; v = v || copies('g', 4000); if KvSave('v') \\== 0 then return 'save' i;"
         "  c = PoolCheck(length(v)); if c \\== 'ok' then return i c; end; return 'done'"},
        {"a large value swapped with small ones",
         "do i = 1 to 200; if i // 2 then v = copies('L', 1000000); else v = 'x';"
         "  w = i; if KvSave('v w') \\== 0 then return 'save' i;"
         "  c = PoolCheck(length(v) + length(w)); if c \\== 'ok' then return i c; end; return 'done'"},
        {"a 1 MB value beside a 1-byte one, 200 rounds",
         "do i = 1 to 200; big = copies('B', 1000000 + i); call KvSave 'big'; drop big; call KvSave 'big';"
         "  tiny = i // 10; if KvSave('tiny') \\== 0 then return 'save' i;"
         "  c = PoolCheck(length(tiny)); if c \\== 'ok' then return i c; end; return 'done'"},
        {"five variables of random sizes 0 to 7,000 bytes for 3,000 rounds",
         "call random , , 7; n = 'v1 v2 v3 v4 v5'; do i = 1 to 3000;"
         "  k = random(1, 5); call value 'v' || k, copies('r', random(0, 7000));"
         "  if KvSave(n) \\== 0 then return 'save' i;"
         "  live = 0; do j = 1 to 5; live = live + length(value('v' || j)); end;"
         "  c = PoolCheck(live); if c \\== 'ok' then return i c; end; return 'done'"},
        {"stems that grow and shrink",
         "call random , , 11; do i = 1 to 300; drop s.; s.0 = random(1, 400);"
         "  do j = 1 to s.0; s.j = j; end; if KvSave('s.') \\== 0 then return 'save' i;"
         "  live = 0; do j = 1 to s.0; live = live + 4 + length(j); end;"
         "  c = PoolCheck(live); if c \\== 'ok' then return i c; end; return 'done'"},
    };
    for (const Sequence &c : cases) {
        SCOPED_TRACE(c.what);
        DestroyPool();
        EXPECT_EQ(Rexx(std::string("v1 = ''; v2 = ''; v3 = ''; v4 = ''; v5 = '';") + c.script), "done");
        EXPECT_LE(g_worst, 0);
    }
}

// An 86 KB value saved again 9,000 times, then a stem: no limit of the
// segment table is reached, and the pool holds one copy.
TEST_F(PoolSpace, SavingTheSameValueAgainNeverExhaustsALimit) {
    EXPECT_EQ(Rexx("v = copies('s', 86000); do i = 1 to 9000; if KvSave('v') \\== 0 then return 'save' i; end;"
                   "s.0 = 2; s.1 = 'a'; s.2 = 'b'; r = KvSave('s.'); c = PoolCheck(86000 + 2 * (4 + 1));"
                   "drop v s.; return r KvLoad('v s.') length(v) s.2 c"),
              "0 0 86000 b ok");
}

// Values that cross 16 KB (a record of its own segment) and back, with new
// names saved between them: freed room of every size is taken again or
// given back, so the session's folder stays within twice the live data
// plus 4 MB however long it goes on.
TEST_F(PoolSpace, ValuesAcrossSixteenKilobytesReuseTheirRoom) {
    const Sequence cases[] = {
        {"six names saved again 400 times, 1 to 40 KB each",
         "call random , , 5; n = 'v1 v2 v3 v4 v5 v6'; do i = 1 to 6; call value 'v' || i, ''; end;"
         "do i = 1 to 400; do k = 1 to 6; call value 'v' || k, copies('s', random(1, 40000)); end;"
         "  if KvSave(n) \\== 0 then return 'save' i;"
         "  live = 0; do k = 1 to 6; live = live + 2 + length(value('v' || k)); end;"
         "  c = WholeCheck(live); if c \\== 'ok' then return i c; end; return 'done'"},
        {"one value of 16 to 306 KB saved again, a new name each round",
         "live = 0; do i = 1 to 60; big = copies('b', 16000 + (i * 7919) // 290000);"
         "  call value 'N' || i, 'new' i; if KvSave('big N' || i) \\== 0 then return 'save' i;"
         "  live = live + length('N' || i) + length(value('N' || i));"
         "  c = WholeCheck(live + 3 + length(big)); if c \\== 'ok' then return i c; end; return 'done'"},
        {"a value that grows past 16 KB and shrinks again, names between",
         "live = 0; do i = 1 to 200; v = copies('g', 1 + (i // 40) * 1000);"
         "  call value 'M' || i, i; if KvSave('v M' || i) \\== 0 then return 'save' i;"
         "  live = live + length('M' || i) + length(i);"
         "  c = WholeCheck(live + 1 + length(v)); if c \\== 'ok' then return i c; end; return 'done'"},
    };
    for (const Sequence &c : cases) {
        SCOPED_TRACE(c.what);
        DestroyPool();
        g_worst = g_peak = 0;
        EXPECT_EQ(Rexx(c.script), "done");
        EXPECT_LE(g_worst, 0);
        std::printf("%s: peak %lld bytes in the session's folder\n", c.what, g_peak);
    }
}
