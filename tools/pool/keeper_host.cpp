#include "keeper_host.h"

#include "pool/pool_engine.h"
#include "platform/names.h"
#include "pool/shm/pool_host.h"

#include <unistd.h>

KeepResult BecomeKeeper(pid_t *keeper, std::string *problem) {
    *keeper = 0;
    const APIRET rc = PoolBecomeKeeper();
    if (rc == NO_ERROR) return KeepResult::Holding;
    if (rc == ERROR_BUSY) {
        *keeper = PoolKeeperPid();
        return KeepResult::OtherKeeper;
    }
    *problem = rc == ERROR_NOT_ENOUGH_MEMORY ? "no memory for the pool's first segment"
                                             : "the pool could not be had (code " + std::to_string(rc) + ")";
    return KeepResult::Failed;
}

std::vector<pid_t> PoolHolderPids() {
    std::vector<pid_t> pids(64);
    const size_t n = PoolHolders(pids.data(), pids.size());
    if (n > pids.size()) {
        pids.resize(n);
        pids.resize(PoolHolders(pids.data(), pids.size()));
    } else {
        pids.resize(n);
    }
    return pids;
}

pid_t PoolKeeper() { return PoolKeeperPid(); }

bool LeavePool() { return PoolLeave(); }

bool PoolHeldByOthers() {
    if ((CurrentStore() && CurrentStore()->onServer)) return true;   // a pool on a server outlives every process
    for (pid_t pid : PoolHolderPids())
        if (pid != getpid()) return true;
    return false;
}

bool PoolOnServer() { return (CurrentStore() && CurrentStore()->onServer); }

const char *KeeperFolder() { return RuntimeFolder(); }

const char *PoolNamesProblem() { return NamesProblem(); }
