// What the benchmark programs share, in the words they use: running REXX in
// this process and a shell command's output, from the support library the
// tests use too (tests/support/rexx_harness.h); the interpreter's floor for
// a save (one chained fetch), the pool's bytes in /dev/shm, a median; and
// a redis-server of a benchmark's own, started as the tests start theirs
// (tests/support/redis_process.h).
#pragma once

#include "bridge/variable_pool.h"
#include "platform/names.h"
#include "free_port.h"
#include "rexx_harness.h"

#include <rexxsaa.h>

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef KORVANE_HAVE_REDIS
#include "redis_process.h"
#endif

namespace bench {

// Runs source in this process as a subroutine named name, with the given
// arguments; gives its result ("" when it returned none).
inline std::string RunRexx(const std::string &source, const std::vector<std::string> &args = {},
                           const char *name = "bench") {
    return ::RunRexx(source, args, name).result;
}

inline std::string Command(const std::string &cmd) { return CommandOutput(cmd); }

inline double NowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

inline double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Milliseconds of the interpreter's own work in the last floor call: the
// chained request alone, without building its blocks.
inline double g_floorInner = 0;

inline void TimedRequest(SHVBLOCK *first) {
    const double start = NowMs();
    CallVariablePool(first);
    g_floorInner = NowMs() - start;
}

// Fetches STEM.1 .. STEM.n with one chained request into buffers of 256 bytes.
inline APIRET APIENTRY FloorFetch(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING ret) {
    const size_t n = argc == 2 ? std::strtoul(argv[1].strptr, nullptr, 10) : 0;
    std::vector<SHVBLOCK> blocks(n);
    std::vector<std::string> names(n);
    std::vector<char> values(n * 256);
    for (size_t i = 0; i < n; ++i) {
        names[i] = std::string(argv[0].strptr) + std::to_string(i + 1);
        VariableRequest(&blocks[i], RXSHV_FETCH, names[i].data(), names[i].size(), &values[i * 256], 256);
        blocks[i].shvnext = i + 1 < n ? &blocks[i + 1] : nullptr;
    }
    if (n) TimedRequest(blocks.data());
    std::strcpy(ret->strptr, "0");
    ret->strlength = 1;
    return 0;
}

// Sets STEM.1 .. STEM.n with one chained request, values of 20 to 100 characters.
inline APIRET APIENTRY FloorSet(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING ret) {
    const size_t n = argc == 2 ? std::strtoul(argv[1].strptr, nullptr, 10) : 0;
    std::vector<SHVBLOCK> blocks(n);
    std::vector<std::string> names(n), values(n);
    for (size_t i = 0; i < n; ++i) {
        names[i] = std::string(argv[0].strptr) + std::to_string(i + 1);
        values[i] = std::string(20 + (i + 1) % 81, 'x');
        VariableRequest(&blocks[i], RXSHV_SET, names[i].data(), names[i].size(), values[i].data(), values[i].size());
        blocks[i].shvnext = i + 1 < n ? &blocks[i + 1] : nullptr;
    }
    if (n) TimedRequest(blocks.data());
    std::strcpy(ret->strptr, "0");
    ret->strlength = 1;
    return 0;
}

// The bytes the files of a folder take (st_blocks), 0 when there is none;
// with `prefix`, only files whose names begin with it.
inline unsigned long long FolderBytes(const char *folder, const char *prefix = "") {
    DIR *dir = folder ? opendir(folder) : nullptr;
    if (!dir) return 0;
    unsigned long long bytes = 0;
    while (dirent *e = readdir(dir)) {
        struct stat st{};
        if (e->d_name[0] != '.' && std::strncmp(e->d_name, prefix, std::strlen(prefix)) == 0 &&
            fstatat(dirfd(dir), e->d_name, &st, 0) == 0)
            bytes += static_cast<unsigned long long>(st.st_blocks) * 512;
    }
    closedir(dir);
    return bytes;
}

// The bytes the session's folder in /dev/shm takes, 0 when there is none
// yet: the pool's own objects, or with `all` the session's segment table
// (the pages it uses) and kept spares as well.
inline unsigned long long ShmFolderBytes(bool all = false) {
    return FolderBytes(ShmFolder(), all ? "" : "SHAREMEM.");
}

// FloorInner(): g_floorInner for REXX.
inline APIRET APIENTRY FloorInner(PCSZ, ULONG, PRXSTRING, PCSZ, PRXSTRING ret) {
    ret->strlength = static_cast<ULONG>(std::snprintf(ret->strptr, 64, "%.4f", g_floorInner));
    return 0;
}

// ShmBytes([all]): ShmFolderBytes() for REXX.
inline APIRET APIENTRY ShmBytes(PCSZ, ULONG argc, PRXSTRING, PCSZ, PRXSTRING ret) {
    ret->strlength = static_cast<ULONG>(std::snprintf(ret->strptr, 64, "%llu", ShmFolderBytes(argc > 0)));
    return 0;
}

}  // namespace bench
