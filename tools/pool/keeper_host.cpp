#include "keeper_host.h"

#include "pool/pool_engine.h"
#include "pool/shm/pool_host.h"

#include <unistd.h>

HostResult BecomePoolHost(pid_t *keeper, std::string *problem) {
    *keeper = 0;
    const APIRET rc = PoolBecomeHost();
    if (rc == NO_ERROR) return HostResult::Hosting;
    if (rc == ERROR_BUSY) {
        *keeper = PoolKeeperPid();
        return HostResult::OtherKeeper;
    }
    *problem = rc == ERROR_NOT_ENOUGH_MEMORY ? "no memory for the pool's first segment"
                                             : "the pool could not be had (code " + std::to_string(rc) + ")";
    return HostResult::Failed;
}

bool StillPoolHost() { return PoolHostPid() == getpid(); }

pid_t PoolHost() { return PoolHostPid(); }

pid_t PoolKeeper() { return PoolKeeperPid(); }

bool PoolHasHost() {
    if (CurrentEngine().onServer) return true;   // a pool on a server outlives every process
    return PoolHostPid() != 0 || PoolKeeperPid() != 0;
}

bool PoolOnServer() { return CurrentEngine().onServer; }
