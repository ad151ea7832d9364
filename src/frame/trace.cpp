#include "frame/trace.h"

// Placeholder until the channel is built: nothing is sent.
int32_t TracePrintf(const char *, ...) { return 0; }
