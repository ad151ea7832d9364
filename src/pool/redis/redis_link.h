// The connection to the pool's server and the batches of commands sent on it.
//
// A call takes a link: the process's idle connection when it is still good
// (a server that restarted or closed an idle connection is noticed before
// anything is sent), else a new one (redis_connect.h). It sends its
// commands as one pipelined batch and reads every reply, each wait bounded
// by the command time-out. A failure is traced once, naming the server
// (never the password), and the link is closed; what the failure means for
// the call (could the server have run it?) is kept in the link, for the
// call to decide whether to send again or to ask the server what it holds
// (redis_check.h). A healthy link is kept for the next call of the process;
// a forked child never uses its parent's.
//
// Links are not shared: each call has its own, so threads need no lock
// around a link (only around the one idle slot).
#pragma once

#include "pool/redis/redis_config.h"
#include "pool/redis/redis_socket.h"
#include "pool/redis/redis_wire.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <sys/types.h>
#include <vector>

// What became of a link's batch.
enum class LinkFault {
    None,
    Unreachable,   // no server could be had
    Refused,       // the server answered a command with an error
    // The server is not, or not yet, where the pool is served; nothing ran.
    Moved,         // MOVED: a cluster node that does not hold the slot; redirect names the one that does
    Asked,         // ASK: the slot is moving; this request goes to redirect, after ASKING
    Busy,          // TRYAGAIN, LOADING, CLUSTERDOWN, MASTERDOWN: the same place, a moment later
    ReadOnly,      // READONLY: a replica; another server of the list may be the master
    Aborted,       // EXEC ran nothing: a WATCHed key changed
    Closed,        // the connection was closed or reset
    TimedOut,      // the server did not answer within the command time-out
    Broken,        // any other failure of the connection
};

struct RedisLink {
    const RedisConfig *config = nullptr;
    RedisConnection *conn = nullptr;
    std::string out;         // commands formatted and not yet written
    size_t pending = 0;      // replies owed for commands appended
    bool failed = false;     // traced; the link goes when given back
    LinkFault fault = LinkFault::None;
    // At the failure: every byte of the batch had been written, so the
    // server may have run all of it. Otherwise EXEC never left, and a
    // transaction in the batch cannot have run.
    bool allWritten = false;
    bool reused = false;     // the connection was kept from an earlier call
    bool inMulti = false;    // a MULTI appended and its EXEC not yet
    // Which replies owed are of an ASKING the link added (not the caller's).
    std::deque<bool> added;
    RedisAddress redirect;   // with Moved and Asked
    // A call that follows a slot on the move (Moved, Asked, Busy) goes on
    // until the command time-out has passed since the first redirection.
    int redirects = 0;
    std::chrono::steady_clock::time_point settleBy{};
};

// False after tracing why no link could be had (fault Unreachable or
// Refused). With `avoid` (a server of the list that said it is no master)
// a new connection is made, trying that server last.
bool TakeLink(const RedisConfig &config, RedisLink *link, int avoid = -1);
// Keeps a healthy link for the next call; closes a failed one.
void GiveLink(RedisLink *link);
// Closes the link's connection now, whatever became of it.
void DropLink(RedisLink *link);
// Closes the idle link (KvDropFuncs).
void CloseIdleLinks();

// Appends one command to the batch (copied at once: the words may go).
bool Append(RedisLink *link, const RedisArgs &args);
// Appends the WATCH of the connection's fence that ends every batch: EXEC
// ends all WATCHes, and the next call's transaction must already be
// covered when it is sent.
bool AppendFenceWatch(RedisLink *link);
// Sends what is buffered once it is large, so that a long batch does not sit
// in memory whole.
bool FlushIfLarge(RedisLink *link);

// The replies of a batch, freed with it.
struct RedisReplies {
    std::vector<redisReply *> items;
    RedisReplies() = default;
    RedisReplies(const RedisReplies &) = delete;
    RedisReplies &operator=(const RedisReplies &) = delete;
    ~RedisReplies();
};

// Sends the rest of the batch and reads every reply owed. False after
// tracing when the link failed or a reply is an error (what refused it is
// traced with `what`).
bool ReadReplies(RedisLink *link, RedisReplies *out, const char *what);

// Traces the failure of a call's link in the one form every call uses.
void TraceLinkFailure(RedisLink *link, IoStatus status, const char *what);
// True when EXEC ran every command; traces the first failure otherwise
// (an EXEC that ran nothing sets the fault Aborted).
bool ExecRan(RedisLink *link, const redisReply *exec, const char *what);

// How long a token and a fence stay on the server: longer than any call
// and its check can take with these settings.
int TokenLifeMs(const RedisConfig &c);
