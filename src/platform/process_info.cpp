// Thread numbers, process id and sleeping; the promises are in process_info.h.
#include "platform/process_info.h"

#include "platform/thread_priority.h"
#include "platform/syscalls.h"

#include <cerrno>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <vector>

namespace {

std::mutex g_numbersMutex;
std::vector<bool> g_taken;   // g_taken[n]: number n belongs to a living thread

ULONG TakeNumber() {
    // The first thread of the process is 1, whichever thread asks first.
    const bool isMain = static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
    std::lock_guard<std::mutex> lock(g_numbersMutex);
    ULONG n = isMain ? 1 : 2;
    if (!isMain)
        while (n < g_taken.size() && g_taken[n]) ++n;
    if (n >= g_taken.size()) g_taken.resize(n + 1, false);
    g_taken[n] = true;
    return n;
}

void GiveNumber(ULONG n) {
    std::lock_guard<std::mutex> lock(g_numbersMutex);
    if (n < g_taken.size()) g_taken[n] = false;
}

// One per thread, made at the thread's first call; its number is given back
// when the thread ends.
struct ThreadBlocks {
    ULONG held = 0;     // the number this thread holds
    TIB2 tib2{0, 0};
    TIB tib{&tib2};
    ThreadBlocks() {
        held = TakeNumber();
        tib2.tib2_ultid = held;
    }
    ~ThreadBlocks() { GiveNumber(held); }
};

ThreadBlocks &Blocks() {
    static thread_local ThreadBlocks blocks;
    return blocks;
}

PIB g_pib{0};
std::once_flag g_pidOnce;

void RefreshPid() { g_pib.pib_ulpid = static_cast<ULONG>(getpid()); }

void SetupPid() {
    RefreshPid();
    pthread_atfork(nullptr, nullptr, RefreshPid);   // a child has a pid of its own
}

}  // namespace

APIRET DosGetInfoBlocks(PTIB *pptib, PPIB *pppib) {
    if (pptib) {
        ThreadBlocks &b = Blocks();
        b.tib2.tib2_ulpri = ThreadPriorityWord();
        *pptib = &b.tib;
    }
    if (pppib) {
        std::call_once(g_pidOnce, SetupPid);
        *pppib = &g_pib;
    }
    return NO_ERROR;
}

ULONG CurrentThreadNumber() { return Blocks().tib2.tib2_ultid; }

ULONG CurrentProcessId() {
    std::call_once(g_pidOnce, SetupPid);
    return g_pib.pib_ulpid;
}

ULONG SetThreadNumberForTest(ULONG number) {
    ThreadBlocks &b = Blocks();
    const ULONG before = b.tib2.tib2_ultid;
    b.tib2.tib2_ultid = number;
    return before;
}

APIRET DosSleep(ULONG msec) {
    timespec left{static_cast<time_t>(msec / 1000), static_cast<long>(msec % 1000) * 1000000L};
    // Interrupted sleeps continue with the time that is left; any other
    // refusal ends the sleep early, as there is nothing better to do.
    while (sys_nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return NO_ERROR;
}
