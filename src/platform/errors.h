// The one table from Linux errno values to OS/2 return codes.
#pragma once

#include "platform/os2.h"

// `fallback` is the code for an errno that the table does not name.
APIRET OsCodeFromErrno(int err, APIRET fallback = ERROR_GEN_FAILURE);
