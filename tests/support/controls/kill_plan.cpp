// Kill points for `regina` processes of the tests. This unit is linked only
// into the test build of the library (build/test-lib/libkorvane.so), never
// into the one that is installed: a shipped library reads no variable that
// could kill or fail a script.
//
//   KORVANE_TEST_KILL_AT=NAME:N    SIGKILL before the Nth call of the
//                                  system call NAME ("any" counts every one)
//   KORVANE_TEST_KILL_REQUEST=N    SIGKILL before the Nth request the
//                                  library hands the interpreter's variable
//                                  pool (the bridge's hook)
//
// Both count from the library's load.
#include "bridge/variable_pool.h"
#include "platform/syscalls.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

std::atomic<long> g_requestsLeft{0};

void KillBeforeRequest(PSHVBLOCK, bool after) {
    if (!after && g_requestsLeft.fetch_sub(1) == 1) ::kill(::getpid(), SIGKILL);
}

void PlanSystemCallKill(const char *plan) {
    const char *colon = std::strchr(plan, ':');
    if (!colon) return;
    char name[32];
    const size_t n = static_cast<size_t>(colon - plan);
    if (n == 0 || n >= sizeof name) return;
    std::memcpy(name, plan, n);
    name[n] = '\0';
    Sys call;
    const long nth = std::strtol(colon + 1, nullptr, 10);
    if (SysFromName(name, &call) && nth > 0) SysKillAt(call, nth);
}

__attribute__((constructor)) void PlanKillsFromEnvironment() {
    if (const char *plan = std::getenv("KORVANE_TEST_KILL_AT")) PlanSystemCallKill(plan);
    if (const char *n = std::getenv("KORVANE_TEST_KILL_REQUEST")) {
        const long nth = std::strtol(n, nullptr, 10);
        if (nth > 0) {
            g_requestsLeft = nth;
            SetVariablePoolHook(KillBeforeRequest);
        }
    }
}

}  // namespace
