#include "platform/files.h"

#include "platform/errors.h"
#include "platform/syscalls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <csignal>
#include <cstdint>
#include <string>

namespace {

constexpr ULONG kActionIfExists = 0x000F;
constexpr ULONG kActionIfNew = 0x00F0;
constexpr ULONG kAccessMask = 0x0007;
constexpr ULONG kShareMask = 0x0070;

// Whether another descriptor has the regular file open in a way the deny
// mode forbids, asked with one lease on a read-only descriptor of our own:
// a read lease is refused (EAGAIN) while any descriptor is open for
// writing, a write lease while any other descriptor is open at all. Where no
// lease can be had (not the owner without CAP_LEASE, a network file system,
// leases switched off) or the probe cannot be opened, the answer is no: the
// check is skipped and the real open decides.
bool ConflictingOpen(const char *name, bool denyRead) {
    const int fd = sys_open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    // A process that opens the file for writing while the lease is held
    // makes the kernel signal the holder, with SIGIO (whose default ends the
    // process) unless told otherwise: SIGURG is ignored by default.
    sys_fcntl(fd, F_SETSIG, reinterpret_cast<void *>(static_cast<intptr_t>(SIGURG)));
    const bool refused = sys_setlease(fd, denyRead ? F_WRLCK : F_RDLCK) != 0 && errno == EAGAIN;
    sys_close(fd);   // ends the lease
    return refused;
}

bool ParentExists(const char *name) {
    const char *slash = std::strrchr(name, '/');
    if (!slash) return true;
    std::string parent(name, static_cast<size_t>(slash - name));
    if (parent.empty()) return true;
    struct stat st;
    return sys_stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- Packed dates and times ------------------------------------------------

bool IsZero(FDATE d, FTIME t) {
    return d.day == 0 && d.month == 0 && d.year == 0 && t.twosecs == 0 && t.minutes == 0 &&
           t.hours == 0;
}

bool SamePacked(FDATE d1, FTIME t1, FDATE d2, FTIME t2) {
    return d1.day == d2.day && d1.month == d2.month && d1.year == d2.year && t1.twosecs == t2.twosecs &&
           t1.minutes == t2.minutes && t1.hours == t2.hours;
}

bool SameClock(const std::tm &a, const std::tm &b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
           a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// The local time of a packed date and time, or false when they name no real
// moment: the ranges are checked first, then mktime must give the fields back
// unchanged (it moves a time in the hour skipped at the start of summer time).
// A time that occurs twice (in the hour the clock goes back when summer
// time ends) is its first occurrence, in summer time: mktime may find
// either, so the other reading is asked for too.
bool PackedToTime(FDATE d, FTIME t, time_t &out) {
    const int year = 1980 + d.year, month = d.month, day = d.day;
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
    if (t.hours > 23 || t.minutes > 59 || t.twosecs > 29) return false;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = t.hours;
    tm.tm_min = t.minutes;
    tm.tm_sec = t.twosecs * 2;
    tm.tm_isdst = -1;
    const std::tm asked = tm;
    const time_t when = std::mktime(&tm);
    if (when == static_cast<time_t>(-1)) return false;   // no year from 1980 on gives -1
    if (!SameClock(tm, asked)) return false;
    std::tm other = asked;
    other.tm_isdst = tm.tm_isdst > 0 ? 0 : 1;
    const time_t again = std::mktime(&other);
    out = again != static_cast<time_t>(-1) && again < when && SameClock(other, asked) ? again : when;
    return true;
}

void TimeToPacked(time_t when, FDATE &d, FTIME &t) {
    std::tm tm{};
    if (!localtime_r(&when, &tm) || tm.tm_year + 1900 < 1980) {
        tm = {};
        tm.tm_year = 80;
        tm.tm_mday = 1;
    } else if (tm.tm_year + 1900 > 2107) {
        tm = {};
        tm.tm_year = 207;
        tm.tm_mon = 11;
        tm.tm_mday = 31;
        tm.tm_hour = 23;
        tm.tm_min = 59;
        tm.tm_sec = 58;
    }
    d.day = static_cast<uint16_t>(tm.tm_mday & 0x1F);
    d.month = static_cast<uint16_t>((tm.tm_mon + 1) & 0x0F);
    d.year = static_cast<uint16_t>((tm.tm_year + 1900 - 1980) & 0x7F);
    t.twosecs = static_cast<uint16_t>((tm.tm_sec / 2) & 0x1F);
    t.minutes = static_cast<uint16_t>(tm.tm_min & 0x3F);
    t.hours = static_cast<uint16_t>(tm.tm_hour & 0x1F);
}

APIRET CheckInfoCall(HFILE hf, ULONG level, PVOID info, ULONG cb) {
    if (level != FIL_STANDARD) return ERROR_INVALID_LEVEL;
    if (!info) return ERROR_INVALID_PARAMETER;
    if (cb < sizeof(FILESTATUS3)) return ERROR_BUFFER_OVERFLOW;
    if (hf > static_cast<HFILE>(0x7FFFFFFF)) return ERROR_INVALID_HANDLE;
    return NO_ERROR;
}

}  // namespace

APIRET DosOpen(PCSZ name, PHFILE phf, ULONG *pulAction, ULONG cbFile, ULONG ulAttribute,
               ULONG fsOpenFlags, ULONG fsOpenMode, EAOP2 *) {
    (void)cbFile;   // no preallocation: Linux files grow as they are written
    if (!name || !phf) return ERROR_INVALID_PARAMETER;
    const ULONG ifExists = fsOpenFlags & kActionIfExists;
    const ULONG ifNew = fsOpenFlags & kActionIfNew;
    if (ifExists > OPEN_ACTION_REPLACE_IF_EXISTS || (ifNew != 0 && ifNew != OPEN_ACTION_CREATE_IF_NEW))
        return ERROR_INVALID_PARAMETER;

    int flags = O_CLOEXEC | O_NOCTTY;
    switch (fsOpenMode & kAccessMask) {
    case OPEN_ACCESS_READONLY: flags |= O_RDONLY; break;
    case OPEN_ACCESS_WRITEONLY: flags |= O_WRONLY; break;
    case OPEN_ACCESS_READWRITE: flags |= O_RDWR; break;
    default: return ERROR_INVALID_ACCESS;
    }
    const ULONG share = fsOpenMode & kShareMask;
    if (share < OPEN_SHARE_DENYREADWRITE || share > OPEN_SHARE_DENYNONE) return ERROR_INVALID_ACCESS;
    const bool denyWrite = share == OPEN_SHARE_DENYWRITE || share == OPEN_SHARE_DENYREADWRITE;
    const bool denyRead = share == OPEN_SHARE_DENYREAD || share == OPEN_SHARE_DENYREADWRITE;

    struct stat st;
    const bool exists = sys_stat(name, &st) == 0;
    if (exists) {
        if (ifExists == OPEN_ACTION_FAIL_IF_EXISTS) return ERROR_OPEN_FAILED;
        if ((denyWrite || denyRead) && S_ISREG(st.st_mode) && ConflictingOpen(name, denyRead))
            return ERROR_SHARING_VIOLATION;
        if (ifExists == OPEN_ACTION_REPLACE_IF_EXISTS) flags |= O_TRUNC;
    } else if (errno != ENOENT) {
        return OsCodeFromErrno(errno);
    } else if (ifNew == OPEN_ACTION_CREATE_IF_NEW) {
        flags |= O_CREAT | O_EXCL;
    } else {
        return ParentExists(name) ? ERROR_OPEN_FAILED : ERROR_PATH_NOT_FOUND;
    }

    const mode_t mode = (ulAttribute & FILE_READONLY) ? 0444 : 0666;
    const int fd = sys_open(name, flags, mode);
    if (fd < 0) {
        if (errno == ENOENT) return ParentExists(name) ? ERROR_OPEN_FAILED : ERROR_PATH_NOT_FOUND;
        if (errno == EEXIST) return ERROR_OPEN_FAILED;   // made by someone else meanwhile
        return OsCodeFromErrno(errno);
    }
    *phf = static_cast<HFILE>(fd);
    if (pulAction) *pulAction = !exists ? ULONG{FILE_CREATED} : (flags & O_TRUNC) ? ULONG{FILE_TRUNCATED} : ULONG{FILE_EXISTED};
    return NO_ERROR;
}

APIRET DosQueryFileInfo(HFILE hf, ULONG ulInfoLevel, PVOID pInfo, ULONG cbInfoBuf) {
    if (APIRET rc = CheckInfoCall(hf, ulInfoLevel, pInfo, cbInfoBuf)) return rc;
    struct stat st;
    if (sys_fstat(static_cast<int>(hf), &st) != 0) return OsCodeFromErrno(errno);
    FILESTATUS3 info{};
    TimeToPacked(st.st_mtime, info.fdateLastWrite, info.ftimeLastWrite);
    TimeToPacked(st.st_atime, info.fdateLastAccess, info.ftimeLastAccess);
    info.fdateCreation = info.fdateLastWrite;
    info.ftimeCreation = info.ftimeLastWrite;
    info.cbFile = static_cast<ULONG>(st.st_size);
    info.cbFileAlloc = static_cast<ULONG>(st.st_blocks) * 512;
    info.attrFile = (S_ISDIR(st.st_mode) ? ULONG{FILE_DIRECTORY} : 0) | ((st.st_mode & S_IWUSR) ? 0 : ULONG{FILE_READONLY});
    std::memcpy(pInfo, &info, sizeof info);
    return NO_ERROR;
}

APIRET DosSetFileInfo(HFILE hf, ULONG ulInfoLevel, PVOID pInfo, ULONG cbInfoBuf) {
    if (APIRET rc = CheckInfoCall(hf, ulInfoLevel, pInfo, cbInfoBuf)) return rc;
    FILESTATUS3 info;
    std::memcpy(&info, pInfo, sizeof info);
    // Creation (checked, not kept), last access, last write. Each mktime
    // reads the zone file's status again, so a stamp equal to the one before
    // it takes that one's answer.
    const FDATE dates[3] = {info.fdateCreation, info.fdateLastAccess, info.fdateLastWrite};
    const FTIME clock[3] = {info.ftimeCreation, info.ftimeLastAccess, info.ftimeLastWrite};
    time_t when[3] = {};
    bool zero[3] = {};
    for (int i = 0; i < 3; ++i) {
        zero[i] = IsZero(dates[i], clock[i]);
        if (zero[i]) continue;
        if (i > 0 && !zero[i - 1] && SamePacked(dates[i], clock[i], dates[i - 1], clock[i - 1]))
            when[i] = when[i - 1];
        else if (!PackedToTime(dates[i], clock[i], when[i]))
            return ERROR_INVALID_PARAMETER;
    }
    struct timespec times[2];   // [0] last access, [1] last write
    for (int i = 0; i < 2; ++i) {
        times[i].tv_sec = zero[i + 1] ? 0 : when[i + 1];
        times[i].tv_nsec = zero[i + 1] ? UTIME_OMIT : 0;
    }
    if (sys_futimens(static_cast<int>(hf), times) != 0) return OsCodeFromErrno(errno);
    return NO_ERROR;
}

APIRET DosClose(HFILE hf) {
    if (hf > static_cast<HFILE>(0x7FFFFFFF)) return ERROR_INVALID_HANDLE;
    if (sys_close(static_cast<int>(hf)) != 0) return OsCodeFromErrno(errno);
    return NO_ERROR;
}

int DaysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

bool IsLocalMoment(FDATE d, FTIME t) {
    time_t when = 0;
    return PackedToTime(d, t, when);
}
