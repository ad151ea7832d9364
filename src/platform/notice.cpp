/*
 * Turns refusals into one-line messages for a single process-wide sink, and drops them while none
 * is set.
 */
#include "platform/notice.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::atomic<void (*)(const char *)> g_sink{nullptr};
}

void SetPlatformNoticeSink(void (*sink)(const char *line)) { g_sink = sink; }

void RefuseObject(const char *path, const char *why) {
    // Loaded once, so the null test and the call see the same pointer.
    void (*sink)(const char *) = g_sink.load();
    if (!sink) return;
    char line[640];
    std::snprintf(line, sizeof line, "Refused object %s: %s\n", path, why);
    sink(line);
}

void RefuseNames(const char *why) {
    static std::mutex saidMutex;
    // Holds just the last line told: reasons A, B, A give three lines.
    static char said[900];
    void (*sink)(const char *) = g_sink.load();
    if (!sink) return;
    char line[900];
    std::snprintf(line, sizeof line, "No objects of the session can be named: %s\n", why);
    {
        std::lock_guard<std::mutex> guard(saidMutex);
        if (std::strcmp(said, line) == 0) return;   // told already
        std::snprintf(said, sizeof said, "%s", line);
    }
    // Called after the lock is released, so a sink may re-enter.
    sink(line);
}

// Expects an object that OwnPrivateObject rejected; the last reason is returned without testing
// the mode.
const char *ForeignReason(const struct stat &st) {
    if (!S_ISREG(st.st_mode)) return "not a plain file";
    if (st.st_uid != geteuid()) return "owned by another user";
    return "open to other users";
}
