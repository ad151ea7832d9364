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
// - Sharing. Linux has no share modes; what it can tell is which descriptors
//   of the processes this user may inspect (/proc/PID/fd: the user's own
//   processes, or all of them for root) refer to the file, and with which
//   access (/proc/PID/fdinfo). An open that denies writing (DENYWRITE,
//   DENYREADWRITE) fails with ERROR_SHARING_VIOLATION (32) when such a
//   descriptor is open for writing; one that denies reading (DENYREAD,
//   DENYREADWRITE) when one is open for reading. Linux cannot tell about
//   processes of other users (without privilege), other machines sharing the
//   file system, or a writable shared mapping whose descriptor was closed;
//   and it cannot deny anyone who opens the file after the check: the deny
//   holds only at the moment of the open.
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
//   (87): it is never normalised into another date.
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
