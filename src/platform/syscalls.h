// The one table through which every system call of the platform layer goes.
// A test can replace an entry, or make the Nth call of an entry fail with a
// chosen errno, at run time and without privileges; the layer itself only
// ever calls through the sys_* wrappers below, which also retry EINTR where
// retrying is the right answer. The library's own fault and kill points
// (a request to the interpreter, a trace line's memory, a queue write) are
// rows of the same table, so a test plans every fault the same way.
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
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

// The system calls, one row each:
//   X(name, result, (parameters), (arguments), real function, wrapper)
// A row gives an entry of Sys, a member of SysCallTable, its name for
// SysFromName and SysName, its entry in the real table (the Real* functions
// are in syscalls.cpp) and the declaration of sys_NAME. The wrapper column
// says how sys_NAME is made: Plain fails with -1 (null for a pointer) when a
// fault is planned and else makes the call once; Retried also makes the call
// again while a signal interrupts it (-1 with EINTR); Own is written by hand
// in syscalls.cpp, for a call with behaviour of its own.
#define KV_SYSTEM_CALLS(X)                                                                         \
    X(open, int, (const char *path, int flags, mode_t mode), (path, flags, mode), RealOpen, Retried) \
    /* never retried: the descriptor is gone either way */                                         \
    X(close, int, (int fd), (fd), ::close, Plain)                                                  \
    X(read, ssize_t, (int fd, void *buf, size_t n), (fd, buf, n), ::read, Retried)                 \
    X(write, ssize_t, (int fd, const void *buf, size_t n), (fd, buf, n), ::write, Retried)         \
    X(pread, ssize_t, (int fd, void *buf, size_t n, off_t off), (fd, buf, n, off), ::pread, Retried) \
    X(fstat, int, (int fd, struct stat *st), (fd, st), RealFstat, Plain)                           \
    X(stat, int, (const char *path, struct stat *st), (path, st), RealStat, Plain)                 \
    X(lstat, int, (const char *path, struct stat *st), (path, st), RealLstat, Plain)               \
    X(ftruncate, int, (int fd, off_t len), (fd, len), ::ftruncate, Retried)                        \
    /* posix_fallocate, which returns the error; sys_fallocate gives -1 and errno */              \
    X(fallocate, int, (int fd, off_t off, off_t len), (fd, off, len), RealFallocate, Own)          \
    X(unlink, int, (const char *path), (path), ::unlink, Plain)                                    \
    X(link, int, (const char *from, const char *to), (from, to), ::link, Plain)                    \
    X(linkat, int, (int fromDir, const char *from, int toDir, const char *to, int flags),          \
      (fromDir, from, toDir, to, flags), ::linkat, Plain)                                          \
    X(mkdir, int, (const char *path, mode_t mode), (path, mode), ::mkdir, Plain)                   \
    X(rmdir, int, (const char *path), (path), ::rmdir, Plain)                                      \
    X(rename, int, (const char *from, const char *to), (from, to), ::rename, Plain)                \
    X(fcntl, int, (int fd, int cmd, void *arg), (fd, cmd, arg), RealFcntl, Retried)                \
    /* fcntl(fd, F_SETLEASE, type): type F_RDLCK, F_WRLCK or F_UNLCK */                             \
    X(setlease, int, (int fd, int type), (fd, type), RealSetlease, Retried)                        \
    X(flock, int, (int fd, int op), (fd, op), ::flock, Retried)                                    \
    /* directory entries, as getdents64(2) */                                                      \
    X(getdents64, ssize_t, (int fd, void *buf, size_t n), (fd, buf, n), RealGetdents64, Retried)   \
    X(futimens, int, (int fd, const struct timespec times[2]), (fd, times), ::futimens, Plain)     \
    /* MAP_FAILED on a fault */                                                                    \
    X(mmap, void *, (void *addr, size_t len, int prot, int flags, int fd, off_t off),              \
      (addr, len, prot, flags, fd, off), ::mmap, Own)                                              \
    X(munmap, int, (void *addr, size_t len), (addr, len), ::munmap, Plain)                         \
    X(mremap, void *, (void *old, size_t oldLen, size_t newLen, int flags, void *newAddr),         \
      (old, oldLen, newLen, flags, newAddr), RealMremap, Own)                                      \
    X(madvise, int, (void *addr, size_t len, int advice), (addr, len, advice), ::madvise, Plain)   \
    /* copies memory of a process; EFAULT where it is not readable */                             \
    X(process_vm_readv, ssize_t,                                                                   \
      (pid_t pid, const struct iovec *local, unsigned long nlocal, const struct iovec *remote,     \
       unsigned long nremote, unsigned long flags),                                                \
      (pid, local, nlocal, remote, nremote, flags), ::process_vm_readv, Plain)                     \
    /* on a shared word (FUTEX_WAIT or FUTEX_WAKE, not private): never retried, */                 \
    /* so a waiter sees the signal that interrupted it */                                          \
    X(futex, long, (void *word, int op, unsigned value, const struct timespec *timeout),           \
      (word, op, value, timeout), RealFutex, Plain)                                                \
    X(socket, int, (int domain, int type, int protocol), (domain, type, protocol), ::socket, Plain) \
    X(connect, int, (int fd, const struct sockaddr *addr, socklen_t len), (fd, addr, len),         \
      ::connect, Retried)                                                                          \
    X(setsockopt, int, (int fd, int level, int name, const void *value, socklen_t len),            \
      (fd, level, name, value, len), ::setsockopt, Plain)                                          \
    X(send, ssize_t, (int fd, const void *buf, size_t n, int flags), (fd, buf, n, flags), ::send,  \
      Retried)                                                                                     \
    X(recv, ssize_t, (int fd, void *buf, size_t n, int flags), (fd, buf, n, flags), ::recv,        \
      Retried)                                                                                     \
    X(setpriority, int, (int which, id_t who, int prio), (which, who, prio), RealSetpriority,      \
      Plain)                                                                                       \
    /* sets errno = 0 first, as the call needs */                                                  \
    X(getpriority, int, (int which, id_t who), (which, who), RealGetpriority, Own)                 \
    X(sched_setscheduler, int, (pid_t pid, int policy, const struct sched_param *param),           \
      (pid, policy, param), ::sched_setscheduler, Plain)                                           \
    X(sched_getscheduler, int, (pid_t pid), (pid), ::sched_getscheduler, Plain)                    \
    X(sched_getparam, int, (pid_t pid, struct sched_param *param), (pid, param),                   \
      ::sched_getparam, Plain)                                                                     \
    X(gettid, pid_t, (), (), RealGettid, Plain)                                                    \
    X(kill, int, (pid_t pid, int sig), (pid, sig), RealKill, Plain)                                \
    X(nanosleep, int, (const struct timespec *req, struct timespec *rem), (req, rem),              \
      ::nanosleep, Plain)                                                                          \
    X(malloc, void *, (size_t n), (n), ::malloc, Plain)                                            \
    X(calloc, void *, (size_t n, size_t size), (n, size), ::calloc, Plain)                         \
    /* a planned fault leaks on purpose */                                                         \
    X(free, void, (void *p), (p), ::free, Own)

// The library's own points, rows after the system calls: counted, failed and
// killed at by the same functions as a call. A point's planned fault answers
// with the code it was planned with, in its unit's own terms (an APIRET, or
// the interpreter's RXSHV_* flags), instead of an errno. Sys::count ("any")
// never counts them: a plan for any call stops at system calls only.
//   rexx_request   a request about to go to the interpreter's variable pool;
//                  a fault answers it with its code in every block's shvret,
//                  without asking the interpreter (bridge/variable_pool.cpp)
//   rexx_answer    the interpreter has written a request's blocks and nothing
//                  has looked at them yet: a kill point only
//   trace_give     a trace line's memory about to be given to the queue's
//                  owner in another process; a fault refuses it (frame/trace.cpp)
//   trace_release  a trace line's memory given back; a fault reports the
//                  release refused after it was made, so nothing leaks
//   queue_write    a queue element about to be written; a fault refuses the
//                  write with its code (platform/queue.cpp)
//   queue_fill     a writer holds its claimed slot and has not published it
//                  yet: a kill point only
#define KV_LIBRARY_POINTS(X) \
    X(rexx_request) X(rexx_answer) X(trace_give) X(trace_release) X(queue_write) X(queue_fill)

enum class Sys : int {
#define KV_SYS_ENUM(name, ...) name,
    KV_SYSTEM_CALLS(KV_SYS_ENUM) KV_LIBRARY_POINTS(KV_SYS_ENUM)
#undef KV_SYS_ENUM
    count   // no row: stands for any system call where a function takes one
};

struct SysCallTable {
#define KV_SYS_MEMBER(name, result, parameters, arguments, real, wrapper) result(*name) parameters;
    KV_SYSTEM_CALLS(KV_SYS_MEMBER)
#undef KV_SYS_MEMBER
};

// The live table. Tests may change entries; SysRestoreTable() puts the real
// calls back, clears every planned fault and every count.
extern SysCallTable g_sysTable;
void SysRestoreTable();

// Plans a fault: the nth call (1 = the next one) of `call` from now on fails
// with errno `err` (a point: with the code `err`), and so do the `repeat` - 1
// calls after it (0 = every one).
void SysFailNth(Sys call, int nth, int err, int repeat = 1);
void SysClearFaults();
// How many calls of `call` went through the table since the last restore.
long SysCallCount(Sys call);
// How many system calls, of every row that is one, went through it.
long SysCallTotal();

// Returns true, with errno set, when a planned fault is due for this call
// or point. Counts it, and kills the process first when a planned kill is due.
bool SysFaultDue(Sys call);
// A point where only a kill means something: counts it and kills the
// process when a planned kill is due; never fails, leaves errno alone.
void SysPassPoint(Sys point);

// Plans a crash: the process sends itself SIGKILL at the nth call (1 = the
// next one) of `call`, or of any system call when `call` is Sys::count,
// before that call is made. Crash tests use it to stop a process at every
// point of an operation in turn. The library reads no plan from the
// environment; the tests' build of it does (tests/support/controls/kill_plan.cpp).
void SysKillAt(Sys call, long nth);
// The row named `name` ("any" gives Sys::count); false when there is none.
bool SysFromName(const char *name, Sys *out);
// The row's name ("any" for Sys::count), for SysFromName and test labels.
const char *SysName(Sys call);

// For tests: the calling thread's calls are neither counted nor failed, so a
// test's own helper thread (a reader of its trace queue) leaves the faults
// and counts to the code under test.
void SysIgnoreThisThread();

// The wrappers the layer uses, sys_NAME for each row of KV_SYSTEM_CALLS.
// They return what the system call returns and leave errno as it does
// (sys_fallocate: -1 with errno set).
#define KV_SYS_DECLARE(name, result, parameters, arguments, real, wrapper) result sys_##name parameters;
KV_SYSTEM_CALLS(KV_SYS_DECLARE)
#undef KV_SYS_DECLARE
inline int sys_open(const char *path, int flags) { return sys_open(path, flags, 0); }
