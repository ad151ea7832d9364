// A redis-server of a test's or a benchmark's own: a Unix socket in a
// private folder (and a loopback port when asked), its configuration in a
// file (a password never stands on its command line), stopped when the
// object goes. The one start of a server for the tests (redis_server.h,
// whose RedisServer fails the test when it does not start) and the
// benchmarks; it needs hiredis and no test framework.
#pragma once

#include "free_port.h"

#include <string>
#include <vector>

class RedisProcess {
public:
    struct Options {
        bool persist = false;       // append-only file, fsync on every write
        bool tcp = false;           // also listen on 127.0.0.1
        std::string password = "";  // requirepass, when not empty
        bool cluster = false;       // a cluster node (listens on 127.0.0.1 too)
        std::string extra = "";     // more lines for its configuration
        // TLS on its loopback port instead of plain TCP, with the files of
        // MakeTlsFiles() in this folder; tlsClients: a client certificate
        // is required.
        std::string tls = "";
        bool tlsClients = false;
        bool sentinel = false;      // a sentinel (redis-server --sentinel): give its monitor in extra
        int port = 0;               // the loopback port, when it must be known before (FreePort)
    };

    // Empty when redis-server can be run here, else why not (for GTEST_SKIP).
    static std::string Missing();

    RedisProcess();
    explicit RedisProcess(Options options);
    ~RedisProcess();
    RedisProcess(const RedisProcess &) = delete;
    RedisProcess &operator=(const RedisProcess &) = delete;

    // The first start answered; else what its log said.
    bool started() const { return started_; }
    std::string StartProblem() const;

    bool Start();       // (again) with the same folder and settings; true once it answers
    void Stop();        // SIGTERM, and wait
    void Kill();        // SIGKILL, and wait: nothing more is written
    void Pause();       // SIGSTOP: connections wait and nothing is answered
    void Resume();      // SIGCONT

    int pid() const { return pid_; }
    int port() const { return port_; }
    const std::string &folder() const { return dir_; }
    std::string UnixUrl() const { return "redis+unix://" + socket_; }
    std::string TcpUrl() const { return "redis://127.0.0.1:" + std::to_string(port_); }
    std::string TlsUrl(const std::string &host = "localhost") const {
        return "rediss://" + host + ":" + std::to_string(port_);
    }

    // One command on a connection of the test's own; the reply's strings
    // (an integer as its decimal, an array flattened), or {"ERR ..."}.
    std::vector<std::string> Command(const std::vector<std::string> &words) const;

private:
    Options options_;
    std::string dir_;
    std::string socket_;
    int port_ = 0;
    int pid_ = -1;
    bool started_ = false;
};
