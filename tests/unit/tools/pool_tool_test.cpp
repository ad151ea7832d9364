// korvane-pool as its users run it: a keeper that holds the pool while
// separate `regina` processes hand values along, get/set/list from the shell
// byte for byte, the refusals with their exit codes, and what a keeper
// leaves behind when it is stopped or killed.
#include "pool_dump_fixture.h"
#include "rexx_harness.h"
#include "session_objects.h"

#include "korvane_version.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string kTool = std::string(KORVANE_BINARY_DIR) + "/korvane-pool";

const char *kPrologue =
    "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\n"
    "call KvLoadFuncs\n";

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

ProcessOutcome Tool(const std::vector<std::string> &args, const std::string *input = nullptr) {
    return RunPoolTool(args, input);
}

ProcessOutcome Set(const std::string &name, const std::string &value, bool json = false) {
    std::vector<std::string> args{"set", name, "-"};
    if (json) args.insert(args.begin(), "--json");
    return Tool(args, &value);
}

// REXX lines that say so in the file `ready`, then wait until the file `go`
// exists: the test acts in between, at no set time.
std::string AfterwardsWaitFor(const std::string &ready, const std::string &go) {
    return "call lineout '" + ready + "', 'x'; call lineout '" + ready + "'\n"
           "do 6000 while stream('" + go + "', 'c', 'query exists') = ''; address system 'sleep 0.05'; end\n";
}

bool WaitForFile(const std::string &path) {
    for (int i = 0; i < 30000; ++i) {   // 5 minutes: only a hang takes so long
        if (access(path.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

ProcessOutcome Regina(const std::string &body) {
    return RunReginaScript(std::string(kPrologue) + body, {}, 120);
}

// A keeper started for a test and stopped at its end, whatever happened.
class Keeper {
public:
    Keeper() {
        p_ = StartProgram({kTool, "keep"});
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);   // only a hang
        for (;;) {
            const std::string said = err();
            if (Contains(said, "keeping the pool")) break;
            if (!said.empty() || std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "the keeper did not start: " << said;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~Keeper() {
        if (!done_) Stop(SIGTERM);
    }
    Keeper(const Keeper &) = delete;
    Keeper &operator=(const Keeper &) = delete;

    int pid() const { return p_.pid; }
    std::string err() const { return ReadFile(p_.errPath); }
    // Sends the signal and waits for the keeper's end.
    ProcessOutcome Stop(int signal) {
        kill(p_.pid, signal);
        return Wait();
    }
    ProcessOutcome Wait() {
        done_ = true;
        return WaitProcess(p_, 30);
    }

private:
    StartedProcess p_;
    bool done_ = false;
};

// Waits until cond holds (the keeper looks at the pool every 100 ms).
template <class F>
bool Eventually(F cond, int ms = 5000) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

std::string AllBytes() {
    std::string s;
    for (int c = 0; c < 256; ++c) s.push_back(static_cast<char>(c));
    return s;
}

// What a.rexx saves and b.rexx checks: scalars (every byte value, an empty
// value, text), a 10,000-element stem with a default value, and a 1 MB value.
const char *kExpected =
    "want_all = xrange('00'x, 'ff'x)\n"
    "want_empty = ''\n"
    "want_greeting = 'Hello from a.rexx'\n"
    "want_big = copies(xrange('00'x, 'ff'x), 4096)\n"
    "want_n = 10000\n";
const char *kScriptA =
    "all = want_all; empty = want_empty; greeting = want_greeting; big = want_big\n"
    "s. = 'no such line'\n"
    "do i = 1 to want_n; s.i = 'line' i || d2c(i // 256); end; s.0 = want_n\n"
    "exit KvSave('all empty greeting big s.')\n";
const char *kScriptB =
    "if KvLoad('all empty greeting big s.') \\= '0' then exit 10\n"
    "bad = 0\n"
    "if all \\== want_all then do; say 'ALL differs'; bad = bad + 1; end\n"
    "if empty \\== want_empty | symbol('EMPTY') \\= 'VAR' then do; say 'EMPTY differs'; bad = bad + 1; end\n"
    "if greeting \\== want_greeting then do; say 'GREETING differs'; bad = bad + 1; end\n"
    "if big \\== want_big then do; say 'BIG differs:' length(big); bad = bad + 1; end\n"
    "if s.0 \\== want_n then do; say 'S.0 is' s.0; bad = bad + 1; end\n"
    "if s.12345 \\== 'no such line' then do; say 'S. default is' s.12345; bad = bad + 1; end\n"
    "do i = 1 to want_n\n"
    "  if s.i \\== 'line' i || d2c(i // 256) then do; say 'S.'i 'differs'; bad = bad + 1; leave; end\n"
    "end\n"
    "say 'differences:' bad\n"
    "exit bad\n";

// The line of a `list` table that starts with the name.
std::string RowOf(const std::string &list, const std::string &name) {
    std::istringstream in(list);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + " ", 0) == 0) return line;
    return "";
}

}  // namespace

// The case: with a keeper, one `regina` run saves and ends, a later
// separate run loads everything byte for byte; the tool sees the same.
TEST(PoolTool, SeparateReginaRunsHandValuesAlongThroughAKeeper) {
    Keeper keeper;
    const ProcessOutcome a = Regina(std::string(kExpected) + kScriptA);
    ASSERT_EQ(a.exitCode, 0) << a.out << a.err;
    const ProcessOutcome b = Regina(std::string(kExpected) + kScriptB);
    EXPECT_EQ(b.exitCode, 0) << b.out << b.err;
    EXPECT_TRUE(Contains(b.out, "differences: 0")) << b.out;

    // The tool reads what the scripts saved.
    const ProcessOutcome big = Tool({"get", "big"});
    EXPECT_EQ(big.exitCode, 0) << big.err;
    std::string bigExpected;
    for (int i = 0; i < 4096; ++i) bigExpected += AllBytes();
    EXPECT_TRUE(big.out == bigExpected) << big.out.size();
    const ProcessOutcome stem = Tool({"get", "S."});
    ASSERT_EQ(stem.exitCode, 0) << stem.err;
    std::string lines;
    for (int i = 1; i <= 10000; ++i) lines += "line " + std::to_string(i) + static_cast<char>(i % 256) + "\n";
    // Element 10 ends in a newline (d2c(10)); the lines show it as it is.
    EXPECT_TRUE(stem.out == lines);
    const ProcessOutcome list = Tool({"list"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_TRUE(Contains(list.out, "pid " + std::to_string(keeper.pid()))) << list.out;
    struct Row {
        const char *name, *kind, *length, *preview;
    } rows[] = {
        {"BIG", "scalar", "1,048,576", "\\0\\x01\\x02"},
        {"S.", "stem", "10,000", "1=line 1\\x01  2=line 2\\x02"},
        {"ALL", "scalar", "256", "\\0\\x01\\x02"},
        {"EMPTY", "scalar", "0", ""},
        {"GREETING", "scalar", "17", "Hello from a.rexx"},
    };
    for (const Row &r : rows) {
        const std::string row = RowOf(list.out, r.name);
        EXPECT_TRUE(Contains(row, std::string(" ") + r.kind + " ") && Contains(row, std::string(" ") + r.length + "  ") &&
                    Contains(row, r.preview))
            << r.name << ": " << list.out;
    }
}

// Every byte value goes in and comes out exactly: through stdin and argv,
// as JSON, as stem lines and JSON elements; a `regina` script loads what
// the tool saved; list escapes what could steer a terminal.
TEST(PoolTool, GetSetAndListRoundTripEveryByteValue) {
    Keeper keeper;
    const std::string all = AllBytes();
    struct Case {
        const char *name;
        std::string value;
    } cases[] = {
        {"ALL", all},
        {"EMPTY", ""},
        {"NEWLINE", "\n"},
        {"NULS", std::string("\0\0a\0", 4)},
        {"LONG", std::string(70000, '\xff') + all},   // longer than any ordinary entry
        {"UTF8", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x90\x8d \xc3"},   // and a cut sequence
    };
    for (const Case &c : cases) {
        ASSERT_EQ(Set(c.name, c.value).exitCode, 0) << c.name;
        const ProcessOutcome got = Tool({"get", c.name});
        EXPECT_EQ(got.exitCode, 0) << c.name << got.err;
        EXPECT_TRUE(got.out == c.value) << c.name;
        // JSON out and back in under another name gives the same bytes.
        const ProcessOutcome json = Tool({"get", "--json", c.name});
        ASSERT_EQ(json.exitCode, 0) << c.name;
        ASSERT_EQ(Set(std::string(c.name) + "2", json.out, true).exitCode, 0) << c.name << json.out;
        EXPECT_TRUE(Tool({"get", std::string(c.name) + "2"}).out == c.value) << c.name;
    }
    // From the command line: every byte but NUL.
    ASSERT_EQ(Tool({"set", "ARGV", "--", all.substr(1)}).exitCode, 0);
    EXPECT_TRUE(Tool({"get", "argv"}).out == all.substr(1));

    // A script loads exactly what the tool saved.
    const ProcessOutcome script = Regina(
        "call KvLoad 'all empty nuls argv'\n"
        "say (all == xrange('00'x, 'ff'x)) (empty == '') (nuls == '00006100'x) "
        "(argv == xrange('01'x, 'ff'x))\n");
    EXPECT_EQ(script.out, "1 1 1 1\n") << script.err;

    // Stems: lines carry every byte but the newline; JSON carries all.
    std::string lines;
    std::vector<std::string> elements;
    for (int c = 0; c < 256; ++c)
        if (c != '\n') lines += std::string(1, static_cast<char>(c)) + "\n";
    ASSERT_EQ(Set("LINES.", lines).exitCode, 0);
    EXPECT_TRUE(Tool({"get", "lines."}).out == lines);
    std::string json = "[";
    for (int c = 0; c < 256; ++c) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", c);
        json += std::string(c ? "," : "") + "\"" + esc + "\"";
    }
    json += "]";
    ASSERT_EQ(Set("BYTES.", json, true).exitCode, 0);
    const ProcessOutcome stemJson = Tool({"get", "--json", "bytes."});
    ASSERT_EQ(stemJson.exitCode, 0);
    ASSERT_EQ(Set("BYTES2.", stemJson.out, true).exitCode, 0) << stemJson.out;
    const ProcessOutcome stemCheck = Regina(
        "call KvLoad 'bytes. bytes2.'\n"
        "ok = bytes.0 = 256 & bytes2.0 = 256\n"
        "do i = 1 to 256; ok = ok & bytes.i == d2c(i - 1) & bytes2.i == d2c(i - 1); end\n"
        "say ok\n");
    EXPECT_EQ(stemCheck.out, "1\n") << stemCheck.err << stemJson.out;

    // list: nothing that could steer a terminal, and JSON previews exact.
    ASSERT_EQ(Set("PAINT", "\x1b[31mred\x07\r\n\x9b" "2J").exitCode, 0);
    const ProcessOutcome list = Tool({"list"});
    ASSERT_EQ(list.exitCode, 0);
    for (char c : list.out) EXPECT_TRUE(c == '\n' || (c >= 32 && c < 127)) << static_cast<int>(c);
    EXPECT_TRUE(Contains(list.out, "\\x1b[31mred\\x07\\r\\n\\x9b2J")) << list.out;
    const ProcessOutcome listJson = Tool({"list", "--json"});
    EXPECT_TRUE(Contains(listJson.out, "{\"name\":\"PAINT\",\"kind\":\"scalar\",\"length\":14,"
                                       "\"preview\":\"\\u001b[31mred\\u0007\\r\\n\\u009b2J\"}"))
        << listJson.out;
}

// Every refusal says what is wrong and has its own exit code.
TEST(PoolTool, RefusalsHaveClearMessagesAndExitCodes) {
    const std::string longName(256, 'N');
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        std::string says;
    } noPool[] = {
        {{"get", "A"}, "", 3, "there is no pool"},
        {{"list"}, "", 3, "there is no pool"},
        {{"clear"}, "", 3, "there is no pool"},
        {{"set", "A", "1"}, "", 4, "no other process holds the pool"},
        {{"stop"}, "", 4, "no keeper runs"},
        {{}, "", 2, "a command is needed"},
        {{"frob"}, "", 2, "unknown command \"frob\""},
        {{"get"}, "", 2, "usage: korvane-pool get NAME"},
        {{"set", "A", "-5"}, "", 2, "unknown option -5"},
        {{"list", "A*", "B*"}, "", 2, "usage: korvane-pool list [--json] [PATTERN]"},
        {{"del"}, "", 2, "usage: korvane-pool del NAME..."},
        {{"del", "A"}, "", 3, "there is no pool"},
        {{"dump", "-"}, "", 3, "there is no pool"},
        {{"restore", "-"}, "korvane-pool dump 1\nscalar A 1\nx\nend 1 0\n", 4, "no other process holds the pool"},
    };
    for (const Case &c : noPool) {
        const ProcessOutcome o = Tool(c.args, &c.input);
        EXPECT_EQ(o.exitCode, c.exitCode) << c.says;
        EXPECT_TRUE(Contains(o.err, c.says)) << o.err;
    }
    Keeper keeper;
    Case withPool[] = {
        {{"get", "MISSING"}, "", 1, "MISSING is not in the pool"},
        {{"get", "MISSING."}, "", 1, "MISSING. is not in the pool"},
        {{"get", "1A"}, "", 6, "is a constant"},
        {{"get", ".A"}, "", 6, "is a constant"},
        {{"set", "A B", "x"}, "", 6, "is no REXX symbol"},
        {{"set", "A\t", "x"}, "", 6, "is no REXX symbol"},
        {{"get", ""}, "", 6, "is no REXX symbol"},
        {{"set", "CFG.3", "x"}, "", 6, "use CFG."},
        {{"del", "A", "CFG.3"}, "", 6, "use CFG."},
        {{"get", "MISSING.3"}, "", 1, "MISSING.3 is not in the pool"},
        {{"get", longName}, "", 7, "at most 255"},
        {{"set", longName.substr(2) + ".", "-"}, "", 7, "at most 254"},
        {{"set", "--json", "S.", "-"}, "[\"a\",", 2, "not a JSON stem"},
        {{"set", "--json", "S.", "-"}, "{\"elements\":[1]}", 2, "a string was expected"},
        {{"set", "--json", "A", "-"}, "\"\\ud800\"", 2, "lone surrogate"},
        {{"keep"}, "", 5, "a keeper already holds the pool (pid " + std::to_string(keeper.pid()) + ")"},
    };
    for (const Case &c : withPool) {
        const ProcessOutcome o = Tool(c.args, &c.input);
        EXPECT_EQ(o.exitCode, c.exitCode) << c.says << "\n" << o.err;
        EXPECT_TRUE(Contains(o.err, c.says)) << o.err;
    }
    // Nothing refused reached the pool, and the keeper went on.
    const ProcessOutcome list = Tool({"list", "--json"});
    EXPECT_TRUE(Contains(list.out, "\"variables\":[]")) << list.out;
    EXPECT_EQ(kill(keeper.pid(), 0), 0);
    // An element of any length is taken, and given back whole.
    const std::string longElement = std::string(5000, 'x') + "\n";
    EXPECT_EQ(Tool({"set", "S.", "-"}, &longElement).exitCode, 0);
    EXPECT_TRUE(Contains(Tool({"get", "S."}).out, std::string(5000, 'x')));

    const ProcessOutcome help = Tool({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(Contains(help.out, "usage: korvane-pool COMMAND")) << help.err;
    const ProcessOutcome version = Tool({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(Contains(version.out, "korvane-pool " KORVANE_VERSION)) << version.out;
}

// The tool's names are REXX's: for every byte, "A" followed by it is taken
// exactly when Regina calls it a symbol.
TEST(PoolTool, NamesAreRexxSymbolsAsReginaSeesThem) {
    const ProcessOutcome regina = RunReginaScript(
        "s = ''; do i = 1 to 255; if datatype('A'd2c(i), 'S') then s = s || d2c(i); end; say c2x(s)\n");
    ASSERT_EQ(regina.exitCode, 0);
    std::string symbolChars;
    for (int c = 1; c < 256; ++c) {
        const ProcessOutcome o = Tool({"get", "--", std::string("A") + static_cast<char>(c)});
        if (o.exitCode != 6) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", c);
            symbolChars += hex;
        }
    }
    EXPECT_EQ(symbolChars + "\n", regina.out);
}

// However the keeper is asked to end, the pool ends with it and nothing of
// it stays in /dev/shm; a new keeper can start at once.
TEST(PoolTool, StoppedKeeperLeavesNothingInDevShm) {
    for (const char *how : {"SIGTERM", "SIGINT", "stop"}) {
        Keeper keeper;
        ASSERT_EQ(Regina(std::string(kExpected) + kScriptA).exitCode, 0) << how;
        ASSERT_FALSE(SessionObjectsLeft().empty());
        ProcessOutcome ended;
        if (std::string(how) == "stop") {
            const ProcessOutcome stop = Tool({"stop"});
            EXPECT_EQ(stop.exitCode, 0) << stop.err;
            ended = keeper.Wait();
        } else {
            ended = keeper.Stop(std::string(how) == "SIGTERM" ? SIGTERM : SIGINT);
        }
        EXPECT_EQ(ended.exitCode, 0) << how << ended.err;
        EXPECT_TRUE(Contains(ended.err, "no other process held the pool, so it is gone")) << ended.err;
        EXPECT_TRUE(SessionObjectsLeft().empty()) << how << ": " << SessionObjectsLeft().front();
        EXPECT_EQ(Tool({"get", "greeting"}).exitCode, 3) << how;
    }
}

// A killed keeper cleans nothing up itself: the pool stays while a script
// still uses it, and once that script has ended and the next user of the
// session has run, nothing is left in /dev/shm.
TEST(PoolTool, KilledKeeperLeavesNothingOnceTheLastUserEnded) {
    Keeper keeper;
    ASSERT_EQ(Regina(std::string(kExpected) + kScriptA).exitCode, 0);
    // A script that loads, then works on until the keeper is dead.
    const std::string ready = TempFolder() + "/loaded", go = ready + ".go";
    const StartedProcess user = StartReginaScript(std::string(kPrologue) + "call KvLoad 'greeting'\n" +
                                                  AfterwardsWaitFor(ready, go) + "say greeting\n");
    ASSERT_TRUE(WaitForFile(ready));
    keeper.Stop(SIGKILL);
    std::ofstream(go) << "x";
    const ProcessOutcome done = WaitProcess(user, 30);
    EXPECT_TRUE(Contains(done.out, "Hello from a.rexx")) << done.out << done.err;
    // The next user of the session gives back what the dead ones held.
    EXPECT_EQ(Tool({"list"}).exitCode, 3);
    EXPECT_TRUE(SessionObjectsLeft().empty()) << SessionObjectsLeft().front();
    // And the dead keeper's lock is gone with it.
    Keeper next;
    EXPECT_EQ(Tool({"set", "A", "1"}).exitCode, 0);
}

// KvClearVars from any process clears the pool for everyone; the keeper
// holds the next pool any script makes, which again outlives the scripts.
TEST(PoolTool, AClearedPoolIsFollowedByTheNextOneTheKeeperHolds) {
    Keeper keeper;
    ASSERT_EQ(Tool({"set", "A", "before"}).exitCode, 0);
    const ProcessOutcome clear = Regina("exit KvClearVars()\n");
    ASSERT_EQ(clear.exitCode, 0) << clear.err;
    EXPECT_EQ(Tool({"get", "A"}).exitCode, 3);
    ASSERT_EQ(Regina("b = 'after'; exit KvSave('b')\n").exitCode, 0);
    const ProcessOutcome b = Tool({"get", "b"});
    EXPECT_EQ(b.exitCode, 0) << b.err;
    EXPECT_EQ(b.out, "after");
    // The tool's clear does the same.
    EXPECT_EQ(Tool({"clear"}).exitCode, 0);
    EXPECT_EQ(Tool({"get", "b"}).exitCode, 3);
    ASSERT_EQ(Tool({"set", "c", "later"}).exitCode, 0);
    EXPECT_EQ(Tool({"get", "c"}).out, "later");
}

// The shipped demo runs as a user runs it and shows the hand-over.
TEST(PoolTool, KeeperDemoRuns) {
    const ProcessOutcome demo = WaitProcess(
        StartProgram({"bash", std::string(KORVANE_SOURCE_DIR) + "/examples/keeper/demo.sh"},
                     {
                         {"KORVANE_BUILD", KORVANE_BINARY_DIR},
#ifdef KORVANE_SANITIZE_PRELOAD
                         // regina loads the sanitized library: the runtimes first.
                         {"LD_PRELOAD", KORVANE_SANITIZE_PRELOAD},
                         {"ASAN_OPTIONS", "detect_leaks=0"},
#endif
                     }),
        120);
    ASSERT_EQ(demo.exitCode, 0) << demo.out << demo.err;
    for (const char *line : {
             "a.rexx saved RUNS, GREETING, SQUARES. (10,000 lines) and REPORT (1 MB): KvSave answered 0",
             "b.rexx loaded: Hello from a.rexx, run 1",
             "SQUARES.0 = 10000, SQUARES.7 = 7 squared is 49, SQUARES.10000 = 10000 squared is 100000000",
             "REPORT is 1048576 bytes, starting 0123456789abcdef",
             "NOTE = set from the shell",
             "10000 squared is 100000000\n",
             "SQUARES.  stem        10,000  1=1 squared is 1",
         })
        EXPECT_TRUE(Contains(demo.out, line)) << line << "\n" << demo.out;
    EXPECT_TRUE(Contains(demo.out + demo.err, "so it is gone")) << demo.out << demo.err;
    EXPECT_TRUE(Contains(demo.err, "there is no pool")) << demo.err;
}

// `keep --daemon` returns only once the pool is held: a script run right
// after it always saves into a pool that outlives it. Twenty rounds.
TEST(PoolTool, ADaemonKeeperHoldsThePoolBeforeItReturns) {
    for (int round = 0; round < 20; ++round) {
        const ProcessOutcome keep = WaitProcess(StartProgram({kTool, "keep", "--daemon"}), 30);
        ASSERT_EQ(keep.exitCode, 0) << keep.err;
        const std::string value = "round " + std::to_string(round);
        ASSERT_EQ(Regina("v = '" + value + "'; exit KvSave('v')\n").exitCode, 0);
        const ProcessOutcome load = Regina("r = KvLoad('v'); say r v\n");
        EXPECT_EQ(load.out, "0 " + value + "\n") << round << load.err;
        // A second keeper is refused, the daemon form too.
        EXPECT_EQ(WaitProcess(StartProgram({kTool, "keep", "--daemon"}), 30).exitCode, 5);
        ASSERT_EQ(Tool({"stop"}).exitCode, 0);
    }
    // `stop` returns once the keeper has let go of the pool; the keeper may
    // still be ending, and gives back the session's last objects as it does.
    for (int i = 0; i < 30000 && !SessionObjectsLeft().empty(); ++i) usleep(10000);
    EXPECT_TRUE(SessionObjectsLeft().empty()) << SessionObjectsLeft().front();
}

// A keeper killed while scripts hold the pool: they keep every value, and
// the next korvane-pool call says that the keeper died.
TEST(PoolTool, AKilledKeeperIsReportedAndCostsTheHoldersNothing) {
    Keeper keeper;
    ASSERT_EQ(Tool({"set", "A", "kept"}).exitCode, 0);
    const std::string ready = TempFolder() + "/saved", go = ready + ".go";
    const StartedProcess user = StartReginaScript(std::string(kPrologue) + "b = 'saved by a holder'; call KvSave 'b'\n" +
                                                  AfterwardsWaitFor(ready, go) +
                                                  "drop a b; r = KvLoad('a b'); say r a '/' b\n");
    ASSERT_TRUE(WaitForFile(ready));
    keeper.Stop(SIGKILL);
    const ProcessOutcome told = Tool({"get", "A"});
    std::ofstream(go) << "x";
    EXPECT_TRUE(Contains(told.err, "ended without `korvane-pool stop`")) << told.err;
    EXPECT_EQ(told.out, "kept");
    const ProcessOutcome done = WaitProcess(user, 30);
    EXPECT_EQ(done.out, "0 kept / saved by a holder\n") << done.err;
    EXPECT_EQ(Tool({"list"}).exitCode, 3);
}

// Under systemd (Type=notify) the keeper says READY=1 only once it holds
// the pool: a script started when `systemctl --user start` returns finds it.
TEST(PoolTool, TheKeeperTellsSystemdItIsReadyOnceThePoolIsHeld) {
    const std::string path = TempFolder() + "/notify";
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    timeval wait{300, 0};   // only a hang takes so long
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const StartedProcess keeper = StartProgram({kTool, "keep"}, {{"NOTIFY_SOCKET", path}});
    char msg[256] = "";
    const ssize_t n = recv(fd, msg, sizeof msg - 1, 0);
    close(fd);
    ASSERT_GT(n, 0) << "no READY=1 within 300 s";
    EXPECT_EQ(std::string(msg, static_cast<size_t>(n)), "READY=1\nMAINPID=" + std::to_string(keeper.pid) + "\n");
    // Held by then: a value saved now outlives the tool that saved it.
    EXPECT_EQ(Tool({"set", "A", "ready"}).exitCode, 0);
    EXPECT_EQ(Tool({"get", "A"}).out, "ready");
    EXPECT_EQ(Tool({"stop"}).exitCode, 0);
    WaitProcess(keeper, 30);
}

// The names a `list --json` shows.
std::vector<std::string> ListedNames(const std::string &json) {
    std::vector<std::string> names;
    const std::string key = "{\"name\":\"";
    for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
        const size_t start = at + key.size();
        names.push_back(json.substr(start, json.find('"', start) - start));
    }
    return names;
}

// The names a listing shows, whatever order the pool keeps them in.
std::vector<std::string> Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// A stem saved again with no elements lists none; list takes a pattern,
// get one element as a script sees it, del removes names and whole stems.
TEST(PoolTool, DelListPatternAndOneElement) {
    Keeper keeper;
    const ProcessOutcome saved = Regina(pooltest::kEveryKindOfEntry);
    ASSERT_EQ(saved.exitCode, 0) << saved.out << saved.err;
    const ProcessOutcome list = Tool({"list", "--json"});
    EXPECT_TRUE(Contains(list.out, pooltest::kStemSavedEmptyRow)) << list.out;
    EXPECT_FALSE(Contains(Tool({"list"}).out, "1=a")) << list.out;

    const struct {
        const char *pattern;
        std::vector<std::string> names;
    } patterns[] = {
        {"*", {"T.", "ALL", "EMPTY", "BIG", "U.", "D.", "N."}},
        {"u*", {"U."}},
        {"[AE]*", {"ALL", "EMPTY"}},
        {"?.", {"T.", "U.", "D.", "N."}},
        {"NOTHING*", {}},
    };
    for (const auto &p : patterns) {
        const ProcessOutcome o = Tool({"list", "--json", p.pattern});
        EXPECT_EQ(o.exitCode, 0) << p.pattern << o.err;
        EXPECT_EQ(Sorted(ListedNames(o.out)), Sorted(p.names)) << p.pattern << "\n" << o.out;
    }

    const std::string all = AllBytes();
    const struct {
        const char *name;
        int exitCode;
        std::string out;
    } elements[] = {
        {"U.1", 0, all}, {"u.2", 0, ""}, {"U.0", 0, "2"},
        {"U.9", 0, std::string("dflt\0", 5)},        // the stem's own value, as a script sees it
        {"U.01", 0, std::string("dflt\0", 5)},       // another tail than U.1
        {"D.5", 0, "only its own value"}, {"N.2", 0, "y\n"},
        {"T.1", 1, ""},                              // saved again with none
        {"T.0", 0, "0"},
    };
    for (const auto &e : elements) {
        const ProcessOutcome o = Tool({"get", e.name});
        EXPECT_EQ(o.exitCode, e.exitCode) << e.name << o.err;
        EXPECT_TRUE(o.out == e.out) << e.name << ": " << o.out;
    }

    const ProcessOutcome del = Tool({"del", "all", "T.", "NOPE", "U."});
    EXPECT_EQ(del.exitCode, 1);
    EXPECT_EQ(del.err, "korvane-pool: NOPE is not in the pool\n");
    EXPECT_EQ(Sorted(ListedNames(Tool({"list", "--json"}).out)), Sorted({"EMPTY", "BIG", "D.", "N."}));
    const ProcessOutcome gone = Regina(
        "call KvLoad 'all'; call KvLoad 't.'; call KvLoad 'u.'; call KvLoad 'd.'\n"
        "say symbol('ALL') symbol('T.0') symbol('U.1') d.0\n");
    EXPECT_EQ(gone.out, "LIT LIT LIT only its own value\n") << gone.err;
    EXPECT_EQ(Tool({"del", "D.", "EMPTY"}).exitCode, 0);
    EXPECT_EQ(Sorted(ListedNames(Tool({"list", "--json"}).out)), Sorted({"BIG", "N."}));
}

// dump writes every name, count and stem value byte for byte; restore puts
// them back, replaces what the pool holds under those names, keeps the
// rest, and says so; nothing reaches the pool from a file it refuses.
TEST(PoolTool, DumpAndRestoreCarryEveryByteCountAndDefault) {
    Keeper keeper;
    ASSERT_EQ(Regina(pooltest::kEveryKindOfEntry).exitCode, 0);
    const std::string dir = TempFolder();
    const std::string first = dir + "/first.dump";
    ASSERT_EQ(Tool({"dump", first}).exitCode, 0);
    struct stat st {};
    ASSERT_EQ(stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);   // values may be secrets
    const std::string dumped = ReadFile(first);
    const std::string head = "korvane-pool dump 1\nstem T. 0\ncount 1\n0\nscalar ALL 256\n";
    EXPECT_EQ(dumped.rfind(head, 0), 0u) << dumped.substr(0, 80);
    EXPECT_TRUE(Contains(dumped, "\nstem U. 2\ncount 1\n2\ndefault 5\ndflt"));
    EXPECT_TRUE(Contains(dumped, "\nstem D. 0\ndefault 18\nonly its own value\nstem N. 2\ncount 2\n02\n"));
    EXPECT_TRUE(dumped.size() > 12 && dumped.substr(dumped.size() - 8) == "end 3 4\n");
    EXPECT_TRUE(Tool({"dump", "-"}).out == dumped);

    ASSERT_EQ(Tool({"clear"}).exitCode, 0);
    const ProcessOutcome restore = Tool({"restore", first});
    EXPECT_EQ(restore.exitCode, 0) << restore.err;
    EXPECT_EQ(restore.err, "korvane-pool: restored 3 variables and 4 stems\n");
    const ProcessOutcome check = Regina(pooltest::kCheckEveryKindOfEntry);
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_TRUE(Tool({"dump", "-"}).out == dumped);

    // Into a pool that holds names: the dump's replace theirs, the others stay.
    ASSERT_EQ(Tool({"clear"}).exitCode, 0);
    ASSERT_EQ(Tool({"set", "ALL", "other"}).exitCode, 0);
    ASSERT_EQ(Tool({"set", "KEEPME", "kept"}).exitCode, 0);
    const ProcessOutcome over = Tool({"restore", "-"}, &dumped);
    EXPECT_EQ(over.exitCode, 0) << over.err;
    EXPECT_EQ(over.err, "korvane-pool: restored 3 variables and 4 stems; the pool held 2 names already: "
                        "1 took the dump's value, 1 not in the dump stayed as it was\n");
    EXPECT_TRUE(Tool({"get", "ALL"}).out == AllBytes());
    EXPECT_EQ(Tool({"get", "KEEPME"}).out, "kept");

    // Refused files change nothing.
    const std::string before = Tool({"dump", "-"}).out;
    const struct {
        const char *what;
        std::string file;
        int exitCode;
        const char *says;
    } refused[] = {
        {"another format", "VERSION 1\n", 11, "is no korvane-pool dump"},
        {"a later version", "korvane-pool dump 2\nend 0 0\n", 11, "the dump is of version 2"},
        {"cut short", dumped.substr(0, dumped.size() - 9), 11, "cut short"},
        {"cut in a value", dumped.substr(0, head.size() + 100), 11, "the value of ALL is cut short"},
        {"a wrong count at the end", "korvane-pool dump 1\nscalar A 1\nx\nend 2 0\n", 11, "line 4 of the dump"},
        {"more after the end", dumped + "x", 11, "something follows the end line"},
        {"a name twice", "korvane-pool dump 1\nscalar A 1\nx\nscalar a 1\ny\nend 2 0\n", 11, "holds A twice"},
        {"elements without a count", "korvane-pool dump 1\nstem S. 1\nelement 1\nx\nend 0 1\n", 11, "no count"},
        {"a count of other elements", "korvane-pool dump 1\nstem S. 1\ncount 1\n2\nelement 1\nx\nend 0 1\n", 11,
         "has 1 elements, and its count saves 2"},
        {"a variable named as a stem", "korvane-pool dump 1\nscalar S. 1\nx\nend 1 0\n", 11, "not named as"},
        {"no symbol", "korvane-pool dump 1\nscalar 1A 1\nx\nend 1 0\n", 6, "is a constant"},
    };
    for (const auto &r : refused) {
        const ProcessOutcome o = Tool({"restore", "-"}, &r.file);
        EXPECT_EQ(o.exitCode, r.exitCode) << r.what << ": " << o.err;
        EXPECT_TRUE(Contains(o.err, r.says)) << r.what << ": " << o.err;
    }
    EXPECT_EQ(Tool({"restore", dir + "/missing"}).exitCode, 8);
    EXPECT_EQ(Tool({"dump", dir + "/no/such/folder"}).exitCode, 8);
    EXPECT_TRUE(Tool({"dump", "-"}).out == before);
}
