// The parts of a queue that its writers and its reader share: the status page
// and the test of the reader's lock (queue_layout.h).
#include "platform/queue_layout.h"

#include "platform/errors.h"
#include "platform/os2.h"
#include "platform/syscalls.h"

#include <cerrno>
#include <cstdio>
#include <time.h>

using namespace queue_layout;

int64_t QueueNowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);   // from the vDSO: no system call
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

namespace {

// The page has its whole size and its blocks already: reserving it again
// would cost a system call (and on some file systems a journal entry) on
// every process's first trace line.
bool Backed(const struct stat &st) {
    return st.st_size == static_cast<off_t>(kStatusSize) &&
           static_cast<uint64_t>(st.st_blocks) * 512 >= kStatusSize;
}

}  // namespace

StatusPage *QueueMapStatus(const char *ringPath, unsigned long *err) {
    char path[600];
    const int n = std::snprintf(path, sizeof path, "%s.status", ringPath);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) {
        *err = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    const int fd = sys_open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = OsCodeFromErrno(errno);
        return nullptr;
    }
    struct stat st;
    StatusPage *page = nullptr;
    if (sys_fstat(fd, &st) != 0) {
        *err = OsCodeFromErrno(errno);
    } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
               st.st_size > static_cast<off_t>(kStatusSize)) {
        *err = ERROR_ACCESS_DENIED;
    } else if (!Backed(st) && sys_fallocate(fd, 0, kStatusSize) != 0) {
        // Every process makes sure the page is reserved before it maps it:
        // one that was made but never reserved (its maker was killed, or the
        // folder was full) must not be touched through memory.
        *err = errno == ENOSPC ? ERROR_NOT_ENOUGH_MEMORY : OsCodeFromErrno(errno);
    } else {
        void *p = sys_mmap(nullptr, kStatusSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) *err = OsCodeFromErrno(errno);
        else page = static_cast<StatusPage *>(p);
    }
    sys_close(fd);
    if (!page) return nullptr;
    // A fresh page is all zeros: claim it with one CAS, so that a maker
    // killed at any point leaves a page that the next one claims.
    auto *magic = reinterpret_cast<std::atomic<uint64_t> *>(&page->magic);
    uint64_t expected = 0;
    magic->compare_exchange_strong(expected, kStatusMagic);
    if (magic->load() != kStatusMagic) {
        sys_munmap(page, kStatusSize);
        *err = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    return page;
}

bool QueueReaderLockHeld(int fd) {
    struct flock lk{};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = 0;
    lk.l_len = 1;
    if (sys_fcntl(fd, F_OFD_GETLK, &lk) != 0) return false;
    return lk.l_type != F_UNLCK;
}
