// Who holds the pool, and the session's keeper.
//
// The pool lives exactly as long as some process holds it. Every process
// that uses the pool (saves, loads, lists or keeps it) holds it from its
// first pool call until KvDropFuncs or its end, however it ends; every
// segment of the pool belongs to the pool's holders together (named
// memory's group), whoever created it. So no holder's death, keeper or
// not, takes anything from the others, and the last holder's end takes the
// pool along. KvClearVars, from any process, still clears it for everyone.
//
// A keeper is a holder that does not end (for instance `korvane-pool
// keep`). PoolBecomeKeeper makes the calling process hold the pool there
// is, or an empty one (segment 000 with one free entry) when there is none.
// The keeper is recorded as the creator of a small segment of its own,
// \SHAREMEM\KVKEEPER, which it holds for its life: it goes when the keeper
// ends, killed included, so a dead keeper is never taken for a live one.
// One keeper per session: a second one is refused with ERROR_BUSY (170)
// while the first lives.
#pragma once

#include "platform/os2.h"

#include <cstddef>
#include <sys/types.h>

// 0, or an OS/2 code: the pool lock's code, 8 when a segment cannot be
// made, 170 when another keeper lives.
APIRET PoolBecomeKeeper();

// The pids of the pool's live holders (at most max); how many there are.
size_t PoolHolders(pid_t *pids, size_t max);

// The pid of the session's keeper; 0 when none lives.
pid_t PoolKeeperPid();

// Ends this process's hold on the pool (KvDropFuncs, a keeper's end): true
// when it was the last holder and the pool is gone.
bool PoolLeave();
