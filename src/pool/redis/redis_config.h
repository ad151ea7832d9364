// The Redis engine's settings, all read once per process from the
// environment:
//
// - KORVANE_POOL: redis://[user@]host[:port][/db] (TCP, port 6379 when not
//   given, db 0) or redis+unix:///path/to/socket (a Unix socket). Either may
//   end in ?key=value&...: db=N (the database number, also for TCP),
//   timeout=MS (each command, default 5000) and connect_timeout=MS (default
//   2000). A password in the URL (user:secret@) is refused, so that a secret
//   never stands in a setting that shells, logs and process listings show.
// - KORVANE_POOL_PASSWORD_FILE: a file whose first line is the password
//   (AUTH); else KORVANE_POOL_PASSWORD: the password itself. Neither is ever
//   traced or named with its value; the file wins when both are set.
// - KORVANE_POOL_NAME: the pool's name, by default the user's login name
//   (else uid-N). Letters, digits and . _ - @ only. Every key of the pool
//   is korvane:{NAME}:..., one hash slot in a Redis Cluster.
#pragma once

#include <string>

struct RedisConfig {
    bool unixSocket = false;
    std::string path;            // the socket, with unixSocket
    std::string host;            // with TCP
    int port = 6379;
    std::string user;            // AUTH user, or empty for the default user
    int db = 0;
    int connectTimeoutMs = 2000;
    int commandTimeoutMs = 5000;
    std::string password;        // empty when none is set
    std::string passwordSource;  // the variable it came from, for messages
    std::string poolName;
    std::string server;          // the server as traces name it: no password, ever
    std::string prefix;          // "korvane:{NAME}:"
};

// Reads the settings; false with a problem to trace (which holds no secret).
bool ReadRedisConfig(const char *setting, RedisConfig *out, std::string *problem);
