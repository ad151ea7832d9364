#include "platform/notice.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<void (*)(const char *)> g_sink{nullptr};
}

void SetPlatformNoticeSink(void (*sink)(const char *line)) { g_sink = sink; }

void RefuseObject(const char *path, const char *why) {
    void (*sink)(const char *) = g_sink.load();
    if (!sink) return;
    char line[640];
    std::snprintf(line, sizeof line, "Refused object %s: %s\n", path, why);
    sink(line);
}
