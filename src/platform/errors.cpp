/*
 * Translates errno values with two stateless switches: the general one holds the table, and the
 * memory one answers lack of space itself and hands every other value on to it.
 */
#include "platform/errors.h"

#include <cerrno>

APIRET OsCodeFromErrno(int err, APIRET fallback) {
    switch (err) {
    // Zero gives NO_ERROR whatever the fallback, so pass only the errno of a call that failed.
    case 0: return NO_ERROR;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case ELOOP: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM:
    case ENOSPC: return ERROR_NOT_ENOUGH_MEMORY;
    case EDQUOT: return ERROR_DISK_FULL;
    case EFBIG: return ERROR_DISK_FULL;
    case ETXTBSY:
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ERANGE: return ERROR_INVALID_PARAMETER;
    case EOVERFLOW: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINTR: return ERROR_INTERRUPT;
    case EAGAIN: return ERROR_BUSY;
    case EIO: return ERROR_GEN_FAILURE;
    case EFAULT: return ERROR_INVALID_ADDRESS;
    case ESRCH: return ERROR_INVALID_THREADID;
    case ECONNREFUSED: return ERROR_QUE_NAME_NOT_EXIST;
    case ENOTSOCK: return ERROR_QUE_NAME_NOT_EXIST;
    case ENOBUFS: return ERROR_QUE_NO_MEMORY;
    case EOWNERDEAD: return ERROR_SEM_OWNER_DIED;
    default: return fallback;
    }
}

// EDQUOT shows the difference: ERROR_DISK_FULL from the general table, ERROR_NOT_ENOUGH_MEMORY
// from here.
APIRET OsCodeForMemory(int err) {
    switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    // EACCES still gives ERROR_ACCESS_DENIED; only an errno that the general table lacks takes
    // this fallback.
    default: return OsCodeFromErrno(err, ERROR_NOT_ENOUGH_MEMORY);
    }
}
