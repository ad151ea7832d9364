// Every failure code of the trace channel, caused by injected faults.
#include "frame/trace.h"
#include "frame/trace_buffer.h"
#include "platform/process_info.h"
#include "platform/services.h"
#include "platform/syscalls.h"
#include "trace_capture.h"

#include <cerrno>
#include <cwchar>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

APIRET RefuseGive(PVOID, PID, ULONG) { return ERROR_INVALID_ADDRESS; }
APIRET RefuseRelease(PVOID pb) {
    DosFreeMem(pb);   // given back all the same, so nothing leaks in the test
    return ERROR_INVALID_ADDRESS;
}

class TraceFaults : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(capture.ok());
        SetThreadNumberForTest(7);
        if (TraceBuffers[7]) sys_free(TraceBuffers[7]);
        TraceBuffers[7] = nullptr;
        header = TraceHeader(getpid(), 7);
    }
    void TearDown() override {
        SysRestoreTable();
        RestoreTraceMemoryServices();
        SetThreadNumberForTest(1);
    }
    // The next line after a failure shows its code.
    void ExpectPending(int code) {
        EXPECT_EQ(TracePrintf("next\n"), 5);
        EXPECT_EQ(capture.TakeTexts(),
                  std::vector<std::string>{"{" + std::to_string(code) + "}" + header + " next"});
    }
    TraceCapture capture;
    std::string header;
};

}  // namespace

TEST_F(TraceFaults, NoBufferMemory) {
    SysFailNth(Sys::malloc, 1, ENOMEM);
    EXPECT_EQ(TracePrintf("a\n"), -1);
    EXPECT_EQ(TraceBuffers[7], nullptr);
    EXPECT_EQ(TracePrintf("a\n"), 2);
    EXPECT_EQ(capture.TakeTexts(), std::vector<std::string>{header + "a"});
}

TEST_F(TraceFaults, QueueOpenFailsOtherwise) {
    SysFailNth(Sys::socket, 1, EMFILE);
    EXPECT_EQ(TracePrintf("a\n"), -1);
    EXPECT_TRUE(capture.Take().empty());
}

TEST_F(TraceFaults, NoElementMemoryRetriesOnceThenMinus2) {
    // A fault on the sleep skips the second of waiting; its call is counted.
    SysFailNth(Sys::nanosleep, 1, EINVAL, 0);
    TracePrintf("x");   // the buffer exists before the fault below
    SysFailNth(Sys::calloc, 1, ENOMEM);
    const long sleeps = SysCallCount(Sys::nanosleep);
    EXPECT_EQ(TracePrintf("y\n"), 2);   // the retry gets through
    EXPECT_EQ(SysCallCount(Sys::nanosleep), sleeps + 1);
    EXPECT_EQ(capture.TakeTexts(), std::vector<std::string>{header + "xy"});
    SysFailNth(Sys::calloc, 1, ENOMEM, 2);
    EXPECT_EQ(TracePrintf("z\n"), -2);
    ExpectPending(-2);
}

TEST_F(TraceFaults, GiveRefusedIsMinus3) {
    g_traceMemory.give = RefuseGive;
    EXPECT_EQ(TracePrintf("z\n"), -3);
    RestoreTraceMemoryServices();
    ExpectPending(-3);
}

TEST_F(TraceFaults, WriteRefusedIsMinus4AndDropsTheRestOfTheText) {
    SysFailNth(Sys::sendto, 1, EIO);
    EXPECT_EQ(TracePrintf("one\ntwo\n"), -4);
    EXPECT_TRUE(capture.Take().empty());
    ExpectPending(-4);
}

TEST_F(TraceFaults, ReleaseRefusedIsMinus5AfterTheElementWentOut) {
    g_traceMemory.release = RefuseRelease;
    EXPECT_EQ(TracePrintf("z\n"), -5);
    RestoreTraceMemoryServices();
    EXPECT_EQ(capture.TakeTexts(), std::vector<std::string>{header + "z"});
    ExpectPending(-5);
}

TEST_F(TraceFaults, FormattingFailureIsItsResultMinus1000) {
    // A wide character that the C locale cannot convert makes formatting fail.
    const wchar_t bad[] = {static_cast<wchar_t>(0xd800), 0};
    EXPECT_EQ(TracePrintf("%ls\n", bad), -1001);
    EXPECT_TRUE(capture.Take().empty());
}

TEST_F(TraceFaults, LongTextNeedsHeapAndItsFailureIsMinus1) {
    const std::string text(5000, 'k');
    SysFailNth(Sys::malloc, 2, ENOMEM);   // the first is the thread's buffer
    EXPECT_EQ(TracePrintf("%s\n", text.c_str()), -1);
    EXPECT_TRUE(capture.Take().empty());
    EXPECT_EQ(TracePrintf("%s\n", text.c_str()), 5001);
    std::string joined;
    for (auto &t : capture.TakeTexts()) {
        std::string body = t.substr(header.size());
        if (body.rfind("cont: ", 0) == 0) body = body.substr(6);
        joined += body;
    }
    EXPECT_EQ(joined, text);
}
