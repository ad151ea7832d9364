// The tool's exit codes, one per kind of outcome, as --help lists them.
#pragma once

enum ExitCode : int {
    kExitOk = 0,
    kExitNotInPool = 1,    // get: the pool exists, the name is not in it
    kExitUsage = 2,        // the command line is wrong
    kExitNoPool = 3,       // there is no pool
    kExitNoKeeper = 4,     // stop, or set without any pool: no keeper runs
    kExitKeeperRuns = 5,   // keep: another keeper already holds the pool
    kExitBadName = 6,      // the name is no REXX variable symbol, or names one element
    kExitOverLimit = 7,    // a name or a value over the pool's limits
    kExitFailed = 8,       // the library or the system refused (the message says how)
    kExitBadSetting = 9,   // KORVANE_POOL (or a setting beside it) cannot be used
    kExitUnreachable = 10, // the pool's server cannot be reached
    kExitBadDump = 11,     // restore: the file is no complete dump of a version this tool reads
};
