// Halting the scripts of a run on SIGINT, SIGTERM or SIGHUP, as `regina`
// halts its one script.
//
// Regina's own handler for these signals acts on the interpreter of the
// thread it happens to run on, and crashes on a thread without one (the
// runner's main thread, which only waits). So:
//   1. The runner blocks the three signals in every thread before it starts
//      any; one thread of its own waits for them (sigwait) and so is the
//      only one that ever receives them.
//   2. A script's thread is known to that thread from the moment its
//      interpreter has started (the RXINI exit) until it ends (RXTER).
//   3. On a signal, the waiting thread records it and sends SIGUSR2 to every
//      such thread; the SIGUSR2 handler, on the script's own thread, hands
//      the signal to Regina's handler. A script that starts after the signal
//      is halted at its RXINI exit. Each script is halted once, so its
//      SIGNAL ON HALT label runs undisturbed.
// A halted script ends with REXX error 4 "Program interrupted" (exit code
// 252), or as its SIGNAL ON HALT label decides, exactly as under `regina`.
// Commands a script starts get the three signals unblocked again.
#pragma once

#include <rexxsaa.h>

// Blocks the halt signals in the calling thread, and so in every thread it
// starts later, and starts the waiting thread. Call it first thing in main.
void StartHaltWatch();

// The signal that asked for the halt, or 0.
int HaltSignal();

// Waits until a halt is asked for.
void WaitForHalt();

// Prepares the calling thread for a script and answers the exit list to
// hand to RexxStart (Regina keeps exit registrations per thread).
RXSYSEXIT *PrepareScriptThread();
