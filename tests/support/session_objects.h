// What a test's session leaves behind in the system, and waiting for the
// children that tests fork.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// What this session has in /dev/shm, relative to /dev/shm: the objects in
// its folder ("korvane-UID-KEY/NAME"), or the folder itself ("korvane-UID-KEY/")
// when it stands empty.
std::vector<std::string> SessionObjectsLeft();

// Waits for a forked child; its exit status, or 128 + the signal that ended it.
int WaitChild(pid_t pid);
