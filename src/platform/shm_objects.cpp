/*
 * Falls back to a named create only when errno says O_TMPFILE is unsupported; other errors go
 * straight back.
 */
#include "platform/shm_objects.h"

#include "platform/syscalls.h"

#include <cerrno>
#include <cstdio>

int OpenUnnamedObject(const char *path, bool *named) {
    *named = false;
    int fd = sys_open("/dev/shm", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    fd = sys_open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) *named = true;
    return fd;
}

int NameObject(int fd, const char *path) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    // Without AT_SYMLINK_FOLLOW the link would be to the /proc symlink itself.
    return sys_linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}
