// Kill points for `regina` processes of the tests. This unit is linked only
// into the test build of the library (build/test-lib/libkorvane.so), never
// into the one that is installed: a shipped library reads no variable that
// could kill or fail a script.
//
//   KORVANE_TEST_KILL_AT=NAME:N    SIGKILL before the Nth pass of the row
//                                  NAME of the system-call table: a system
//                                  call such as "mmap", one of the library's
//                                  points such as "rexx_request" (a request
//                                  handed to the interpreter's variable
//                                  pool), or "any" system call
//
// It counts from the library's load.
#include "platform/syscalls.h"

#include <cstdlib>
#include <cstring>

namespace {

void PlanKill(const char *plan) {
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

__attribute__((constructor)) void PlanKillFromEnvironment() {
    if (const char *plan = std::getenv("KORVANE_TEST_KILL_AT")) PlanKill(plan);
}

}  // namespace
