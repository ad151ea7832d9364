// `keep` and `stop`: a process that holds the pool so that it outlives every
// script, and the way to end it.
//
// The keeper takes the session's keeper lock (keeper_lock.h; a second
// keeper is refused), becomes the pool's host (an empty pool when there is
// none) and waits in the foreground until SIGTERM, SIGINT or SIGHUP.
// While it waits it looks every 100 ms whether it still hosts the pool:
// KvClearVars from any process clears the pool for everyone, and the keeper
// then holds a new, empty pool, so that the next script's saves again
// outlive it. Stopping clears the pool first and then gives the lock back:
// once the keeper is gone, so is the pool, and nothing of it stays in
// /dev/shm.
#pragma once

int RunKeeper();
// Sends SIGTERM to the keeper and waits until it has ended (10 s at most).
int StopKeeper();
