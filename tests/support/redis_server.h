// What the Redis tests share: their servers (redis_process.h), a cluster,
// TLS files, a proxy that loses what networks lose, and running scripts.
#pragma once

#include "redis_process.h"
#include "rexx_harness.h"
#include "trace_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A test's server: its test fails when it does not start.
class RedisServer : public RedisProcess {
public:
    RedisServer() : RedisServer(Options{}) {}
    explicit RedisServer(Options options) : RedisProcess(std::move(options)) {
        if (!started()) ADD_FAILURE() << StartProblem();
    }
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
