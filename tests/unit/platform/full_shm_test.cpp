// A full /dev/shm: the pool answers with a result code and a trace line,
// never a signal. Each case runs `regina` in a mount namespace of its own
// (unshare -rm) over a small tmpfs, so the real /dev/shm is never filled.
#include "rexx_harness.h"
#include "trace_capture.h"
#include "test_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>

namespace {

// A scalar, then a stem of 3000 elements of `length` characters each.
std::string Script(int length) {
    return "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\n"
           "call KvLoadFuncs\n"
           "a = 'kept'; r1 = KvSave('A')\n"
           "w.0 = 3000; do i = 1 to 3000; w.i = left(i, " + std::to_string(length) + ", '.'); end\n"
           "r2 = KvSave('W.')\n"
           "drop a; r3 = KvLoad('A')\n"
           "say r1 r2 r3 a\n";
}

bool CanUnshare() {
    return WaitProcess(StartProgram({"unshare", "-rm", "true"}), 30).exitCode == 0;
}

// Runs the script with /dev/shm a tmpfs of `size`, filled up first when
// `fillUp`.
ProcessOutcome RunOverTmpfs(const std::string &size, bool fillUp, int length) {
    const std::string script = TempFolder() + "/full.rexx";
    std::ofstream(script) << Script(length);
    std::string shell = "mount -t tmpfs -o size=" + size + " tmpfs /dev/shm || exit 90; ";
    if (fillUp) shell += "dd if=/dev/zero of=/dev/shm/fill bs=4k 2>/dev/null; ";
    shell += "exec regina " + script;
    return WaitProcess(StartProgram({"unshare", "-rm", "sh", "-c", shell},
                                    {
                                        {"LD_LIBRARY_PATH", LibraryFolder()},
#ifdef KORVANE_SANITIZE_PRELOAD
                                        {"LD_PRELOAD", KORVANE_SANITIZE_PRELOAD},
#endif
                                    }),
                       60);
}

bool HasText(const std::vector<std::string> &lines, const std::string &text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

struct FullCase {
    const char *what;
    const char *size;
    bool fillUp;
    int length;              // of each stem element
    const char *says;        // r1 r2 r3 a
    const char *traceLine;
};

const FullCase kCases[] = {
    // Nothing fits, not even the lock: every call answers the system's code.
    {"no room at all", "1m", true, 1000, "8 8 8 A\n", "Semaphore Create return = 8"},
    // The lock, the table and the scalar segment fit; a stem of 3000
    // elements of about 1,000 characters (3 MB) does not: the save fails,
    // the scalar saved before stays.
    {"no room for a large stem", "3m", false, 1000, "0 2 0 kept\n", "Alloc error for memory: 8"},
    // A stem of 12 MB, whose segment is backed by several threads at once:
    // the parts that find no room fail the creation, and nothing is left.
    {"no room for a stem backed in parts", "10m", false, 4000, "0 2 0 kept\n", "Alloc error for memory: 8"},
};

void PrintTo(const FullCase &c, std::ostream *os) { *os << c.what; }

class FullShm : public testing::TestWithParam<FullCase> {};

TEST_P(FullShm, AnswersWithACodeAndATraceLine) {
    if (!CanUnshare()) GTEST_SKIP() << "no user and mount namespaces here";
    const FullCase &c = GetParam();
    TraceCapture trace;
    ASSERT_TRUE(trace.ok());
    const ProcessOutcome out = RunOverTmpfs(c.size, c.fillUp, c.length);
    EXPECT_EQ(out.exitCode, 0) << out.err;   // 135 would be SIGBUS
    EXPECT_EQ(out.out, c.says) << out.err;
    const std::vector<std::string> lines = trace.TakeTexts();
    EXPECT_TRUE(HasText(lines, c.traceLine)) << c.traceLine;
}

INSTANTIATE_TEST_SUITE_P(Cases, FullShm, testing::ValuesIn(kCases),
                         NamedByWhat());

}  // namespace
