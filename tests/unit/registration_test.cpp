// KvLoadFuncs and KvDropFuncs through real `regina` processes, which reach
// the functions through the built libkorvane.so as any script does.
#include "frame/entry.h"
#include "frame/registration.h"
#include "rexx_harness.h"
#include "trace_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// Entry points of functions that are not built yet are null here.
#pragma weak KVLOADFUNCS
#pragma weak KVDROPFUNCS
#pragma weak KVCLEARVARS
#pragma weak KVLOAD
#pragma weak KVSAVE
#pragma weak KVSORT
#pragma weak KVTRACE
#pragma weak KVDECODE
#pragma weak KVSETDATE
#pragma weak KVDISPVARS
#pragma weak KVPRIORITY

namespace {

const std::vector<std::string> kNames = {
    "KvLoadFuncs", "KvDropFuncs", "KvClearVars", "KvDecode", "KvDispVars", "KvLoad",
    "KvPriority",  "KvSave",      "KvSetDate",   "KvSort",   "KvTrace"};

// The names whose entry points this build of the library has. Regina refuses
// to register a name whose entry point the library lacks, so only these can
// be expected to be known after KvLoadFuncs.
std::vector<std::string> BuiltNames() {
    RexxFunctionHandler *entries[] = {KVLOADFUNCS, KVDROPFUNCS, KVCLEARVARS, KVDECODE,
                                      KVDISPVARS,  KVLOAD,      KVPRIORITY,  KVSAVE,
                                      KVSETDATE,   KVSORT,      KVTRACE};
    std::vector<std::string> built;
    for (size_t i = 0; i < kNames.size(); ++i)
        if (entries[i]) built.push_back(kNames[i]);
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
// (Its effect on the pool, destroying it in the creating process and leaving
// it to the creator elsewhere, is checked with the pool's own tests.)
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
