// The keeper's one seam to the pool's host: becoming the host of the pool
// (the process whose life the pool's segments share), telling whether this
// process still is, and naming the host for `list`.
//
// Today a segment lives as long as the process that created it, so a
// keeper can host only a pool it creates: BecomePoolHost creates the pool
// with an empty KvSave in this process when there is none, and refuses a
// pool that another process created. When the pool is cleared (KvClearVars
// from any process) this process no longer holds segment 000, which
// StillPoolHost reports, and the keeper becomes the host of a new one.
#pragma once

#include <string>
#include <sys/types.h>

enum class HostResult { Hosting, OtherHost, Failed };

HostResult BecomePoolHost(pid_t *otherHost, std::string *problem);
bool StillPoolHost();

// The pool's host: its pid, 0 when there is no pool or it is not known.
pid_t PoolHostPid();

// True when a pool exists whose host outlives this command, so that what
// `set` saves stays after the tool ends.
bool PoolHasHost();
