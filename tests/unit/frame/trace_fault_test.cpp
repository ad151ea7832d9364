// Every failure code of the trace channel, caused by injected faults.
#include "frame/trace.h"
#include "frame/trace_buffer.h"
#include "platform/names.h"
#include "platform/process_info.h"
#include "rexx_harness.h"
#include "platform/services.h"
#include "platform/syscalls.h"
#include "session_objects.h"
#include "trace_capture.h"

#include <cerrno>
#include <cwchar>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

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
        SetThreadNumberForTest(1);
    }
    // The next line after a failure shows its code after a whole header,
    // once.
    void ExpectPending(int code) {
        EXPECT_EQ(TracePrintf("next\n"), 5);
        EXPECT_EQ(TracePrintf("then\n"), 5);
        EXPECT_EQ(capture.TakeTexts(),
                  (std::vector<std::string>{header + "{" + std::to_string(code) + "} next",
                                            header + "then"}));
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

// A runtime folder that cannot hold the queue's status page (full) is a
// refusal of the open, never a SIGBUS, and costs no system call per line
// while it lasts.
TEST_F(TraceFaults, FullRuntimeFolderFailsTheOpen) {
    const std::string before = getenv("XDG_RUNTIME_DIR");
    const std::string other = TempFolder();
    setenv("XDG_RUNTIME_DIR", other.c_str(), 1);
    ResetRuntimeFolder();
    SysFailNth(Sys::fallocate, 1, ENOSPC);
    EXPECT_EQ(TracePrintf("a\n"), -1);
    const long opens = SysCallCount(Sys::open);
    EXPECT_EQ(TracePrintf("b\n"), -1);   // remembered for a moment
    EXPECT_EQ(SysCallCount(Sys::open), opens);
    usleep(250000);
    EXPECT_EQ(TracePrintf("c\n"), 0);   // room again: no viewer there
    setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
    ResetRuntimeFolder();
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

// The element's memory is given only to a reader in another process, so the
// writer here is a child of the process that reads.
TEST_F(TraceFaults, GiveRefusedIsMinus3) {
    const pid_t child = fork();
    if (child == 0) {
        SysFailNth(Sys::trace_give, 1, ERROR_INVALID_ADDRESS);
        const bool refused = TracePrintf("z\n") == -3;
        SysClearFaults();
        const bool next = TracePrintf("next\n") == 5 && TracePrintf("then\n") == 5;
        _exit(refused && next ? 0 : 1);
    }
    ASSERT_EQ(WaitChild(child), 0);
    const std::string childHeader = TraceHeader(child, 7);
    EXPECT_EQ(capture.TakeTexts(),
              (std::vector<std::string>{childHeader + "{-3} next", childHeader + "then"}));
}

TEST_F(TraceFaults, WriteRefusedIsMinus4AndDropsTheRestOfTheText) {
    SysFailNth(Sys::queue_write, 1, ERROR_QUE_WRITE_FAILED);
    EXPECT_EQ(TracePrintf("one\ntwo\n"), -4);
    EXPECT_TRUE(capture.Take().empty());
    ExpectPending(-4);
}

TEST_F(TraceFaults, ReleaseRefusedIsMinus5AfterTheElementWentOut) {
    SysFailNth(Sys::trace_release, 1, ERROR_INVALID_ADDRESS);
    EXPECT_EQ(TracePrintf("z\n"), -5);
    SysClearFaults();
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
