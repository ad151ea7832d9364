// The one table from Linux errno values to OS/2 return codes.
#pragma once

#include "platform/os2.h"

// `fallback` is the code for an errno that the table does not name.
APIRET OsCodeFromErrno(int err, APIRET fallback = ERROR_GEN_FAILURE);

// For sizing, reserving or mapping memory: a lack of space of any kind
// (ENOSPC, EDQUOT, EFBIG, ENOMEM) is ERROR_NOT_ENOUGH_MEMORY, as callers of
// the memory services expect; other errors as OsCodeFromErrno.
APIRET OsCodeForMemory(int err);
