// The host runner, run as its own process: exit codes as `regina` gives
// them, errors reported with their line, bad command lines, and the pool
// handed from script to script, to other processes and between threads.
#include "korvane_version.h"
#include "rexx_harness.h"
#include "session_objects.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string kRunner = std::string(KORVANE_BINARY_DIR) + "/korvane-run";

std::string WriteScript(const std::string &dir, const std::string &name, const std::string &source) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << source;
    return path;
}

// Starts the runner with the given command line; its output goes to files.
StartedProcess StartRunner(const std::vector<std::string> &args) {
    std::vector<std::string> argv{kRunner};
    argv.insert(argv.end(), args.begin(), args.end());
    return StartProgram(argv);
}

ProcessOutcome RunRunner(const std::vector<std::string> &args, double timeout = 60) {
    return WaitProcess(StartRunner(args), timeout);
}

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

const char *kLoadFuncs =
    "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\n"
    "call KvLoadFuncs\n";

}  // namespace

// The runner ends as `regina` would for the same script: a whole-number
// result modulo 256, anything else 0, and a REXX error's number modulo 256.
TEST(Runner, ExitCodesAsReginaGivesThem) {
    const std::string dir = TempFolder();
    struct Case {
        const char *source;
        int expected;
    } cases[] = {
        {"exit 7", 7},          {"exit 'hello'", 0},     {"exit 300", 44},
        {"exit -1", 255},       {"exit 2.5", 0},         {"exit '1e1'", 10},
        {"exit ' 7 '", 7},      {"exit '7.0'", 7},       {"exit '+3'", 3},
        {"exit 99999999999", 0}, {"exit 1000000000", -1}, {"exit '-256'", 0},
        {"return 5", 5},        {"say 'x'", 0},          {"exit ''", 0},
        {"exit '0.5E1'", 5},    {"exit '12e-1'", 0},     {"exit '1.'", 1},
        {"say 1/0", 214},       {"x = (1 +", 192},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string script = WriteScript(dir, "c" + std::to_string(n++) + ".rexx",
                                               std::string(c.source) + "\n");
        ProcessOutcome viaRegina = RunReginaScript(std::string(c.source) + "\n");
        ProcessOutcome viaRunner = RunRunner({script});
        EXPECT_EQ(viaRunner.exitCode, viaRegina.exitCode) << c.source << "\n" << viaRunner.err;
        if (c.expected >= 0) {
            EXPECT_EQ(viaRunner.exitCode, c.expected) << c.source;
        }
    }
}

// Scripts run in the order given, each with its own arguments as one
// string; the run ends with the worst exit code; a script that drops the
// functions does not take them from the next one; shell commands work in
// each script.
TEST(Runner, RunsScriptsInOrderWithTheirArguments) {
    const std::string dir = TempFolder();
    const std::string a = WriteScript(dir, "a.rexx",
                                      "parse source . how .\n"
                                      "say 'A [' || arg(1) || ']' arg() how\n"
                                      "address system 'echo A-command'\n"
                                      "call KvDropFuncs\n"
                                      "exit 3\n");
    const std::string b = WriteScript(dir, "b.rexx",
                                      "say 'B [' || arg(1) || ']' arg() RxFuncQuery('KvDropFuncs')\n"
                                      "'echo B-command'\n"
                                      "exit 9\n");
    const std::string c = WriteScript(dir, "c.rexx", "say 'C'\nreturn 'done'\n");
    ProcessOutcome p = RunRunner({"--report", a, "x", "y  z", "--", b, "--", c});
    EXPECT_EQ(p.exitCode, 9) << p.err;
    // Commands run in every script, not only in the first of the process.
    EXPECT_EQ(p.out, "A [x y  z] 1 COMMAND\nA-command\nB [] 0 0\nB-command\nC\n");
    EXPECT_TRUE(Contains(p.err, "a.rexx: exit code 3, result \"3\"")) << p.err;
    EXPECT_TRUE(Contains(p.err, "c.rexx: exit code 0, result \"done\"")) << p.err;
}

// Regina's own messages reach stderr with the line; the runner's exit code
// shows the error, and the scripts after it still run.
TEST(Runner, ErrorsAreReportedWithTheirLine) {
    const std::string dir = TempFolder();
    const std::string parse = WriteScript(dir, "parse.rexx", "say 'a'\nx = 1\ny = (x +\nsay 'b'\n");
    const std::string runtime = WriteScript(dir, "runtime.rexx", "x = 0\nsay 1 / x\n");
    const std::string after = WriteScript(dir, "after.rexx", "say 'after'\n");

    ProcessOutcome p = RunRunner({parse, "--", after});
    EXPECT_EQ(p.exitCode, 192) << p.err;   // error 64, as regina exits
    EXPECT_TRUE(Contains(p.err, "Error 64 running \"" + parse + "\"")) << p.err;
    EXPECT_TRUE(Contains(p.err, "line 3")) << p.err;
    EXPECT_EQ(p.out, "after\n");

    p = RunRunner({runtime});
    EXPECT_EQ(p.exitCode, 214) << p.err;   // error 42
    EXPECT_TRUE(Contains(p.err, "Error 42 running \"" + runtime + "\", line 2:")) << p.err;
}

// A command line that cannot be run gives a message and exit code 2, and
// runs none of its scripts.
TEST(Runner, BadCommandLines) {
    const std::string dir = TempFolder();
    const std::string good = WriteScript(dir, "good.rexx", "say 'ran'\n");
    const std::string locked = WriteScript(dir, "locked.rexx", "say 'ran'\n");
    chmod(locked.c_str(), 0);
    const bool canLock = access(locked.c_str(), R_OK) != 0;   // root reads anything
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "no script given"},
        {{"--threads"}, "no script given"},
        {{good, "--"}, "\"--\" must be followed by a script"},
        {{"--", "--"}, "\"--\" must be followed by a script"},
        {{"--bogus", good}, "unknown option --bogus"},
        {{"--threads", "--stop-on-failure", good}, "cannot go with --threads"},
        {{good, "--", dir + "/missing.rexx"}, "missing.rexx\": No such file or directory"},
        {{dir}, "is a folder, not a script"},
        {{good, "--", "/dev/null/x.rexx"}, "Not a directory"},
    };
    for (const Case &c : cases) {
        ProcessOutcome p = RunRunner(c.args);
        EXPECT_EQ(p.exitCode, 2) << c.message << "\n" << p.err;
        EXPECT_TRUE(Contains(p.err, c.message)) << p.err;
        EXPECT_EQ(p.out, "") << c.message;
    }
    if (canLock) {
        ProcessOutcome p = RunRunner({good, "--", locked});
        EXPECT_EQ(p.exitCode, 2);
        EXPECT_TRUE(Contains(p.err, "locked.rexx\": Permission denied")) << p.err;
        EXPECT_EQ(p.out, "");
    }
    ProcessOutcome help = RunRunner({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(Contains(help.out, "usage: korvane-run")) << help.out;
    ProcessOutcome version = RunRunner({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, std::string("korvane-run ") + KORVANE_VERSION + "\n");
}

// --stop-on-failure: the scripts after the first one that fails are not
// run, and --report says so; without it every script runs.
TEST(Runner, StopsAtTheFirstFailureWhenAsked) {
    const std::string dir = TempFolder();
    const std::string ok = WriteScript(dir, "ok.rexx", "say 'ok'\n");
    const std::string bad = WriteScript(dir, "bad.rexx", "say 'bad'; exit 3\n");
    const std::string after = WriteScript(dir, "after.rexx", "say 'after'\n");
    ProcessOutcome stopped = RunRunner({"--stop-on-failure", "--report", ok, "--", bad, "--", after});
    EXPECT_EQ(stopped.exitCode, 3);
    EXPECT_EQ(stopped.out, "ok\nbad\n");
    EXPECT_TRUE(Contains(stopped.err, "after.rexx: not run")) << stopped.err;
    ProcessOutcome all = RunRunner({ok, "--", bad, "--", after});
    EXPECT_EQ(all.exitCode, 3);
    EXPECT_EQ(all.out, "ok\nbad\nafter\n");
}

namespace {

// Builds a stem of 10,000 elements of different lengths and saves it.
const std::string kSaveStem = std::string(kLoadFuncs) +
                              "s.0 = 10000\n"
                              "do i = 1 to s.0\n"
                              "  s.i = 'element' i || copies('*', i // 37)\n"
                              "end\n"
                              "total = 'seen'\n"
                              "r = KvSave('S. TOTAL')\n"
                              "say 'SAVE' r\n"
                              "exit r\n";

// Loads the stem and checks every element.
const std::string kLoadStem = std::string(kLoadFuncs) +
                              "r = KvLoad('S. TOTAL')\n"
                              "bad = 0\n"
                              "if symbol('S.0') \\= 'VAR' then bad = -1\n"
                              "else if s.0 \\= 10000 then bad = -2\n"
                              "else do i = 1 to 10000\n"
                              "  if s.i \\== 'element' i || copies('*', i // 37) then bad = bad + 1\n"
                              "end\n"
                              "say 'LOAD' r bad total\n"
                              "exit r + (bad \\= 0)\n";

}  // namespace

// Two scripts of one run hand a 10,000-element stem through the pool.
TEST(RunnerPool, HandsAStemFromScriptToScript) {
    const std::string dir = TempFolder();
    const std::string save = WriteScript(dir, "save.rexx", kSaveStem);
    const std::string load = WriteScript(dir, "load.rexx", kLoadStem);
    ProcessOutcome p = RunRunner({save, "--", load});
    EXPECT_EQ(p.exitCode, 0) << p.out << p.err;
    EXPECT_EQ(p.out, "SAVE 0\nLOAD 0 0 seen\n") << p.err;
}

// While the runner holds the pool, a separate `regina` process loads it.
TEST(RunnerPool, AnotherProcessLoadsWhileTheRunnerRuns) {
    const std::string dir = TempFolder();
    const std::string ready = dir + "/ready", done = dir + "/done";
    const std::string save = WriteScript(dir, "save.rexx", kSaveStem);
    // Keeps the runner alive until the test says it is done (at most 60 s).
    const std::string hold = WriteScript(dir, "hold.rexx",
                                         "call lineout '" + ready + "', 'x'\n"
                                         "call lineout '" + ready + "'\n"
                                         "do 1200 while stream('" + done +
                                             "', 'c', 'query exists') = ''\n"
                                         "  address system 'sleep 0.05'\n"
                                         "end\n"
                                         "say 'HOLD done'\n");
    StartedProcess runner = StartRunner({save, "--", hold});
    for (int i = 0; i < 1200 && access(ready.c_str(), F_OK) != 0; ++i) usleep(50000);
    ASSERT_EQ(access(ready.c_str(), F_OK), 0) << "the runner never got to its second script";
    ProcessOutcome other = RunReginaScript(kLoadStem);
    std::ofstream(done) << "x";
    ProcessOutcome p = WaitProcess(runner);
    EXPECT_EQ(other.exitCode, 0) << other.out << other.err;
    EXPECT_EQ(other.out, "LOAD 0 0 seen\n");
    EXPECT_EQ(p.exitCode, 0) << p.out << p.err;
    EXPECT_EQ(p.out, "SAVE 0\nHOLD done\n");
}

// Eight scripts at once on threads: each saves its own variables and a
// shared one, loads its own back after dropping them, many times over.
TEST(RunnerPool, ThreadsRunEightScriptsAtOnce) {
    const std::string dir = TempFolder();
    const std::string worker = WriteScript(
        dir, "worker.rexx",
        std::string(kLoadFuncs) +
            "parse arg me\n"
            "bad = 0\n"
            "do round = 1 to 40\n"
            "  mine = 'M' || me\n"
            "  stem = 'T' || me || '.'\n"
            "  call value mine, 'value of' me 'round' round\n"
            "  call value stem || 0, 50\n"
            "  do i = 1 to 50\n"
            "    call value stem || i, me '/' round '/' i\n"
            "  end\n"
            "  shared = 'from' me\n"
            "  if KvSave(mine stem 'SHARED') \\= 0 then bad = bad + 1\n"
            "  call value mine, ''\n"
            "  interpret 'drop' stem\n"
            "  if KvLoad(mine stem 'SHARED') \\= 0 then bad = bad + 1\n"
            "  if value(mine) \\== 'value of' me 'round' round then bad = bad + 1\n"
            "  if value(stem || 0) \\= 50 then bad = bad + 1\n"
            "  do i = 1 to 50\n"
            "    if value(stem || i) \\== me '/' round '/' i then bad = bad + 1\n"
            "  end\n"
            "  if word(shared, 1) \\== 'from' then bad = bad + 1\n"
            "end\n"
            "say 'WORKER' me bad\n"
            "exit bad \\= 0\n");
    std::vector<std::string> args = {"--threads"};
    for (int i = 1; i <= 8; ++i) {
        if (i > 1) args.push_back("--");
        args.push_back(worker);
        args.push_back(std::to_string(i));
    }
    ProcessOutcome p = RunRunner(args, 120);
    EXPECT_EQ(p.exitCode, 0) << p.out << p.err;
    for (int i = 1; i <= 8; ++i)
        EXPECT_TRUE(Contains(p.out, "WORKER " + std::to_string(i) + " 0\n")) << p.out << p.err;
}

namespace {

// Waits (at most 60 s) for a file that a script writes when it is ready.
bool WaitForFile(const std::string &path) {
    for (int i = 0; i < 1200 && access(path.c_str(), F_OK) != 0; ++i) usleep(50000);
    return access(path.c_str(), F_OK) == 0;
}

// Writes `ready` and then loops until halted; the pool holds a value.
std::string LoopingScript(const std::string &ready, const std::string &onHalt = "") {
    return std::string(kLoadFuncs) + onHalt +
           "kept = 'pool value'; call KvSave 'KEPT'\n"
           "call lineout '" + ready + "', 'x'; call lineout '" + ready + "'\n"
           "do forever; nop; end\n"
           "halt: say 'HALT trapped'; exit 7\n";
}

}  // namespace

// Ctrl-C, SIGTERM and SIGHUP halt the running scripts as regina halts its
// script: REXX error 4 and exit code 252, or the script's own SIGNAL ON HALT;
// scripts not yet started are not run; --report is printed; the pool the
// scripts made is gone once the runner has ended.
TEST(RunnerHalt, SignalsHaltTheScriptsAsReginaDoes) {
    struct Case {
        int sig;
        bool threads;
        bool trap;      // the script has SIGNAL ON HALT
        int exitCode;
    } cases[] = {
        {SIGINT, false, false, 252},
        {SIGTERM, false, false, 252},
        {SIGHUP, false, false, 252},
        {SIGINT, false, true, 7},
        {SIGINT, true, false, 252},   // both threads' scripts halt
    };
    for (const Case &c : cases) {
        const std::string dir = TempFolder();
        const std::string ready = dir + "/ready";
        const std::string loop =
            WriteScript(dir, "loop.rexx", LoopingScript(ready, c.trap ? "signal on halt\n" : ""));
        // A plain script, calling nothing of the library.
        const std::string plain = WriteScript(dir, "plain.rexx",
                                              "call lineout '" + ready + "2', 'x'\n"
                                              "call lineout '" + ready + "2'\n"
                                              "do forever; nop; end\n");
        std::vector<std::string> args = {"--report"};
        if (c.threads) args.push_back("--threads");
        args.insert(args.end(), {loop, "--", plain});
        StartedProcess runner = StartRunner(args);
        ASSERT_TRUE(WaitForFile(ready));
        if (c.threads) {
            ASSERT_TRUE(WaitForFile(ready + "2"));
        }
        usleep(100000);
        kill(runner.pid, c.sig);
        ProcessOutcome p = WaitProcess(runner, 30);
        const std::string what = "signal " + std::to_string(c.sig) + (c.threads ? " threads" : "");
        EXPECT_EQ(p.exitCode, c.exitCode) << what << "\n" << p.err;
        if (c.trap) {
            EXPECT_EQ(p.out, "HALT trapped\n") << what;
            EXPECT_TRUE(Contains(p.err, "loop.rexx: exit code 7, result \"7\"")) << p.err;
        } else {
            EXPECT_TRUE(Contains(p.err, "Program interrupted")) << what << "\n" << p.err;
            EXPECT_TRUE(Contains(p.err, "loop.rexx: exit code 252, REXX error 4")) << p.err;
        }
        const std::string plainOutcome = c.threads ? "plain.rexx: exit code 252, REXX error 4"
                                                   : "plain.rexx: not run";
        EXPECT_TRUE(Contains(p.err, plainOutcome)) << p.err;
        EXPECT_EQ(SessionObjectsLeft(), std::vector<std::string>{}) << what;
    }
}

// --hold keeps the runner, and so the pool, after the last script, until
// SIGTERM; other processes load from it meanwhile.
TEST(RunnerHalt, HoldKeepsThePoolUntilSigterm) {
    const std::string dir = TempFolder();
    const std::string save = WriteScript(dir, "save.rexx", kSaveStem);
    StartedProcess runner = StartRunner({"--hold", save});
    bool holding = false;
    for (int i = 0; i < 600 && !holding; ++i) {
        usleep(50000);
        std::ifstream err(runner.errPath);
        std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
        holding = Contains(text, "holding the pool");
    }
    ASSERT_TRUE(holding);
    usleep(300000);
    EXPECT_EQ(waitpid(runner.pid, nullptr, WNOHANG), 0) << "the runner did not hold";
    ProcessOutcome other = RunReginaScript(kLoadStem);
    EXPECT_EQ(other.out, "LOAD 0 0 seen\n") << other.err;
    kill(runner.pid, SIGTERM);
    ProcessOutcome p = WaitProcess(runner, 30);
    EXPECT_EQ(p.exitCode, 0) << p.err;
    EXPECT_EQ(p.out, "SAVE 0\n");
    EXPECT_EQ(SessionObjectsLeft(), std::vector<std::string>{});
    // Without a holder the pool is gone.
    EXPECT_EQ(RunReginaScript(kLoadStem).out.substr(0, 6), "LOAD 2");
}
