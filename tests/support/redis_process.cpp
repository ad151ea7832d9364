/*
 * Writes a redis-server configuration into a private folder, forks the server on it and talks to
 * it over its Unix socket through hiredis. Folder, socket path and port are settled once in the
 * constructor, so a later start finds the same files, and the same data when persistence is on.
 * The child's pid is the state that the control methods share: they act only while it is positive,
 * and reaping the child sets it back to -1. Each command opens a connection of its own, so nothing
 * has to be reconnected after a restart.
 */
#include "redis_process.h"

#include "rexx_harness.h"

#include <hiredis/hiredis.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

bool OnPath(const char *program) {
    const char *path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The last entry has no colon after it and is tried too: for "/usr/bin:/bin" the ends are 8
    // and 13, and start 14 then ends the loop.
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        const std::string candidate = p.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace


std::string RedisProcess::Missing() {
    return OnPath("redis-server") ? "" : "redis-server is not installed (scripts/setup.sh --test installs it)";
}

RedisProcess::RedisProcess() : RedisProcess(Options{}) {}

RedisProcess::RedisProcess(Options options) : options_(std::move(options)) {
    dir_ = TempFolder();
    socket_ = dir_ + "/redis.sock";
    // A port the caller chose wins. Without one, and with no option that needs loopback, port_
    // stays 0, which the configuration passes on and redis-server takes as "no TCP listener".
    if (options_.port) port_ = options_.port;
    else if (options_.tcp || options_.cluster || options_.sentinel || !options_.tls.empty()) port_ = FreePort();
    std::ofstream conf(dir_ + "/redis.conf");
    if (!options_.tls.empty())
        conf << "port 0\ntls-port " << port_ << "\ntls-cert-file " << options_.tls << "/server.pem\n"
             << "tls-key-file " << options_.tls << "/server.key\ntls-ca-cert-file " << options_.tls << "/ca.pem\n"
             << "tls-auth-clients " << (options_.tlsClients ? "yes" : "no") << "\n";
    else
        conf << "port " << port_ << "\n";
    conf << "bind 127.0.0.1\n"
         << "unixsocket " << socket_ << "\n"
         << "unixsocketperm 700\n"
         << "dir " << dir_ << "\n"
         << "logfile " << dir_ << "/redis.log\n"
         << "daemonize no\n"
         << "save \"\"\n";
    if (options_.persist) conf << "appendonly yes\nappendfsync always\n";
    else conf << "appendonly no\n";
    if (!options_.password.empty()) conf << "requirepass " << options_.password << "\n";
    if (options_.cluster)
        // The bus port is set too: the default (port + 10000) may lie beyond 65535.
        conf << "cluster-enabled yes\ncluster-port " << FreePort() << "\ncluster-config-file " << dir_
             << "/nodes.conf\ncluster-node-timeout 5000\n";
    conf << options_.extra;
    conf.close();
    started_ = Start();
}

std::string RedisProcess::StartProblem() const {
    std::ifstream log(dir_ + "/redis.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    return "redis-server did not start in " + dir_ + ":\n" + text;
}

RedisProcess::~RedisProcess() { Stop(); }

bool RedisProcess::Start() {
    if (pid_ > 0) return true;
    // A server ended by SIGKILL leaves its socket file behind; removing it means that whatever
    // answers on this path is the new server.
    unlink(socket_.c_str());
    const std::string conf = dir_ + "/redis.conf";
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);   // a terminal's Ctrl-C stops the test, not this server by itself
        if (options_.sentinel)
            execlp("redis-server", "redis-server", conf.c_str(), "--sentinel", static_cast<char *>(nullptr));
        else
            execlp("redis-server", "redis-server", conf.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    pid_ = pid;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        const std::vector<std::string> r = Command({"PING"});
        // NOAUTH counts as an answer as well: the server is up and merely wants a password.
        if (!r.empty() && (r[0] == "PONG" || r[0].rfind("NOAUTH", 0) == 0)) return true;
        // A child that has already ended, for instance over a bad configuration or a failed exec,
        // is reaped here instead of being polled for the full 20 seconds. When the time runs out
        // instead, pid_ is kept, so that Stop can still end the child.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void RedisProcess::Stop() {
    if (pid_ <= 0) return;
    // A paused process does not act on SIGTERM until it is continued, and the waitpid below would
    // block. Kill needs no such step, because SIGKILL also ends a stopped process.
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void RedisProcess::Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void RedisProcess::Pause() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
}

void RedisProcess::Resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
}

namespace {

// Walks nested arrays depth first, so the strings keep the reply's order but lose its nesting: [1,
// ["a", nil]] becomes "1", "a", "(nil)". An empty array adds nothing.
void Flatten(const redisReply *r, std::vector<std::string> *out) {
    switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR: out->emplace_back(r->str, r->len); break;
    case REDIS_REPLY_INTEGER: out->push_back(std::to_string(r->integer)); break;
    case REDIS_REPLY_NIL: out->push_back("(nil)"); break;
    case REDIS_REPLY_ARRAY:
        for (size_t i = 0; i < r->elements; ++i) Flatten(r->element[i], out);
        break;
    default: break;
    }
}

}  // namespace

// The result is empty when the connection fails or no reply comes within the timeout, and also
// when the reply is an empty array, so callers cannot tell these apart.
std::vector<std::string> RedisProcess::Command(const std::vector<std::string> &words) const {
    std::vector<std::string> out;
    redisContext *c = redisConnectUnixWithTimeout(socket_.c_str(), timeval{2, 0});
    if (!c || c->err) {
        if (c) redisFree(c);
        return out;
    }
    redisSetTimeout(c, timeval{5, 0});
    auto run = [&](const std::vector<std::string> &w) -> redisReply * {
        std::vector<const char *> argv;
        std::vector<size_t> lens;
        for (const std::string &s : w) {
            argv.push_back(s.data());
            // Lengths go along with the pointers, so a word may hold spaces or NUL bytes.
            lens.push_back(s.size());
        }
        return static_cast<redisReply *>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    };
    if (!options_.password.empty()) {
        // The answer to AUTH is dropped; a refused password shows in the reply to the command
        // itself.
        if (redisReply *a = run({"AUTH", options_.password})) freeReplyObject(a);
    }
    if (redisReply *r = run(words)) {
        Flatten(r, &out);
        freeReplyObject(r);
    }
    redisFree(c);
    return out;
}
