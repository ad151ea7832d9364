// `keep` and `stop`: a process that holds the pool so that it outlives every
// script, and the way to end it.
//
// The keeper becomes the pool's host and the session's one keeper
// (keeper_host.h: it takes over the pool there is, or makes an empty one; a
// second keeper is refused) and waits in the foreground until SIGTERM,
// SIGINT or SIGHUP. KvClearVars from any process clears the pool for
// everyone; the keeper then holds a new, empty pool (it looks every 100 ms),
// so that there is always a pool while a keeper runs and the next script's
// saves again outlive that script. Stopping clears the pool: once the
// keeper is gone, so is the pool, and nothing of it stays in /dev/shm.
#pragma once

int RunKeeper();
// Sends SIGTERM to the keeper and waits until it has ended (10 s at most).
int StopKeeper();
