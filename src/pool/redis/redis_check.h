// What a call does after its batch failed: send it again once, ask the
// server whether a write whose answer was lost was applied, or answer "2".
//
// A batch that never fully left (nothing sent, or a write failed) cannot
// have run: EXEC is its last command. A read may always be sent again. A
// write whose whole batch left may have run: a new connection sets the old
// connection's fence, which the old one WATCHed since before the batch was
// sent, so that a transaction still on its way is dropped when it comes;
// then the old connection's token says whether it ran. Only when no
// server answers the check does the answer stay unknown (kResultUntold,
// traced so), never "2", which means that the write was not applied.
#pragma once

#include "pool/redis/redis_link.h"

enum class AfterFailure {
    Answer2,     // the call answers "2" (the trace says why)
    SendAgain,   // the link holds a new connection: send the batch again
    Applied,     // a write whose answer was lost: the server holds it
    Untold,      // a write whose answer was lost, and no server could say
};

// `attempt` is 0 for the first sending, 1 for the one sent again.
AfterFailure Recover(RedisLink *link, int attempt, bool write, const char *what);

// The next write number of the link's connection, for a write to set as
// its token in its own transaction (SET token number PX life).
std::string NextWriteNumber(RedisLink *link);
// Appends that SET of the token.
bool AppendToken(RedisLink *link);
