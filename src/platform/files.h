// Files: DosOpen, DosQueryFileInfo, DosSetFileInfo, DosClose (declared in
// services.h) on Linux file descriptors. An HFILE is the descriptor itself.
//
// DosOpen
// - Actions: OPEN_ACTION_OPEN_IF_EXISTS / REPLACE_IF_EXISTS / FAIL_IF_EXISTS
//   with OPEN_ACTION_CREATE_IF_NEW / FAIL_IF_NEW. A file that does not exist
//   with FAIL_IF_NEW answers ERROR_OPEN_FAILED (110), as OS/2 does; a missing
//   folder on the way answers ERROR_PATH_NOT_FOUND (3). Nothing is created
//   unless CREATE_IF_NEW is given. *pulAction receives FILE_EXISTED,
//   FILE_CREATED or FILE_TRUNCATED.
// - Access: OPEN_ACCESS_READONLY / WRITEONLY / READWRITE. OPEN_FLAGS_NOINHERIT
//   gives O_CLOEXEC (descriptors are close-on-exec in any case).
// - Sharing. Linux has no share modes. For a regular file, an open that
//   denies writing (DENYWRITE) fails with ERROR_SHARING_VIOLATION (32) while
//   any descriptor is open for writing, and one that denies reading
//   (DENYREAD, DENYREADWRITE) while any other descriptor is open at all. Each
//   is asked with one lease on a read-only probe descriptor (F_SETLEASE
//   F_RDLCK, F_WRLCK), which the kernel refuses exactly then. Where a lease
//   is not allowed (the caller neither owns the file nor has CAP_LEASE, a
//   network file system, leases switched off) or the probe cannot be opened,
//   the check is skipped and the open goes on. The kernel's answer covers
//   every process, of every user, on this machine; not other machines
//   sharing a network file system. The deny holds only at the moment of the
//   open: nobody is kept from opening the file afterwards.
//
// DosQueryFileInfo / DosSetFileInfo, level FIL_STANDARD only (else
// ERROR_INVALID_LEVEL 124), buffer of at least sizeof(FILESTATUS3) (else
// ERROR_BUFFER_OVERFLOW 111).
// - Stamps are local time. Linux keeps no settable creation stamp: a query
//   reports the last-write stamp as the creation stamp, and a set takes the
//   creation stamp only for validation. Last access and last write are set
//   (futimens). A stamp whose date and time are both 0 stays unchanged.
// - A packed date or time that is not a real one (day 0, day 30 of February,
//   month 13, hour 24, minute 60, two-second count 30, a local time that the
//   clock skips when summer time begins) answers ERROR_INVALID_PARAMETER
//   (87): it is never normalised into another date. A local time that
//   occurs twice (when summer time ends) is its first, summer-time moment.
// - A query reports stamps before 1980 as 1980-01-01 00:00:00 and after 2107
//   as 2107-12-31 23:59:58, the range the packed date can hold.
// - Size, allocation and attributes are reported (FILE_READONLY when the
//   owner may not write, FILE_DIRECTORY) and not changed by a set.
//
// Every errno is mapped by OsCodeFromErrno (errors.h).
#pragma once

#include "platform/services.h"

enum : ULONG {
    FILE_READONLY = 0x0001,
    FILE_DIRECTORY = 0x0010,
};

// Days of a month of the Gregorian calendar (month 1 to 12).
int DaysInMonth(int year, int month);

// Whether a packed date and time name a real moment of local time: a real
// day and time of day, not in the hour the clock skips when summer time
// begins. DosSetFileInfo refuses exactly the stamps for which this is false.
bool IsLocalMoment(FDATE d, FTIME t);
