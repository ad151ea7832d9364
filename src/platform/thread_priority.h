// Thread priorities: OS/2's classes and levels on Linux scheduling.
//
// DosSetPriority (services.h) changes the real scheduling of the calling
// Linux thread; ThreadPriorityWord reads it back. The table both use:
//
//   OS/2 class, level L (0..31)      Linux scheduling of the thread
//   1 idle-time                      SCHED_IDLE, nice 19 - L (19 .. -12)
//   2 regular                        SCHED_OTHER, nice -L; levels above 20 as 20
//   4 foreground server              SCHED_RR, real-time priority 1 + L (1 .. 32)
//   3 time-critical                  SCHED_RR, real-time priority 33 + L (33 .. 64)
//
// Reading back maps every state onto this table:
//   SCHED_IDLE, nice n               1, 19 - n (clamped to 0..31)
//   SCHED_OTHER or SCHED_BATCH, n    2, -n (clamped to 0..20): a positive nice,
//                                    given from outside, reads as 2,0, since
//                                    the regular class has nothing below level 0
//   SCHED_RR or SCHED_FIFO, p        p <= 32: 4, p - 1; else 3, p - 33 (at most 31)
//   anything else (SCHED_DEADLINE)   3, 31
//
// The order of the classes is OS/2's: idle-time below regular below
// foreground server below time-critical. Both real-time classes use
// SCHED_RR because OS/2 time-slices threads of equal priority. Under
// SCHED_IDLE the nice value does not change scheduling; it keeps the level.
//
// DosSetPriority(PRTYS_THREAD, class, delta, id): id 0 or the calling thread's
// own number (DosGetInfoBlocks) names the caller; another id answers
// ERROR_INVALID_THREADID. Only the thread scope is provided
// (ERROR_INVALID_SCOPE otherwise). With PRTYC_NOCHANGE the delta is added to
// the current level; with a class the level becomes the delta, as if counted
// from level 0 of that class; either is then clamped to 0..31. A delta outside
// -31..31 answers ERROR_INVALID_PDELTA, a class above 4 ERROR_INVALID_PCLASS.
//
// A change that Linux refuses (raising priority without CAP_SYS_NICE or a
// large enough RLIMIT_NICE / RLIMIT_RTPRIO) answers ERROR_ACCESS_DENIED and
// leaves the thread as it was: the step that may need privilege is made
// first, and a later step that fails undoes the earlier ones.
#pragma once

#include "platform/os2.h"

// The calling thread's priority as OS/2's word: class << 8 | level, read from
// the thread's real scheduling state at every call (0x200 if it cannot be read).
ULONG ThreadPriorityWord();
