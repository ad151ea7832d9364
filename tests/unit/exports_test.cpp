// The shared library shows Regina the eleven upper-case entry points and
// nothing else: no helper, no platform service, no C++ runtime symbol.
#include "frame/function_list.h"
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
#define KV_SYMBOL_TEXT(name, symbol) #symbol,
    const std::set<std::string> listed = {KORVANE_FUNCTIONS(KV_SYMBOL_TEXT)};
#undef KV_SYMBOL_TEXT
    EXPECT_EQ(listed.size(), 11u);
    EXPECT_EQ(found, listed);
}
