// `keep` and `stop`: a process that holds the pool so that it outlives every
// script, and the way to end it.
//
// The keeper is a holder of the pool that does not end (keeper_host.h: it
// holds the pool there is, or makes an empty one; a second keeper is
// refused) and waits until SIGTERM, SIGINT or SIGHUP. KvClearVars from any
// process clears the pool for everyone; the keeper still holds the next one
// that any script makes. Stopping ends the keeper's hold only: the pool
// stays while other processes hold it, and goes with the last of them.
//
// Ready means held: `keep --daemon` returns (exit 0) only once the pool is
// held, and under systemd (Type=notify) the keeper says READY=1 then.
#pragma once

int RunKeeper(bool daemon);
// Sends SIGTERM to the keeper and waits until it has ended (10 s at most).
int StopKeeper();
// Says once that a keeper ended without being stopped (killed), if one did.
void NoteKeeperThatDied();
