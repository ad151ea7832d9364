#include "platform/syscalls.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <sys/file.h>
#include <sys/syscall.h>

namespace {

int RealOpen(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int RealFcntl(int fd, int cmd, void *arg) { return ::fcntl(fd, cmd, arg); }
int RealFallocate(int fd, off_t off, off_t len) { return ::posix_fallocate(fd, off, len); }
int RealStat(const char *path, struct stat *st) { return ::stat(path, st); }
int RealLstat(const char *path, struct stat *st) { return ::lstat(path, st); }
int RealFstat(int fd, struct stat *st) { return ::fstat(fd, st); }
int RealKill(pid_t pid, int sig) { return ::kill(pid, sig); }
int RealGetpriority(int which, id_t who) { return ::getpriority(which, who); }
int RealSetpriority(int which, id_t who, int prio) { return ::setpriority(which, who, prio); }
pid_t RealGettid() { return ::gettid(); }
ssize_t RealGetdents64(int fd, void *buf, size_t n) { return ::getdents64(fd, buf, n); }
int RealSetlease(int fd, int type) { return ::fcntl(fd, F_SETLEASE, type); }
void *RealMremap(void *old, size_t oldLen, size_t newLen, int flags, void *newAddr) {
    return ::mremap(old, oldLen, newLen, flags, newAddr);
}
long RealFutex(void *word, int op, unsigned value, const struct timespec *timeout) {
    return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

// Named rows: a row out of the order of SysCallTable does not compile.
const SysCallTable kRealTable = {
    .open = RealOpen,
    .close = ::close,
    .read = ::read,
    .write = ::write,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .fstat = RealFstat,
    .stat = RealStat,
    .lstat = RealLstat,
    .ftruncate = ::ftruncate,
    .fallocate = RealFallocate,
    .fsync = ::fsync,
    .unlink = ::unlink,
    .link = ::link,
    .mkdir = ::mkdir,
    .rename = ::rename,
    .fcntl = RealFcntl,
    .flock = ::flock,
    .mmap = ::mmap,
    .munmap = ::munmap,
    .madvise = ::madvise,
    .socket = ::socket,
    .bind = ::bind,
    .connect = ::connect,
    .sendto = ::sendto,
    .send = ::send,
    .recv = ::recv,
    .futimens = ::futimens,
    .utimensat = ::utimensat,
    .setpriority = RealSetpriority,
    .getpriority = RealGetpriority,
    .sched_setscheduler = ::sched_setscheduler,
    .sched_getscheduler = ::sched_getscheduler,
    .sched_getparam = ::sched_getparam,
    .kill = RealKill,
    .malloc = ::malloc,
    .calloc = ::calloc,
    .free = ::free,
    .nanosleep = ::nanosleep,
    .gettid = RealGettid,
    .getdents64 = RealGetdents64,
    .setsockopt = ::setsockopt,
    .setlease = RealSetlease,
    .futex = RealFutex,
    .linkat = ::linkat,
    .mremap = RealMremap,
    .rmdir = ::rmdir,
};

struct Fault {
    std::atomic<long> countdown{0};   // calls to let through before failing; 0 = none planned
    std::atomic<int> remaining{0};    // failures still to give; -1 = every call
    std::atomic<int> err{0};
};

constexpr int kCount = static_cast<int>(Sys::count);
Fault g_faults[kCount];
std::atomic<long> g_calls[kCount];
std::atomic<bool> g_anyFault{false};

// Names in the order of Sys, for SysFromName.
const char *const kNames[] = {
    "open", "close", "read", "write", "pread", "pwrite", "fstat", "stat", "lstat", "ftruncate",
    "fallocate", "fsync", "unlink", "link", "mkdir", "rename", "fcntl", "flock", "mmap", "munmap",
    "madvise", "socket", "bind", "connect", "sendto", "send", "recv", "futimens", "utimensat",
    "setpriority", "getpriority", "sched_setscheduler", "sched_getscheduler", "sched_getparam",
    "kill", "malloc", "calloc", "free", "nanosleep", "gettid", "getdents64", "setsockopt",
    "setlease", "futex", "linkat", "mremap", "rmdir",
};
static_assert(sizeof kNames / sizeof kNames[0] == kCount, "a name for every call");

// A planned crash: the call it counts (kCount = any) and the calls left.
std::atomic<int> g_killCall{-1};
std::atomic<long> g_killCountdown{0};

void KillIfDue(int i) {
    const int call = g_killCall.load(std::memory_order_relaxed);
    if (call < 0 || (call != kCount && call != i)) return;
    if (g_killCountdown.fetch_sub(1) == 1) ::kill(::getpid(), SIGKILL);
}

}  // namespace

SysCallTable g_sysTable = kRealTable;

void SysClearFaults() {
    g_killCall = -1;
    g_killCountdown = 0;
    for (auto &f : g_faults) {
        f.countdown = 0;
        f.remaining = 0;
        f.err = 0;
    }
    g_anyFault = false;
}

void SysRestoreTable() {
    g_sysTable = kRealTable;
    SysClearFaults();
    for (auto &c : g_calls) c = 0;
}

void SysFailNth(Sys call, int nth, int err, int repeat) {
    Fault &f = g_faults[static_cast<int>(call)];
    f.err = err;
    f.remaining = repeat <= 0 ? -1 : repeat;
    f.countdown = nth < 1 ? 1 : nth;
    g_anyFault = true;
}

void SysKillAt(Sys call, long nth) {
    g_killCountdown = nth < 1 ? 1 : nth;
    g_killCall = static_cast<int>(call);
    g_anyFault = true;
}

bool SysFromName(const char *name, Sys *out) {
    if (std::strcmp(name, "any") == 0) {
        *out = Sys::count;
        return true;
    }
    for (int i = 0; i < kCount; ++i)
        if (std::strcmp(name, kNames[i]) == 0) {
            *out = static_cast<Sys>(i);
            return true;
        }
    return false;
}

long SysCallCount(Sys call) { return g_calls[static_cast<int>(call)].load(); }

namespace {
thread_local bool t_ignored = false;
}

void SysIgnoreThisThread() { t_ignored = true; }

bool SysFaultDue(Sys call) {
    if (t_ignored) return false;
    const int i = static_cast<int>(call);
    g_calls[i].fetch_add(1, std::memory_order_relaxed);
    if (!g_anyFault.load(std::memory_order_relaxed)) return false;
    KillIfDue(i);
    Fault &f = g_faults[i];
    if (f.remaining.load() == 0) return false;
    long before = f.countdown.load();
    if (before > 1) {
        f.countdown.fetch_sub(1);
        return false;
    }
    int rem = f.remaining.load();
    if (rem > 0) f.remaining.fetch_sub(1);
    errno = f.err.load();
    return true;
}

#define KV_FAIL(call, failValue)              \
    do {                                      \
        if (SysFaultDue(Sys::call)) return failValue; \
    } while (0)

// Retries a call that a signal interrupted.
#define KV_RETRY(expr)                                  \
    decltype(expr) r_;                                  \
    do { r_ = (expr); } while (r_ == -1 && errno == EINTR); \
    return r_

int sys_open(const char *path, int flags, mode_t mode) {
    KV_FAIL(open, -1);
    KV_RETRY(g_sysTable.open(path, flags, mode));
}
int sys_close(int fd) {
    KV_FAIL(close, -1);
    return g_sysTable.close(fd);   // never retried: the descriptor is gone either way
}
ssize_t sys_read(int fd, void *buf, size_t n) {
    KV_FAIL(read, -1);
    KV_RETRY(g_sysTable.read(fd, buf, n));
}
ssize_t sys_write(int fd, const void *buf, size_t n) {
    KV_FAIL(write, -1);
    KV_RETRY(g_sysTable.write(fd, buf, n));
}
ssize_t sys_pread(int fd, void *buf, size_t n, off_t off) {
    KV_FAIL(pread, -1);
    KV_RETRY(g_sysTable.pread(fd, buf, n, off));
}
ssize_t sys_pwrite(int fd, const void *buf, size_t n, off_t off) {
    KV_FAIL(pwrite, -1);
    KV_RETRY(g_sysTable.pwrite(fd, buf, n, off));
}
int sys_fstat(int fd, struct stat *st) {
    KV_FAIL(fstat, -1);
    return g_sysTable.fstat(fd, st);
}
int sys_stat(const char *path, struct stat *st) {
    KV_FAIL(stat, -1);
    return g_sysTable.stat(path, st);
}
int sys_lstat(const char *path, struct stat *st) {
    KV_FAIL(lstat, -1);
    return g_sysTable.lstat(path, st);
}
int sys_ftruncate(int fd, off_t len) {
    KV_FAIL(ftruncate, -1);
    KV_RETRY(g_sysTable.ftruncate(fd, len));
}
int sys_fallocate(int fd, off_t off, off_t len) {
    KV_FAIL(fallocate, -1);
    int rc;
    do { rc = g_sysTable.fallocate(fd, off, len); } while (rc == EINTR);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}
int sys_fsync(int fd) {
    KV_FAIL(fsync, -1);
    KV_RETRY(g_sysTable.fsync(fd));
}
int sys_unlink(const char *path) {
    KV_FAIL(unlink, -1);
    return g_sysTable.unlink(path);
}
int sys_link(const char *from, const char *to) {
    KV_FAIL(link, -1);
    return g_sysTable.link(from, to);
}
int sys_mkdir(const char *path, mode_t mode) {
    KV_FAIL(mkdir, -1);
    return g_sysTable.mkdir(path, mode);
}

int sys_rmdir(const char *path) {
    KV_FAIL(rmdir, -1);
    return g_sysTable.rmdir(path);
}
int sys_rename(const char *from, const char *to) {
    KV_FAIL(rename, -1);
    return g_sysTable.rename(from, to);
}
int sys_fcntl(int fd, int cmd, void *arg) {
    KV_FAIL(fcntl, -1);
    KV_RETRY(g_sysTable.fcntl(fd, cmd, arg));
}
int sys_flock(int fd, int op) {
    KV_FAIL(flock, -1);
    KV_RETRY(g_sysTable.flock(fd, op));
}
void *sys_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
    KV_FAIL(mmap, MAP_FAILED);
    return g_sysTable.mmap(addr, len, prot, flags, fd, off);
}
int sys_munmap(void *addr, size_t len) {
    KV_FAIL(munmap, -1);
    return g_sysTable.munmap(addr, len);
}
void *sys_mremap(void *old, size_t oldLen, size_t newLen, int flags, void *newAddr) {
    KV_FAIL(mremap, MAP_FAILED);
    return g_sysTable.mremap(old, oldLen, newLen, flags, newAddr);
}
int sys_madvise(void *addr, size_t len, int advice) {
    KV_FAIL(madvise, -1);
    return g_sysTable.madvise(addr, len, advice);
}
int sys_socket(int domain, int type, int protocol) {
    KV_FAIL(socket, -1);
    return g_sysTable.socket(domain, type, protocol);
}
int sys_bind(int fd, const struct sockaddr *addr, socklen_t len) {
    KV_FAIL(bind, -1);
    return g_sysTable.bind(fd, addr, len);
}
int sys_connect(int fd, const struct sockaddr *addr, socklen_t len) {
    KV_FAIL(connect, -1);
    KV_RETRY(g_sysTable.connect(fd, addr, len));
}
ssize_t sys_sendto(int fd, const void *buf, size_t n, int flags, const struct sockaddr *addr,
                   socklen_t len) {
    KV_FAIL(sendto, -1);
    KV_RETRY(g_sysTable.sendto(fd, buf, n, flags, addr, len));
}
ssize_t sys_send(int fd, const void *buf, size_t n, int flags) {
    KV_FAIL(send, -1);
    KV_RETRY(g_sysTable.send(fd, buf, n, flags));
}
ssize_t sys_recv(int fd, void *buf, size_t n, int flags) {
    KV_FAIL(recv, -1);
    KV_RETRY(g_sysTable.recv(fd, buf, n, flags));
}
int sys_futimens(int fd, const struct timespec times[2]) {
    KV_FAIL(futimens, -1);
    return g_sysTable.futimens(fd, times);
}
int sys_utimensat(int dirfd, const char *path, const struct timespec times[2], int flags) {
    KV_FAIL(utimensat, -1);
    return g_sysTable.utimensat(dirfd, path, times, flags);
}
int sys_setpriority(int which, id_t who, int prio) {
    KV_FAIL(setpriority, -1);
    return g_sysTable.setpriority(which, who, prio);
}
int sys_getpriority(int which, id_t who) {
    KV_FAIL(getpriority, -1);
    errno = 0;
    return g_sysTable.getpriority(which, who);
}
int sys_sched_setscheduler(pid_t pid, int policy, const struct sched_param *param) {
    KV_FAIL(sched_setscheduler, -1);
    return g_sysTable.sched_setscheduler(pid, policy, param);
}
int sys_sched_getscheduler(pid_t pid) {
    KV_FAIL(sched_getscheduler, -1);
    return g_sysTable.sched_getscheduler(pid);
}
int sys_sched_getparam(pid_t pid, struct sched_param *param) {
    KV_FAIL(sched_getparam, -1);
    return g_sysTable.sched_getparam(pid, param);
}
int sys_kill(pid_t pid, int sig) {
    KV_FAIL(kill, -1);
    return g_sysTable.kill(pid, sig);
}
void *sys_malloc(size_t n) {
    KV_FAIL(malloc, nullptr);
    return g_sysTable.malloc(n);
}
void *sys_calloc(size_t n, size_t size) {
    KV_FAIL(calloc, nullptr);
    return g_sysTable.calloc(n, size);
}
void sys_free(void *p) {
    if (SysFaultDue(Sys::free)) return;   // a planned fault leaks on purpose
    g_sysTable.free(p);
}
int sys_nanosleep(const struct timespec *req, struct timespec *rem) {
    KV_FAIL(nanosleep, -1);
    return g_sysTable.nanosleep(req, rem);
}
pid_t sys_gettid() {
    KV_FAIL(gettid, -1);
    return g_sysTable.gettid();
}
ssize_t sys_getdents64(int fd, void *buf, size_t n) {
    KV_FAIL(getdents64, -1);
    KV_RETRY(g_sysTable.getdents64(fd, buf, n));
}
int sys_setsockopt(int fd, int level, int name, const void *value, socklen_t len) {
    KV_FAIL(setsockopt, -1);
    return g_sysTable.setsockopt(fd, level, name, value, len);
}
int sys_setlease(int fd, int type) {
    KV_FAIL(setlease, -1);
    KV_RETRY(g_sysTable.setlease(fd, type));
}
long sys_futex(void *word, int op, unsigned value, const struct timespec *timeout) {
    KV_FAIL(futex, -1);
    return g_sysTable.futex(word, op, value, timeout);
}
int sys_linkat(int fromDir, const char *from, int toDir, const char *to, int flags) {
    KV_FAIL(linkat, -1);
    return g_sysTable.linkat(fromDir, from, toDir, to, flags);
}
