// KvPriority and DosSetPriority: the answers, and the thread's real
// scheduling as Linux shows it in /proc. Every case runs on a fresh thread,
// so no change outlives it.
#include "frame/entry.h"
#include "platform/thread_priority.h"
#include "platform/services.h"
#include "platform/syscalls.h"
#include "rexx_harness.h"
#include "trace_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <linux/capability.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The thread's scheduling as /proc/self/task/TID/stat shows it.
struct Sched {
    int policy = -1, rtPriority = -1, nice = 99;
    bool operator==(const Sched &o) const = default;
};
std::ostream &operator<<(std::ostream &os, const Sched &s) {
    return os << "policy " << s.policy << " rt " << s.rtPriority << " nice " << s.nice;
}

Sched ThreadSched() {
    std::ifstream in("/proc/self/task/" + std::to_string(gettid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));   // from field 3 on
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    Sched s;
    s.nice = std::stoi(f[19 - 3]);
    s.rtPriority = std::stoi(f[40 - 3]);
    s.policy = std::stoi(f[41 - 3]);
    return s;
}

bool MayRaisePriority() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> CAP_SYS_NICE) & 1;
    return false;
}

const Sched kDefault{SCHED_OTHER, 0, 0};

// Runs f on a thread of its own, so that a priority set there goes with it
// (RunRexx registers the functions on each thread).
template <typename F>
void OnFreshThread(F f) {
    std::thread t([&] { f(); });
    t.join();
}

// Runs KvPriority calls, one per REXX argument list, and returns the answers
// joined by blanks.
std::string Calls(const std::vector<std::string> &calls) {
    std::string src = "out = ''\n";
    for (const auto &c : calls) src += "out = out KvPriority(" + c + ")\n";
    src += "return strip(out)\n";
    return RunRexx(src).result;
}

}  // namespace

TEST(KvPriority, AnswersAndTheRealScheduling) {
    const bool privileged = MayRaisePriority();
    struct Case {
        std::vector<std::string> calls;
        std::string answers;            // with privilege
        Sched after;
        std::string answersPlain;       // without (empty: same as with)
        Sched afterPlain;
    } cases[] = {
        {{""}, "2,0", kDefault, "", kDefault},
        {{"'3,10'", ""}, "2,0 3,10", {SCHED_RR, 43, 0}, "2,0 2,0", kDefault},
        {{"3, 10", ""}, "2,0 3,10", {SCHED_RR, 43, 0}, "2,0 2,0", kDefault},
        {{"'4,0'", ""}, "2,0 4,0", {SCHED_RR, 1, 0}, "2,0 2,0", kDefault},
        {{"'2,7'", ""}, "2,0 2,7", {SCHED_OTHER, 0, -7}, "2,0 2,0", kDefault},
        {{"'2,31'", ""}, "2,0 2,20", {SCHED_OTHER, 0, -20}, "2,0 2,0", kDefault},
        {{"'0,1'", "'0,1'", ""}, "2,0 2,1 2,2", {SCHED_OTHER, 0, -2}, "2,0 2,0 2,0", kDefault},
        {{"'5,0'", "'-1,0'", ""}, "4 4 2,0", kDefault, "", kDefault},
        // A level past the range stays at its nearer end: 99 is 31 (idle-time
        // 31 is nice -12, a raise); from 5, a change of 32 gives 31, of -40 0.
        {{"1, 99", ""}, "2,0 1,31", {SCHED_IDLE, 0, -12}, "2,0 2,0", kDefault},
        {{"3, 5", "3, 32", ""}, "2,0 3,5 3,31", {SCHED_RR, 64, 0}, "2,0 2,0 2,0", kDefault},
        {{"3, -32", ""}, "2,0 3,0", {SCHED_RR, 33, 0}, "2,0 2,0", kDefault},
        {{"'1,5'", "'0,32'", ""}, "2,0 1,5 1,31", {SCHED_IDLE, 0, -12}, "2,0 1,5 1,5", {SCHED_IDLE, 0, 14}},
        {{"'1,5'", "'0,-40'", ""}, "2,0 1,5 1,0", {SCHED_IDLE, 0, 19}, "", {SCHED_IDLE, 0, 19}},
        {{"'1,-40'", ""}, "2,0 1,0", {SCHED_IDLE, 0, 19}, "", {SCHED_IDLE, 0, 19}},
        {{"'1,99999'", ""}, "2,0 1,31", {SCHED_IDLE, 0, -12}, "2,0 2,0", kDefault},
        // A class that is no number keeps the current class; the level is set.
        {{"'1,4'", "'x,9'", ""}, "2,0 1,4 1,9", {SCHED_IDLE, 0, 10}, "2,0 1,4 1,4", {SCHED_IDLE, 0, 15}},
        // Lowering needs no privilege.
        {{"'1,4'", ""}, "2,0 1,4", {SCHED_IDLE, 0, 15}, "", {SCHED_IDLE, 0, 15}},
        {{"'x,3'", ""}, "2,0 2,3", {SCHED_OTHER, 0, -3}, "2,0 2,0", kDefault},
        {{"'1,4'", "2", ""}, "2,0 1,4 2,4", {SCHED_OTHER, 0, -4}, "2,0 1,4 1,4", {SCHED_IDLE, 0, 15}},
        {{"'1,4'", "1", ""}, "2,0 1,4 1,4", {SCHED_IDLE, 0, 15}, "", {SCHED_IDLE, 0, 15}},
        // 00000 is class 0; the level field begins at the comma and is empty,
        // so the current level 4 is the change: 4 + 4.
        {{"'1,4'", "'000002,0'", ""}, "2,0 1,4 1,8", {SCHED_IDLE, 0, 11}, "", {SCHED_IDLE, 0, 11}},
        {{"'1,12'", "'0,-5'", ""}, "2,0 1,12 1,7", {SCHED_IDLE, 0, 12}, "2,0 1,12 1,12", {SCHED_IDLE, 0, 7}},
        {{"'', ''", "',,'", "'2,0,9'"}, "2,0 2,0 2,0", kDefault, "", kDefault},
    };
    for (const Case &c : cases) {
        OnFreshThread([&] {
            ASSERT_EQ(ThreadSched(), kDefault) << "the test must start at the default scheduling";
            const std::string answers = Calls(c.calls);
            const Sched after = ThreadSched();
            if (privileged || c.answersPlain.empty()) EXPECT_EQ(answers, c.answers) << c.calls[0];
            else EXPECT_EQ(answers, c.answersPlain) << c.calls[0];
            EXPECT_EQ(after, privileged ? c.after : c.afterPlain) << c.calls[0];
        });
    }
}

TEST(KvPriority, TheResultHandedBackRestoresThePriority) {
    OnFreshThread([] {
        const bool privileged = MayRaisePriority();
        RexxOutcome o = RunRexx(
            "first = KvPriority('1,3')\n"
            "second = KvPriority(first)\n"
            "return first second KvPriority()\n");
        EXPECT_EQ(o.result, privileged ? "2,0 1,3 2,0" : "2,0 1,3 1,3");
        EXPECT_EQ(ThreadSched(), privileged ? kDefault : (Sched{SCHED_IDLE, 0, 16}));
    });
}

TEST(KvPriority, ThreeArgumentsAnswerFourAndChangeNothing) {
    OnFreshThread([] {
        EXPECT_EQ(Calls({"1, 2, 3", "'1,2', , ''"}), "4 4");
        EXPECT_EQ(ThreadSched(), kDefault);
        // Long fields are cut at five characters: class 77777 is no class;
        // level 99999 stays at the nearer end of the range, 31.
        RexxOutcome o = RunRexx("return KvPriority(copies('7', 100000)) KvPriority('1', copies('9', 100000))\n");
        EXPECT_EQ(o.result, "4 2,0");
        EXPECT_EQ(ThreadSched(), MayRaisePriority() ? (Sched{SCHED_IDLE, 0, -12}) : kDefault);
    });
}

TEST(DosSetPriority, ArgumentChecksAndTheWordReadBack) {
    OnFreshThread([] {
        EXPECT_EQ(ThreadPriorityWord(), 0x200u);
        EXPECT_EQ(DosSetPriority(PRTYS_PROCESS, PRTYC_REGULAR, 0, 0), ERROR_INVALID_SCOPE);
        EXPECT_EQ(DosSetPriority(PRTYS_THREAD, 5, 0, 0), ERROR_INVALID_PCLASS);
        EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_REGULAR, 32, 0), ERROR_INVALID_PDELTA);
        EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_REGULAR, -32, 0), ERROR_INVALID_PDELTA);
        EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_REGULAR, 0, 777), ERROR_INVALID_THREADID);
        EXPECT_EQ(ThreadSched(), kDefault);
        // Lowering is always allowed: idle-time level L is SCHED_IDLE at nice 19 - L.
        EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_IDLETIME, 0, 0), NO_ERROR);
        EXPECT_EQ(ThreadSched(), (Sched{SCHED_IDLE, 0, 19}));
        EXPECT_EQ(ThreadPriorityWord(), 0x100u);
        EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_NOCHANGE, 40 - 31, 0), NO_ERROR);
        EXPECT_EQ(ThreadPriorityWord(), 0x109u);
        EXPECT_EQ(ThreadSched(), (Sched{SCHED_IDLE, 0, 10}));
    });
}

TEST(DosSetPriority, AFailedStepLeavesTheThreadAsItWas) {
    OnFreshThread([] {
        SysRestoreTable();
        // To idle-time the nice value goes first, then the policy: a refused
        // policy undoes the nice value.
        SysFailNth(Sys::sched_setscheduler, 1, EPERM);
        EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_IDLETIME, 3, 0), ERROR_ACCESS_DENIED);
        SysRestoreTable();
        // Giving the nice value back is itself a raise: only privilege makes it.
        EXPECT_EQ(ThreadSched(), MayRaisePriority() ? kDefault : (Sched{SCHED_OTHER, 0, 16}));
    });
}

// Without CAP_SYS_NICE and with no nice or real-time allowance, raising is
// refused by Linux: the answer is the former priority and nothing changes.
TEST(DosSetPriority, RefusedWithoutPrivilege) {
    const pid_t pid = fork();
    if (pid == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capset, &header, data) != 0) _exit(10);
        rlimit none{0, 0};
        setrlimit(RLIMIT_NICE, &none);
        setrlimit(RLIMIT_RTPRIO, &none);
        auto call = [](const char *arg) {
            char buf[256];
            RXSTRING result{sizeof buf, buf};
            RXSTRING a{std::strlen(arg), const_cast<char *>(arg)};
            KVPRIORITY("KvPriority", 1, &a, "", &result);
            return std::string(buf, result.strlength);
        };
        if (call("3,10") != "2,0" || !(ThreadSched() == kDefault)) _exit(11);
        if (call("2,5") != "2,0" || !(ThreadSched() == kDefault)) _exit(12);
        if (DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 0, 0) != ERROR_ACCESS_DENIED) _exit(13);
        if (call("1,2") != "2,0" || !(ThreadSched() == Sched{SCHED_IDLE, 0, 17})) _exit(14);
        if (call("2,0") != "1,2" || !(ThreadSched() == Sched{SCHED_IDLE, 0, 17})) _exit(15);
        if (call("") != "1,2") _exit(16);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(KvPriorityTrace, TraceLines) {
    TraceCapture trace;
    ASSERT_TRUE(trace.ok());
    OnFreshThread([&] {
        RunRexx("call KvPriority 'x,3'\ncall KvPriority '2'\ncall KvPriority 1, 2, 3\n");
    });
    std::string all;
    for (auto &t : trace.TakeTexts()) all += t + "\n";
    EXPECT_NE(all.find("====> KvPriority entered"), std::string::npos) << all;
    EXPECT_NE(all.find("Bad major priority x"), std::string::npos) << all;
    EXPECT_NE(all.find("Bad minor priority \n"), std::string::npos) << all;
    // Regina passes the called name in upper case.
    EXPECT_NE(all.find("KVPRIORITY - Number parms: 3"), std::string::npos) << all;
}
