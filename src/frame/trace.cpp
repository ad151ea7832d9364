// The trace channel: line assembly per thread and one queue element per line.
#include "frame/trace.h"

#include "frame/trace_buffer.h"
#include "platform/process_info.h"
#include "platform/queue.h"
#include "platform/services.h"
#include "platform/syscalls.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

TRACEBUF *TraceBuffers[kTraceSlots];

namespace {

constexpr PCSZ kQueueName = "\\QUEUES\\PRINTF32";
constexpr size_t kLocalFormatSize = 301;

// The columns of the line rules for a buffer, shifted by its header's extra
// width (trace_buffer.h).
struct Columns {
    int start;      // first text column
    int bsFloor;    // a backspace goes no lower
    int breakAt;    // a line reaching this column is broken
    int window;     // a break blank must lie above this column
    int hardEnd;    // last column of a line cut without a blank
    int tabMax;     // no tab goes beyond this column
    int extra;
};

Columns ColumnsOf(const TRACEBUF *tb) {
    const int e = tb->headerWidth - kTraceHeaderWidth;
    return {tb->headerWidth, 11 + e, 109 + e, 81 + e, 108 + e, 111 + e, e};
}

void ResetLine(TRACEBUF *tb) {
    tb->column = tb->headerWidth;
    tb->lastColumn = tb->headerWidth - 1;
    tb->alert = 0;
}

TRACEBUF *NewTraceBuffer(PID pid, ULONG thread) {
    auto *tb = static_cast<TRACEBUF *>(sys_malloc(sizeof(TRACEBUF)));
    if (!tb) return nullptr;
    std::memset(tb, 0, sizeof *tb);
    // The header text keeps six trailing blanks: the blanks after
    // the header's own one stay in the line until text overwrites them.
    const int n = std::snprintf(tb->line, sizeof tb->line, "[%4d,%2d]      ", static_cast<int>(pid),
                                static_cast<int>(thread));
    tb->headerWidth = n - 5;
    ResetLine(tb);
    return tb;
}

size_t FormatEstimate(const char *format) {
    size_t estimate = std::strlen(format);
    for (const char *p = format; *p; ++p)
        if (*p == '%') estimate += p[1] == 's' ? 4 : 8;
    return estimate;
}

void StoreChar(TRACEBUF *tb, char c) {
    tb->line[tb->column] = c;
    if (tb->column > tb->lastColumn) tb->lastColumn = tb->column;
    ++tb->column;
}

// Puts the code of the last failed send in front of the thread's next line,
// after its header, which stays whole. It is shown once.
void ShowPendingCode(TRACEBUF *tb) {
    char code[24];
    const int n = std::snprintf(code, sizeof code, "{%d} ", tb->pendingCode);
    for (int i = 0; i < n && tb->column < kTraceLineSize - 2; ++i) StoreChar(tb, code[i]);
    tb->pendingCode = 0;
}

// Works the formatted text into the buffer, sending every finished line.
// Returns 0 or the code of the send that failed.
int32_t AssembleLines(TRACEBUF *tb, const TRACESEND &send, const char *text, int n) {
    const Columns col = ColumnsOf(tb);
    int pos = 0;
    while (pos < n && text[pos] != '\0') {
        const char c = text[pos];
        switch (c) {
        case '\a': tb->alert = 1; break;
        case '\b':
            tb->column = tb->column - 1 > col.bsFloor ? tb->column - 1 : col.bsFloor;
            break;
        case '\t': {
            int target = ((tb->column - col.extra) / 5 + 1) * 5 + col.extra;
            if (target > col.tabMax) target = col.tabMax;
            while (tb->column < target) {
                if (tb->column > tb->lastColumn) {
                    tb->line[tb->column] = ' ';
                    tb->lastColumn = tb->column;
                }
                ++tb->column;
            }
            break;
        }
        case '\n':
        case '\f':
            if (int32_t rc = TraceFlushLine(tb, send)) return rc;
            break;
        case '\v': break;
        case '\r': tb->column = col.start; break;
        default: StoreChar(tb, c); break;
        }
        int next = pos + 1;
        if (tb->column >= col.breakAt) {
            // Break after the last blank of the window; the characters after
            // it are worked again on the continuation line. Those that an
            // earlier call stored (before this text began) are carried over.
            const int last = tb->column - 1;
            int b = last;
            while (tb->line[b] != ' ' && b > col.window) --b;
            char carry[kTraceLineSize];
            int carried = 0;
            if (b <= col.window) {
                b = col.hardEnd;
            } else {
                next = pos - (last - b) + 1;
                if (next < 0) {
                    carried = -next;
                    std::memcpy(carry, tb->line + b + 1, static_cast<size_t>(carried));
                    next = 0;
                }
            }
            tb->lastColumn = b;
            tb->column = b + 1;
            if (int32_t rc = TraceFlushLine(tb, send)) return rc;
            std::memcpy(tb->line + col.start, "cont: ", 6);
            tb->column = col.start + 6;
            tb->lastColumn = tb->column - 1;
            for (int i = 0; i < carried; ++i) StoreChar(tb, carry[i]);
        }
        pos = next;
    }
    return 0;
}

int32_t TraceWithQueue(const TRACESEND &queue, const char *format, va_list ap) {
    // The thread's number and the process id, as DosGetInfoBlocks reports
    // them, without reading the thread's scheduling state for every line.
    const ULONG thread = CurrentThreadNumber();
    if (thread >= kTraceSlots) return 0;
    TRACESEND send = queue;
    send.self = CurrentProcessId();

    TRACEBUF *tb = TraceBuffers[thread];
    if (!tb) {
        tb = NewTraceBuffer(send.self, thread);
        if (!tb) return -1;
        TraceBuffers[thread] = tb;
    }
    if (tb->pendingCode != 0) ShowPendingCode(tb);
    tb->alert = 0;

    char local[kLocalFormatSize];
    char *text = local;
    size_t capacity = sizeof local;
    const size_t estimate = FormatEstimate(format);
    if (estimate > capacity) {
        text = static_cast<char *>(sys_malloc(estimate));
        if (!text) return -1;
        capacity = estimate;
    }
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(text, capacity, format, ap);
    if (n >= 0 && static_cast<size_t>(n) >= capacity) {
        // The estimate was short (a long %s): format again into a block that fits.
        if (text != local) sys_free(text);
        capacity = static_cast<size_t>(n) + 1;
        text = static_cast<char *>(sys_malloc(capacity));
        if (!text) {
            va_end(again);
            return -1;
        }
        n = std::vsnprintf(text, capacity, format, again);
    }
    va_end(again);
    if (n < 0) {
        if (text != local) sys_free(text);
        return n - 1000;
    }

    const int32_t rc = AssembleLines(tb, send, text, n);
    if (text != local) sys_free(text);
    if (rc != 0) {
        // The unsent line is dropped; its code opens the thread's next line.
        tb->pendingCode = rc;
        ResetLine(tb);
        return rc;
    }
    tb->pendingCode = 0;
    return n;
}

// A line's memory given to the queue's owner, or refused by a planned fault.
APIRET GiveLine(PVOID object, PID owner) {
    if (SysFaultDue(Sys::trace_give)) return static_cast<APIRET>(errno);
    return DosGiveSharedMem(object, owner, PAG_READ);
}

// A line's memory given back. A planned fault reports a refusal after the
// memory went back all the same, so a test leaks nothing.
APIRET ReleaseLine(PVOID object) {
    const APIRET rc = DosFreeMem(object);
    if (SysFaultDue(Sys::trace_release)) return static_cast<APIRET>(errno);
    return rc;
}

}  // namespace

int32_t TraceFlushLine(TRACEBUF *tb, const TRACESEND &send) {
    tb->line[tb->lastColumn + 1] = '\0';
    const ULONG length = static_cast<ULONG>(tb->lastColumn + 2);
    const ULONG flags = PAG_COMMIT | PAG_WRITE | OBJ_GIVEABLE;
    PVOID object = nullptr;
    if (DosAllocSharedMem(&object, nullptr, length, flags) != NO_ERROR) {
        DosSleep(1000);
        if (DosAllocSharedMem(&object, nullptr, length, flags) != NO_ERROR) return -2;
    }
    std::memcpy(object, tb->line, length);
    if (send.owner != send.self && GiveLine(object, send.owner) != NO_ERROR) {
        ReleaseLine(object);
        return -3;
    }
    const int32_t signedLength = tb->alert ? -static_cast<int32_t>(length)
                                           : static_cast<int32_t>(length);
    const ULONG request = static_cast<ULONG>(static_cast<uint32_t>(std::time(nullptr)));
    const uint8_t source = send.script ? queue_layout::kSourceScript : queue_layout::kSourceLibrary;
    if (QueueWriteFrom(send.queue, request, static_cast<ULONG>(static_cast<uint32_t>(signedLength)),
                       object, 0, source) != NO_ERROR) {
        ReleaseLine(object);
        return -4;
    }
    // The queue copied the element into its ring, so the object is ours
    // to give back whoever owns the queue.
    if (ReleaseLine(object) != NO_ERROR) return -5;
    ResetLine(tb);
    return 0;
}

namespace {

int32_t TraceFrom(bool script, const char *format, va_list ap) {
    TRACESEND send{};
    const APIRET rc = DosOpenQueue(&send.owner, &send.queue, kQueueName);
    if (rc == ERROR_QUE_NAME_NOT_EXIST) return 0;
    if (rc != NO_ERROR) return -1;
    send.script = script;
    const int32_t result = TraceWithQueue(send, format, ap);
    DosCloseQueue(send.queue);
    return result;
}

// The values setting: -1 not read yet, 0 hide, 1 show.
std::atomic<int> g_showValues{-1};

}  // namespace

int32_t TracePrintf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int32_t result = TraceFrom(false, format, ap);
    va_end(ap);
    return result;
}

int32_t TraceVPrintf(const char *format, va_list ap) { return TraceFrom(false, format, ap); }

int32_t TraceScriptPrintf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int32_t result = TraceFrom(true, format, ap);
    va_end(ap);
    return result;
}

bool TraceShowsValues() {
    int show = g_showValues.load(std::memory_order_relaxed);
    if (show < 0) {
        const char *setting = std::getenv("KORVANE_TRACE_VALUES");
        show = 1;
        if (setting)
            for (const char *off : {"no", "0", "off", "false"})
                if (strcasecmp(setting, off) == 0) show = 0;
        g_showValues.store(show, std::memory_order_relaxed);
    }
    return show != 0;
}

void TraceRereadValuesSetting() { g_showValues.store(-1, std::memory_order_relaxed); }

bool TraceHasReader() {
    PID owner = 0;
    HQUEUE queue = 0;
    if (DosOpenQueue(&owner, &queue, kQueueName) != NO_ERROR) return false;
    DosCloseQueue(queue);
    return true;
}
