// KORVANE_TRACE_VALUES=no keeps the values of variables out of the library's
// trace lines, on every engine: saving, loading, the dump of KvDispVars and
// a stem count that is no number show lengths instead. A script's own
// KvTrace text is left as it is.
#include "install_test_util.h"
#include "trace_capture.h"
#ifdef KORVANE_HAVE_REDIS
#include "redis_server.h"
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both variables are dropped and loaded again, so the final say proves that the real values went
// through the pool. BAD.0 is no number, which makes KvSave trace its complaint about the count.
const char kScript[] =
    "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\n"
    "call KvLoadFuncs\n"
    "dbpassword = 'S3cr3t-pw'; s.0 = 1; s.1 = 'element-secret'; bad.0 = 'count-secret'\n"
    "call KvSave 'DBPASSWORD S. BAD.'\n"
    "drop dbpassword s.\n"
    "call KvLoad 'DBPASSWORD S.'\n"
    "call KvDispVars\n"
    "call KvTrace 'the script itself says S3cr3t-pw'\n"
    "say dbpassword s.1\n";

// The texts of the lines a regina run traced, a long line's parts joined.
std::string TracedBy(const std::vector<EnvChange> &settings) {
    // The capture has to exist before regina starts, or the script's trace lines would have
    // nowhere to go.
    TraceCapture trace;
    const std::string script = TempFolder() + "/values.rexx";
    std::ofstream(script) << kScript;
    const ProcessOutcome r = RunWithLibraryPath({"regina", script}, LibraryFolder(), "", settings);
    // Hiding concerns the trace alone: the script must get its true values back under either
    // setting.
    EXPECT_EQ(r.out, "S3cr3t-pw element-secret\n") << r.err;
    std::string all;
    // Waits until the script's own KvTrace text has arrived, the last thing it traces, and gives
    // up after 200 rounds of 10 ms, about two seconds.
    for (int i = 0; i < 200 && all.find("the script itself") == std::string::npos; ++i) {
        for (const std::string &t : trace.TakeTexts()) {
            // The eight characters "] cont: " and all before them are dropped and the rest is
            // joined to the previous text. A value broken over two lines is then still found by
            // the searches.
            const size_t cont = t.find("] cont: ");
            all += cont == std::string::npos ? "\n" + t.substr(t.find("] ") + 2) : t.substr(cont + 8);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return all;
}

void ExpectValuesKeptOut(const std::vector<EnvChange> &engine, const std::string &what) {
    std::vector<EnvChange> shown = engine, hidden = engine;
    shown.push_back({"KORVANE_TRACE_VALUES", std::nullopt});
    hidden.push_back({"KORVANE_TRACE_VALUES", "no"});

    // This run is the control. If the values were missing here too, their absence in the second
    // run would prove nothing.
    const std::string plain = TracedBy(shown);
    EXPECT_NE(plain.find("DBPASSWORD = |S3cr3t-pw|, Length = 9,"), std::string::npos) << what << plain;
    EXPECT_NE(plain.find("element-secret"), std::string::npos) << what << plain;

    const std::string kept = TracedBy(hidden);
    // The password is searched with a bar or an equals sign beside it because the script's own
    // KvTrace text holds it openly and must stay.
    for (const char *secret : {"S3cr3t-pw|", "= S3cr3t-pw", "element-secret", "count-secret"})
        EXPECT_EQ(kept.find(secret), std::string::npos) << what << ": " << secret << " traced:" << kept;
    // The lengths are those of the hidden texts: 9 for S3cr3t-pw here and 12 for count-secret
    // below. The form with bars differs from the next one, which is the format of the KvDispVars
    // listing.
    EXPECT_NE(kept.find("DBPASSWORD = |(9 bytes)|, Length = 9,"), std::string::npos) << what << kept;
    EXPECT_NE(kept.find("DBPASSWORD = (9 bytes), length: 9,"), std::string::npos) << what << kept;
    EXPECT_NE(kept.find("Invalid stem.0 value of (12 bytes) from BAD.0"), std::string::npos) << what << kept;
    EXPECT_NE(kept.find("the script itself says S3cr3t-pw"), std::string::npos) << what << kept;
}

}  // namespace

TEST(TraceValues, TheSettingKeepsValuesOutOnSharedMemory) {
    ExpectValuesKeptOut({{"KORVANE_POOL", std::nullopt}}, "shared memory");
}

#ifdef KORVANE_HAVE_REDIS
TEST(TraceValues, TheSettingKeepsValuesOutOnRedis) {
    // A machine without the server skips this test instead of failing it.
    if (const std::string why = RedisServer::Missing(); !why.empty()) GTEST_SKIP() << why;
    RedisServer server;
    ASSERT_TRUE(server.Start());
    ExpectValuesKeptOut({{"KORVANE_POOL", server.UnixUrl()}}, "redis");
}
#endif
