// The tool's one seam to who holds the pool (pool/shm/pool_host.h): keeping
// the pool, listing its holders, naming the keeper, and ending the hold.
//
// BecomeKeeper makes this process hold the pool there is, or an empty one,
// and registers it as the session's one keeper.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

enum class KeepResult { Holding, OtherKeeper, Failed };

// OtherKeeper: *keeper is the live keeper's pid. Failed: problem says why.
KeepResult BecomeKeeper(pid_t *keeper, std::string *problem);

// The processes that hold the pool now.
std::vector<pid_t> PoolHolderPids();
// The session's keeper: its pid, 0 when none runs.
pid_t PoolKeeper();

// Ends this process's hold; true when it was the last and the pool is gone.
bool LeavePool();

// True when what `set` saves outlives the tool: some other process holds
// the pool, or the pool is on a server.
bool PoolHeldByOthers();

// True when KORVANE_POOL puts the pool on a server (or names none this build
// has): no process holds it, so there is nothing to keep.
bool PoolOnServer();

// The user's runtime folder (where the keeper leaves its pid), or null.
const char *KeeperFolder();

// Why the session's objects cannot be named here (whose folder is in the
// way, and what to do), or "".
const char *PoolNamesProblem();
