// The trace channel is where the platform layer's notices go.
#include "frame/trace.h"
#include "platform/notice.h"

namespace {

void ToTrace(const char *line) { TracePrintf("%s", line); }

__attribute__((constructor)) void InstallPlatformNotices() { SetPlatformNoticeSink(ToTrace); }

}  // namespace
