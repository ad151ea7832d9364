// The Redis engine as a module of its own: the library needs no Redis
// library, the module exports one symbol, and where the module is missing a
// Redis setting is refused, by scripts and by korvane-pool, with what to
// install.
#include "install_test_util.h"
#include "trace_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

const std::string kBuild = KORVANE_BINARY_DIR;

}  // namespace

TEST(PoolModule, TheLibraryLinksNoRedisLibraryAndTheModuleExportsOneSymbol) {
    const std::string needed = Capture("readelf -d " + Quoted(kBuild + "/libkorvane.so") + " | grep NEEDED");
    for (const char *unwanted : {"hiredis", "libssl", "libcrypto"})
        EXPECT_EQ(needed.find(unwanted), std::string::npos) << needed;
#ifdef KORVANE_HAVE_REDIS
    const std::string module = kBuild + "/libkorvane-redis.so";
    EXPECT_EQ(Capture("nm -D --defined-only " + Quoted(module) + " | awk '{print $3}'"), "KorvaneRedisModule");
    EXPECT_NE(Capture("readelf -d " + Quoted(module) + " | grep NEEDED").find("hiredis"), std::string::npos);
#else
    GTEST_SKIP() << "built without hiredis: no module";
#endif
}

// A library and a korvane-pool with no module beside them, as the package
// korvane without korvane-redis installs them.
TEST(PoolModule, WithoutTheModuleARedisSettingIsRefusedSayingWhatToInstall) {
    const std::string alone = TempFolder();
    ASSERT_EQ(Shell("cp " + Quoted(kBuild + "/libkorvane.so") + " " + Quoted(kBuild + "/korvane-pool") + " " +
                    Quoted(alone)),
              0);
    const std::string script = alone + "/redis.rexx";
    std::ofstream(script) << "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\n"
                             "call KvLoadFuncs\n"
                             "a = 1; say KvSave('A') KvLoad('A') KvDispVars() KvClearVars()\n";
    const EnvChanges redis{{"KORVANE_POOL", "redis+unix:///nonexistent/redis.sock"}};
    std::string traced;
    {
        TraceCapture trace;
        const ProcessOutcome r = RunWithLibraryPath({"regina", script}, alone, "", redis);
        EXPECT_EQ(r.out, "2 2 2 2\n") << r.err;
        for (int i = 0; i < 200 && traced.find("KvClearVars") == std::string::npos; ++i) {
            for (const std::string &t : trace.TakeTexts()) {
                const size_t cont = t.find("] cont: ");
                traced += cont == std::string::npos ? "\n" + t.substr(t.find("] ") + 2) : t.substr(cont + 8);
            }
            if (traced.find("No pool:") != traced.rfind("No pool:")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    const std::string refusal = "No pool: KORVANE_POOL names a Redis server, and the Redis engine is not installed: "
                                "install the package korvane-redis (no libkorvane-redis.so in " + alone + ")";
    EXPECT_NE(traced.find(refusal), std::string::npos) << traced;

    const ProcessOutcome tool = RunWithLibraryPath({alone + "/korvane-pool", "list"}, "", "", redis);
    EXPECT_EQ(tool.exitCode, 9);   // a setting the tool cannot use
    EXPECT_NE(tool.err.find("install the package korvane-redis"), std::string::npos) << tool.err;
}
