// What the tool says on stderr, and the exit codes that go with the pool's
// answers, shared by its commands.
#pragma once

#include <string>

// Writes "korvane-pool: MESSAGE" to stderr and returns code.
int Say(int code, const std::string &message);

// A pool in shared memory ends with the processes that hold it; one on a
// server does not.
std::string NoPoolMessage();

// The library answered "2": on a server that may be the server's trouble
// rather than a missing pool. Returns 0 when it is not, else the exit code
// after saying the line the library traced (it names the server, never a
// secret).
int ServerTrouble();

// Checks a name given on the command line (an element of a stem only with
// elements); 0, or the exit code after saying why not.
struct PoolName;
int CheckedName(const std::string &given, PoolName *name, bool elements = false);

// The exit code of a KvSave, 0 when it was done, after saying what went
// wrong; what names what was saved.
struct PoolOutcome;
int SaveFailure(const PoolOutcome &o, const std::string &what);
