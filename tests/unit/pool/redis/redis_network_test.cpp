// What networks do to the pool's connection: a server restarted between two
// calls of one script, its idle time-out, a server killed in the middle of a
// large save. The script must live through each (no SIGPIPE, exit 0), and
// its next calls must answer "0" on the healthy server. A request that
// could not have reached the server is sent again; a write whose answer was
// lost answers what the server holds.
#include "redis_server.h"

#include "platform/syscalls.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class Transport { Unix, Tcp, Tls };

const struct {
    const char *name;
    Transport how;
} kTransports[] = {{"Unix socket", Transport::Unix}, {"TCP", Transport::Tcp}, {"TLS", Transport::Tls}};

// A server reached the given way, and the settings that reach it.
struct Reached {
    std::unique_ptr<RedisServer> server;
    std::unique_ptr<ScopedEnv> env;
};

Reached Serve(Transport how, RedisServer::Options options, const std::string &query = "") {
    static const std::string tls = MakeTlsFiles();
    if (how == Transport::Tls) options.tls = tls;
    else options.tcp = true;
    Reached r;
    r.server = std::make_unique<RedisServer>(options);
    const std::string url = how == Transport::Unix ? r.server->UnixUrl()
                            : how == Transport::Tcp ? r.server->TcpUrl()
                                                    : r.server->TlsUrl();
    r.env = std::make_unique<ScopedEnv>(std::vector<std::pair<std::string, std::string>>{
        {"KORVANE_POOL", url + query}, {"KORVANE_POOL_CA_FILE", how == Transport::Tls ? tls + "/ca.pem" : ""}});
    return r;
}

// The server goes away between two calls and comes back: the kept
// connection is stale, and the script's next calls answer "0".
TEST(RedisNetwork, AServerRestartedBetweenTwoCallsLeavesTheScriptWorking) {
    NEED_REDIS();
    for (const auto &t : kTransports) {
        SCOPED_TRACE(t.name);
        Reached reached = Serve(t.how, {.persist = true});
        RedisServer &server = *reached.server;
        ScriptGate gate;
        const StartedProcess p = StartPoolScript(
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
    // The three scripts wait at once: the server closes connections idle for a second.
    std::vector<Reached> servers;
    std::vector<StartedProcess> scripts;
    for (const auto &t : kTransports) {
        servers.push_back(Serve(t.how, {.extra = "timeout 1\n"}));
        scripts.push_back(StartPoolScript(
            "a = 1; r1 = KvSave('A')\n"
            "address system 'sleep 1.6'\n"
            "drop a; r2 = KvLoad('A'); r3 = KvSave('A')\n"
            "say r1 r2 r3 a\n"));
        servers.back().env.reset();
    }
    for (size_t i = 0; i < scripts.size(); ++i) {
        SCOPED_TRACE(kTransports[i].name);
        const ProcessOutcome r = WaitProcess(scripts[i], 60);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(SaidBy(r), "0 0 0 1") << r.err;
    }
}

// The server is killed at a random instant of a 300,000-element save and
// started again (its data in an append-only file): the script lives, the
// save's answer is true (a "0" means the new stem is there, a "2" the old
// one), and the next call loads a whole stem, old or new.
TEST(RedisNetwork, AServerKilledDuringALargeSaveLeavesTheScriptWorking) {
    NEED_REDIS();
    const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    constexpr int kRounds = 3;
    for (const auto &t : kTransports) {
        SCOPED_TRACE(t.name);
        Reached reached = Serve(t.how, {.persist = true});
        RedisServer &server = *reached.server;
        ScriptGate gate;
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
        const StartedProcess p = StartPoolScript(body);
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
            // 640: the server was gone before it could say, and the save may be there or not.
            EXPECT_TRUE(line == "0 0 1 1" || line == "2 0 1 1" || line == "640 0 1 1") << "round " << lines << ": " << line;
            if (said.find('\n', at) == std::string::npos) break;
        }
        EXPECT_EQ(lines, static_cast<size_t>(kRounds)) << said << r.err;
    }
}

// The connection fails as the save is written: nothing reached the server,
// so the save goes again on a new connection; when that fails too, "2" and
// the value saved before stays.
TEST(RedisNetwork, ASaveWhoseWriteFailsGoesAgainOnANewConnection) {
    NEED_REDIS();
    RedisServer server;
    TraceCapture trace;
    ScopedEnv env({{"KORVANE_POOL", server.UnixUrl()}});
    RegisterLibraryFunctions();
    EXPECT_EQ(RunRexx("a = 1; return KvSave('A')").result, "0");
    SysFailNth(Sys::send, 1, EPIPE);
    EXPECT_EQ(RunRexx("a = 2; r = KvSave('A'); drop a; return r KvLoad('A') a").result, "0 0 2");
    EXPECT_TRUE(AnyLineHolds(TraceLines(trace), "the save goes again, on a new connection"));
    SysFailNth(Sys::send, 1, EPIPE, 0);   // every write fails
    EXPECT_EQ(RunRexx("a = 3; return KvSave('A')").result, "2");
    SysClearFaults();
    EXPECT_EQ(RunRexx("drop a; return KvLoad('A') a").result, "0 2");
}

// A save whose connection loses something on the way, through a proxy:
// the answer is what the server holds afterwards, and a request held back
// and delivered after the answer "2" changes nothing. When the check of a
// lost answer cannot reach the server either, the answer is 640, never
// "2": the save was applied.
TEST(RedisNetwork, ASaveWhoseAnswerIsLostAnswersWhatTheServerHolds) {
    NEED_REDIS();
    struct Row {
        const char *what;
        RedisProxy::Mode mode;
        const char *said;     // the save's answer, the load's, the value loaded
        const char *traced;
        RedisProxy::Mode later = RedisProxy::Mode::Pass;   // the check's connection
    };
    const Row rows[] = {
        {"the reply is lost", RedisProxy::Mode::DropReplies, "0 0 new", "the save was applied (its answer was lost)"},
        {"the connection ends after the server got it", RedisProxy::Mode::CutAfterForward, "0 0 new",
         "the save was applied (its answer was lost)"},
        {"the connection ends before the server got it", RedisProxy::Mode::CutBeforeServer, "0 0 new",
         "the save was not applied, and now never will be"},
        {"the request is held until after the answer", RedisProxy::Mode::HoldRequests, "2 0 old",
         "the save was not applied, and now never will be"},
        {"the reply is lost, and every byte after it", RedisProxy::Mode::DropReplies, "640 0 new",
         "whether the save was applied cannot be told", RedisProxy::Mode::DropAll},
        {"the connection ends after the server got it, and every byte after it is lost",
         RedisProxy::Mode::CutAfterForward, "640 0 new", "whether the save was applied cannot be told",
         RedisProxy::Mode::DropAll},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        RedisServer server({.tcp = true});
        RedisProxy proxy(server.port());
        ScriptGate gate;
        TraceCapture trace;
        ScopedEnv env({{"KORVANE_POOL", proxy.Url() + "?timeout=300&connect_timeout=2000"}});
        const StartedProcess p = StartPoolScript(
            "a = 'old'; call KvSave 'A'\n" +
            gate.Signal("ready") + gate.WaitFor("armed") + "a = 'new'; r = KvSave('A')\n" + gate.Signal("saved") +
            gate.WaitFor("released") + "drop a; say r KvLoad('A') a\n");
        ASSERT_TRUE(gate.Reached("ready", 60, p.pid));
        proxy.Arm(row.mode);
        proxy.ArmLater(row.later);
        gate.Open("armed");
        ASSERT_TRUE(gate.Reached("saved", 60, p.pid));
        proxy.ArmLater(RedisProxy::Mode::Pass);   // the load's connection passes
        proxy.Release();   // a request held back reaches the server only now
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        gate.Open("released");
        const ProcessOutcome r = WaitProcess(p, 60);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(SaidBy(r), row.said) << r.err;
        EXPECT_TRUE(AnyLineHolds(TraceLines(trace), row.traced));
    }
}

// A clear whose answer is lost, and whose check cannot reach the server
// either, answers 640; it was applied.
TEST(RedisNetwork, AClearWhoseOutcomeCannotBeToldAnswers640) {
    NEED_REDIS();
    RedisServer server({.tcp = true});
    RedisProxy proxy(server.port());
    ScriptGate gate;
    TraceCapture trace;
    ScopedEnv env({{"KORVANE_POOL", proxy.Url() + "?timeout=300&connect_timeout=500"}});
    const StartedProcess p = StartPoolScript("a = 1; call KvSave 'A'\n" + gate.Signal("ready") + gate.WaitFor("armed") +
                                             "r = KvClearVars()\n" + gate.Signal("cleared") + gate.WaitFor("passing") +
                                             "say r KvLoad('A')\n");
    ASSERT_TRUE(gate.Reached("ready", 60, p.pid));
    proxy.Arm(RedisProxy::Mode::DropReplies);
    proxy.ArmLater(RedisProxy::Mode::DropAll);
    gate.Open("armed");
    ASSERT_TRUE(gate.Reached("cleared", 60, p.pid));
    proxy.ArmLater(RedisProxy::Mode::Pass);
    gate.Open("passing");
    const ProcessOutcome r = WaitProcess(p, 60);
    EXPECT_EQ(SaidBy(r), "640 2") << r.err;
    EXPECT_TRUE(AnyLineHolds(TraceLines(trace), "whether the clear was applied cannot be told"));
}

TEST(RedisNetwork, AReadCutOffIsAskedAgain) {
    NEED_REDIS();
    RedisServer server({.tcp = true});
    RedisProxy proxy(server.port());
    ScriptGate gate;
    ScopedEnv env({{"KORVANE_POOL", proxy.Url()}});
    const StartedProcess p = StartPoolScript(
        "a = 'kept'; call KvSave 'A'\n" +
        gate.Signal("ready") + gate.WaitFor("armed") + "drop a; say KvLoad('A') a\n");
    ASSERT_TRUE(gate.Reached("ready", 60, p.pid));
    proxy.Arm(RedisProxy::Mode::CutBeforeServer);
    gate.Open("armed");
    const ProcessOutcome r = WaitProcess(p, 60);
    EXPECT_EQ(SaidBy(r), "0 kept") << r.err;
}

// The server stops (SIGSTOP) with a save on its way and goes on during the
// engine's check: the answer is what the server then holds.
TEST(RedisNetwork, ASaveBehindAStoppedServerAnswersWhatTheServerHolds) {
    NEED_REDIS();
    for (const auto &t : kTransports) {
        SCOPED_TRACE(t.name);
        Reached reached = Serve(t.how, {}, "?timeout=300&connect_timeout=3000");
        RedisServer &server = *reached.server;
        const ProcessOutcome r = RunPoolScript(
            "parse arg pid\n"
            "a = 'old'; call KvSave 'A'\n"
            "address system 'kill -STOP' pid\n"
            "address system '(sleep 0.6; kill -CONT' pid') &'\n"
            "a = 'new'; r = KvSave('A')\n"
            "drop a; say r KvLoad('A') a\n",
            {std::to_string(server.pid())});
        server.Resume();
        const std::string said = SaidBy(r);
        EXPECT_TRUE(said == "0 0 new" || said == "2 0 old") << said << r.err;
    }
}

}  // namespace
