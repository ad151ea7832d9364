// The trace channel: printf-style lines, assembled per thread, each sent as
// one element to the viewer's queue \QUEUES\PRINTF32. With no viewer running
// it does nothing. No caller looks at the result.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

int32_t TracePrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int32_t TraceVPrintf(const char *format, va_list ap) __attribute__((format(printf, 1, 0)));

// TracePrintf for the text of a script (KvTrace): its lines are marked as
// the script's, so that a reader can tell them from the library's own.
int32_t TraceScriptPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Whether the library's lines may show the values of variables. Setting
// KORVANE_TRACE_VALUES=no (or 0, off, false) in a process's environment
// keeps values out of its trace: the lines that would show a value show
// its length instead. Read once per process; a script's own KvTrace text is
// never changed.
bool TraceShowsValues();
// For tests: read the setting again at the next TraceShowsValues().
void TraceRereadValuesSetting();

// A value as a trace line shows it, for a "%.*s" conversion: the value's n
// bytes, or "(n bytes)" when values are kept out of the trace.
struct TracedValue {
    TracedValue(const char *value, size_t n) {
        if (TraceShowsValues()) {
            text = value;
            length = static_cast<int>(n);
        } else {
            text = hidden;
            length = std::snprintf(hidden, sizeof hidden, "(%zu bytes)", n);
        }
    }
    const char *text;
    int length;
    char hidden[32];
};

// Whether a viewer reads the channel now. A caller about to trace one line
// per element of a large stem asks once instead of formatting every line.
bool TraceHasReader();
