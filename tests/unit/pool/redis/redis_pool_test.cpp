// The pool on Redis where it differs from one machine's shared memory: two
// "machines" (separate runtime folders) sharing one pool, a saver killed
// inside its transaction, a server killed and restarted with persistence, a
// server that stops answering, one that cannot be reached, passwords, pool
// names, KvDropFuncs leaving the server's pool alone, and the limits of
// what a server takes.
#include "redis_server.h"
#include "rexx_harness.h"
#include "trace_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char *kPrologue =
    "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\n"
    "call KvLoadFuncs\n";

TEST(RedisPool, TwoMachinesShareOnePoolOverSocketAndLoopback) {
    NEED_REDIS();
    RedisServer server({.tcp = true});
    const std::string machineA = TempFolder(), machineB = TempFolder();
    {
        ScopedEnv env({{"KORVANE_POOL", server.UnixUrl()}, {"XDG_RUNTIME_DIR", machineA}});
        const ProcessOutcome r = RunPoolScript(
            "host = 'a'; jobs.0 = 2; jobs.1 = 'mail in'; jobs.2 = 'report'\n"
            "say KvSave('HOST JOBS.')\n");
        ASSERT_EQ(SaidBy(r), "0") << r.err;
    }
    // The saver has ended; the other machine reaches the server over TCP.
    ScopedEnv env({{"KORVANE_POOL", server.TcpUrl()}, {"XDG_RUNTIME_DIR", machineB}});
    const ProcessOutcome r = RunPoolScript("say KvLoad('HOST JOBS.') host jobs.0 jobs.1 jobs.2\n");
    EXPECT_EQ(SaidBy(r), "0 a 2 mail in report") << r.err;
}

// A saver is killed while the server holds its MULTI open; the pool shows
// the stem as the last whole save left it, never a mixture.
TEST(RedisPool, AKilledSaverLeavesNothingHalfSaved) {
    NEED_REDIS();
    RedisServer server;
    ScopedEnv env({{"KORVANE_POOL", server.UnixUrl()}});
    const char *fill =
        "parse arg gen\n"
        "s.0 = 100000\n"
        "do i = 1 to 100000; s.i = gen'-'i; end\n"
        "tag = gen\n";
    ASSERT_EQ(SaidBy(RunPoolScript(std::string(fill) + "say KvSave('S. TAG')\n", {"1"})), "0");
    for (int round = 2; round <= 4; ++round) {
        SCOPED_TRACE(round);
        const StartedProcess saver =
            StartReginaScript(std::string(kPrologue) + fill + "do forever; call KvSave 'S. TAG'; end\n",
                              {std::to_string(round)});
        bool inside = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!inside && std::chrono::steady_clock::now() < until) {
            const std::vector<std::string> reply = server.Command({"CLIENT", "LIST"});
            std::istringstream clients(reply.empty() ? "" : reply[0]);
            for (std::string line; std::getline(clients, line);) {
                // The saver's connection inside a MULTI (flag x), partway through queuing.
                if (line.find("flags=x") != std::string::npos &&
                    (line.find("cmd=rpush") != std::string::npos || line.find("cmd=del") != std::string::npos ||
                     line.find("cmd=zadd") != std::string::npos || line.find("cmd=hset") != std::string::npos))
                    inside = true;
            }
        }
        kill(saver.pid, SIGKILL);
        WaitProcess(saver, 10);
        ASSERT_TRUE(inside) << "the saver never was inside its transaction";
        const ProcessOutcome r = RunPoolScript(
            "call KvLoad 'S. TAG'\n"
            "whole = (s.0 = 100000)\n"
            "do i = 1 to s.0 while whole; whole = (s.i == tag'-'i); end\n"
            "say whole\n");
        EXPECT_EQ(SaidBy(r), "1") << r.err;
    }
}

TEST(RedisPool, AServerRestartWithPersistenceLosesNothingSaved) {
    NEED_REDIS();
    RedisServer server({.persist = true});
    ScopedEnv env({{"KORVANE_POOL", server.UnixUrl()}});
    ASSERT_EQ(SaidBy(RunPoolScript("v = 'kept' || '00'x || 'bytes'; s.0 = 3; s.1 = 'x'; s.2 = ''; s.3 = 'z'\n"
                          "say KvSave('V S.')\n")),
              "0");
    server.Kill();   // no orderly shutdown: only what was written through stands
    ASSERT_TRUE(server.Start());
    const ProcessOutcome r = RunPoolScript("say KvLoad('V S.') (v == 'kept' || '00'x || 'bytes') s.0 s.1 '['s.2']' s.3\n");
    EXPECT_EQ(SaidBy(r), "0 1 3 x [] z") << r.err;
}

// The server stops answering in the middle of a script: the call answers
// "2" within the command time-out, and once the server answers again the
// next call of the same process connects again.
TEST(RedisPool, AServerThatStopsAnsweringGivesTwoInBoundedTime) {
    NEED_REDIS();
    RedisServer server;
    TraceCapture trace;
    ScopedEnv env({{"KORVANE_POOL", server.UnixUrl() + "?timeout=300"}});
    const ProcessOutcome r = RunPoolScript(
        "parse arg pid\n"
        "a = 1; r1 = KvSave('A')\n"
        "address system 'kill -STOP' pid\n"
        "call time 'R'\n"
        "r2 = KvLoad('A')\n"
        "took = time('E')\n"
        "address system 'kill -CONT' pid\n"
        "drop a\n"
        "r3 = KvLoad('A')\n"
        "say r1 r2 (took < 3) r3 a\n",
        {std::to_string(server.pid())});
    server.Resume();
    EXPECT_EQ(SaidBy(r), "0 2 1 0 1") << r.err;
    const std::vector<std::string> lines = TraceLines(trace);
    EXPECT_TRUE(AnyLineStarts(lines, "Redis server " + server.UnixUrl() + " did not answer the load within 300 ms"));
}

TEST(RedisPool, AnUnreachableServerGivesTwoNamingIt) {
    NEED_REDIS();
    TraceCapture trace;
    const std::string missing = "redis+unix://" + TempFolder() + "/none.sock";
    {
        ScopedEnv env({{"KORVANE_POOL", missing}});
        EXPECT_EQ(SaidBy(RunPoolScript("a = 1; say KvSave('A') KvLoad('A') KvDispVars() KvClearVars()\n")), "2 2 2 2");
    }
    EXPECT_TRUE(AnyLineStarts(TraceLines(trace), "Redis server " + missing + " cannot be reached: "));
    // A loopback port where nothing listens (the server's own TCP port, once it has ended).
    std::string closed;
    {
        RedisServer gone({.tcp = true});
        closed = gone.TcpUrl();
    }
    ScopedEnv env({{"KORVANE_POOL", closed + "?connect_timeout=500"}});
    EXPECT_EQ(SaidBy(RunPoolScript("say KvLoad('A')\n")), "2");
    EXPECT_TRUE(AnyLineStarts(TraceLines(trace), "Redis server " + closed + " cannot be reached: "));
}

TEST(RedisPool, PasswordsComeFromAFileOnlyAndAreNeverShown) {
    NEED_REDIS();
    const std::string secret = "s3cret-Pa55";
    RedisServer server({.password = secret});
    TraceCapture trace;
    const std::string right = TempFolder() + "/right", wrong = TempFolder() + "/wrong";
    std::ofstream(right) << secret << "\n";
    std::ofstream(wrong) << "not-" << secret << "\n";
    struct Row {
        const char *what;
        std::vector<std::pair<std::string, std::string>> env;
        const char *said;
        const char *traced;   // the start of a line the trace must hold, or null
    };
    const std::string url = server.UnixUrl();
    const Row rows[] = {
        {"from a file", {{"KORVANE_POOL_PASSWORD_FILE", right}}, "0 0", nullptr},
        // The environment is not secret (ps e, /proc/PID/environ): refused, even beside the file.
        {"from the environment",
         {{"KORVANE_POOL_PASSWORD", secret}},
         "2 2",
         "No pool: KORVANE_POOL_PASSWORD is not read, since the environment is not secret"},
        {"in the environment beside the file",
         {{"KORVANE_POOL_PASSWORD", secret}, {"KORVANE_POOL_PASSWORD_FILE", right}},
         "2 2",
         "No pool: KORVANE_POOL_PASSWORD is not read"},
        {"a wrong one in a file",
         {{"KORVANE_POOL_PASSWORD_FILE", wrong}},
         "2 2",
         "refused the password from KORVANE_POOL_PASSWORD_FILE: WRONGPASS"},
        {"none", {}, "2 2", "refused"},
        {"in the URL, refused before anything is sent", {{"KORVANE_POOL", "redis://me:" + secret + "@127.0.0.1"}},
         "2 2", "No pool: KORVANE_POOL holds a password"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::pair<std::string, std::string>> vars{
            {"KORVANE_POOL", url}, {"KORVANE_POOL_PASSWORD_FILE", ""}, {"KORVANE_POOL_PASSWORD", ""}};
        vars.insert(vars.end(), row.env.begin(), row.env.end());
        ScopedEnv env(vars);
        trace.Take();
        const ProcessOutcome r = RunPoolScript("a = 1; say KvSave('A') KvLoad('A')\n");
        EXPECT_EQ(SaidBy(r), row.said) << r.err;
        const std::vector<std::string> lines = TraceLines(trace);
        if (row.traced) {
            EXPECT_TRUE(AnyLineHolds(lines, row.traced));
        }
        EXPECT_FALSE(AnyLineHolds(lines, secret)) << "the trace shows the password";
        EXPECT_EQ(r.out.find(secret), std::string::npos);
        EXPECT_EQ(r.err.find(secret), std::string::npos);
    }
}

TEST(RedisPool, PoolNamesKeepPoolsApartUnderTheirOwnPrefix) {
    NEED_REDIS();
    RedisServer server;
    {
        ScopedEnv env({{"KORVANE_POOL", server.UnixUrl()}, {"KORVANE_POOL_NAME", "alpha"}});
        ASSERT_EQ(SaidBy(RunPoolScript("a = 'of alpha'; s.0 = 1; s.1 = 'e'; say KvSave('A S.')\n")), "0");
    }
    {
        ScopedEnv env({{"KORVANE_POOL", server.UnixUrl()}, {"KORVANE_POOL_NAME", "beta"}});
        EXPECT_EQ(SaidBy(RunPoolScript("say KvLoad('A') symbol('A')\n")), "2 LIT");   // beta has no pool yet
        EXPECT_EQ(SaidBy(RunPoolScript("a = 'of beta'; call KvSave 'A'; drop a; call KvLoad 'A'; say a\n")), "of beta");
    }
    {
        ScopedEnv env({{"KORVANE_POOL", server.UnixUrl()}, {"KORVANE_POOL_NAME", "alpha"}});
        EXPECT_EQ(SaidBy(RunPoolScript("say KvLoad('A') a\n")), "0 of alpha");
    }
    for (const std::string &key : server.Command({"KEYS", "*"}))
        EXPECT_TRUE(key.rfind("korvane:{alpha}:", 0) == 0 || key.rfind("korvane:{beta}:", 0) == 0) << key;
    ScopedEnv env({{"KORVANE_POOL", server.UnixUrl()}, {"KORVANE_POOL_NAME", "no{brace}"}});
    EXPECT_EQ(SaidBy(RunPoolScript("say KvLoad('A')\n")), "2");
}

// The server's pool is every machine's: dropping the package in one process
// leaves it, and the process can load the functions again and go on.
TEST(RedisPool, DroppingThePackageLeavesTheServersPool) {
    NEED_REDIS();
    RedisServer server;
    ScopedEnv env({{"KORVANE_POOL", server.UnixUrl()}});
    const ProcessOutcome r = RunPoolScript(
        "a = 1; call KvSave 'A'\n"
        "d = KvDropFuncs()\n"
        "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\n"
        "call KvLoadFuncs\n"
        "drop a\n"
        "say '['d']' KvLoad('A') a\n");
    EXPECT_EQ(SaidBy(r), "[] 0 1") << r.err;
    EXPECT_EQ(SaidBy(RunPoolScript("say KvLoad('A') a\n")), "0 1");
}

// Threads of one host process call at once: each call has a connection of
// its own, and every load is one whole save, never two threads' halves.
TEST(RedisPool, ThreadsOfOneProcessCallAtOnce) {
    NEED_REDIS();
    RedisServer server;
    const std::string dir = TempFolder();
    std::ofstream(dir + "/worker.rexx") << kPrologue
                                        << "parse arg who\n"
                                           "torn = 0\n"
                                           "do i = 1 to 100\n"
                                           "  v.0 = 50; do j = 1 to 50; v.j = who i; end\n"
                                           "  if KvSave('V.') \\= 0 then torn = torn + 1000\n"
                                           "  drop v.\n"
                                           "  if KvLoad('V.') \\= 0 then torn = torn + 1000\n"
                                           "  do j = 2 to 50; if v.j \\== v.1 then torn = torn + 1; end\n"
                                           "end\n"
                                           "say who torn\n";
    const std::string worker = dir + "/worker.rexx";
    ScopedEnv env({{"KORVANE_POOL", server.UnixUrl()}, {"LD_LIBRARY_PATH", LibraryFolder()}});
    const ProcessOutcome r = WaitProcess(StartProgram({std::string(KORVANE_BINARY_DIR) + "/korvane-run", "--threads",
                                                       worker, "x", "--", worker, "y", "--", worker, "z"}),
                                         120);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const char *who : {"x 0", "y 0", "z 0"}) EXPECT_NE(r.out.find(who), std::string::npos) << r.out;
}

// Three nodes of a Redis Cluster: whichever node the setting names, the
// calls reach the node that holds the pool's one slot.
TEST(RedisPool, InAClusterEveryNodeLeadsToThePoolsSlot) {
    NEED_REDIS();
    RedisCluster cluster;
    ASSERT_TRUE(cluster.ok());
    {
        ScopedEnv env({{"KORVANE_POOL", cluster.node(0).TcpUrl()}, {"KORVANE_POOL_NAME", "clustered"}});
        ASSERT_EQ(SaidBy(RunPoolScript("v = 'on one slot'; s.0 = 2; s.1 = 'x'; s.2 = 'y'; say KvSave('V S.')\n")), "0");
    }
    for (size_t i = 0; i < cluster.size(); ++i) {
        const RedisServer &n = cluster.node(i);
        ScopedEnv env({{"KORVANE_POOL", n.TcpUrl()}, {"KORVANE_POOL_NAME", "clustered"}});
        EXPECT_EQ(SaidBy(RunPoolScript("say KvLoad('V S.') v s.0 s.2 KvDispVars()\n")), "0 on one slot 2 y 0") << n.TcpUrl();
    }
    // Seeds whose first is down: the next one leads to the slot.
    std::string down;
    {
        RedisServer gone({.tcp = true});
        down = "127.0.0.1:" + std::to_string(gone.port());
    }
    {
        ScopedEnv env({{"KORVANE_POOL", "redis://" + down + ",127.0.0.1:" + std::to_string(cluster.node(1).port())},
                       {"KORVANE_POOL_NAME", "clustered"}});
        EXPECT_EQ(SaidBy(RunPoolScript("say KvLoad('V') v\n")), "0 on one slot");
    }
    int holding = 0;
    for (size_t i = 0; i < cluster.size(); ++i) holding += cluster.node(i).Command({"DBSIZE"}) != std::vector<std::string>{"0"};
    EXPECT_EQ(holding, 1) << "the pool's keys are spread over nodes";
}

// A server that refuses a save (here: a user who may not use HSET) leaves
// nothing of it behind, not even the counter of first saves: the commit
// asks whether its user may run each write before the first.
TEST(RedisPool, ARefusedSaveLeavesNoKey) {
    NEED_REDIS();
    RedisServer server({.tcp = true, .extra = "user saver on >pw ~* +@all -hset\n"});
    TraceCapture trace;
    const std::string password = TempFolder() + "/password";
    std::ofstream(password) << "pw\n";
    ScopedEnv env({{"KORVANE_POOL", "redis://saver@127.0.0.1:" + std::to_string(server.port())},
                   {"KORVANE_POOL_PASSWORD_FILE", password}});
    EXPECT_EQ(SaidBy(RunPoolScript("a = 1; s.0 = 1; s.1 = 'x'; say KvSave('A S.')\n")), "2");
    EXPECT_TRUE(AnyLineHolds(TraceLines(trace), "refused the save: its user may not run HSET on korvane:{"));
    EXPECT_TRUE(server.Command({"KEYS", "*"}).empty());
}

// What a server cannot take is refused before anything is sent, with a
// line naming the limit: more elements than a stem may have ("2" at once,
// nothing fetched), and a value longer than a server takes in one string
// ("4", where sending it would cut the connection inside the transaction).
// What was saved before stays, and the connection serves the next call.
TEST(RedisPool, WhatTheServerCannotTakeIsRefusedNamingTheLimit) {
    NEED_REDIS();
    RedisServer server;
    TraceCapture trace;
    ScopedEnv env({{"KORVANE_POOL", server.UnixUrl()}});
    const ProcessOutcome r = RunPoolScript(
        "s. = 'd'; s.0 = 1; s.1 = 'old'; big = 'small'\n"
        "r1 = KvSave('S. BIG')\n"
        "s.0 = 10000001\n"
        "r2 = KvSave('S.')\n"
        "big = copies('x', 512 * 1024 * 1024 + 1)\n"
        "r3 = KvSave('BIG')\n"
        "s.0 = 2; s.1 = 'new'; s.2 = big; drop big\n"
        "r4 = KvSave('S.')\n"
        "drop s. big\n"
        "say r1 r2 r3 r4 KvLoad('S. BIG') s.0 s.1 s.2 big\n");
    EXPECT_EQ(SaidBy(r), "0 2 4 4 0 1 old d small") << r.err;
    const std::vector<std::string> lines = TraceLines(trace);
    EXPECT_TRUE(AnyLineStarts(lines, "Stem S. has 10000001 elements, max is 10000000"));
    EXPECT_TRUE(AnyLineStarts(lines, "Variable for BIG is 536870913 long, max is 536870912"));
    EXPECT_TRUE(AnyLineStarts(lines, "Variable for S.2 is 536870913 long, max is 536870912"));
}

TEST(RedisPool, ASettingThatNamesNoEngineAnswersTwo) {
    TraceCapture trace;
    ScopedEnv env({{"KORVANE_POOL", "memcached://somewhere/with-secret"}});
    EXPECT_EQ(SaidBy(RunPoolScript("a = 1; say KvSave('A') KvLoad('A') KvSave('A', 'B')\n")), "2 2 4");
    const std::vector<std::string> lines = TraceLines(trace);
    EXPECT_TRUE(AnyLineStarts(lines, "No pool: KORVANE_POOL is not a pool setting (scheme memcached"));
    EXPECT_FALSE(AnyLineHolds(lines, "with-secret"));
}

}  // namespace
