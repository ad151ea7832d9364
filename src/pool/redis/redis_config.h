// The Redis engine's settings, all read once per process from the
// environment (docs/redis.md is the user's page for them):
//
// - KORVANE_POOL, one of
//     redis://[user@]host[:port][,host[:port]...][/db]     TCP, port 6379
//     rediss://[user@]host[:port][,host[:port]...][/db]    TCP with TLS
//     redis+unix:///path/to/socket                          a Unix socket
//     redis-sentinel://[user@]host[:port][,...]/MASTER[/db] the master that
//                                                          these sentinels name
//                                                          (port 26379)
//   Several hosts are tried in turn (cluster seeds, or a primary and its
//   standby). Any may end in ?key=value&...: db=N, timeout=MS (each wait for
//   the server, default 5000) and connect_timeout=MS (connecting to one
//   server and logging in, default 2000). A password in the URL
//   (user:secret@) is refused, so that a secret never stands in a setting
//   that shells, logs and process listings show.
// - KORVANE_POOL_PASSWORD_FILE: a file whose first line is the password
//   (AUTH). KORVANE_POOL_PASSWORD, which put the password itself into the
//   environment (that `ps e` and /proc/PID/environ show), is refused.
// - KORVANE_POOL_CA_FILE, KORVANE_POOL_CERT_FILE, KORVANE_POOL_KEY_FILE: with
//   rediss:// only, the CA that the server's certificate must lead to (the
//   system's CAs when unset) and a client certificate with its key.
// - KORVANE_POOL_NAME: the pool's name, by default the user's login name
//   (else uid-N). Letters, digits and . _ - @ only. Every key of the pool
//   is korvane:{NAME}:..., one hash slot in a Redis Cluster.
#pragma once

#include <string>
#include <vector>

enum class RedisMode { Tcp, Tls, Unix, Sentinel };

// One place to connect to: a TCP host and port, or a Unix socket's path.
struct RedisAddress {
    bool unixSocket = false;
    std::string host;            // a name or an address (IPv6 without brackets)
    int port = 0;
    std::string path;            // with unixSocket
    // "host:port", "[::1]:port" or the path, as traces name it.
    std::string Label() const;
};

struct RedisConfig {
    RedisMode mode = RedisMode::Tcp;
    std::vector<RedisAddress> servers;   // the servers in turn, or the sentinels
    std::string masterName;              // with Sentinel
    std::string user;                    // AUTH user, or empty for the default user
    int db = 0;
    int connectTimeoutMs = 2000;
    int commandTimeoutMs = 5000;
    std::string password;                // empty when none is set
    std::string passwordSource;          // the variable it came from, for messages
    std::string caFile, certFile, keyFile;   // TLS; empty when not set
    std::string poolName;
    std::string server;                  // the setting as traces name it: no password, ever
    std::string scheme;                  // "redis://", "rediss://", ...
    std::string prefix;                  // "korvane:{NAME}:"
};

// Reads the settings; false with a problem to trace (which holds no secret).
bool ReadRedisConfig(const char *setting, RedisConfig *out, std::string *problem);
