// The tool's one seam to the pool's host (pool/shm/pool_host.h): becoming the
// host of the pool, telling whether this process still is, and naming the
// host and the keeper.
//
// BecomePoolHost takes over the pool there is, or makes an empty one, and
// registers this process as the session's one keeper, so that a pool made
// after a clear is handed to it as it is made.
#pragma once

#include <string>
#include <sys/types.h>

enum class HostResult { Hosting, OtherKeeper, Failed };

// OtherKeeper: *keeper is the live keeper's pid. Failed: problem says why.
HostResult BecomePoolHost(pid_t *keeper, std::string *problem);
bool StillPoolHost();

// The pool's host: its pid, 0 when there is no pool.
pid_t PoolHost();
// The session's keeper: its pid, 0 when none runs.
pid_t PoolKeeper();

// True when what `set` saves outlives the tool: a pool with a host, or a
// keeper that a new pool is handed to.
bool PoolHasHost();

// True when KORVANE_POOL puts the pool on a server (or names none this build
// has): no process hosts it, so there is nothing to keep.
bool PoolOnServer();
