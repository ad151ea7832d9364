// Named mutex semaphores (DosCreateMutexSem, DosOpenMutexSem,
// DosRequestMutexSem, DosReleaseMutexSem, DosCloseMutexSem; declared in
// services.h).
//
// Promises:
// - Names begin with \SEM32\ (any case, else ERROR_INVALID_NAME 123) and are
//   compared without regard to case. A named semaphore is found by name from
//   every thread of every process of the user's session: a 0600 object
//   ShmObjectPath(name) in /dev/shm holding a process-shared robust mutex,
//   with a magic number and a format word (an object of another layout is
//   refused with ERROR_ACCESS_DENIED 5). A null name makes a semaphore
//   private to the process.
// - Create fails with ERROR_DUPLICATE_NAME (285) when the name exists; the
//   object is made unnamed and published fully made (and, when fState is
//   set, already owned by the calling thread) in one link, so no opener ever
//   sees it half made and a creator killed before the link leaves nothing
//   (the kernel frees an unnamed object with its last descriptor). Two
//   callers that both found no semaphore both create: one wins, the other
//   gets 285.
// - Open of a missing name gives ERROR_SEM_NOT_FOUND (187). Opening a
//   semaphore that the process has open already gives the same handle and
//   counts one more open; each close counts one down.
// - Owned by one thread at a time. Requests are recursive: the owner's
//   further requests count up and return at once, each release counts down,
//   the last one frees the semaphore. SEM_INDEFINITE_WAIT waits without
//   limit, SEM_IMMEDIATE_RETURN and other timeouts (ms) give ERROR_TIMEOUT
//   (640) when they run out.
// - A holder that ends while it owns the semaphore (its thread or its whole
//   process, killed included) does not lock anyone out: the next request gets
//   the semaphore, owned with a count of 1, and returns ERROR_SEM_OWNER_DIED
//   (105) once; whatever the old owner guarded may be half changed.
//   The mutex is the kernel's robust kind: a death at any instant of a
//   request or a release, also inside the C library's lock code, leaves it
//   either free or owned by the dead thread, and the next request recovers
//   it (pthread_mutex_consistent) and rewrites owner and count.
// - Waiters are not strictly served in turn: a running thread may take a
//   semaphore just given back before a sleeping waiter wakes (handing it
//   over to a waiter that must first be scheduled costs a wake-up per
//   request, most of the throughput under many processes). A waiter that
//   has slept 50 ms is owed the next turn: newcomers then wait until it
//   has had it, so no waiter starves. A wait that is likely short spins a
//   few microseconds in user space before it sleeps (never more spinners
//   than a quarter of the processors).
// - An object under the name that is not the user's own or of another layout
//   is refused with ERROR_ACCESS_DENIED (5) and a trace line naming it.
// - DosQueryMutexSem tells the owner's pid and thread and the count (0 when
//   free), read at that instant without taking the mutex.
// - Release by a thread that does not own it: ERROR_NOT_OWNER (288).
// - Close of the process's last open while a thread of the process owns the
//   semaphore or waits for it: ERROR_SEM_BUSY (301), nothing changes.
// - Lifetime: the object disappears when the last process that has it open
//   closes it (the kernel's flock on each opener's descriptor tells). A
//   process that ends without closing leaves it to the next one that opens
//   and closes it; a killed sole holder therefore leaves the object until the
//   next user of the name comes, which then recovers it (105) and removes it
//   at its close.
// - Unknown or closed handles: ERROR_INVALID_HANDLE (6). Handles are per
//   process; a child of fork has none of its parent's.
// - Shared holds (not in OS/2; for a lock that readers share). A named
//   semaphore may also be requested shared (RequestMutexSemShared): any
//   number of threads of any processes hold it shared at once, while no
//   thread owns it; a request of the owner waits only for the shared holds
//   already taken, and a shared request made while an owner holds it waits
//   only for that owner. Waits sleep in the kernel and never poll. A
//   shared request and its release make no system call while no owner
//   holds the semaphore: each thread gets a reader slot of its own at its
//   first shared request and keeps it for its life (up to about 500 slots
//   per semaphore; a thread without one, an owner, and a private semaphore
//   get the semaphore owned instead, and *exclusive says so). A reader
//   killed inside its hold is recognised by the kernel (its slot's robust
//   mutex) and no longer waited for; an owner killed while readers wait
//   makes one of them the owner, answered ERROR_SEM_OWNER_DIED (105) with
//   *exclusive set, as a request would be. Release a shared request with
//   ReleaseMutexSemShared(h, *exclusive).
#pragma once

#include "platform/services.h"

// timeout as for DosRequestMutexSem: how long to wait for an owner.
APIRET RequestMutexSemShared(HMTX hmtx, ULONG timeout, BOOL32 *exclusive);
APIRET ReleaseMutexSemShared(HMTX hmtx, BOOL32 exclusive);
