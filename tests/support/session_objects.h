// What a test's session leaves behind in the system, and waiting for the
// children that tests fork.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// The names of this session's objects in /dev/shm (ShmPrefix), if any.
std::vector<std::string> SessionObjectsLeft();

// Waits for a forked child; its exit status, or 128 + the signal that ended it.
int WaitChild(pid_t pid);
