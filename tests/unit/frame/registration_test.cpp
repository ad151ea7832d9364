// KvLoadFuncs and KvDropFuncs through real `regina` processes, which reach
// the functions through the built libkorvane.so as any script does.
#include "frame/registration.h"
#include "rexx_harness.h"
#include "trace_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <unistd.h>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> kNames = {
    "KvLoadFuncs", "KvDropFuncs", "KvClearVars", "KvDecode", "KvDispVars", "KvLoad",
    "KvPriority",  "KvSave",      "KvSetDate",   "KvSort",   "KvTrace"};

// The names whose entry points the built library exports. Regina refuses
// to register a name whose entry point the library lacks, so only these can
// be expected to be known after KvLoadFuncs.
std::vector<std::string> BuiltNames() {
    const std::string cmd = "nm -D --defined-only '" + LibraryFolder() + "/libkorvane.so'";
    std::string symbols;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, p)) symbols += line;
        pclose(p);
    }
    std::vector<std::string> built;
    for (const auto &n : kNames) {
        std::string upper = n;
        for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (symbols.find(" " + upper + "\n") != std::string::npos) built.push_back(n);
    }
    return built;
}

std::string NameList(const std::vector<std::string> &names) {
    std::string s;
    for (const auto &n : names) s += (s.empty() ? "" : " ") + n;
    return s;
}

const char *kPrologue =
    "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\n"
    "signal on syntax\n";
const char *kSyntaxHandler =
    "exit 0\n"
    "syntax: say 'SYNTAX' rc 'line' sigl; exit 99\n";

}  // namespace

TEST(Registration, TableHoldsTheElevenNamesInOrder) {
    ASSERT_EQ(kFunctionCount, kNames.size());
    for (size_t i = 0; i < kFunctionCount; ++i) EXPECT_EQ(FunctionNames[i], kNames[i]) << i;
}

// Every name that the library implements is registered by one KvLoadFuncs
// and answers a call (five arguments are a wrong call for each of them,
// so each answers "4" without touching anything). Names not built yet are
// checked to be unknown, so that a registration of a missing entry point
// could not slip through as a script-visible name.
TEST(Registration, LoadFuncsRegistersEveryBuiltName) {
    const std::vector<std::string> built = BuiltNames();
    ASSERT_GE(built.size(), 2u);
    // regina hands its command line over as one argument: every name, a
    // slash, then the names to call.
    const std::string src = std::string("parse arg all '/' callable\n") + kPrologue +
                            "say 'LOAD' KvLoadFuncs()\n"
                            "do i = 1 to words(all)\n"
                            "  n = word(all, i)\n"
                            "  say 'QUERY' n RxFuncQuery(n)\n"
                            "end\n"
                            "do i = 1 to words(callable)\n"
                            "  n = word(callable, i)\n"
                            "  interpret 'r =' n || '(1, 2, 3, 4, 5)'\n"
                            "  say 'CALL' n r\n"
                            "end\n" +
                            kSyntaxHandler;
    ProcessOutcome p = RunReginaScript(src, {NameList(kNames) + " / " + NameList(built)});
    ASSERT_EQ(p.exitCode, 0) << p.out << p.err;
    EXPECT_NE(p.out.find("LOAD 0\n"), std::string::npos) << p.out;
    for (const auto &n : kNames) {
        const bool isBuilt = std::find(built.begin(), built.end(), n) != built.end();
        EXPECT_NE(p.out.find("QUERY " + n + (isBuilt ? " 0\n" : " 1\n")), std::string::npos)
            << n << "\n" << p.out;
    }
    for (const auto &n : built)
        EXPECT_NE(p.out.find("CALL " + n + " 4\n"), std::string::npos) << n << "\n" << p.out;
}

TEST(Registration, LoadFuncsTwiceAndWithArguments) {
    struct Case {
        const char *call;
        const char *expected;
    } cases[] = {
        {"KvLoadFuncs() KvLoadFuncs()", "0 0"},
        {"KvLoadFuncs('x')", "4"},
        {"KvLoadFuncs(, 'x')", "4"},
        {"KvLoadFuncs('')", "4"},
    };
    for (const Case &c : cases) {
        const std::string src = std::string(kPrologue) + "say 'R' " + c.call +
                                "\nsay 'Q' RxFuncQuery('KvDropFuncs')\n" + kSyntaxHandler;
        ProcessOutcome p = RunReginaScript(src);
        ASSERT_EQ(p.exitCode, 0) << c.call << "\n" << p.out << p.err;
        EXPECT_NE(p.out.find(std::string("R ") + c.expected + "\n"), std::string::npos)
            << c.call << "\n" << p.out;
        // A wrong call registers nothing.
        const bool registers = std::string(c.expected) == "0 0";
        EXPECT_NE(p.out.find(registers ? "Q 0\n" : "Q 1\n"), std::string::npos)
            << c.call << "\n" << p.out;
    }
}

// The banner comes on every call, before the argument check.
TEST(Registration, LoadFuncsTracesTheBannerOnEveryCall) {
    TraceCapture capture;
    ASSERT_TRUE(capture.ok());
    ProcessOutcome p = RunReginaScript(std::string(kPrologue) +
                                       "say KvLoadFuncs() KvLoadFuncs(1)\n" + kSyntaxHandler);
    ASSERT_EQ(p.exitCode, 0) << p.out << p.err;
    EXPECT_EQ(p.out, "0 4\n");
    std::vector<std::string> texts = capture.TakeTexts();
    ASSERT_EQ(texts.size(), 2u);
    for (const auto &t : texts) EXPECT_NE(t.find("Korvane Routines Version - 1.3"), std::string::npos) << t;
}

// KvDropFuncs answers the empty string and takes every name away, itself
// included; a script must make KvLoadFuncs known again to get them back.
TEST(Registration, DropFuncsDeregistersEveryName) {
    const std::string src = std::string(kPrologue) +
                            "call KvLoadFuncs\n"
                            "r = KvDropFuncs()\n"
                            "say 'DROP [' || r || ']'\n"
                            "do i = 1 to words(arg(1))\n"
                            "  say 'QUERY' word(arg(1), i) RxFuncQuery(word(arg(1), i))\n"
                            "end\n"
                            "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\n"
                            "say 'AGAIN' KvLoadFuncs() RxFuncQuery('KvDropFuncs')\n" +
                            kSyntaxHandler;
    TraceCapture capture;
    ASSERT_TRUE(capture.ok());
    ProcessOutcome p = RunReginaScript(src, {NameList(kNames)});
    ASSERT_EQ(p.exitCode, 0) << p.out << p.err;
    EXPECT_NE(p.out.find("DROP []\n"), std::string::npos) << p.out;
    for (const auto &n : kNames)
        EXPECT_NE(p.out.find("QUERY " + n + " 1\n"), std::string::npos) << n << "\n" << p.out;
    EXPECT_NE(p.out.find("AGAIN 0 0\n"), std::string::npos) << p.out;
    std::vector<std::string> texts = capture.TakeTexts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string &t) {
                                return t.find("====> KvDropFuncs entered") != std::string::npos;
                            }),
              1)
        << NameList(texts);
}

// With an argument KvDropFuncs answers "4", traces nothing and leaves every
// registration in place.
TEST(Registration, DropFuncsWithArgumentsChangesNothing) {
    TraceCapture capture;
    ASSERT_TRUE(capture.ok());
    const std::string src = std::string(kPrologue) +
                            "call KvLoadFuncs\n"
                            "say 'R' KvDropFuncs('x') KvDropFuncs(, 'x') KvDropFuncs('')\n"
                            "say 'Q' RxFuncQuery('KvDropFuncs') RxFuncQuery('KvLoadFuncs')\n" +
                            kSyntaxHandler;
    ProcessOutcome p = RunReginaScript(src);
    ASSERT_EQ(p.exitCode, 0) << p.out << p.err;
    EXPECT_NE(p.out.find("R 4 4 4\n"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("Q 0 0\n"), std::string::npos) << p.out;
    std::vector<std::string> texts = capture.TakeTexts();
    // Only the banner of the one KvLoadFuncs call.
    ASSERT_EQ(texts.size(), 1u) << NameList(texts);
    EXPECT_NE(texts[0].find("Korvane Routines Version"), std::string::npos);
}

// In the process that created the pool, KvDropFuncs destroys it: after
// loading the functions again, KvLoad finds no pool. With an argument the
// pool stays.
TEST(Registration, DropFuncsEndsThePoolInItsCreator) {
    const std::string src = std::string(kPrologue) +
                            "call KvLoadFuncs\n"
                            "v = 'kept'\n"
                            "say 'SAVE' KvSave('V')\n"
                            "say 'WRONG' KvDropFuncs('x')\n"
                            "drop v\n"
                            "say 'STILL' KvLoad('V') v\n"
                            "call KvDropFuncs\n"
                            "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\n"
                            "call KvLoadFuncs\n"
                            "say 'AFTER' KvLoad('V')\n"
                            "v = 'new'\n"
                            "say 'NEW' KvSave('V')\n" +
                            kSyntaxHandler;
    ProcessOutcome p = RunReginaScript(src);
    ASSERT_EQ(p.exitCode, 0) << p.out << p.err;
    EXPECT_EQ(p.out, "SAVE 0\nWRONG 4\nSTILL 0 kept\nAFTER 2\nNEW 0\n") << p.err;
}

// In a process that did not create the pool, KvDropFuncs gives back only
// its own hold: the creator's pool stays for everyone.
TEST(Registration, DropFuncsElsewhereLeavesThePoolToItsCreator) {
    const std::string dir = TempFolder();
    const std::string ready = dir + "/ready", done = dir + "/done";
    const std::string creator = std::string(kPrologue) +
                                "call KvLoadFuncs\n"
                                "v = 'from the creator'\n"
                                "call KvSave 'V'\n"
                                "call lineout '" + ready + "', 'x'\n"
                                "call lineout '" + ready + "'\n"
                                "do 1200 while stream('" + done + "', 'c', 'query exists') = ''\n"
                                "  address system 'sleep 0.05'\n"
                                "end\n"
                                "drop v\n"
                                "say 'CREATOR' KvLoad('V') v\n" +
                                kSyntaxHandler;
    StartedProcess first = StartReginaScript(creator);
    for (int i = 0; i < 1200 && access(ready.c_str(), F_OK) != 0; ++i) usleep(50000);
    ASSERT_EQ(access(ready.c_str(), F_OK), 0) << "the creator never saved";
    ProcessOutcome other = RunReginaScript(std::string(kPrologue) +
                                           "call KvLoadFuncs\n"
                                           "say 'OTHER' KvLoad('V') v\n"
                                           "say 'DROP [' || KvDropFuncs() || ']'\n" +
                                           kSyntaxHandler);
    ProcessOutcome third = RunReginaScript(std::string(kPrologue) +
                                           "call KvLoadFuncs\n"
                                           "say 'THIRD' KvLoad('V') v\n" +
                                           kSyntaxHandler);
    std::ofstream(done) << "x";
    ProcessOutcome p = WaitProcess(first);
    EXPECT_EQ(other.out, "OTHER 0 from the creator\nDROP []\n") << other.err;
    EXPECT_EQ(third.out, "THIRD 0 from the creator\n") << third.err;
    EXPECT_EQ(p.exitCode, 0) << p.err;
    EXPECT_EQ(p.out, "CREATOR 0 from the creator\n") << p.err;
}
