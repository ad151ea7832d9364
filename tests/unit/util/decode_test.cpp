// KvDecode through the real interpreter: the six-bit packing, its stop, the
// buffer's limit and the wrong calls.
#include "frame/entry.h"
#include "rexx_harness.h"
#include "trace_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Sets V to `setup` (a REXX expression), decodes it and answers
// "result c2x(V)" (or "result NEW" when V is left without a value).
std::string Decode(const std::string &setup, const std::string &call = "'V'") {
    RexxOutcome o = RunRexx("v = " + setup + "\nr = KvDecode(" + call + ")\nreturn r c2x(v)\n");
    EXPECT_EQ(o.rexxError, 0) << setup;
    return o.result;
}

}  // namespace

TEST(KvDecode, SixBitPacking) {
    struct Case {
        std::string setup, expected;
    } cases[] = {
        {"'1316052E'x", "0 4D616E"},                 // Man
        {"'1316'x", "0 4D"},
        {"'131605'x", "0 4D61"},
        {"'13'x", "0 "},                             // one character: no byte
        {"'13160520'x || '00'x", "0 4D6160"},        // five characters: three bytes
        {"'13160520FF'x", "0 4D6160"},
        {"'1316052E'x || '40'x || '3F3F3F3F'x", "0 4D616E"},   // stops at code 64
        {"'13160540'x", "0 4D61"},
        {"'A13160'x", "0 "},                         // a letter first: empty
        {"'abc'", "0 "},
        {"''", "0 "},
        {"'3F3F3F3F'x", "0 FFFFFF"},
        {"'00000000'x", "0 000000"},
        {"copies('3F'x, 256)", "0 " + std::string(384, 'F')},
    };
    for (const Case &c : cases) EXPECT_EQ(Decode(c.setup), c.expected) << c.setup;
}

TEST(KvDecode, BufferLimitAndUnsetVariables) {
    RexxOutcome o = RunRexx("v = copies('01'x, 257)\nr = KvDecode('V')\nreturn r length(v) (v == copies('01'x, 257))\n");
    EXPECT_EQ(o.result, "4 257 1");
    o = RunRexx("r = KvDecode('NOSUCH')\nreturn r length(nosuch) symbol('NOSUCH')\n");
    EXPECT_EQ(o.result, "0 0 VAR");   // its name was delivered: letters decode to nothing
    o = RunRexx("v = copies('3F'x, 256)\nr = KvDecode('V')\nreturn r length(v)\n");
    EXPECT_EQ(o.result, "0 192");
}

// The name goes to Regina as it is: a stem name decodes the stem's default
// and assigns the result to the whole stem, as `T. = value` does, so the
// elements with values of their own take it too.
TEST(KvDecode, AStemNameAssignsTheWholeStem) {
    RexxOutcome o = RunRexx(
        "t. = '1316052E'x; t.1 = 'one'; t.2 = '1316'x\n"
        "r = KvDecode('T.')\n"
        "return r t. t.1 t.2 t.99 KvDecode('T.1') '|'t.1'|'\n");
    EXPECT_EQ(o.result, "0 Man Man Man Man 0 ||");
}

TEST(KvDecode, WrongCallsAndRejectedNames) {
    struct Case {
        std::string call, expected;
    } cases[] = {
        {"", "4"}, {"'V', 'W'", "4"}, {",", "4"},
        {"'A B'", "8"},                // the interpreter rejects the name
        {"''", "8"},
        {"copies('V', 100000)", "4"},   // unset: its 100000-character name is its value
        {"'V'", "0"},
    };
    for (const Case &c : cases) {
        RexxOutcome o = RunRexx("v = '1316'x\nr = KvDecode(" + c.call + ")\nreturn r\n");
        EXPECT_EQ(o.result, c.expected) << c.call.substr(0, 30);
    }
}

TEST(KvDecodeTrace, TraceLines) {
    TraceCapture trace;
    ASSERT_TRUE(trace.ok());
    RunRexx("v = copies('01'x, 300)\ncall KvDecode 'V'\ncall KvDecode\n");
    std::string all;
    for (auto &t : trace.TakeTexts()) all += t + "\n";
    EXPECT_NE(all.find("Retrieving V\n"), std::string::npos) << all;
    EXPECT_NE(all.find("RexxVarPool (Fetch) Return: 4\n"), std::string::npos) << all;
}
