// One table of pool cases, run against both engines: named shared memory
// (KORVANE_POOL unset) and a Redis server of the test's own. Each case is a
// separate `regina` run that starts from an empty pool, so the same script
// gives the same answer on both: what a user who switches the setting
// expects.
#include "redis_server.h"
#include "rexx_harness.h"
#include "trace_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *kPrologue =
    "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\n"
    "call KvLoadFuncs\n"
    "call KvClearVars\n";
// A hand-over's: the pool as the saver before left it.
const char *kHandOverPrologue =
    "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\n"
    "call KvLoadFuncs\n";

struct PoolCase {
    const char *name;
    const char *body;
    const char *said;                      // what the script says
    std::vector<const char *> traced;      // lines (or line starts, ending in '*') the trace must hold
    // The lines where the engines word a case each their own way: the
    // trace of shared memory, and of Redis.
    std::vector<const char *> tracedInMemory = {}, tracedOnRedis = {};
};

const PoolCase kCases[] = {
    {"ScalarsAndAStemRoundTrip",
     "count = 3; mailer = 'Kv Mail'\n"
     "files. = 'none'; files.0 = 2; files.1 = 'a.eml'; files.2 = 'b.eml'\n"
     "r1 = KvSave('count Mailer FILES.')\n"
     "drop count mailer files.\n"
     "r2 = KvLoad('COUNT mailer files.7')\n"   // any element name stands for the stem
     "say r1 r2 count mailer files.0 files.1 files.2 files.3\n",
     "0 0 3 Kv Mail 2 a.eml b.eml none",
     {"Saving variable(s): count Mailer FILES.", "MAILER = |Kv Mail|, Length = *"}},
    {"EveryByteValueInAScalarAndInElements",
     "all = xrange('00'x, 'ff'x)\n"
     "b.0 = 2; b.1 = all; b.2 = reverse(left(all, 255))\n"   // an element of exactly 256 bytes
     "r1 = KvSave('ALL B.')\n"
     "drop all b.\n"
     "r2 = KvLoad('ALL B.')\n"
     "x = xrange('00'x, 'ff'x)\n"
     "say r1 r2 (all == x) (b.1 == x) (b.2 == reverse(left(x, 255))) length(b.1) b.0\n",
     "0 0 1 1 1 256 2",
     {}},
    {"AMegabyteValueAndAHundredThousandElements",
     "numeric digits 20\n"
     "big = copies(xrange('00'x, 'ff'x), 4096)\n"
     "s.0 = 100000\n"
     "do i = 1 to 100000; s.i = i * 7; end\n"
     "r1 = KvSave('BIG S.')\n"
     "drop big s.\n"
     "r2 = KvLoad('BIG S.')\n"
     "sum = 0\n"
     "do i = 1 to s.0; sum = sum + s.i; end\n"
     "say r1 r2 (big == copies(xrange('00'x, 'ff'x), 4096)) s.0 s.1 s.100000 sum\n",
     "0 0 1 100000 7 700000 35000350000",
     {}},
    {"AMissingNameEndsTheList",
     "a = 1; x = 3\n"
     "r1 = KvSave('A X')\n"
     "drop a x\n"
     "say r1 KvLoad('A B X') symbol('A') symbol('X')\n",
     "0 0 VAR LIT",
     {"Variable B not saved"}},
    {"NoPoolAnswersTwo",
     "say KvLoad('A') KvDispVars() KvClearVars()\n",
     "2 2 2",
     {},
     {"Get error for shared memory: 2"},
     {"Redis server redis+unix://* holds no pool *"}},
    {"ACountThatIsNoNumberSavesNoElements",
     "s.0 = 'abc'; s.1 = 'one'\n"
     "r1 = KvSave('S.')\n"
     "drop s.\n"
     "say r1 KvLoad('S.') s.0 s.1\n",
     "0 0 abc S.1",
     {"Invalid stem.0 value of abc from S.0"}},
    {"AFailedStemSaveKeepsTheStemSavedBefore",   // the names before it are saved
     "s. = 'd'; s.0 = 1; s.1 = 'old'; a = 'A'\n"
     "r1 = KvSave('S.')\n"
     "s.0 = 999999999; s.1 = 'new'\n"
     "r2 = KvSave('A S.')\n"
     "drop s. a\n"
     "say r1 r2 KvLoad('S. A') s.0 s.1 s.2 s.9 a\n",
     "0 2 0 1 old d d A",
     {}},
    {"WrongArgumentCountsAnswerFour",
     "say KvSave('a', 'b') KvLoad('a', 'b') KvDispVars('x') KvClearVars('x')\n",
     "4 4 4 4",
     {}},
    {"ANameTheInterpreterRejectsKeepsWhatCameBefore",
     "a = 1\n"
     "r1 = KvSave('A B' || '09'x || 'C')\n"   // the tab belongs to the name
     "drop a\n"
     "say r1 KvLoad('A') a\n",
     "8 0 1",
     {"RexxVarPool Return: 8"}},
    {"ANameOver255CharactersAnswersFour",
     "a = 1\n"
     "say KvSave('A' copies('N', 256)) KvLoad('A') a\n",
     "4 0 1",
     {}},
    {"TheListComesFromVyrovars",
     "vyrovars = 'P Q'; p = 1; q = 2\n"
     "r1 = KvSave()\n"
     "drop p q\n"
     "say r1 KvLoad() p q\n",
     "0 0 1 2",
     {}},
    {"SavingAVariableWithoutValueTakesItOut",
     "a = 1\n"
     "call KvSave 'A'\n"
     "drop a\n"
     "say KvSave('A') KvLoad('A') symbol('A')\n",
     "0 0 LIT",
     {"Variable A not saved"}},
    {"AStemSavedAgainReplacesItsElements",
     "s.0 = 3; s.1 = 'a'; s.2 = 'b'; s.3 = 'c'\n"
     "call KvSave 'S.'\n"
     "drop s.\n"
     "s.0 = 1; s.1 = 'z'\n"
     "call KvSave 'S.'\n"
     "drop s.\n"
     "say KvLoad('S.') s.0 s.1 s.2\n",
     "0 1 z S.2",
     {}},
    {"AHugeCountAnswersTwo",
     "s.0 = 999999999\n"
     "say KvSave('S.')\n",
     "2",
     {}},
    {"TheDumpShowsEveryVariableAndElement",
     "a = 'xyz'; s.0 = 1; s.1 = 'e1'\n"
     "call KvSave 'A S.'\n"
     "say KvDispVars()\n",
     "0",
     {"====> VyDispVars entered", "   A = xyz, length: 3,3 this:*", "   S.1 = e1, length: 2,2 this:*"}},
    {"ClearingEndsThePoolForTheNextCalls",
     "v = 'kept'\n"
     "call KvSave 'V'\n"
     "say KvClearVars() KvLoad('V') KvClearVars() KvSave('') KvLoad('')\n",
     "0 2 2 0 0",
     {}},
};

// A save in one process and a load in a fresh one: what a script that saves
// once and ends leaves for the next.
struct HandOverCase {
    const char *name;
    const char *saver;
    const char *loader;
    const char *saved;    // what the saver says
    const char *loaded;   // what the loader says
};

// The values of the first case, built alike by saver and loader: elements of
// these lengths, each its own rotation of every byte value (NUL included),
// then one element of exactly the 256 byte values.
#define KV_LONG_VALUES                                                  \
    "all = xrange('00'x, 'ff'x)\n"                                      \
    "lengths = '257 300 4000 100000 1000000'\n"                         \
    "w.0 = words(lengths) + 1\n"                                        \
    "do k = 1 to words(lengths)\n"                                      \
    "  turn = substr(all, k * 37 + 1) || left(all, k * 37)\n"           \
    "  w.k = left(copies(turn, word(lengths, k) % 256 + 1), word(lengths, k))\n" \
    "end\n"                                                             \
    "k = w.0; w.k = all\n"

// The second: 2,500 elements, short ones, then from the 1,001st every 150th
// a megabyte that begins with its number: the pushes are cut first by
// their count of values, then by their bytes.
#define KV_MANY_VALUES                                                  \
    "n = 2500\n"                                                        \
    "do k = 1 to n\n"                                                   \
    "  if k > 1000 & k // 150 = 0 then w.k = k || copies(d2c(k // 256), 1000000 - length(k))\n" \
    "  else w.k = 'e'k\n"                                               \
    "end\n"

const HandOverCase kLongElementCases[] = {
    {"ElementsOfAnyLengthComeBackWhole",
     KV_LONG_VALUES
     "s. = 'none'; s.0 = w.0\n"
     "do k = 1 to w.0; s.k = w.k; end\n"
     "say KvSave('S.')\n",
     KV_LONG_VALUES
     "r = KvLoad('S.')\n"
     "bad = ''\n"
     "do k = 1 to w.0; if s.k \\== w.k & words(bad) < 5 then bad = bad k; end\n"
     "say r s.0 length(s.1) length(s.2) length(s.3) length(s.4) length(s.5) length(s.6) s.7 'bad:'bad\n",
     "0",
     "0 6 257 300 4000 100000 1000000 256 none bad:"},
    {"ManyLongElementsKeepTheirOrderAcrossPushes",
     KV_MANY_VALUES
     "s.0 = n\n"
     "do k = 1 to n; s.k = w.k; end\n"
     "say KvSave('S.')\n",
     KV_MANY_VALUES
     "r = KvLoad('S.')\n"
     "bad = ''; total = 0\n"
     "do k = 1 to n; total = total + length(s.k); if s.k \\== w.k & words(bad) < 5 then bad = bad k; end\n"
     "say r s.0 total 'bad:'bad\n",
     "0",
     "0 2500 10011343 bad:"},
};

struct Engine {
    const char *name;
    bool redis;
};
void PrintTo(const Engine &e, std::ostream *os) { *os << e.name; }

std::string Strip(std::string t) {
    if (!t.empty() && t[0] == '[') {
        const size_t close = t.find("] ");
        if (close != std::string::npos) t = t.substr(close + 2);
    }
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
}

// A line as wanted: its text, where each '*' stands for any characters.
bool Matches(const std::string &line, const std::string &want) {
    size_t at = 0, from = 0;
    for (bool first = true;; first = false) {
        const size_t star = want.find('*', from);
        const std::string part = want.substr(from, star == std::string::npos ? std::string::npos : star - from);
        if (star == std::string::npos)
            return line.size() >= at + part.size() && line.compare(line.size() - part.size(), part.size(), part) == 0 &&
                   (!first || line == part);
        const size_t found = first ? (line.rfind(part, 0) == 0 ? 0 : std::string::npos) : line.find(part, at);
        if (found == std::string::npos) return false;
        at = found + part.size();
        from = star + 1;
    }
}

bool Holds(const std::vector<std::string> &lines, const std::string &want) {
    for (const std::string &l : lines)
        if (Matches(l, want)) return true;
    return false;
}

class PoolTable : public testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (!GetParam().redis) return;
        if (const std::string why = RedisServer::Missing(); !why.empty()) GTEST_SKIP() << why;
        server_ = std::make_unique<RedisServer>();
    }
    std::string Setting() const { return server_ ? server_->UnixUrl() : ""; }
    std::unique_ptr<RedisServer> server_;
};

std::string Said(const ProcessOutcome &r) {
    std::string said = r.out;
    while (!said.empty() && said.back() == '\n') said.pop_back();
    return said;
}

TEST_P(PoolTable, EveryCaseAnswersAlike) {
    TraceCapture trace;
    ASSERT_TRUE(trace.ok());
    ScopedEnv env({{"KORVANE_POOL", Setting()}});
    for (const PoolCase &c : kCases) {
        SCOPED_TRACE(c.name);
        trace.Take();
        const ProcessOutcome r = RunReginaScript(std::string(kPrologue) + c.body, {}, 120);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Said(r), c.said) << r.err;
        std::vector<const char *> wanted = c.traced;
        for (const char *want : server_ ? c.tracedOnRedis : c.tracedInMemory) wanted.push_back(want);
        std::vector<std::string> lines;
        for (int tries = 0; tries < 50; ++tries) {
            for (const std::string &t : trace.TakeTexts()) lines.push_back(Strip(t));
            bool all = true;
            for (const char *want : wanted) all = all && Holds(lines, want);
            if (all) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (const char *want : wanted) EXPECT_TRUE(Holds(lines, want)) << "no trace line " << want;
    }
    // The last case leaves a pool: on Redis it is the server's, under the pool's prefix.
    if (server_) {
        const std::vector<std::string> keys = server_->Command({"KEYS", "*"});
        ASSERT_FALSE(keys.empty());
        for (const std::string &k : keys) EXPECT_EQ(k.rfind("korvane:{", 0), 0u) << k;
    }
}

// On shared memory the pool lives while a process holds it: a keeper
// (korvane-pool keep) holds it from before the first saver to the end.
class PoolKeeper {
public:
    PoolKeeper() { started_ = WaitProcess(StartProgram({kPoolTool, "keep", "--daemon"}), 30).exitCode == 0; }
    ~PoolKeeper() { WaitProcess(StartProgram({kPoolTool, "stop"}), 30); }
    PoolKeeper(const PoolKeeper &) = delete;
    PoolKeeper &operator=(const PoolKeeper &) = delete;
    bool started() const { return started_; }

private:
    static inline const std::string kPoolTool = std::string(KORVANE_BINARY_DIR) + "/korvane-pool";
    bool started_ = false;
};

TEST_P(PoolTable, LongElementsComeBackWholeInAnotherProcess) {
    ScopedEnv env({{"KORVANE_POOL", Setting()}});
    std::optional<PoolKeeper> keeper;
    if (!GetParam().redis) {
        ASSERT_TRUE(keeper.emplace().started());
    }
    for (const HandOverCase &c : kLongElementCases) {
        SCOPED_TRACE(c.name);
        const ProcessOutcome saved = RunReginaScript(std::string(kHandOverPrologue) + c.saver, {}, 120);
        EXPECT_EQ(saved.exitCode, 0) << saved.err;
        EXPECT_EQ(Said(saved), c.saved) << saved.err;
        const ProcessOutcome loaded = RunReginaScript(std::string(kHandOverPrologue) + c.loader, {}, 120);
        EXPECT_EQ(loaded.exitCode, 0) << loaded.err;
        EXPECT_EQ(Said(loaded), c.loaded) << loaded.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, PoolTable,
                         testing::Values(Engine{"SharedMemory", false}, Engine{"Redis", true}),
                         [](const testing::TestParamInfo<Engine> &i) { return std::string(i.param.name); });

}  // namespace
