// Process and thread information, and sleeping.
//
// DosGetInfoBlocks(pptib, pppib): either pointer may be null; always NO_ERROR.
//   pib_ulpid is the process id (fresh after a fork).
//   tib2_ultid is the thread's small number within its process: 1 for the
//   process's first (main) thread; every other thread gets, at its first
//   call, the smallest number from 2 up that no living thread holds. A
//   thread's number is given back when the thread ends and may then be given
//   to a later thread.
//   tib2_ulpri is the priority word (ThreadPriorityWord, platform/thread_priority.h),
//   read afresh at every call, so it reports what the thread really has.
//   The blocks belong to the calling thread and stay valid until it ends.
//
// DosSleep(msec): sleeps msec milliseconds, resuming after signals until the
//   time has passed; 0 returns at once. Always NO_ERROR.
#pragma once

#include "platform/services.h"

// The calling thread's number and the process id, the same values that
// DosGetInfoBlocks puts in tib2_ultid and pib_ulpid, for callers that need
// nothing else (the trace channel, at every line): no system call.
ULONG CurrentThreadNumber();
ULONG CurrentProcessId();

// For tests: makes DosGetInfoBlocks report `number` as the calling thread's
// number from now on and answers the number it reported before. The number
// the thread really holds stays reserved for it.
ULONG SetThreadNumberForTest(ULONG number);
