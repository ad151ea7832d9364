// korvane-pool against a pool on Redis: every byte through set and get, a
// stem as JSON, the listing naming the server, clear, and keep/stop, which
// have nothing to hold there.
#include "redis_server.h"
#include "rexx_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

ProcessOutcome Tool(const std::vector<std::string> &args, const std::string *input = nullptr) {
    return RunPoolTool(args, input);
}

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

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
    const std::vector<std::vector<std::string>> commands = {{"list"}, {"get", "X"}, {"set", "X", "1"}, {"clear"}};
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
