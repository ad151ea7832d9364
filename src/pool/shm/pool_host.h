// The pool's host: the process whose lifetime is the pool's.
//
// Every segment of the pool belongs to its host, the process that holds the
// creation reference of segment 000 of the scalar chain, whoever created
// the segment: a process that creates a segment while it saves hands the
// segment's creation reference to the host at once (named memory's
// hand-over). So whatever a visiting process saved stays after it ends, and
// the pool lives exactly as long as its host: until KvClearVars (from any
// process), KvDropFuncs in the host, or the host's end.
//
// A keeper is a program whose only job is to host the pool (for instance
// `korvane-pool keep`). PoolBecomeHost makes the calling process the host
// of the pool there is, taking over the creation reference of every segment
// of both chains, or creates an empty pool (segment 000 with one free
// entry) when there is none. The process also becomes the session's standing
// keeper: while it lives, a pool made later by any process (after a
// KvClearVars from anywhere emptied the old one) is handed to it as it is
// made, so a keeper stays the host across clears without doing anything and
// without polling. PoolHostPid tells who hosts now (for a listing).
//
// The standing keeper is recorded as the creator of a small segment of its
// own, \SHAREMEM\KVKEEPER, which it holds for its life: the segment keeps
// the keeper registered with named memory also while there is no pool (so
// that segments can be handed to it), and it goes when the keeper ends,
// killed included, so a dead keeper is never taken for a live one. One
// keeper per session: a second one is refused with ERROR_BUSY (170) while
// the first lives.
#pragma once

#include "platform/os2.h"

#include <sys/types.h>

// 0, or an OS/2 code: the pool lock's code, 8 when a segment cannot be
// made, 170 when another keeper lives.
APIRET PoolBecomeHost();

// The pid of the pool's host; 0 when there is no pool.
pid_t PoolHostPid();

// The pid of the session's standing keeper; 0 when none lives.
pid_t PoolKeeperPid();
