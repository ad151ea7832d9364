#include "platform/thread_priority.h"

#include "platform/errors.h"
#include "platform/services.h"
#include "platform/syscalls.h"

#include <cerrno>
#include <sched.h>
#include <sys/resource.h>

namespace {

constexpr int kMaxLevel = 31;
constexpr int kRegularTop = 20;       // nice -20 is as far as Linux goes
constexpr int kForegroundBase = 1;    // real-time priorities of class 4
constexpr int kCriticalBase = 33;     // and of class 3

struct LinuxSched {
    int policy = SCHED_OTHER;
    int rtPriority = 0;
    int nice = 0;
};

int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

bool ReadSched(pid_t tid, LinuxSched &s) {
    int policy = sys_sched_getscheduler(tid);
    if (policy < 0) return false;
    sched_param param{};
    if (sys_sched_getparam(tid, &param) != 0) return false;
    int nice = sys_getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (nice == -1 && errno != 0) return false;
    s.policy = policy & ~SCHED_RESET_ON_FORK;
    s.rtPriority = param.sched_priority;
    s.nice = nice;
    return true;
}

void ToOs2(const LinuxSched &s, int &cls, int &level) {
    switch (s.policy) {
    case SCHED_IDLE:
        cls = PRTYC_IDLETIME;
        level = Clamp(19 - s.nice, 0, kMaxLevel);
        return;
    case SCHED_OTHER:
    case SCHED_BATCH:
        cls = PRTYC_REGULAR;
        level = Clamp(-s.nice, 0, kRegularTop);
        return;
    case SCHED_RR:
    case SCHED_FIFO:
        if (s.rtPriority < kCriticalBase) {
            cls = PRTYC_FOREGROUNDSERVER;
            level = Clamp(s.rtPriority - kForegroundBase, 0, kMaxLevel);
        } else {
            cls = PRTYC_TIMECRITICAL;
            level = Clamp(s.rtPriority - kCriticalBase, 0, kMaxLevel);
        }
        return;
    default:
        cls = PRTYC_TIMECRITICAL;
        level = kMaxLevel;
        return;
    }
}

// The Linux state for a class and level; nice is left as it was for the
// real-time classes, where it does not count.
LinuxSched FromOs2(ULONG cls, int level, const LinuxSched &now) {
    LinuxSched s = now;
    s.rtPriority = 0;
    switch (cls) {
    case PRTYC_IDLETIME:
        s.policy = SCHED_IDLE;
        s.nice = 19 - level;
        break;
    case PRTYC_REGULAR:
        s.policy = SCHED_OTHER;
        s.nice = -(level < kRegularTop ? level : kRegularTop);
        break;
    case PRTYC_FOREGROUNDSERVER:
        s.policy = SCHED_RR;
        s.rtPriority = kForegroundBase + level;
        break;
    default:   // PRTYC_TIMECRITICAL
        s.policy = SCHED_RR;
        s.rtPriority = kCriticalBase + level;
        break;
    }
    return s;
}

bool IsRealTime(int policy) { return policy == SCHED_RR || policy == SCHED_FIFO; }

int SetPolicy(pid_t tid, const LinuxSched &s) {
    sched_param param{};
    param.sched_priority = s.rtPriority;
    return sys_sched_setscheduler(tid, s.policy, &param);
}

int SetNice(pid_t tid, int nice) {
    return sys_setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
}

// Moves the thread from `from` to `to`. The nice value goes first: lowering
// it is the step that may be refused, and a refusal then leaves the policy
// untouched (an unprivileged thread that entered SCHED_IDLE could not leave
// it again). A refused policy change undoes the nice value.
APIRET Apply(pid_t tid, const LinuxSched &from, const LinuxSched &to) {
    const bool niceChanges = !IsRealTime(to.policy) && to.nice != from.nice;
    if (niceChanges && SetNice(tid, to.nice) != 0) return OsCodeFromErrno(errno);
    if ((to.policy != from.policy || to.rtPriority != from.rtPriority) && SetPolicy(tid, to) != 0) {
        const int err = errno;
        if (niceChanges) SetNice(tid, from.nice);   // raising it back may itself be refused
        return OsCodeFromErrno(err);
    }
    return NO_ERROR;
}

bool IsCallingThread(ULONG id) {
    if (id == 0) return true;
    PTIB tib = nullptr;
    return DosGetInfoBlocks(&tib, nullptr) == NO_ERROR && tib && tib->tib_ptib2 &&
           tib->tib_ptib2->tib2_ultid == id;
}

}  // namespace

ULONG ThreadPriorityWord() {
    LinuxSched s;
    const pid_t tid = sys_gettid();
    if (tid <= 0 || !ReadSched(tid, s)) return PRTYC_REGULAR << 8;
    int cls = 0, level = 0;
    ToOs2(s, cls, level);
    return static_cast<ULONG>(cls) << 8 | static_cast<ULONG>(level);
}

APIRET DosSetPriority(ULONG scope, ULONG ulClass, LONG delta, ULONG id) {
    if (scope != PRTYS_THREAD) return ERROR_INVALID_SCOPE;
    if (ulClass > PRTYC_FOREGROUNDSERVER) return ERROR_INVALID_PCLASS;
    if (delta < PRTYD_MINIMUM || delta > PRTYD_MAXIMUM) return ERROR_INVALID_PDELTA;
    if (!IsCallingThread(id)) return ERROR_INVALID_THREADID;
    if (ulClass == PRTYC_NOCHANGE && delta == 0) return NO_ERROR;

    const pid_t tid = sys_gettid();
    LinuxSched now;
    if (tid <= 0 || !ReadSched(tid, now)) return OsCodeFromErrno(errno);
    int cls = 0, level = 0;
    ToOs2(now, cls, level);
    if (ulClass == PRTYC_NOCHANGE) {
        level = Clamp(level + static_cast<int>(delta), 0, kMaxLevel);
    } else {
        cls = static_cast<int>(ulClass);
        level = Clamp(static_cast<int>(delta), 0, kMaxLevel);
    }
    return Apply(tid, now, FromOs2(static_cast<ULONG>(cls), level, now));
}
