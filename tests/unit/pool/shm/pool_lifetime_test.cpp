// The pool lives as long as anyone holds it: plain `regina` processes that
// save and load side by side with no keeper, ending in every order, and a
// table of kills (keeper, first saver, visitor, two at once; at system
// calls, at interpreter requests, at random instants). After each: every
// survivor answered "0" to every call and found every value it saved, none
// waited long, and nothing is left once the last holder has ended.
#include "platform/named_memory.h"
#include "platform/names.h"
#include "rexx_harness.h"
#include "session_objects.h"
#include "trace_capture.h"

#include "pool/shm/pool_core.h"
#include "pool/shm/pool_drop.h"
#include "pool/shm/pool_host.h"
#include "test_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ostream>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::string kPoolTool = std::string(KORVANE_BINARY_DIR) + "/korvane-pool";
const std::string kRunner = std::string(KORVANE_BINARY_DIR) + "/korvane-run";

// A holder's loop: args ID ROUNDS LINGER. Each round saves V<ID> and a
// 20-element stem S<ID>., wipes them and loads them back; every answer must
// be "0" and every value its own. Then it lingers (others end meanwhile) and
// checks once more that the pool still holds its last save. Exit 0 when all
// held, saying its slowest call in ms; else a line says what failed.
const char kHolder[] = R"(parse arg id rounds linger
call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'
call KvLoadFuncs
v = 'V'id; s = 'S'id'.'
slowest = 0
do i = 1 to rounds
  call value v, id'-'i
  do k = 1 to 20; call value s||k, id'-'i'-'k; end
  call value s'0', 20
  call time 'R'
  r = KvSave(v s)
  slowest = max(slowest, time('E'))
  if r <> 0 then call Fail 'save' i 'answered' r
  call Check i
end
if linger > 0 then address system 'sleep' linger
call Check rounds
say 'held' id format(slowest * 1000, , 0)
exit 0

Check: procedure expose v s id slowest
  parse arg i
  call value v, 'gone'
  do k = 1 to 20; call value s||k, 'gone'; end
  call time 'R'
  r = KvLoad(v s)
  slowest = max(slowest, time('E'))
  if r <> 0 then call Fail 'load' i 'answered' r
  if value(v) <> id'-'i then call Fail 'load' i 'found' value(v)
  do k = 1 to 20
    if value(s||k) <> id'-'i'-'k then call Fail 'element' k 'of round' i 'is' value(s||k)
  end
  return

Fail:
  say 'FAILED' id':' arg(1)
  exit 1
)";

std::string HolderScript() {
    static const std::string path = [] {
        const std::string p = TempFolder() + "/holder.rexx";
        FILE *f = std::fopen(p.c_str(), "w");
        std::fputs(kHolder, f);   // for the runner's scripts, which call it
        std::fclose(f);
        return p;
    }();
    return path;
}

// A session of its own for each case.
void FreshSession() {
    setenv("XDG_RUNTIME_DIR", TempFolder().c_str(), 1);
    ResetRuntimeFolder();
}

struct Holder {
    StartedProcess p;
    int id;
};

// The kill plan goes into the holder's environment only (the tests' build
// of the library reads it).
Holder StartHolder(int id, int rounds, double linger, const EnvChanges &plan = {}) {
    for (const EnvChange &e : plan) setenv(e.name.c_str(), e.value->c_str(), 1);
    char lingerText[32];
    std::snprintf(lingerText, sizeof lingerText, "%g", linger);
    Holder h{StartReginaScript(kHolder, {std::to_string(id), std::to_string(rounds), lingerText}), id};
    for (const EnvChange &e : plan) unsetenv(e.name.c_str());
    return h;
}

// Runs ROUNDS of the holder's loop in a process started some other way (the
// runner): the same script, called from a script of the runner's.
std::string RunnerScript(int id, int rounds, double linger) {
    const std::string p = TempFolder() + "/run" + std::to_string(id) + ".rexx";
    FILE *f = std::fopen(p.c_str(), "w");
    std::fprintf(f, "call '%s' %d %d %g\nexit result\n", HolderScript().c_str(), id, rounds, linger);
    std::fclose(f);
    return p;
}

// After the last holder: nothing of the session is left once the next user
// has come (a killed last holder leaves its objects to it).
void ExpectNothingLeft() {
    const ProcessOutcome next = RunReginaScript(
        "call RxFuncAdd 'KvLoad', 'Korvane', 'KvLoad'; say KvLoad('NOTHING')\n", {}, 60);
    EXPECT_EQ(next.out, "2\n") << next.err;   // no pool: it went with the last holder
    NamedMemoryReclaim();
    const std::vector<std::string> left = SessionObjectsLeft();
    EXPECT_TRUE(left.empty()) << left.size() << " left, first " << left.front();
    // The runtime folder keeps only the session's standing files: its key
    // (which must outlive the pool: a process that still knows it may make
    // the next one) and the trace queue's status page. A killed keeper's
    // record goes once the next korvane-pool has said so.
    WaitProcess(StartProgram({kPoolTool, "list"}), 30);
    std::vector<std::string> kept;
    for (const auto &entry : std::filesystem::directory_iterator(RuntimeFolder()))
        kept.push_back(entry.path().filename().string());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"QUEUES.PRINTF32.status", "session-key"}));
}

// A holder's last line: "held ID MS"; its slowest call in ms, or -1.
long HeldSlowest(const ProcessOutcome &o, int id) {
    int gotId = 0;
    long ms = -1;
    if (std::sscanf(o.out.c_str(), "held %d %ld", &gotId, &ms) != 2 || gotId != id) return -1;
    return ms;
}

// A survivor's wait is bounded by the repair of what a dead holder left,
// never by the dead holder itself: far below this.
constexpr long kBoundMs = 5000;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

// Two and eight plain regina processes, no keeper, each ending while others
// still save and load: every answer "0", every value back, nothing left.
TEST(PoolLifetime, HoldersSideBySideEndingInEveryOrder) {
    struct Case {
        const char *what;
        std::vector<std::pair<int, double>> holders;   // rounds, linger
        bool runner;                                   // korvane-run --threads beside them
    } cases[] = {
        {"two, the first saver ends first", {{150, 0}, {600, 1}}, false},
        {"two, the first saver ends last", {{600, 1}, {150, 0}}, false},
        {"eight, ending one after another", {{80, 0}, {160, 0.2}, {240, 0.4}, {320, 0.6},
                                             {400, 0.8}, {480, 0.2}, {560, 0}, {640, 0.5}}, false},
        {"two and the runner's threads", {{150, 0}, {500, 0.5}}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FreshSession();
        std::vector<Holder> holders;
        int id = 1;
        for (const auto &[rounds, linger] : c.holders) {
            holders.push_back(StartHolder(id++, rounds, linger));
            usleep(20000);
        }
        StartedProcess runner;
        if (c.runner)
            runner = StartProgram({kRunner, "--threads", RunnerScript(91, 300, 0.3), "--", RunnerScript(92, 100, 0)});
        for (const Holder &h : holders) {
            const ProcessOutcome o = WaitProcess(h.p, 120);
            EXPECT_EQ(o.exitCode, 0) << "holder " << h.id << ": " << o.out << o.err;
            const long ms = HeldSlowest(o, h.id);
            EXPECT_TRUE(ms >= 0 && ms < kBoundMs) << o.out << o.err;
        }
        if (c.runner) {
            const ProcessOutcome o = WaitProcess(runner, 120);
            EXPECT_EQ(o.exitCode, 0) << o.out << o.err;
            EXPECT_TRUE(o.out.find("held 91 ") != std::string::npos && o.out.find("held 92 ") != std::string::npos)
                << o.out << o.err;
        }
        ExpectNothingLeft();
    }
}

// A killed holder costs the others nothing, whoever it is and wherever it
// dies: the survivors' every call answers "0", each finds all it saved, and
// none waits more than a moment for the dead one's repair.
enum class Victim { Keeper, FirstSaver, Visitor, TwoAtOnce };
struct KillCase {
    const char *what;
    Victim victim;
    EnvChanges plan;   // the victim's kill point; empty = SIGKILL at a random instant
};
void PrintTo(const KillCase &c, std::ostream *os) { *os << c.what; }

const KillCase kKillCases[] = {
    {"keeper at a random instant", Victim::Keeper, {}},
    {"first saver at a random instant", Victim::FirstSaver, {}},
    // A holder makes system calls only as it starts and makes the pool; its
    // later calls make none, so the counted points lie in its first calls.
    {"first saver at system call 150", Victim::FirstSaver, {{"KORVANE_TEST_KILL_AT", "any:150"}}},
    {"first saver at mmap 5", Victim::FirstSaver, {{"KORVANE_TEST_KILL_AT", "mmap:5"}}},
    {"first saver at flock 12", Victim::FirstSaver, {{"KORVANE_TEST_KILL_AT", "flock:12"}}},
    {"first saver at request 150", Victim::FirstSaver, {{"KORVANE_TEST_KILL_AT", "rexx_request:150"}}},
    {"visitor at a random instant", Victim::Visitor, {}},
    {"visitor at system call 60", Victim::Visitor, {{"KORVANE_TEST_KILL_AT", "any:60"}}},
    {"visitor at flock 6", Victim::Visitor, {{"KORVANE_TEST_KILL_AT", "flock:6"}}},
    {"visitor at request 301", Victim::Visitor, {{"KORVANE_TEST_KILL_AT", "rexx_request:301"}}},
    {"two holders at once at a random instant", Victim::TwoAtOnce, {}},
};

class PoolKill : public testing::TestWithParam<KillCase> {};

TEST_P(PoolKill, AKilledHolderCostsTheOthersNothing) {
    const KillCase &c = GetParam();
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < (c.plan.empty() ? 3 : 1); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        FreshSession();
        if (c.victim == Victim::Keeper) {
            ASSERT_EQ(WaitProcess(StartProgram({kPoolTool, "keep", "--daemon"}), 30).exitCode, 0);
        }
        // The victims (the first saver, or a visitor) loop without end
        // until killed; the survivors loop long enough to outlive them.
        std::vector<Holder> victims, survivors;
        auto victimLoop = [&](int id) { victims.push_back(StartHolder(id, 100000, 0, c.plan)); };
        if (c.victim == Victim::FirstSaver || c.victim == Victim::TwoAtOnce) {
            victimLoop(1);
            usleep(50000);
        }
        for (int id = 2; id <= 4; ++id) survivors.push_back(StartHolder(id, 2500, 0.5));
        if (c.victim == Victim::Visitor || c.victim == Victim::TwoAtOnce) victimLoop(5);
        const auto start = Clock::now();
        if (c.plan.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
            if (c.victim == Victim::Keeper) {
                const pid_t keeperPid = PoolKeeperPid();
                ASSERT_GT(keeperPid, 0);
                kill(keeperPid, SIGKILL);
            }
            for (const Holder &v : victims) kill(v.p.pid, SIGKILL);
        }
        for (const Holder &v : victims) {
            const ProcessOutcome o = WaitProcess(v.p, 120);
            EXPECT_EQ(o.exitCode, 128 + SIGKILL) << "the victim was not killed: " << o.out << o.err;
        }
        long slowestCall = 0;
        for (const Holder &h : survivors) {
            const ProcessOutcome o = WaitProcess(h.p, 120);
            EXPECT_EQ(o.exitCode, 0) << "holder " << h.id << ": " << o.out << o.err;
            const long ms = HeldSlowest(o, h.id);
            EXPECT_TRUE(ms >= 0 && ms < kBoundMs) << o.out << o.err;
            slowestCall = std::max(slowestCall, ms);
        }
        std::printf("%s: survivors done after %.2f s, slowest call %ld ms\n", c.what, Seconds(start), slowestCall);
        ExpectNothingLeft();
    }
}

INSTANTIATE_TEST_SUITE_P(Holders, PoolKill, testing::ValuesIn(kKillCases),
                         NamedByWhat());

// A wait of more than a few seconds for the pool lock says who holds it.
TEST(PoolLifetime, ALongWaitForTheLockNamesItsHolder) {
    FreshSession();
    RegisterLibraryFunctions();
    ASSERT_EQ(RunRexx("x = 'here'; return KvSave('X')").result, "0");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        PoolLock lock;
        if (LockPool(&lock) != NO_ERROR) _exit(1);
        (void)!write(ready[1], "x", 1);
        sleep(4);
        UnlockPool(&lock, true);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    TraceCapture trace;
    const auto start = Clock::now();
    EXPECT_EQ(RunRexx("return KvLoad('X')").result, "0");
    EXPECT_GT(Seconds(start), 3.0);
    WaitChild(holder);
    bool named = false;
    for (const std::string &t : trace.TakeTexts())
        if (t.find("Waiting for the pool lock, held by process " + std::to_string(holder)) != std::string::npos)
            named = true;
    EXPECT_TRUE(named);
    close(ready[0]);
    close(ready[1]);
    DropPoolReferences();
}
