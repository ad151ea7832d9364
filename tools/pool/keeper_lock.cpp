/*
 * Makes one process the keeper through a record lock on a file in the runtime folder, and lets
 * others find its pid by probing that lock. Taking, testing and probing all build the same range
 * with WholeFile, so they conflict with each other.
 */
#include "keeper_lock.h"

#include "platform/names.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char *kKeeperName = "\\KEEPER\\POOL";

bool LockPath(std::string *path, std::string *problem) {
    char buf[512];
    if (!RuntimePath(kKeeperName, buf, sizeof buf)) {
        *problem = "no private runtime folder ($XDG_RUNTIME_DIR/korvane or /tmp/korvane-UID) could be had";
        return false;
    }
    *path = buf;
    return true;
}

struct flock WholeFile(short type) {
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // Byte 0 is enough as long as all callers use it, and it can be locked even while the file is
    // empty.
    fl.l_len = 1;
    return fl;
}

}  // namespace

bool TakeKeeperLock(KeeperLock *lock, pid_t *holder, std::string *problem) {
    *holder = 0;
    if (!LockPath(&lock->path, problem)) return false;
    // A write lock needs a descriptor open for writing; KeeperPid only probes, so it opens
    // read-only.
    lock->fd = open(lock->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock->fd < 0) {
        *problem = lock->path + ": " + std::strerror(errno);
        return false;
    }
    struct flock fl = WholeFile(F_WRLCK);
    if (fcntl(lock->fd, F_SETLK, &fl) == 0) return true;
    // Saved because the F_GETLK call below may overwrite errno.
    const int err = errno;
    struct flock probe = WholeFile(F_WRLCK);
    if (fcntl(lock->fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) *holder = probe.l_pid;
    else *problem = lock->path + ": " + std::strerror(err);
    close(lock->fd);
    lock->fd = -1;
    return false;
}

void DropKeeperLock(KeeperLock *lock) {
    if (lock->fd < 0) return;
    // Unlinked while still locked: a keeper starting now either fails on
    // this lock or makes a fresh file of its own.
    unlink(lock->path.c_str());
    close(lock->fd);
    lock->fd = -1;
}

pid_t KeeperPid() {
    std::string path, problem;
    if (!LockPath(&path, &problem)) return 0;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct flock probe = WholeFile(F_WRLCK);
    // F_GETLK does not report the caller's own locks.
    const pid_t pid = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? probe.l_pid : 0;
    close(fd);
    return pid;
}
