// The shared library shows Regina the eleven upper-case entry points and
// nothing else: no helper, no platform service, no C++ runtime symbol.
#include "frame/function_list.h"
#include "rexx_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

std::set<std::string> Exported(const std::string &folder) {
    const std::string cmd = "nm -D --defined-only '" + folder + "/libkorvane.so'";
    std::set<std::string> found;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return found;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[400];
        if (std::sscanf(line, "%63s %7s %399s", addr, type, name) == 3 && std::string(type) != "A")
            found.insert(name);
    }
    if (pclose(p) != 0) found.clear();
    return found;
}

TEST(Exports, OnlyTheElevenEntryPoints) {
#define KV_SYMBOL_TEXT(name, symbol) #symbol,
    const std::set<std::string> listed = {KORVANE_FUNCTIONS(KV_SYMBOL_TEXT)};
#undef KV_SYMBOL_TEXT
    EXPECT_EQ(listed.size(), 11u);
    EXPECT_EQ(Exported(KORVANE_LIB_DIR), listed);
    EXPECT_EQ(Exported(LibraryFolder()), listed);   // the tests' build of it too
}

// The library that is installed reads no test control: a kill plan in the
// environment does nothing to a script.
TEST(Exports, TheShippedLibraryHasNoTestControls) {
    const std::string script = TempFolder() + "/controls.rexx";
    FILE *f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'; call KvLoadFuncs\n"
               "a = 1; say KvSave('a') KvLoad('a') KvClearVars()\n", f);
    std::fclose(f);
    EnvChanges env{{"KORVANE_TEST_KILL_AT", "any:5"}, {"LD_LIBRARY_PATH", std::string(KORVANE_LIB_DIR)}};
#ifdef KORVANE_SANITIZE_PRELOAD
    env.push_back({"LD_PRELOAD", KORVANE_SANITIZE_PRELOAD});
    env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
#endif
    const ProcessOutcome run = WaitProcess(StartProgram({"regina", script}, env), 60);
    std::remove(script.c_str());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "0 0 0\n") << run.err;
    const std::string grep = "grep -c KORVANE_TEST '" + std::string(KORVANE_LIB_DIR) + "/libkorvane.so'";
    FILE *g = popen(grep.c_str(), "r");
    ASSERT_NE(g, nullptr);
    char count[32] = "";
    (void)!std::fgets(count, sizeof count, g);
    pclose(g);
    EXPECT_STREQ(count, "0\n");
}
