// Finding the pool's server and logging in.
//
// - A server, or a list of them: each is tried in turn (from the one that
//   served this process last), each within the connect time-out; a server
//   that says it is a replica is used only when no master answers. In a
//   Redis Cluster, a node that does not hold the pool's slot answers the
//   first request with MOVED and the node that does, and the connection
//   goes there; while the slot moves, a node answers ASK and the node it
//   moves to, and the connection goes there and says ASKING before each
//   request (redis_link.h).
// - Sentinel: the sentinels are asked in turn for the master's address, and
//   the master must say that it is one; while a failover is under way the
//   sentinels are asked again, until the connect time-out has passed.
//
// Logging in is one round trip: AUTH (when a password is set), SELECT (when
// the database is not 0), ROLE, a probe of the pool's slot, and the WATCH of
// the connection's fence (redis_link.h).
#pragma once

#include "pool/redis/redis_config.h"
#include "pool/redis/redis_trouble.h"
#include "pool/redis/redis_wire.h"

#include <string>

// A logged-in connection to the pool's server, or null after tracing why
// (*kind: Unreachable, or Refused when a server refused the login). `avoid`
// is a server of the list to try last (one that just said it is no master),
// or -1.
RedisConnection *ConnectToPool(const RedisConfig &c, int avoid, RedisTrouble *kind);
// A logged-in connection to the cluster node that a MOVED or an ASK named
// (with asking, every request on it goes with ASKING), following MOVED
// from there; `like` is the connection that was told, whose place in the
// list the new one takes. Null after tracing why.
RedisConnection *ConnectToNode(const RedisConfig &c, const RedisAddress &node, bool asking,
                               const RedisConnection &like, RedisTrouble *kind);
// The node of "MOVED <slot> <host>:<port>" or "ASK <slot> <host>:<port>".
bool RedirectTarget(const std::string &error, RedisAddress *node);
void CloseConnection(RedisConnection *conn);
// In a forked child: frees the parent's connection without a byte sent.
void AbandonConnection(RedisConnection *conn);

// The command in the protocol's form, appended to out.
void FormatCommand(std::string &out, const RedisArgs &args);

// An error text with any occurrence of the password cut out: servers do not
// echo it, and this makes sure no trace line ever does.
std::string Scrubbed(const RedisConfig &c, std::string text);
