// Killing a `regina` process at each system call of a pool call in turn
// (KORVANE_TEST_KILL_AT), then checking from fresh processes that the
// session goes on: what other processes saved is still there, a save, a load
// and a clear work, and nothing is left in /dev/shm once every process has
// ended. The calls cover the creation of the lock, of the segment table and
// of segments, the destruction of segments and getting them by name.
#include "platform/names.h"
#include "rexx_harness.h"
#include "session_objects.h"
#include "test_names.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <unistd.h>

namespace {

const std::string kPoolTool = std::string(KORVANE_BINARY_DIR) + "/korvane-pool";

const char kPrologue[] =
    "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\n"
    "call KvLoadFuncs\n";

// Saves, loads and clears values of its own; says what it got.
const char kCheck[] =
    "b = 'new'; t.0 = 1; t.1 = 'one'\n"
    "r1 = KvSave('B T.')\n"
    "drop b t.\n"
    "r2 = KvLoad('B T.')\n"
    "r3 = KvClearVars()\n"
    "say r1 r2 r3 b t.0 t.1\n";
const char kCheckSays[] = "0 0 0 new 1 one\n";

// A session of its own for each kill, so that no case sees another's objects.
void FreshSession() {
    setenv("XDG_RUNTIME_DIR", TempFolder().c_str(), 1);
    ResetRuntimeFolder();
}

ProcessOutcome Regina(const std::string &body) { return RunReginaScript(kPrologue + body, {}, 60); }

ProcessOutcome RunTool(const std::vector<std::string> &args) {
    std::vector<std::string> argv{kPoolTool};
    argv.insert(argv.end(), args.begin(), args.end());
    return WaitProcess(StartProgram(argv), 60);
}

// `korvane-pool keep` as the pool's host, with OLD saved under it.
StartedProcess StartKeeper() {
    StartedProcess keeper = StartProgram({kPoolTool, "keep"});
    for (int i = 0; i < 500; ++i) {
        if (RunTool({"set", "OLD", "oldvalue"}).exitCode == 0) break;
        usleep(10000);
    }
    return keeper;
}

void StopKeeper(const StartedProcess &keeper) {
    RunTool({"stop"});
    WaitProcess(keeper, 30);
}

struct KillCase {
    const char *what;
    bool underKeeper;      // the pool lives in a keeper and holds OLD
    const char *setup;     // run to its end before the victim, or null
    const char *victim;    // killed at each of its system calls in turn
};

const KillCase kCases[] = {
    // The first call of a session makes the lock, the table and the
    // segments of both chains.
    {"first save of a session", false, nullptr,
     "a = 'x'; s.0 = 2; s.1 = 'a'; s.2 = 'b'\n"
     "call KvSave 'A S.'\n"},
    // A new stem segment of 556 KB, and the replacement of a stem's
    // segment (its old object destroyed or kept as a spare).
    {"save of a large stem and a replaced stem", true,
     "s.0 = 2; s.1 = 'a'; s.2 = 'b'; call KvSave 'S.'\n",
     "s.0 = 3; s.1 = 'a'; s.2 = 'b'; s.3 = 'c'\n"
     "w.0 = 1000; do i = 1 to 1000; w.i = 'w' i; end\n"
     "call KvSave 'S. W.'\n"},
    // Getting every segment by name and giving the references back.
    {"load of every chain", true,
     "s.0 = 2; s.1 = 'a'; s.2 = 'b'; w.0 = 300; do i = 1 to 300; w.i = i; end\n"
     "call KvSave 'S. W.'\n",
     "call KvLoad 'OLD S. W.'\n"},
    // Destroying every segment of the pool (the keeper makes a new one).
    {"clear", true,
     "s.0 = 2; s.1 = 'a'; s.2 = 'b'; w.0 = 300; do i = 1 to 300; w.i = i; end\n"
     "call KvSave 'S. W.'\n",
     "call KvClearVars\n"},
};

void PrintTo(const KillCase &c, std::ostream *os) { *os << c.what; }

class CrashPoints : public testing::TestWithParam<KillCase> {};

TEST_P(CrashPoints, EveryKillLeavesASoundSession) {
    const KillCase &c = GetParam();
    int kills = 0;
    for (int n = 1; n < 2000; ++n) {
        SCOPED_TRACE("killed at system call " + std::to_string(n));
        FreshSession();
        StartedProcess keeper;
        if (c.underKeeper) keeper = StartKeeper();
        if (c.setup) {
            ASSERT_EQ(Regina(c.setup).exitCode, 0);
        }

        setenv("KORVANE_TEST_KILL_AT", ("any:" + std::to_string(n)).c_str(), 1);
        const ProcessOutcome victim = Regina(c.victim);
        unsetenv("KORVANE_TEST_KILL_AT");
        ASSERT_TRUE(victim.exitCode == 0 || victim.exitCode == 128 + SIGKILL) << victim.exitCode << victim.err;

        if (c.underKeeper && std::string(c.victim).find("KvClearVars") == std::string::npos) {
            const ProcessOutcome old = RunTool({"get", "OLD"});
            EXPECT_EQ(old.out, "oldvalue");
        }
        EXPECT_EQ(Regina(kCheck).out, kCheckSays);
        if (c.underKeeper) StopKeeper(keeper);
        const std::vector<std::string> left = SessionObjectsLeft();
        EXPECT_TRUE(left.empty()) << left.front();
        if (victim.exitCode == 0) break;   // no system call left to kill it at
        ++kills;
        if (testing::Test::HasFailure()) break;
    }
    EXPECT_GT(kills, 10) << "the kill points were not reached";
}

INSTANTIATE_TEST_SUITE_P(Calls, CrashPoints, testing::ValuesIn(kCases),
                         NamedByWhat());

}  // namespace
