// The OS/2 control-program services the library is written against, provided
// on Linux by this layer with OS/2's return codes. Each group's promise is in
// the header that declares it; this one holds the shared types and codes.
#pragma once

#include <rexxsaa.h>   // ULONG, LONG, PVOID, APIRET: the host's own basic types

#include <cstdint>

typedef ULONG HQUEUE;
typedef ULONG HMTX;
typedef ULONG HFILE;
typedef ULONG PID;
typedef ULONG TID;
typedef ULONG *PHQUEUE;
typedef ULONG *PHMTX;
typedef ULONG *PHFILE;
typedef ULONG *PPID;
typedef ULONG BOOL32;

// Return codes, as OS/2 numbers them.
enum : APIRET {
    NO_ERROR = 0,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    ERROR_TOO_MANY_OPEN_FILES = 4,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_INVALID_ACCESS = 12,
    ERROR_NOT_READY = 21,
    ERROR_WRITE_FAULT = 29,
    ERROR_SHARING_VIOLATION = 32,
    ERROR_FILE_EXISTS = 80,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_INTERRUPT = 95,
    ERROR_SEM_OWNER_DIED = 105,
    ERROR_DISK_FULL = 112,
    ERROR_BUFFER_OVERFLOW = 111,
    ERROR_INSUFFICIENT_BUFFER = 122,
    ERROR_INVALID_NAME = 123,
    ERROR_INVALID_LEVEL = 124,
    ERROR_BUSY = 170,
    ERROR_ALREADY_EXISTS = 183,
    ERROR_FILENAME_EXCED_RANGE = 206,
    ERROR_INVALID_PRIORITY = 307,
    ERROR_INVALID_PDELTA = 304,
    ERROR_INVALID_PCLASS = 305,
    ERROR_INVALID_SCOPE = 306,
    ERROR_INVALID_THREADID = 309,
    ERROR_QUE_DUPLICATE = 332,
    ERROR_QUE_NO_MEMORY = 334,
    ERROR_QUE_INVALID_HANDLE = 337,
    ERROR_QUE_NAME_NOT_EXIST = 343,
    ERROR_QUE_WRITE_FAILED = 345,   // this layer's code for a refused send
    ERROR_INVALID_ADDRESS = 487,
    ERROR_SEM_NOT_FOUND = 187,
    ERROR_NOT_OWNER = 288,
    ERROR_DUPLICATE_NAME = 285,   // a semaphore name in use
    ERROR_TOO_MANY_HANDLES = 291,
    ERROR_SEM_BUSY = 301,
    ERROR_TIMEOUT = 640,
    ERROR_OPEN_FAILED = 110,
    ERROR_GEN_FAILURE = 31,
};

// Memory flags (DosAllocMem, DosAllocSharedMem, DosGiveSharedMem, DosGetNamedSharedMem).
enum : ULONG {
    PAG_READ = 0x0001,
    PAG_WRITE = 0x0002,
    PAG_EXECUTE = 0x0004,
    PAG_GUARD = 0x0008,
    PAG_COMMIT = 0x0010,
    OBJ_TILE = 0x0040,
    OBJ_GETTABLE = 0x0100,
    OBJ_GIVEABLE = 0x0200,
    // Ours, not OS/2's: a named segment made for the group of the session's
    // holders (named_memory.h), in the same step as it is made.
    OBJ_GROUP = 0x00010000,
};

// Semaphores.
constexpr ULONG SEM_INDEFINITE_WAIT = 0xFFFFFFFFu;
constexpr ULONG SEM_IMMEDIATE_RETURN = 0;
constexpr ULONG DC_SEM_SHARED = 0x01;

// DosSetPriority scope and classes.
enum : ULONG {
    PRTYS_PROCESS = 0,
    PRTYS_PROCESSTREE = 1,
    PRTYS_THREAD = 2,
    PRTYC_NOCHANGE = 0,
    PRTYC_IDLETIME = 1,
    PRTYC_REGULAR = 2,
    PRTYC_TIMECRITICAL = 3,
    PRTYC_FOREGROUNDSERVER = 4,
};
constexpr LONG PRTYD_MINIMUM = -31;
constexpr LONG PRTYD_MAXIMUM = 31;

// DosOpen.
enum : ULONG {
    FILE_NORMAL = 0x0000,
    OPEN_ACTION_FAIL_IF_EXISTS = 0x0000,
    OPEN_ACTION_OPEN_IF_EXISTS = 0x0001,
    OPEN_ACTION_REPLACE_IF_EXISTS = 0x0002,
    OPEN_ACTION_FAIL_IF_NEW = 0x0000,
    OPEN_ACTION_CREATE_IF_NEW = 0x0010,
    OPEN_ACCESS_READONLY = 0x0000,
    OPEN_ACCESS_WRITEONLY = 0x0001,
    OPEN_ACCESS_READWRITE = 0x0002,
    OPEN_SHARE_DENYREADWRITE = 0x0010,
    OPEN_SHARE_DENYWRITE = 0x0020,
    OPEN_SHARE_DENYREAD = 0x0030,
    OPEN_SHARE_DENYNONE = 0x0040,
    OPEN_FLAGS_NOINHERIT = 0x0080,
    FILE_EXISTED = 1,
    FILE_CREATED = 2,
    FILE_TRUNCATED = 3,
    FIL_STANDARD = 1,
};
