// What went wrong in this thread's last pool call on Redis, for the trace
// and for a tool that shows the reason itself (korvane-pool).
#pragma once

#include <string>

enum class RedisTrouble {
    None,          // the call met no trouble of the server's (it may have found no pool)
    Unreachable,   // no server could be reached
    Refused,       // a server refused the password, a command or the setting
    Failed,        // a connection failed or timed out during the call
};

// Forgets the last call's trouble: every pool call starts with it.
void ClearRedisTrouble();
// Traces a line (a printf format ending in a newline) and keeps it as the
// call's trouble.
__attribute__((format(printf, 2, 3))) void TraceTrouble(RedisTrouble kind, const char *format, ...);
// The trouble of this thread's last call, and its line without the newline.
RedisTrouble LastRedisTrouble(std::string *line);
