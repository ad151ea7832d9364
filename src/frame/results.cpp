/*
 * Writes answers as text into the interpreter's return buffer, and reduces a variable-pool return
 * value to the failure code a script sees.
 */
#include "frame/results.h"

#include "frame/trace.h"
#include "frame/trace_texts.h"

#include <cstdio>
#include <cstring>

namespace {

void WriteText(PRXSTRING retstr, const char *text) {
    const size_t n = std::strlen(text);
    // The NUL is copied but not counted, so the buffer needs n + 1 bytes.
    std::memcpy(retstr->strptr, text, n + 1);
    retstr->strlength = n;
}

}  // namespace

void ResultZero(PRXSTRING retstr) { WriteText(retstr, "0"); }

void ResultWrongCall(PRXSTRING retstr) { WriteText(retstr, "4"); }

void ResultNoMemory(PRXSTRING retstr) { WriteText(retstr, "2"); }

void ResultCode(PRXSTRING retstr, long code) {
    char text[24];
    std::snprintf(text, sizeof text, "%ld", code);
    WriteText(retstr, text);
}

void ResultEmpty(PRXSTRING retstr) { retstr->strlength = 0; }

void ResultPriority(PRXSTRING retstr, int cls, int level) {
    // At worst two 11-character ints, the comma and the NUL fill all 24 bytes.
    char text[24];
    std::snprintf(text, sizeof text, "%d,%d", cls, level);
    WriteText(retstr, text);
}

bool PoolRequestFailed(ULONG rc) {
    return (rc & (RXSHV_TRUNC | RXSHV_BADN | RXSHV_MEMFL | RXSHV_BADF)) != 0;
}

// For example, 5 (new variable 1, truncated 4) becomes 4.
ULONG PoolFailureCode(ULONG rc) { return rc & ~static_cast<ULONG>(RXSHV_NEWV | RXSHV_LVAR); }

void AnswerPoolFailure(PRXSTRING retstr, ULONG rc) {
    // Traced whole, before the informational bits are cleared.
    TraceVariablePoolReturn(rc);
    ResultCode(retstr, static_cast<long>(PoolFailureCode(rc)));
}
