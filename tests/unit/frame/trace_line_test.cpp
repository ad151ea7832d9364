// Line assembly of the trace channel: header, control characters, the break
// rule, the NUL cut. Each table runs twice: with this process's real header
// (its width follows the pid) and with a ten-character header of a 4-digit
// pid, where every column is exactly the classic one.
#include "frame/trace.h"
#include "frame/trace_buffer.h"
#include "platform/process_info.h"
#include "platform/syscalls.h"
#include "trace_capture.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Gives the calling thread the number `thread` with an empty slot, or with a
// buffer whose header is that of process 1234.
std::string UseSlot(ULONG thread, bool fourDigitPid) {
    // The thread number selects the slot in TraceBuffers that the following TracePrintf calls work
    // on.
    SetThreadNumberForTest(thread);
    if (TraceBuffers[thread]) sys_free(TraceBuffers[thread]);
    // With an empty slot the next traced call builds its own buffer and header from the real pid.
    // Leaving the old buffer in place would carry over its header and any unfinished text.
    TraceBuffers[thread] = nullptr;
    if (!fourDigitPid) return TraceHeader(getpid(), static_cast<int>(thread));
    // The buffer comes from sys_malloc because a later UseSlot on the same thread gives it back
    // with sys_free.
    auto *tb = static_cast<TRACEBUF *>(sys_malloc(sizeof(TRACEBUF)));
    std::memset(tb, 0, sizeof *tb);
    std::snprintf(tb->line, sizeof tb->line, "[%4d,%2d]      ", 1234, static_cast<int>(thread));
    // For thread 2 the line begins "[1234, 2] ", which is ten characters at offsets 0 to 9. Text
    // therefore starts at column 10, and a lastColumn of 9 says that nothing follows the header
    // yet.
    tb->headerWidth = 10;
    tb->column = 10;
    tb->lastColumn = 9;
    TraceBuffers[thread] = tb;
    return TraceHeader(1234, static_cast<int>(thread));
}

class TraceLines : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { ASSERT_TRUE(capture.ok()); }
    // An injected queue failure or a foreign thread number would otherwise reach into the tests
    // that run afterwards.
    void TearDown() override {
        SysRestoreTable();
        SetThreadNumberForTest(1);
    }
    TraceCapture capture;
};

// One case may take several calls and give several lines. The calls run in order on one slot, so
// text without a line end waits there for the next call.
struct LineCase {
    const char *name;
    std::vector<std::string> calls;       // texts given to TracePrintf("%s", text)
    std::vector<std::string> expected;    // each element's text after the header
};

}  // namespace

TEST_P(TraceLines, AssemblyByTable) {
    const std::string x99(99, 'x');
    const std::string a80(80, 'a'), a70(70, 'a'), a72(72, 'a'), a71(71, 'a');
    const std::string b30(30, 'b'), b40(40, 'b');
    // Columns count from zero and text starts at 10, so a blank after 72 letters sits at column 82
    // and the line is cut behind it. After 71 letters it sits at 81, outside the window, and the
    // line is filled instead: 71 + 1 + 27 = 99 characters, leaving 13 of the 40 b's. A line is
    // sent as soon as it is full, which is why 99 x's and a newline also give an empty "cont: "
    // line.
    const LineCase cases[] = {
        {"plain", {"abc\n"}, {"abc"}},
        {"continued over calls", {"abc", "def\n"}, {"abcdef"}},
        {"CR overwrites from the start", {"abcdef\rXY\n"}, {"XYcdef"}},
        {"TAB to the next stop", {"a\tb\n"}, {"a    b"}},
        {"TAB at a stop", {"abcde\tf\n"}, {"abcde     f"}},
        {"TAB does not blank earlier content", {"abcdefgh\r\tX\n"}, {"abcdeXgh"}},
        {"BS never below column 11", {"abc\n", "\bx\n"}, {"abc", "ax"}},
        {"BS steps back", {"abc\b\bZ\n"}, {"aZc"}},
        {"VT ignored, FF ends a line", {"a\vb\fc\n"}, {"ab", "c"}},
        {"99 without a blank", {x99 + "\n"}, {x99, "cont: "}},
        {"break after a blank in the window", {a80 + " " + b30 + "\n"},
         {a80 + " ", "cont: " + b30}},
        {"blank at column 82 is in the window", {a72 + " " + b40 + "\n"},
         {a72 + " ", "cont: " + b40}},
        {"blank at column 81 is not", {a71 + " " + b40 + "\n"},
         {a71 + " " + std::string(27, 'b'), "cont: " + std::string(13, 'b')}},
        {"blank at column 80: cut after 108", {a70 + " " + b40 + "\n"},
         {a70 + " " + std::string(28, 'b'), "cont: " + std::string(12, 'b')}},
        {"break reaching into an earlier call", {a80 + " bbbb", std::string(30, 'c') + "\n"},
         {a80 + " ", "cont: bbbb" + std::string(30, 'c')}},
        {"other controls and high bytes kept", {"a\x01\xe9z\n"}, {"a\x01\xe9z"}},
    };
    // A slot of its own for each case keeps leftovers of one out of the next. The sixteen cases
    // use threads 2 to 17; numbers above 54 trace nothing, so the table cannot grow past 53 cases
    // this way.
    ULONG thread = 2;
    for (const LineCase &c : cases) {
        const std::string header = UseSlot(thread++, GetParam());
        for (const std::string &t : c.calls) TracePrintf("%s", t.c_str());
        std::vector<std::string> want;
        for (const std::string &e : c.expected) want.push_back(header + e);
        EXPECT_EQ(capture.TakeTexts(), want) << c.name;
    }
}

TEST_P(TraceLines, LengthsAndAlert) {
    const std::string header = UseSlot(3, GetParam());
    EXPECT_EQ(TracePrintf("abc\n"), 4);
    // The result counts the characters handed in, BEL and newline included: r, i, BEL, n, g and
    // newline make 6. The line sent holds four letters and a NUL after the header, which gives the
    // length of minus (header + 5) checked below.
    EXPECT_EQ(TracePrintf("ri\ang\n"), 6);
    EXPECT_EQ(TracePrintf("\a"), 1);   // a BEL marks only a line sent in its own call
    EXPECT_EQ(TracePrintf("x\n"), 2);
    auto got = capture.Take();
    // Four calls give three lines, because the lone BEL has no line end and sends nothing.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].text, header + "abc");
    EXPECT_EQ(got[0].length, static_cast<int32_t>(header.size() + 4));
    EXPECT_TRUE(got[0].nulTerminated);
    EXPECT_EQ(got[1].text, header + "ring");
    EXPECT_EQ(got[1].length, -static_cast<int32_t>(header.size() + 5));
    EXPECT_EQ(got[2].length, static_cast<int32_t>(header.size() + 2));
    for (auto &e : got) EXPECT_NEAR(static_cast<double>(e.request), static_cast<double>(time(nullptr)), 5);
    // The longest line: 99 text columns.
    UseSlot(4, GetParam());
    TracePrintf("%s\n", std::string(200, 'q').c_str());
    for (auto &e : capture.Take()) EXPECT_LE(e.text.size(), header.size() + 99);
}

TEST_P(TraceLines, NulCutLeavesTheLineUnfinished) {
    const std::string header = UseSlot(5, GetParam());
    // The zero for %c puts a NUL in the middle: a, b, NUL, d, e and newline are 6 characters and
    // all are counted. Reading stops at the NUL, so the newline is not seen and "ab" stays in the
    // buffer until the next call completes it.
    EXPECT_EQ(TracePrintf("ab%cde\n", 0), 6);
    EXPECT_TRUE(capture.TakeTexts().empty());
    TracePrintf("xy\n");
    EXPECT_EQ(capture.TakeTexts(), std::vector<std::string>{header + "abxy"});
}

TEST_P(TraceLines, FailedSendShowsItsCodeOnTheNextLine) {
    const std::string header = UseSlot(6, GetParam());
    // The next queue write fails, so "lost" never reaches the queue, and it is not sent again
    // later.
    SysFailNth(Sys::queue_write, 1, ERROR_QUE_WRITE_FAILED);
    EXPECT_EQ(TracePrintf("lost\n"), -4);
    // The result is 4 for "def" and its newline, although the line sent also carries "{-4} ". The
    // count covers the caller's text alone.
    EXPECT_EQ(TracePrintf("def\n"), 4);
    EXPECT_EQ(TracePrintf("ghi\n"), 4);
    // The code is shown once, after a whole header; later lines are plain.
    EXPECT_EQ(capture.TakeTexts(),
              (std::vector<std::string>{header + "{-4} def", header + "ghi"}));
}

INSTANTIATE_TEST_SUITE_P(Headers, TraceLines, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &p) {
                             // The suffix becomes part of the test name, where googletest allows
                             // letters, digits and underscores.
                             return p.param ? "FourDigitPid" : "RealPid";
                         });

TEST(TraceHeader, ThreadNumbersAndWideningByTable) {
    TraceCapture capture;
    ASSERT_TRUE(capture.ok());
    // One and two digit numbers are both covered, and 54 is the highest thread number that still
    // traces.
    for (ULONG thread : {1ul, 9ul, 10ul, 54ul}) {
        UseSlot(thread, false);
        TracePrintf("t\n");
        const std::string h = TraceHeader(getpid(), static_cast<int>(thread));
        EXPECT_EQ(capture.TakeTexts(), std::vector<std::string>{h + "t"});
        // Tests that read lines of a foreign process find the end of the header by "] ", so every
        // header has to end that way.
        EXPECT_EQ(h.back(), ' ');
        EXPECT_EQ(h[h.size() - 2], ']');
    }
    // Thread numbers from 55 on get the answer 0 and send nothing. The check after the loop covers
    // all three at once, since no lines are taken in between.
    for (ULONG thread : {55ul, 56ul, 1000ul}) {
        SetThreadNumberForTest(thread);
        EXPECT_EQ(TracePrintf("never\n"), 0);
    }
    SetThreadNumberForTest(1);
    EXPECT_TRUE(capture.Take().empty());
}

TEST(TraceNoViewer, DoesNothingAndMakesNoBuffer) {
    SetThreadNumberForTest(40);
    if (TraceBuffers[40]) sys_free(TraceBuffers[40]);
    TraceBuffers[40] = nullptr;
    // The count is read after the old buffer is freed and just before the call. Both malloc and
    // calloc are added up, so an allocation by either one shows.
    const long mallocs = SysCallCount(Sys::malloc) + SysCallCount(Sys::calloc);
    EXPECT_EQ(TracePrintf("nobody %d\n", 1), 0);
    EXPECT_EQ(TraceBuffers[40], nullptr);
    EXPECT_EQ(SysCallCount(Sys::malloc) + SysCallCount(Sys::calloc), mallocs);
    SetThreadNumberForTest(1);
}
