// One row of a table of planned faults: the system call that fails, the
// errno it fails with, and the OS/2 code the service must answer.
#pragma once

#include "platform/os2.h"
#include "platform/syscalls.h"

struct FaultCase {
    Sys call;
    int err;
    APIRET rc;
};
