/*
 * Reads /proc/meminfo into a stack buffer, picks two fields out of it and compares their sum with
 * the request.
 */
#include "platform/memory_limit.h"

#include "platform/syscalls.h"

#include <cstdio>
#include <cstring>

namespace {

// The value in kB of one "Name:   12345 kB" line of /proc/meminfo.
bool MeminfoField(const char *text, const char *field, uint64_t &kb) {
    const char *at = std::strstr(text, field);
    if (!at) return false;
    unsigned long long value = 0;
    if (std::sscanf(at + std::strlen(field), " %llu", &value) != 1) return false;
    kb = value;
    return true;
}

}  // namespace

bool PrivateMemoryCanHold(uint64_t bytes) {
    const int fd = sys_open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char text[8192];
    size_t used = 0;
    // One byte stays free for the terminator; a failed read ends the loop like end of file.
    for (ssize_t n; used < sizeof text - 1 && (n = sys_read(fd, text + used, sizeof text - 1 - used)) > 0;)
        used += static_cast<size_t>(n);
    sys_close(fd);
    text[used] = '\0';
    uint64_t available = 0, swapFree = 0;
    if (!MeminfoField(text, "MemAvailable:", available)) return true;
    MeminfoField(text, "SwapFree:", swapFree);
    // Whole kB, strictly less: 3071 bytes count as 2 and need at least 3 kB.
    return bytes / 1024 < available + swapFree;
}
