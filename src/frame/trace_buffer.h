// The insides of the trace channel: the per-thread line buffers and the
// sending of one line. Only trace.cpp and its tests use this header.
//
// Line layout. A buffer's header is what "[%4d,%2d] " gives for the process
// id and the thread number: ten characters for a pid of up to four digits,
// wider for a longer pid. Every column rule is counted from the header's
// end, so each line keeps 99 text columns whatever the pid. With a ten
// character header (extra = 0) the columns are:
//   text from column 10; a backspace never goes below column 11;
//   a line that reaches column 109 is broken after its last blank in
//   columns 82 to 108, else cut after column 108; continuation lines begin
//   with the header and "cont: "; tab stops every 5 columns, at most 111.
#pragma once

#include "platform/services.h"

#include <cstdint>

constexpr int kTraceSlots = 55;            // thread numbers 1 to 54 trace
constexpr int kTraceHeaderWidth = 10;      // "[%4d,%2d] " of a 4-digit pid
constexpr int kTraceMaxHeaderExtra = 6;    // a 10-digit pid
constexpr int kTraceLineSize = 112 + kTraceMaxHeaderExtra;

struct TRACEBUF {
    int32_t column;        // where the next character goes
    int32_t lastColumn;    // the last column of the current line that holds content
    int32_t alert;         // a BEL was processed for the line in this call
    int32_t pendingCode;   // the code of a send that failed in the previous call, or 0
    int32_t headerWidth;   // width of the header: 10 + extra
    char line[kTraceLineSize];
};

// One slot per thread number; slot 0 stays empty. A buffer lives until the
// process ends and serves every thread that later receives its number.
extern TRACEBUF *TraceBuffers[kTraceSlots];

// The queue of the current TracePrintf call.
struct TRACESEND {
    HQUEUE queue;
    PID owner;     // the queue owner's process id
    PID self;      // the current process id
    bool script;   // the text is a script's (KvTrace), not the library's own
};

// Sends the buffer's current line and resets the buffer for the next line.
// Returns 0, or -2 (no memory for the element after one retry a second
// later), -3 (it cannot be given to the owner), -4 (the queue refused it),
// -5 (it was written, but its memory could not be given back). The giving
// and the giving back pass the points trace_give and trace_release of the
// system-call table (syscalls.h), where tests plan the failures that no
// system call fault can cause.
int32_t TraceFlushLine(TRACEBUF *tb, const TRACESEND &send);
