// Which server the pool is on: the settings as they are read, a list of
// servers whose first is down or a replica, TLS with a client certificate
// and against a wrong CA, a Sentinel failover, and a cluster's slot that
// moves to another node.
#include "redis_server.h"

#include "pool/pool_module.h"
#include "pool/redis/redis_module.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The engine's module, as the library opens it: its settings are read by
// the module's own entry, once for each setting given.
const RedisModule *Module() {
    static const RedisModule *module = [] {
        std::string problem;
        void *entry = OpenEngineModule("libkorvane-redis.so", KORVANE_REDIS_MODULE_ENTRY, "korvane-redis", &problem);
        EXPECT_NE(entry, nullptr) << problem;
        return entry ? reinterpret_cast<decltype(&KorvaneRedisModule)>(entry)(&LibraryServices()) : nullptr;
    }();
    return module;
}

TEST(RedisSettings, EachFormIsReadOrRefusedWithItsReason) {
    const std::string ca = MakeTlsFiles() + "/ca.pem";
    struct Row {
        const char *setting;
        std::vector<std::pair<std::string, std::string>> env;
        const char *server;    // the server as traces name it, or null when refused
        size_t servers;
        const char *problem;   // part of the refusal
    };
    const Row rows[] = {
        {"redis://h", {}, "redis://h:6379", 1, nullptr},
        {"redis://a:1,b:2/3", {}, "redis://a:1,b:2/3", 2, nullptr},
        {"redis://[::1]:7000,h", {}, "redis://[::1]:7000,h:6379", 2, nullptr},
        {"rediss://u@h:6380?timeout=100", {}, "rediss://u@h:6380", 1, nullptr},
        {"redis-sentinel://s1,s2:26380/mymaster/2", {}, "redis-sentinel://s1:26379,s2:26380/mymaster/2", 2, nullptr},
        {"redis+unix:///run/r.sock?db=2", {}, "redis+unix:///run/r.sock/2", 1, nullptr},
        {"redis-sentinel://s1", {}, nullptr, 0, "names no master"},
        {"redis://u:pw@h", {}, nullptr, 0, "holds a password"},
        {"redis://a,,b", {}, nullptr, 0, "names no host"},
        {"redis://h:0", {}, nullptr, 0, "bad port"},
        {"redis://h?tls=1", {}, nullptr, 0, "unknown parameter \"tls\""},
        {"redis://h", {{"KORVANE_POOL_CA_FILE", "/ca.pem"}}, nullptr, 0, "is not rediss://"},
        {"rediss://h", {{"KORVANE_POOL_CERT_FILE", "/c.pem"}}, nullptr, 0, "go together"},
        {"rediss://h", {{"KORVANE_POOL_CA_FILE", ca}}, "rediss://h:6379", 1, nullptr},
        {"redis://h", {{"KORVANE_POOL_PASSWORD", "secret"}}, nullptr, 0, "KORVANE_POOL_PASSWORD is not read"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.setting);
        std::vector<std::pair<std::string, std::string>> vars{{"KORVANE_POOL_CA_FILE", ""},
                                                              {"KORVANE_POOL_CERT_FILE", ""},
                                                              {"KORVANE_POOL_KEY_FILE", ""},
                                                              {"KORVANE_POOL_PASSWORD", ""}};
        vars.insert(vars.end(), row.env.begin(), row.env.end());
        ScopedEnv env(vars);
        ASSERT_NE(Module(), nullptr);
        std::string problem;
        const bool ok = Module()->store(row.setting, &problem) != nullptr;
        EXPECT_EQ(ok, row.server != nullptr) << problem;
        if (row.server) {
            const RedisConfig &c = Module()->settings();
            EXPECT_EQ(c.server, row.server);
            EXPECT_EQ(c.servers.size(), row.servers);
        } else {
            EXPECT_NE(problem.find(row.problem), std::string::npos) << problem;
        }
    }
}

// A database other than 0: every key of the pool is there, none in 0.
TEST(RedisServers, TheDatabaseOfTheSettingHoldsThePool) {
    NEED_REDIS();
    RedisServer server({.tcp = true});
    ScopedEnv env({{"KORVANE_POOL", server.TcpUrl() + "/5"}});
    EXPECT_EQ(SaidBy(RunPoolScript("a = 1; r = KvSave('A'); drop a; say r KvLoad('A') a\n")), "0 0 1");
    const std::vector<std::string> info = server.Command({"INFO", "keyspace"});
    ASSERT_EQ(info.size(), 1u);
    EXPECT_NE(info[0].find("db5:keys="), std::string::npos) << info[0];
    EXPECT_EQ(info[0].find("db0:"), std::string::npos) << info[0];
}

// A list tries its servers in turn: one that is down or says it is a
// replica does not keep the pool from the one that serves.
TEST(RedisServers, AListWhoseFirstServerCannotServeReachesTheNext) {
    NEED_REDIS();
    RedisServer master({.tcp = true});
    RedisServer replica({.tcp = true, .extra = "replicaof 127.0.0.1 " + std::to_string(master.port()) + "\n"});
    std::string down;
    {
        RedisServer gone({.tcp = true});
        down = "127.0.0.1:" + std::to_string(gone.port());
    }
    const std::string up = "127.0.0.1:" + std::to_string(master.port());
    const std::string standby = "127.0.0.1:" + std::to_string(replica.port());
    struct Row {
        const char *what;
        std::string list;
    };
    const Row rows[] = {
        {"the first is down", down + "," + up},
        {"the first is a replica", standby + "," + up},
        {"the first is down, the second a replica", down + "," + standby + "," + up},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        master.Command({"FLUSHALL"});
        ScopedEnv env({{"KORVANE_POOL", "redis://" + row.list + "?connect_timeout=500"},
                       {"KORVANE_POOL_NAME", "listed"}});
        const ProcessOutcome r = RunPoolScript("a = 'on the master'; r = KvSave('A'); drop a; say r KvLoad('A') a\n");
        EXPECT_EQ(SaidBy(r), "0 0 on the master") << r.err;
        EXPECT_EQ(master.Command({"HGET", "korvane:{listed}:vars", "A"}), std::vector<std::string>{"on the master"});
    }
    // Every server down: "2", and the line names each with its reason.
    TraceCapture trace;
    ScopedEnv env({{"KORVANE_POOL", "redis://" + down + "," + down + "?connect_timeout=500"}});
    EXPECT_EQ(SaidBy(RunPoolScript("a = 1; say KvSave('A')\n")), "2");
    EXPECT_TRUE(AnyLineStarts(TraceLines(trace), "Redis server redis://" + down + "," + down + " cannot be reached: " +
                                                     down + ": Connection refused; " + down +
                                                     ": Connection refused"));
}

// When only a replica of the list answers, a save is refused once: the
// replica is not asked again in place of a master that cannot be had.
TEST(RedisServers, ASaveThatOnlyAReplicaAnswersIsRefusedOnce) {
    NEED_REDIS();
    std::string down;
    int downPort = 0;
    {
        RedisServer gone({.tcp = true});
        downPort = gone.port();
        down = "127.0.0.1:" + std::to_string(downPort);
    }
    RedisServer replica({.tcp = true, .extra = "replicaof 127.0.0.1 " + std::to_string(downPort) + "\n"});
    TraceCapture trace;
    ScopedEnv env({{"KORVANE_POOL", "redis://" + down + ",127.0.0.1:" + std::to_string(replica.port()) +
                                        "?connect_timeout=500"}});
    EXPECT_EQ(SaidBy(RunPoolScript("a = 1; say KvSave('A') KvSave('A') KvSave('A')\n")), "2 2 2");
    int refusals = 0;
    for (const std::string &line : TraceLines(trace)) refusals += line.find("READONLY") != std::string::npos;
    EXPECT_EQ(refusals, 3);
}

// TLS: the server's certificate is checked against the CA and the name in
// the setting, a client certificate is sent when given; a certificate that
// does not verify answers "2" with a line that names the reason.
TEST(RedisServers, TlsChecksTheServerAndShowsItsClientCertificate) {
    NEED_REDIS();
    const std::string files = MakeTlsFiles();
    ASSERT_FALSE(files.empty());
    RedisServer open({.tls = files});
    RedisServer strict({.tls = files, .tlsClients = true});
    struct Row {
        const char *what;
        const RedisServer *server;
        const char *host;
        std::vector<std::pair<std::string, std::string>> env;
        const char *said;
        std::string traced;   // part of a line the trace must hold, or ""
    };
    const std::string ca = files + "/ca.pem";
    const std::pair<std::string, std::string> cert{"KORVANE_POOL_CERT_FILE", files + "/client.pem"},
        key{"KORVANE_POOL_KEY_FILE", files + "/client.key"};
    const Row rows[] = {
        {"the server's own CA", &open, "localhost", {{"KORVANE_POOL_CA_FILE", ca}}, "0 0 1", ""},
        {"a client certificate where one is required", &strict, "localhost",
         {{"KORVANE_POOL_CA_FILE", ca}, cert, key}, "0 0 1", ""},
        {"no client certificate where one is required", &strict, "localhost", {{"KORVANE_POOL_CA_FILE", ca}},
         // The server's alert, or its reset when that comes first.
         "2 2 A", "cannot be reached: TLS failed: tlsv13 alert certificate required|cannot be reached: Connection reset"},
        {"a wrong CA", &open, "localhost", {{"KORVANE_POOL_CA_FILE", files + "/other-ca.pem"}}, "2 2 A",
         "cannot be reached: its certificate does not verify: "},
        {"the system's CAs", &open, "localhost", {}, "2 2 A", "its certificate does not verify: "},
        {"an address the certificate does not name", &open, "127.0.0.1", {{"KORVANE_POOL_CA_FILE", ca}}, "2 2 A",
         "its certificate does not verify: IP address mismatch"},
        {"a key file that cannot be read", &strict, "localhost",
         {{"KORVANE_POOL_CA_FILE", ca}, cert, {"KORVANE_POOL_KEY_FILE", files + "/none.key"}}, "2 2 A",
         "No pool: the key file named by KORVANE_POOL_KEY_FILE (" + files + "/none.key) cannot be read (No such file"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        TraceCapture trace;
        std::vector<std::pair<std::string, std::string>> vars{{"KORVANE_POOL", row.server->TlsUrl(row.host)},
                                                              {"KORVANE_POOL_CA_FILE", ""},
                                                              {"KORVANE_POOL_CERT_FILE", ""},
                                                              {"KORVANE_POOL_KEY_FILE", ""}};
        vars.insert(vars.end(), row.env.begin(), row.env.end());
        ScopedEnv env(vars);
        const ProcessOutcome r = RunPoolScript("a = 1; r = KvSave('A'); drop a; say r KvLoad('A') a\n");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(SaidBy(r), row.said) << r.err;
        if (!row.traced.empty()) {
            const std::vector<std::string> lines = TraceLines(trace);
            bool found = false;
            for (size_t at = 0; at <= row.traced.size() && !found;) {
                const size_t bar = std::min(row.traced.find('|', at), row.traced.size());
                found = AnyLineHolds(lines, row.traced.substr(at, bar - at));
                at = bar + 1;
            }
            EXPECT_TRUE(found) << (lines.empty() ? "" : lines.back());
        }
    }
}

bool Until(double seconds, const std::function<bool()> &done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A master, its replica and three sentinels of the test's own. The master
// is killed between two calls of a script: its next call asks the
// sentinels again, within its connect time-out, until they name the
// promoted replica, which holds what was saved before.
TEST(RedisServers, ASentinelFailoverIsFollowedAndKeepsWhatWasSaved) {
    NEED_REDIS();
    // The first sync starts at once (by default the master waits 5 s for more replicas).
    RedisServer master({.tcp = true, .extra = "repl-diskless-sync-delay 0\n"});
    RedisServer replica({.tcp = true, .extra = "replicaof 127.0.0.1 " + std::to_string(master.port()) + "\n"});
    // Each sentinel is told of the others and of the replica, which it would
    // otherwise learn of in a few seconds.
    const int ports[] = {FreePort(), FreePort(), FreePort()};
    auto id = [](int i) { return std::string(39, static_cast<char>('a' + i)) + "0"; };
    std::vector<std::unique_ptr<RedisServer>> sentinels;
    for (int i = 0; i < 3; ++i) {
        std::string conf = "sentinel myid " + id(i) + "\nsentinel monitor pool 127.0.0.1 " +
                           std::to_string(master.port()) +
                           " 2\nsentinel down-after-milliseconds pool 300\nsentinel failover-timeout pool 2000\n"
                           "sentinel known-replica pool 127.0.0.1 " + std::to_string(replica.port()) + "\n";
        for (int j = 0; j < 3; ++j)
            if (j != i)
                conf += "sentinel known-sentinel pool 127.0.0.1 " + std::to_string(ports[j]) + " " + id(j) + "\n";
        sentinels.push_back(std::make_unique<RedisServer>(RedisServer::Options{.extra = conf, .sentinel = true,
                                                                                .port = ports[i]}));
    }
    for (const auto &s : sentinels)
        ASSERT_TRUE(Until(30, [&] { return s->Command({"SENTINEL", "SENTINELS", "pool"}).size() >= 2 * 2; }));
    std::string list;
    for (int port : ports) list += (list.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(port);
    ScriptGate gate;
    ScopedEnv env({{"KORVANE_POOL", "redis-sentinel://" + list + "/pool?connect_timeout=15000"},
                   {"KORVANE_POOL_NAME", "failing-over"}});
    const StartedProcess p = StartPoolScript(
        "a = 'saved before'; r1 = KvSave('A')\n" +
        gate.Signal("saved") + gate.WaitFor("killed") +
        "drop a; r2 = KvLoad('A'); b = 'saved after'; r3 = KvSave('B'); drop b; r4 = KvLoad('B')\n"
        "say r1 r2 r3 r4 a '|' b\n");
    ASSERT_TRUE(gate.Reached("saved", 60, p.pid));
    ASSERT_TRUE(Until(30, [&] {   // the replica has it
        return replica.Command({"HGET", "korvane:{failing-over}:vars", "A"}) == std::vector<std::string>{"saved before"};
    }));
    master.Kill();
    gate.Open("killed");
    const ProcessOutcome r = WaitProcess(p, 60);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(SaidBy(r), "0 0 0 0 saved before | saved after") << r.err;
    // The promoted replica serves now.
    EXPECT_EQ(replica.Command({"HGET", "korvane:{failing-over}:vars", "B"}), std::vector<std::string>{"saved after"});
}

// The pool's slot moves to another node and on to the third while a
// script saves, loads and lists in a loop: the nodes answer ASK and
// TRYAGAIN in turn, and every call still answers "0" with every value
// there.
TEST(RedisServers, ASlotMovedUnderALoopOfSavesCostsNoAnswerAndNoValue) {
    NEED_REDIS();
    RedisCluster cluster;
    ASSERT_TRUE(cluster.ok());
    const int slot = cluster.SlotOf("korvane:{moving}:pool");
    const size_t first = cluster.Holder(slot);
    ASSERT_LT(first, cluster.size());
    ScriptGate gate;
    const std::string stop = TempFolder() + "/stop";
    TraceCapture trace;
    ScopedEnv env({{"KORVANE_POOL", cluster.node(first).TcpUrl()}, {"KORVANE_POOL_NAME", "moving"}});
    const StartedProcess p = StartPoolScript(
        "bad = 0; i = 0\n"
        "do until stream('" + stop + "', 'c', 'query exists') \\= ''\n"
        "  i = i + 1\n"
        "  a = i; s.0 = 3; s.1 = i; s.2 = 'x' i; s.3 = copies('y', i // 7)\n"
        "  r = KvSave('A S.')\n"
        "  drop a s.\n"
        "  r2 = KvLoad('A S.') || KvDispVars()\n"
        "  if r \\= 0 | r2 \\= '00' | a \\= i | s.0 \\= 3 | s.1 \\= i | s.2 \\= 'x' i | s.3 \\== copies('y', i // 7) then do\n"
        "    bad = bad + 1; say 'round' i':' r r2 a s.0 s.1 s.2\n"
        "  end\n"
        "  if i = 20 then " + gate.Signal("going") +
        "end\n"
        "say 'rounds' (i > 20) 'bad' bad 'clear' KvClearVars()\n");
    ASSERT_TRUE(gate.Reached("going", 60, p.pid));
    EXPECT_TRUE(cluster.MoveSlot(slot, (first + 1) % cluster.size(), 30));
    EXPECT_TRUE(cluster.MoveSlot(slot, (first + 2) % cluster.size(), 30));
    std::ofstream(stop) << "";
    const ProcessOutcome r = WaitProcess(p, 120);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(SaidBy(r), "rounds 1 bad 0 clear 0") << r.err;
    const std::vector<std::string> lines = TraceLines(trace);
    // The moves were met, not missed: some call was sent on with ASKING.
    EXPECT_TRUE(AnyLineHolds(lines, "goes there, after ASKING"));
    EXPECT_EQ(cluster.Holder(slot), (first + 2) % cluster.size());
}

}  // namespace
