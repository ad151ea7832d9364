// korvane-pool against a pool on Redis: every byte through set and get, a
// stem as JSON, the listing naming the server, clear, and keep/stop, which
// have nothing to hold there.
#include "pool_dump_fixture.h"
#include "redis_server.h"
#include "rexx_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

ProcessOutcome Tool(const std::vector<std::string> &args, const std::string *input = nullptr) {
    return RunPoolTool(args, input);
}

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string ReadText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RedisTool : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = RedisServer::Missing(); !why.empty()) GTEST_SKIP() << why;
        server_ = std::make_unique<RedisServer>();
        env_ = std::make_unique<ScopedEnv>(std::initializer_list<std::pair<std::string, std::string>>{
            {"KORVANE_POOL", server_->UnixUrl()}});
    }
    std::unique_ptr<RedisServer> server_;
    std::unique_ptr<ScopedEnv> env_;
};

TEST_F(RedisTool, SetGetListAndClearWorkOnTheServersPool) {
    std::string all;
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    // No keeper: on a server the value outlives the tool all the same.
    ASSERT_EQ(Tool({"set", "bytes", "-"}, &all).exitCode, 0);
    const ProcessOutcome got = Tool({"get", "BYTES"});
    EXPECT_EQ(got.exitCode, 0) << got.err;
    EXPECT_EQ(got.out, all);

    const std::string stem = R"({"elements": ["one", "two\nlines", ""], "default": "none"})";
    ASSERT_EQ(Tool({"--json", "set", "cfg.", "-"}, &stem).exitCode, 0);
    const ProcessOutcome json = Tool({"--json", "get", "CFG."});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_TRUE(Contains(json.out, R"(["one","two\nlines",""])")) << json.out;

    // A script in a separate regina run sees what the tool set.
    const ProcessOutcome script = RunReginaScript(
        "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\ncall KvLoadFuncs\n"
        "say KvLoad('CFG. BYTES') cfg.0 cfg.1 cfg.3 cfg.9 length(bytes)\n");
    EXPECT_EQ(script.out, "0 3 one  none 256\n") << script.err;

    const ProcessOutcome list = Tool({"list"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_TRUE(Contains(list.out, "server:    " + server_->UnixUrl())) << list.out;
    EXPECT_TRUE(Contains(list.out, "BYTES")) << list.out;
    EXPECT_TRUE(Contains(list.out, "CFG.   stem             3")) << list.out;

    EXPECT_EQ(Tool({"clear"}).exitCode, 0);
    EXPECT_EQ(Tool({"get", "BYTES"}).exitCode, 3);   // no pool
    EXPECT_EQ(Tool({"list"}).exitCode, 3);
}

// The stem saved again with no elements lists none on the server too; del,
// the pattern of list and one element work as on shared memory.
TEST_F(RedisTool, DelListPatternAndOneElement) {
    const ProcessOutcome saved = RunReginaScript(pooltest::kEveryKindOfEntry);
    ASSERT_EQ(saved.exitCode, 0) << saved.out << saved.err;
    const ProcessOutcome list = Tool({"list", "--json"});
    EXPECT_TRUE(Contains(list.out, pooltest::kStemSavedEmptyRow)) << list.out;
    const ProcessOutcome table = Tool({"list", "U*"});
    EXPECT_TRUE(Contains(table.out, "U.    stem             2  1=\\0\\x01")) << table.out;
    EXPECT_FALSE(Contains(table.out, "ALL")) << table.out;
    EXPECT_EQ(Tool({"get", "U.9"}).out, std::string("dflt\0", 5));
    EXPECT_EQ(Tool({"get", "N.2"}).out, "y\n");
    EXPECT_EQ(Tool({"get", "T.1"}).exitCode, 1);

    const ProcessOutcome del = Tool({"del", "ALL", "U.", "NOPE"});
    EXPECT_EQ(del.exitCode, 1);
    EXPECT_TRUE(Contains(del.err, "NOPE is not in the pool")) << del.err;
    const ProcessOutcome after = Tool({"list", "--json"});
    EXPECT_FALSE(Contains(after.out, "\"ALL\"") || Contains(after.out, "\"U.\"")) << after.out;
    const ProcessOutcome script = RunReginaScript(
        "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\ncall KvLoadFuncs\n"
        "call KvLoad 'all'; call KvLoad 'u.'\nsay symbol('ALL') symbol('U.0') symbol('U.1')\n");
    EXPECT_EQ(script.out, "LIT LIT LIT\n") << script.err;
}

// One dump format for both engines: a pool dumped from shared memory
// restores on the server and dumps there to the same bytes, and back.
TEST_F(RedisTool, APoolDumpedFromSharedMemoryRestoresOnRedisAndBack) {
    const std::string dir = TempFolder();
    std::string fromShm;
    {
        ScopedEnv shm({{"KORVANE_POOL", ""}});
        ASSERT_EQ(Tool({"keep", "--daemon"}).exitCode, 0);
        const ProcessOutcome saved = RunReginaScript(pooltest::kEveryKindOfEntry);
        EXPECT_EQ(saved.exitCode, 0) << saved.err;
        const ProcessOutcome dump = Tool({"dump", dir + "/shm.dump"});
        EXPECT_EQ(dump.exitCode, 0) << dump.err;
        EXPECT_EQ(Tool({"stop"}).exitCode, 0);
        fromShm = ReadText(dir + "/shm.dump");
        ASSERT_FALSE(fromShm.empty());
    }
    const ProcessOutcome restore = Tool({"restore", dir + "/shm.dump"});
    EXPECT_EQ(restore.exitCode, 0) << restore.err;   // no keeper: the server keeps the pool
    const ProcessOutcome check = RunReginaScript(pooltest::kCheckEveryKindOfEntry);
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    const ProcessOutcome onRedis = Tool({"dump", "-"});
    EXPECT_TRUE(onRedis.out == fromShm) << onRedis.out.substr(0, 200);

    ScopedEnv shm({{"KORVANE_POOL", ""}});
    ASSERT_EQ(Tool({"keep", "--daemon"}).exitCode, 0);
    EXPECT_EQ(Tool({"restore", "-"}, &onRedis.out).exitCode, 0);
    EXPECT_TRUE(Tool({"dump", "-"}).out == fromShm);
    EXPECT_EQ(RunReginaScript(pooltest::kCheckEveryKindOfEntry).exitCode, 0);
    EXPECT_EQ(Tool({"stop"}).exitCode, 0);
}

TEST_F(RedisTool, KeepAndStopHaveNothingToHold) {
    const ProcessOutcome keep = Tool({"keep"});
    EXPECT_EQ(keep.exitCode, 0);
    EXPECT_TRUE(Contains(keep.err, "nothing to keep")) << keep.err;
    const ProcessOutcome stop = Tool({"stop"});
    EXPECT_EQ(stop.exitCode, 4);
    EXPECT_TRUE(Contains(stop.err, "no keeper")) << stop.err;
}

// An unreachable server is said as the library traced it, naming the
// server, with its own exit code, whatever the command.
TEST_F(RedisTool, AnUnreachableServerIsReportedByName) {
    server_->Kill();
    const std::vector<std::vector<std::string>> commands = {{"list"}, {"get", "X"}, {"set", "X", "1"}, {"clear"},
                                                            {"del", "X"}, {"dump", "-"}};
    for (const auto &args : commands) {
        SCOPED_TRACE(args[0]);
        const ProcessOutcome o = Tool(args);
        EXPECT_EQ(o.exitCode, 10) << o.err;
        EXPECT_TRUE(Contains(o.err, "korvane-pool: Redis server " + server_->UnixUrl() + " cannot be reached: "))
            << o.err;
    }
}

// A setting the library cannot use is said with its reason and its own exit
// code, by every command that would reach the pool; the tool never shows
// the local shared-memory pool instead, nor a secret of the setting.
TEST(RedisToolSetting, ASettingItCannotUseIsSaidNeverASecret) {
    const std::string secret = "hunter2-secret";
    struct Row {
        const char *what;
        std::vector<std::pair<std::string, std::string>> env;
        const char *says;
    };
    const Row rows[] = {
        {"another scheme", {{"KORVANE_POOL", "mysql://db.example/" + secret}}, "KORVANE_POOL is not a pool setting"},
        {"a password in the URL", {{"KORVANE_POOL", "redis://me:" + secret + "@127.0.0.1"}}, "holds a password"},
        {"a password in the environment",
         {{"KORVANE_POOL", "redis://127.0.0.1"}, {"KORVANE_POOL_PASSWORD", secret}},
         "KORVANE_POOL_PASSWORD is not read"},
        {"a CA file that is not there",
         {{"KORVANE_POOL", "rediss://127.0.0.1"}, {"KORVANE_POOL_CA_FILE", "/nonexistent/ca.pem"}},
         "the CA file named by KORVANE_POOL_CA_FILE (/nonexistent/ca.pem) cannot be read"},
    };
    const std::vector<std::vector<std::string>> commands = {
        {"list"}, {"get", "X"}, {"set", "X", "1"}, {"clear"}, {"keep"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::pair<std::string, std::string>> vars{{"KORVANE_POOL_PASSWORD", ""}, {"KORVANE_POOL_CA_FILE", ""}};
        vars.insert(vars.end(), row.env.begin(), row.env.end());
        ScopedEnv env(vars);
        for (const auto &args : commands) {
            SCOPED_TRACE(args[0]);
            const ProcessOutcome o = Tool(args);
            EXPECT_EQ(o.exitCode, 9) << o.err;
            EXPECT_TRUE(Contains(o.err, "korvane-pool: the pool setting cannot be used: ")) << o.err;
            EXPECT_TRUE(Contains(o.err, row.says)) << o.err;
            EXPECT_FALSE(Contains(o.err + o.out, secret)) << o.err;
        }
    }
}

}  // namespace
