// The one table through which every system call of the platform layer goes.
// A test can replace an entry, or make the Nth call of an entry fail with a
// chosen errno, at run time and without privileges; the layer itself only
// ever calls through the sys_* wrappers below, which also retry EINTR where
// retrying is the right answer.
#pragma once

#include <cstddef>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

enum class Sys : int {
    open, close, read, write, pread, pwrite, fstat, stat, lstat, ftruncate, fallocate, fsync,
    unlink, link, mkdir, rename, fcntl, flock, mmap, munmap, madvise, socket, bind, connect, sendto,
    send, recv, futimens, utimensat, setpriority, getpriority, sched_setscheduler,
    sched_getscheduler, sched_getparam, kill, malloc, calloc, free, nanosleep, gettid, getdents64, setsockopt,
    setlease, futex, linkat, mremap, rmdir, count
};

struct SysCallTable {
    int (*open)(const char *path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void *buf, size_t n);
    ssize_t (*write)(int fd, const void *buf, size_t n);
    ssize_t (*pread)(int fd, void *buf, size_t n, off_t off);
    ssize_t (*pwrite)(int fd, const void *buf, size_t n, off_t off);
    int (*fstat)(int fd, struct stat *st);
    int (*stat)(const char *path, struct stat *st);
    int (*lstat)(const char *path, struct stat *st);
    int (*ftruncate)(int fd, off_t len);
    int (*fallocate)(int fd, off_t off, off_t len);   // posix_fallocate: returns the error
    int (*fsync)(int fd);
    int (*unlink)(const char *path);
    int (*link)(const char *from, const char *to);
    int (*mkdir)(const char *path, mode_t mode);
    int (*rename)(const char *from, const char *to);
    int (*fcntl)(int fd, int cmd, void *arg);
    int (*flock)(int fd, int op);
    void *(*mmap)(void *addr, size_t len, int prot, int flags, int fd, off_t off);
    int (*munmap)(void *addr, size_t len);
    int (*madvise)(void *addr, size_t len, int advice);
    int (*socket)(int domain, int type, int protocol);
    int (*bind)(int fd, const struct sockaddr *addr, socklen_t len);
    int (*connect)(int fd, const struct sockaddr *addr, socklen_t len);
    ssize_t (*sendto)(int fd, const void *buf, size_t n, int flags, const struct sockaddr *addr,
                      socklen_t len);
    ssize_t (*send)(int fd, const void *buf, size_t n, int flags);
    ssize_t (*recv)(int fd, void *buf, size_t n, int flags);
    int (*futimens)(int fd, const struct timespec times[2]);
    int (*utimensat)(int dirfd, const char *path, const struct timespec times[2], int flags);
    int (*setpriority)(int which, id_t who, int prio);
    int (*getpriority)(int which, id_t who);
    int (*sched_setscheduler)(pid_t pid, int policy, const struct sched_param *param);
    int (*sched_getscheduler)(pid_t pid);
    int (*sched_getparam)(pid_t pid, struct sched_param *param);
    int (*kill)(pid_t pid, int sig);
    void *(*malloc)(size_t n);
    void *(*calloc)(size_t n, size_t size);
    void (*free)(void *p);
    int (*nanosleep)(const struct timespec *req, struct timespec *rem);
    pid_t (*gettid)();
    ssize_t (*getdents64)(int fd, void *buf, size_t n);
    int (*setsockopt)(int fd, int level, int name, const void *value, socklen_t len);
    int (*setlease)(int fd, int type);   // fcntl(fd, F_SETLEASE, type)
    long (*futex)(void *word, int op, unsigned value, const struct timespec *timeout);
    int (*linkat)(int fromDir, const char *from, int toDir, const char *to, int flags);
    void *(*mremap)(void *old, size_t oldLen, size_t newLen, int flags, void *newAddr);
    int (*rmdir)(const char *path);
};

// The live table. Tests may change entries; SysRestoreTable() puts the real
// calls back and clears every planned fault.
extern SysCallTable g_sysTable;
void SysRestoreTable();

// Plans a fault: the nth call (1 = the next one) of `call` from now on fails
// with errno `err`, and so do the `repeat` - 1 calls after it (0 = every one).
void SysFailNth(Sys call, int nth, int err, int repeat = 1);
void SysClearFaults();
// How many calls of `call` went through the table since the last restore.
long SysCallCount(Sys call);

// Returns true, with errno set, when a planned fault is due for this call.
bool SysFaultDue(Sys call);

// Plans a crash: the process sends itself SIGKILL at the nth call (1 = the
// next one) of `call`, or of any call when `call` is Sys::count, before that
// call is made. Crash tests use it to stop a process at every point of an
// operation in turn. The library reads no plan from the environment; the
// tests' build of it does (tests/support/controls/kill_plan.cpp).
void SysKillAt(Sys call, long nth);
// The call named `name` ("any" gives Sys::count); false when there is none.
bool SysFromName(const char *name, Sys *out);

// The wrappers the layer uses. They return what the system call returns and
// leave errno as it does.
int sys_open(const char *path, int flags, mode_t mode = 0);
int sys_close(int fd);
ssize_t sys_read(int fd, void *buf, size_t n);
ssize_t sys_write(int fd, const void *buf, size_t n);
ssize_t sys_pread(int fd, void *buf, size_t n, off_t off);
ssize_t sys_pwrite(int fd, const void *buf, size_t n, off_t off);
int sys_fstat(int fd, struct stat *st);
int sys_stat(const char *path, struct stat *st);
int sys_lstat(const char *path, struct stat *st);
int sys_ftruncate(int fd, off_t len);
int sys_fallocate(int fd, off_t off, off_t len);   // -1 with errno on failure
int sys_fsync(int fd);
int sys_unlink(const char *path);
int sys_link(const char *from, const char *to);
int sys_mkdir(const char *path, mode_t mode);
int sys_rmdir(const char *path);
int sys_rename(const char *from, const char *to);
int sys_fcntl(int fd, int cmd, void *arg);
int sys_flock(int fd, int op);
void *sys_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off);
int sys_munmap(void *addr, size_t len);
void *sys_mremap(void *old, size_t oldLen, size_t newLen, int flags, void *newAddr);
int sys_madvise(void *addr, size_t len, int advice);
int sys_socket(int domain, int type, int protocol);
int sys_bind(int fd, const struct sockaddr *addr, socklen_t len);
int sys_connect(int fd, const struct sockaddr *addr, socklen_t len);
ssize_t sys_sendto(int fd, const void *buf, size_t n, int flags, const struct sockaddr *addr,
                   socklen_t len);
ssize_t sys_send(int fd, const void *buf, size_t n, int flags);
ssize_t sys_recv(int fd, void *buf, size_t n, int flags);
int sys_futimens(int fd, const struct timespec times[2]);
int sys_utimensat(int dirfd, const char *path, const struct timespec times[2], int flags);
int sys_setpriority(int which, id_t who, int prio);
int sys_getpriority(int which, id_t who);   // sets errno = 0 first, as the call needs
int sys_sched_setscheduler(pid_t pid, int policy, const struct sched_param *param);
int sys_sched_getscheduler(pid_t pid);
int sys_sched_getparam(pid_t pid, struct sched_param *param);
int sys_kill(pid_t pid, int sig);
void *sys_malloc(size_t n);
void *sys_calloc(size_t n, size_t size);
void sys_free(void *p);
int sys_nanosleep(const struct timespec *req, struct timespec *rem);
pid_t sys_gettid();
ssize_t sys_getdents64(int fd, void *buf, size_t n);   // directory entries, as getdents64(2)
int sys_setsockopt(int fd, int level, int name, const void *value, socklen_t len);
int sys_setlease(int fd, int type);   // F_RDLCK, F_WRLCK or F_UNLCK
// A futex operation on a shared word (FUTEX_WAIT or FUTEX_WAKE, not private):
// never retried, so a waiter sees the signal that interrupted it.
long sys_futex(void *word, int op, unsigned value, const struct timespec *timeout);
// For tests: the calling thread's calls are neither counted nor failed, so a
// test's own helper thread (a reader of its trace queue) leaves the faults
// and counts to the code under test.
void SysIgnoreThisThread();
int sys_linkat(int fromDir, const char *from, int toDir, const char *to, int flags);
