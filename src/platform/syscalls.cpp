/*
 * Each sys_* wrapper first asks SysFaultDue whether a planned kill or fault applies, and only then
 * calls through g_sysTable, which starts as a copy of kRealTable. The row lists in the header are
 * expanded here into the table, the names and most wrappers, so one index serves g_faults, g_calls
 * and kNames alike. Plans and counts are atomics shared by the whole process, while t_ignored
 * exempts single threads. The library's points have counts and plans but no table entry.
 */
#include "platform/syscalls.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <type_traits>

namespace {

// open and fcntl are variadic, so their addresses do not fit the table's fixed-argument pointers;
// a function of the exact signature does.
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
// glibc offers no futex function. The last two arguments, a second word and a compare value, are
// not used by FUTEX_WAIT and FUTEX_WAKE.
long RealFutex(void *word, int op, unsigned value, const struct timespec *timeout) {
    return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

const SysCallTable kRealTable = {
#define KV_SYS_REAL(name, result, parameters, arguments, real, wrapper) .name = real,
    KV_SYSTEM_CALLS(KV_SYS_REAL)
#undef KV_SYS_REAL
};

// With countdown 3 and remaining 2, calls one and two pass, three and four fail and five passes:
// countdown stops at 1, and remaining reaching 0 ends the plan.
struct Fault {
    std::atomic<long> countdown{0};   // calls to let through before failing; 0 = none planned
    std::atomic<int> remaining{0};    // failures still to give; -1 = every call
    std::atomic<int> err{0};
};

constexpr int kCount = static_cast<int>(Sys::count);
Fault g_faults[kCount];
std::atomic<long> g_calls[kCount];
std::atomic<bool> g_anyFault{false};

// How many rows are system calls: they come first, the points after them.
#define KV_SYS_ONE(...) +1
constexpr int kSystemCalls = 0 KV_SYSTEM_CALLS(KV_SYS_ONE);
#undef KV_SYS_ONE

// Names in the order of Sys.
const char *const kNames[] = {
#define KV_SYS_NAME(name, ...) #name,
    KV_SYSTEM_CALLS(KV_SYS_NAME) KV_LIBRARY_POINTS(KV_SYS_NAME)
#undef KV_SYS_NAME
};
static_assert(sizeof kNames / sizeof kNames[0] == kCount, "a name for every row");

// A planned crash: the call it counts (kCount = any) and the calls left.
std::atomic<int> g_killCall{-1};
std::atomic<long> g_killCountdown{0};

// Kills the process when the planned crash is due at row i: a plan for any
// call (kCount) counts the system calls only.
void KillIfDue(int i) {
    const int call = g_killCall.load(std::memory_order_relaxed);
    if (call < 0 || (call == kCount ? i >= kSystemCalls : call != i)) return;
    // fetch_sub returns the value before the subtraction, so exactly one thread sees 1 even when
    // several arrive together; later calls take the count to below zero and do nothing.
    if (g_killCountdown.fetch_sub(1) == 1) ::kill(::getpid(), SIGKILL);
}

thread_local bool t_ignored = false;

// The value a wrapper gives for a planned fault: -1, or null for a pointer.
template <class Result>
Result FaultValue() {
    if constexpr (std::is_pointer_v<Result>) return nullptr;
    else return static_cast<Result>(-1);
}

}  // namespace

SysCallTable g_sysTable = kRealTable;

// Leaves the call counts and any replaced table entries as they are; SysRestoreTable resets those
// too.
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

// Replaces an earlier plan for the same row and leaves other rows' plans standing. The call must
// be a row, since g_faults has no slot for Sys::count. An nth below 1 is taken as 1.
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
    // Runs one past the last row so that "any", SysName's answer for kCount, is found too; *out
    // stays untouched when nothing matches.
    for (int i = 0; i <= kCount; ++i)
        if (std::strcmp(name, SysName(static_cast<Sys>(i))) == 0) {
            *out = static_cast<Sys>(i);
            return true;
        }
    return false;
}

const char *SysName(Sys call) {
    const int i = static_cast<int>(call);
    return i >= 0 && i < kCount ? kNames[i] : "any";
}

long SysCallCount(Sys call) { return g_calls[static_cast<int>(call)].load(); }

long SysCallTotal() {
    long total = 0;
    for (int i = 0; i < kSystemCalls; ++i) total += g_calls[i].load();
    return total;
}

void SysIgnoreThisThread() { t_ignored = true; }

bool SysFaultDue(Sys call) {
    if (t_ignored) return false;
    const int i = static_cast<int>(call);
    // Counted before the fault check, so a call that is made to fail still appears in the counts.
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
    // A remaining of -1 is not lowered, so that plan lasts until it is cleared or replaced.
    if (rem > 0) f.remaining.fetch_sub(1);
    errno = f.err.load();
    return true;
}

void SysPassPoint(Sys point) {
    if (t_ignored) return;
    const int i = static_cast<int>(point);
    g_calls[i].fetch_add(1, std::memory_order_relaxed);
    if (g_anyFault.load(std::memory_order_relaxed)) KillIfDue(i);
}

// The wrappers of the rows marked Plain or Retried; the Own ones follow.
#define KV_SYS_WRAP_Plain(name, result, parameters, arguments)  \
    result sys_##name parameters {                              \
        if (SysFaultDue(Sys::name)) return FaultValue<result>(); \
        return g_sysTable.name arguments;                       \
    }
// The fault is tested outside the loop, so a planned EINTR reaches the caller, while a real one
// repeats the call without being counted again.
#define KV_SYS_WRAP_Retried(name, result, parameters, arguments) \
    result sys_##name parameters {                               \
        if (SysFaultDue(Sys::name)) return -1;                   \
        result r;                                                \
        do {                                                     \
            r = g_sysTable.name arguments;                       \
        } while (r == -1 && errno == EINTR);                     \
        return r;                                                \
    }
#define KV_SYS_WRAP_Own(name, result, parameters, arguments)
#define KV_SYS_WRAPPER(name, result, parameters, arguments, real, wrapper) \
    KV_SYS_WRAP_##wrapper(name, result, parameters, arguments)
KV_SYSTEM_CALLS(KV_SYS_WRAPPER)
#undef KV_SYS_WRAPPER

int sys_fallocate(int fd, off_t off, off_t len) {
    if (SysFaultDue(Sys::fallocate)) return -1;
    int rc;
    do { rc = g_sysTable.fallocate(fd, off, len); } while (rc == EINTR);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}
void *sys_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
    // mmap reports failure as MAP_FAILED, not null, so the null from FaultValue would pass a
    // caller's check as success.
    if (SysFaultDue(Sys::mmap)) return MAP_FAILED;
    return g_sysTable.mmap(addr, len, prot, flags, fd, off);
}
void *sys_mremap(void *old, size_t oldLen, size_t newLen, int flags, void *newAddr) {
    if (SysFaultDue(Sys::mremap)) return MAP_FAILED;
    return g_sysTable.mremap(old, oldLen, newLen, flags, newAddr);
}
int sys_getpriority(int which, id_t who) {
    if (SysFaultDue(Sys::getpriority)) return -1;
    // -1 is also a valid nice value, so a caller tells it from failure by errno, which a
    // successful call does not reset.
    errno = 0;
    return g_sysTable.getpriority(which, who);
}
void sys_free(void *p) {
    if (SysFaultDue(Sys::free)) return;   // a planned fault leaks on purpose
    g_sysTable.free(p);
}
