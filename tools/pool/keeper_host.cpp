/*
 * Answers who keeps and holds the pool by passing each question to the PoolKeeping of the chosen
 * store. HeldStore fetches that anew for each call, so no state is kept here. Where it is null, as
 * for a pool on a server, the functions that need it answer with a failure, an empty list, 0 or
 * false instead of calling through it.
 */
#include "keeper_host.h"

#include "platform/names.h"
#include "pool/pool_engine.h"

#include <algorithm>
#include <unistd.h>

namespace {

// The pool that processes hold (shared memory): null when the pool is on a
// server, or no store was chosen.
const PoolKeeping *HeldStore() {
    const PoolStore *s = CurrentStore();
    return s ? s->keeping : nullptr;
}

}  // namespace

KeepResult BecomeKeeper(pid_t *keeper, std::string *problem) {
    *keeper = 0;
    const PoolKeeping *s = HeldStore();
    if (!s) {
        *problem = "the pool is not one that processes hold";
        return KeepResult::Failed;
    }
    const unsigned long rc = s->keep();
    if (rc == NO_ERROR) return KeepResult::Holding;
    if (rc == ERROR_BUSY) {
        *keeper = s->keeper();
        return KeepResult::OtherKeeper;
    }
    *problem = rc == ERROR_NOT_ENOUGH_MEMORY ? "no memory for the pool's first segment"
                                             : "the pool could not be had (code " + std::to_string(rc) + ")";
    return KeepResult::Failed;
}

std::vector<pid_t> PoolHolderPids() {
    const PoolKeeping *s = HeldStore();
    if (!s) return {};
    std::vector<pid_t> pids(64);
    const size_t n = s->holders(pids.data(), pids.size());
    // holders() may report more than it had room for: with 70 holders the first call returns 70,
    // so the list grows from 64 and is filled again. The min drops unused places if fewer are left
    // by then.
    if (n > pids.size()) {
        pids.resize(n);
        pids.resize(std::min(n, s->holders(pids.data(), pids.size())));
    } else {
        pids.resize(n);
    }
    return pids;
}

pid_t PoolKeeper() {
    const PoolKeeping *s = HeldStore();
    return s ? s->keeper() : 0;
}

bool LeavePool() {
    const PoolKeeping *s = HeldStore();
    return s && s->leave();
}

bool PoolHeldByOthers() {
    if ((CurrentStore() && CurrentStore()->onServer)) return true;   // a pool on a server outlives every process
    for (pid_t pid : PoolHolderPids())
        if (pid != getpid()) return true;
    return false;
}

bool PoolOnServer() { return (CurrentStore() && CurrentStore()->onServer); }

const char *KeeperFolder() { return RuntimeFolder(); }

const char *PoolNamesProblem() { return NamesProblem(); }
