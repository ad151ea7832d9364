// The trace channel: printf-style lines, assembled per thread, each sent as
// one element to the viewer's queue \QUEUES\PRINTF32. With no viewer running
// it does nothing. No caller looks at the result.
#pragma once

#include <cstdint>

int32_t TracePrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Whether a viewer reads the channel now. A caller about to trace one line
// per element of a large stem asks once instead of formatting every line.
bool TraceHasReader();
