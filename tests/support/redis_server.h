// A redis-server of a test's own: a Unix socket in a private folder (and a
// loopback port when asked), its configuration in a file (a password never
// stands on its command line), stopped when the object goes.
#pragma once

#include "free_port.h"
#include "rexx_harness.h"
#include "trace_capture.h"

#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

class RedisServer {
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

    RedisServer();
    explicit RedisServer(Options options);
    ~RedisServer();
    RedisServer(const RedisServer &) = delete;
    RedisServer &operator=(const RedisServer &) = delete;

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
};

// A Redis Cluster of the test's own: its nodes are RedisServers, each with
// every slot's master on one of them (no replicas), made with
// `redis-cli --cluster create`.
class RedisCluster {
public:
    explicit RedisCluster(int nodes = 3);
    bool ok() const { return ok_; }   // every node says cluster_state:ok
    RedisServer &node(size_t i) { return *nodes_[i]; }
    size_t size() const { return nodes_.size(); }
    int SlotOf(const std::string &key) const;
    // The node that serves a slot now.
    size_t Holder(int slot) const;
    // Moves a slot to another node as resharding does (IMPORTING and
    // MIGRATING, MIGRATE of its keys, then NODE on every node), pausing
    // between its keys so that requests meet the slot half moved. False
    // after ADD_FAILURE.
    bool MoveSlot(int slot, size_t to, int pauseMs);

private:
    std::string Id(size_t i) const;
    std::vector<std::unique_ptr<RedisServer>> nodes_;
    bool ok_ = false;
};


// A test CA (ca.pem), a server certificate it signed for the name localhost
// only (server.pem, server.key), a client certificate (client.pem,
// client.key) and another CA that signed none of them (other-ca.pem), made
// with openssl in a fresh folder, which is returned ("" after a failure).
std::string MakeTlsFiles();

// Sets environment variables for the length of a scope (for the regina
// processes a test starts), and puts the old values back. A name may come
// twice: the later value stands.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> values)
        : ScopedEnv(std::vector<std::pair<std::string, std::string>>(values)) {}
    explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> values);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

// A loopback TCP proxy in front of a server, which a test makes lose what
// networks lose. Arm() changes the connections open at that moment; a
// connection made later passes everything (the engine's check of a lost
// answer goes through it), or does as ArmLater() said.
class RedisProxy {
public:
    enum class Mode {
        Pass,
        DropReplies,       // requests reach the server, its replies are lost
        HoldRequests,      // requests wait in the proxy until Release()
        CutBeforeServer,   // the next request is lost and the connection closed
        CutAfterForward,   // the next request reaches the server, then the connection is closed
        DropAll,           // nothing passes either way
    };
    explicit RedisProxy(int targetPort);
    ~RedisProxy();
    RedisProxy(const RedisProxy &) = delete;
    RedisProxy &operator=(const RedisProxy &) = delete;

    std::string Url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
    void Arm(Mode mode);
    void ArmLater(Mode mode);   // the mode of the connections made from now on
    void Release();   // held requests go on to the server (even after their client has gone)

    struct Link;

private:
    void Serve(Link *link);
    int target_ = 0;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> release_{false};
    std::atomic<Mode> later_{Mode::Pass};
    std::mutex mutex_;
    std::vector<Link *> links_;
    std::vector<std::thread> threads_;
};

// What the Redis tests share: running a script that has made the functions
// known, what it said, and the trace lines that came.
ProcessOutcome RunPoolScript(const std::string &body, const std::vector<std::string> &args = {});
StartedProcess StartPoolScript(const std::string &body);
std::string SaidBy(const ProcessOutcome &r);   // stdout without its last newlines
// The lines the trace has received, without their prefix, a long line
// joined with its "cont: " lines; waits a little for the first.
std::vector<std::string> TraceLines(TraceCapture &trace);
bool AnyLineStarts(const std::vector<std::string> &lines, const std::string &start);
bool AnyLineHolds(const std::vector<std::string> &lines, const std::string &part);

// Meeting points between a running script and its test: the script
// signals with a file and waits for one.
class ScriptGate {
public:
    ScriptGate();
    std::string Signal(const std::string &name) const;    // REXX: makes the file
    std::string WaitFor(const std::string &name) const;   // REXX: waits for the file
    // Waits for the script's file; false at once when process `pid` has ended.
    bool Reached(const std::string &name, double seconds, int pid = -1) const;
    void Open(const std::string &name) const;                      // makes the file the script waits for

private:
    std::string dir_;
};

#define NEED_REDIS()                                                                           \
    do {                                                                                       \
        if (const std::string why = RedisServer::Missing(); !why.empty()) GTEST_SKIP() << why; \
    } while (0)
