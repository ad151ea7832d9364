// What networks do to the pool's connection: a server restarted between two
// calls of one script, its idle time-out, a server killed in the middle of a
// large save. The script must live through each (no SIGPIPE, exit 0), and
// its next calls must answer "0" on the healthy server.
#include "redis_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Transport {
    const char *name;
    bool tcp;
};

const Transport kTransports[] = {{"Unix socket", false}, {"TCP", true}};

std::string Url(const RedisServer &s, bool tcp) { return tcp ? s.TcpUrl() : s.UnixUrl(); }

// The server goes away between two calls and comes back: the kept
// connection is stale, and the script's next calls answer "0".
TEST(RedisNetwork, AServerRestartedBetweenTwoCallsLeavesTheScriptWorking) {
    NEED_REDIS();
    for (const Transport &t : kTransports) {
        SCOPED_TRACE(t.name);
        RedisServer server({.persist = true, .tcp = true});
        ScriptGate gate;
        ScopedEnv env({{"KORVANE_POOL", Url(server, t.tcp)}});
        const StartedProcess p = StartReginaScript(
            "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\ncall KvLoadFuncs\n"
            "a = 'first'; r1 = KvSave('A')\n" +
            gate.Signal("saved") + gate.WaitFor("restarted") +
            "drop a; r2 = KvLoad('A'); b = 'second'; r3 = KvSave('B'); r4 = KvLoad('B')\n"
            "say r1 r2 r3 r4 a b\n");
        ASSERT_TRUE(gate.Reached("saved", 60, p.pid));
        server.Stop();
        ASSERT_TRUE(server.Start());
        gate.Open("restarted");
        const ProcessOutcome r = WaitProcess(p, 60);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(SaidBy(r), "0 0 0 0 first second") << r.err;
    }
}

TEST(RedisNetwork, AConnectionTheServerClosedWhileIdleIsReplaced) {
    NEED_REDIS();
    for (const Transport &t : kTransports) {
        SCOPED_TRACE(t.name);
        RedisServer server({.tcp = true, .extra = "timeout 1\n"});
        ScopedEnv env({{"KORVANE_POOL", Url(server, t.tcp)}});
        const ProcessOutcome r = RunPoolScript(
            "a = 1; r1 = KvSave('A')\n"
            "address system 'sleep 1.6'\n"   // the server closes connections idle for a second
            "drop a; r2 = KvLoad('A'); r3 = KvSave('A')\n"
            "say r1 r2 r3 a\n");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(SaidBy(r), "0 0 0 1") << r.err;
    }
}

// The server is killed at a random instant of a 300,000-element save and
// started again (its data in an append-only file): the script lives, the
// save's answer is true (a "0" means the new stem is there), and the next
// call loads a whole stem, old or new.
TEST(RedisNetwork, AServerKilledDuringALargeSaveLeavesTheScriptWorking) {
    NEED_REDIS();
    const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    constexpr int kRounds = 3;
    for (const Transport &t : kTransports) {
        SCOPED_TRACE(t.name);
        RedisServer server({.persist = true, .tcp = true});
        ScriptGate gate;
        ScopedEnv env({{"KORVANE_POOL", Url(server, t.tcp)}});
        std::string body =
            "n = 300000; s.0 = n; do i = 1 to n; s.i = 'element' i; end\n"
            "tag = 0; s.1 = tag; s.n = tag; call KvSave 'S. TAG'\n"
            "do round = 1 to " + std::to_string(kRounds) + "\n"
            "  tag = round; s.1 = tag; s.n = tag\n" +
            "  " + gate.Signal("saving'round'") +
            "  r = KvSave('S. TAG')\n" +
            "  " + gate.WaitFor("back'round'") +
            "  drop s. tag\n"
            "  r2 = KvLoad('S. TAG')\n"
            "  whole = (s.0 = n & s.1 == tag & s.n == tag & s.2 == 'element 2')\n"
            "  true = (r \\= 0 | tag = round)\n"
            "  say r r2 whole true\n"
            "  s.0 = n; do i = 2 to n - 1; s.i = 'element' i; end\n"
            "end\n";
        const StartedProcess p = StartReginaScript(
            "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\ncall KvLoadFuncs\n" + body);
        for (int round = 1; round <= kRounds; ++round) {
            if (!gate.Reached("saving" + std::to_string(round), 120, p.pid)) {
                const ProcessOutcome ended = WaitProcess(p, 10);
                FAIL() << "round " << round << ": the script ended, exit " << ended.exitCode << "\n" << ended.err;
            }
            // The save takes about 250 ms here: most kills fall inside it, some after.
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
            server.Kill();
            ASSERT_TRUE(server.Start());
            gate.Open("back" + std::to_string(round));
        }
        const ProcessOutcome r = WaitProcess(p, 120);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::string said = SaidBy(r);
        size_t lines = 0;
        for (size_t at = 0; at < said.size(); at = said.find('\n', at) + 1) {
            const std::string line = said.substr(at, said.find('\n', at) - at);
            ++lines;
            EXPECT_TRUE(line == "0 0 1 1" || line == "2 0 1 1") << "round " << lines << ": " << line;
            if (said.find('\n', at) == std::string::npos) break;
        }
        EXPECT_EQ(lines, static_cast<size_t>(kRounds)) << said << r.err;
    }
}

}  // namespace
