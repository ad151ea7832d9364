// The shared library shows Regina the eleven upper-case entry points and
// nothing else: no helper, no platform service, no C++ runtime symbol.
#include "rexx_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

TEST(Exports, OnlyTheElevenEntryPoints) {
    const std::string cmd = "nm -D --defined-only '" + LibraryFolder() + "/libkorvane.so'";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> found;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[400];
        if (std::sscanf(line, "%63s %7s %399s", addr, type, name) == 3 && std::string(type) != "A")
            found.insert(name);
    }
    ASSERT_EQ(pclose(p), 0);
    const std::set<std::string> eleven = {"KVLOADFUNCS", "KVDROPFUNCS", "KVCLEARVARS", "KVLOAD",
                                          "KVSAVE",      "KVSORT",      "KVTRACE",     "KVDECODE",
                                          "KVSETDATE",   "KVDISPVARS",  "KVPRIORITY"};
    EXPECT_EQ(found, eleven);
}
