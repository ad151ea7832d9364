// scripts/setup.sh as the README's two commands run it, on a machine where
// nothing is installed yet: the demo's set-up asks for what building and
// the demo need and nothing of the tests' (lintian and its Perl, GoogleTest,
// redis-server); --test adds those and what packaging needs. apt-get and
// dpkg-query are stand-ins that install nothing.
#include "install_test_util.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace {

// The packages setup.sh asks apt-get to install, with the given argument,
// when dpkg-query knows of none installed.
std::set<std::string> Asked(const std::string &argument) {
    const std::string stubs = TempFolder();
    const std::string log = stubs + "/apt-get.log";
    Shell("printf '#!/bin/sh\\nexit 1\\n' >" + Quoted(stubs + "/dpkg-query") +
          " && printf '#!/bin/sh\\necho \"$*\" >>" + log + "\\n' >" + Quoted(stubs + "/apt-get") +
          " && printf '#!/bin/sh\\necho 0\\n' >" + Quoted(stubs + "/id") + " && chmod +x " +
          Quoted(stubs) + "/*");
    std::string out;
    EXPECT_EQ(Shell("PATH=" + Quoted(stubs) + ":$PATH bash '" KORVANE_SOURCE_DIR "/scripts/setup.sh' " + argument, &out), 0)
        << out;
    std::set<std::string> asked;
    std::istringstream lines(Capture("grep '^install ' " + Quoted(log)));
    for (std::string word; lines >> word;)
        if (word != "install" && word[0] != '-') asked.insert(word);
    return asked;
}

}  // namespace

TEST(Setup, TheDemoGetsOnlyWhatItNeedsAndTestAddsTheRest) {
    const std::set<std::string> demo = Asked("");
    EXPECT_EQ(demo, (std::set<std::string>{"regina-rexx", "libregina3", "libregina3-dev", "cmake", "make", "g++"}));
    const std::set<std::string> test = Asked("--test");
    for (const std::string &p : demo) EXPECT_TRUE(test.count(p)) << p;
    for (const char *p : {"libgtest-dev", "lintian", "debhelper", "build-essential", "dpkg-dev", "groff-base",
                          "libhiredis-dev", "libssl-dev", "redis-server", "openssl"})
        EXPECT_TRUE(test.count(p)) << p << " is not installed by setup.sh --test";
    EXPECT_NE(Shell("bash '" KORVANE_SOURCE_DIR "/scripts/setup.sh' --frob"), 0);
}

// The demo's build needs no GoogleTest: without it the tests are left out
// with a warning, not an error.
TEST(Setup, ABuildWithoutGoogleTestConfiguresWithoutTheTests) {
    const std::string build = TempFolder() + "/build";
    std::string log;
    ASSERT_EQ(Shell(std::string(KORVANE_CMAKE) + " -S '" KORVANE_SOURCE_DIR "' -B " + Quoted(build) +
                        " -DKORVANE_BENCH=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE",
                    &log),
              0)
        << log;
    EXPECT_NE(log.find("GoogleTest is not installed: the tests are not built"), std::string::npos) << log;
    EXPECT_FALSE(Exists(build + "/tests/Makefile")) << log;
}
