#include "keeper.h"

#include "exit_codes.h"
#include "keeper_host.h"
#include "pool_rexx.h"

#include <csignal>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

constexpr long kPollMs = 100;
constexpr int kStopWaitMs = 10000;

void SleepMs(long ms) {
    struct timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

}  // namespace

int RunKeeper() {
    // The stop signals stay blocked and are taken with sigtimedwait, so none
    // is lost between two looks at the pool, whatever REXX does with handlers.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    pid_t keeper = 0;
    std::string problem;
    switch (BecomePoolHost(&keeper, &problem)) {
    case HostResult::Hosting: break;
    case HostResult::OtherKeeper:
        std::fprintf(stderr,
                     "korvane-pool: a keeper already holds the pool (pid %d); "
                     "`korvane-pool stop` ends it\n",
                     static_cast<int>(keeper));
        return kExitKeeperRuns;
    case HostResult::Failed:
        std::fprintf(stderr, "korvane-pool: cannot keep the pool: %s\n", problem.c_str());
        return kExitFailed;
    }
    std::fprintf(stderr,
                 "korvane-pool: keeping the pool (pid %d) until `korvane-pool stop`, SIGTERM or Ctrl-C\n",
                 static_cast<int>(getpid()));

    const struct timespec poll{0, kPollMs * 1000000L};
    bool saidWaiting = false;
    int signal = 0;
    while (signal <= 0) {
        signal = sigtimedwait(&stop, nullptr, &poll);
        if (signal > 0 || StillPoolHost()) continue;
        // Cleared by someone: hold a new, empty pool.
        const HostResult r = BecomePoolHost(&keeper, &problem);
        if (r == HostResult::Hosting) {
            std::fprintf(stderr, "korvane-pool: the pool was cleared; keeping a new, empty pool\n");
            saidWaiting = false;
        } else if (!saidWaiting) {
            std::fprintf(stderr, "korvane-pool: the pool was cleared; %s (trying again)\n", problem.c_str());
            saidWaiting = true;
        }
    }
    // The pool ends with its keeper. Cleared here, it is gone before the
    // keeper is, so a keeper started next makes a fresh one.
    if (StillPoolHost()) ClearPool();
    std::fprintf(stderr, "korvane-pool: keeper ended (%s); the pool is gone\n", strsignal(signal));
    return kExitOk;
}

int StopKeeper() {
    const pid_t pid = PoolKeeper();
    if (pid == 0) {
        std::fprintf(stderr, "korvane-pool: no keeper runs\n");
        return kExitNoKeeper;
    }
    if (kill(pid, SIGTERM) != 0) {
        std::perror("korvane-pool: stop");
        return kExitFailed;
    }
    for (int waited = 0; waited < kStopWaitMs; waited += 10) {
        if (PoolKeeper() != pid) return kExitOk;
        SleepMs(10);
    }
    std::fprintf(stderr, "korvane-pool: the keeper (pid %d) has not ended after %d s\n", static_cast<int>(pid),
                 kStopWaitMs / 1000);
    return kExitFailed;
}
