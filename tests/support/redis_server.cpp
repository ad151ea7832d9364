/*
 * Supplies what Redis tests need around a server: a cluster whose slots can be moved key by key,
 * throwaway TLS certificates, environment values restored at the end of a scope, files on which a
 * script and its test wait for each other, and a loopback proxy that can withhold, drop or cut
 * traffic. Failures are reported to GoogleTest without ending the test, so callers also have to
 * look at the returned value or state. The proxy uses one accepting thread and one more per
 * connection, and the test steers them through modes and flags that they look at on each round.
 */
#include "redis_server.h"

#include "rexx_harness.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

RedisCluster::RedisCluster(int nodes) {
    std::vector<std::string> create{"redis-cli", "--cluster", "create"};
    for (int i = 0; i < nodes; ++i) {
        nodes_.push_back(std::make_unique<RedisServer>(RedisServer::Options{.cluster = true}));
        create.push_back("127.0.0.1:" + std::to_string(nodes_.back()->port()));
    }
    create.push_back("--cluster-yes");
    const ProcessOutcome made = WaitProcess(StartProgram(create), 60);
    if (made.exitCode != 0) {
        ADD_FAILURE() << "redis-cli could not make the cluster:\n" << made.out << made.err;
        return;
    }
    // A successful redis-cli does not mean that every node already sees the whole cluster, so each
    // one is polled until it says so. The 30 seconds are one deadline for all nodes together, and
    // ok_ is set only after the last has agreed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (const auto &n : nodes_) {
        for (;;) {
            const std::vector<std::string> info = n->Command({"CLUSTER", "INFO"});
            if (!info.empty() && info[0].find("cluster_state:ok") != std::string::npos) break;
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "the cluster is not ok on port " << n->port();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ok_ = true;
}

std::string RedisCluster::Id(size_t i) const {
    const std::vector<std::string> id = nodes_[i]->Command({"CLUSTER", "MYID"});
    return id.empty() ? "" : id[0];
}

// The slot is computed from the key alone, so any node can answer, whichever one holds it. Asking
// the server keeps its hash tag rules out of this code; -1 means that no answer came.
int RedisCluster::SlotOf(const std::string &key) const {
    const std::vector<std::string> slot = nodes_[0]->Command({"CLUSTER", "KEYSLOT", key});
    return slot.empty() ? -1 : std::atoi(slot[0].c_str());
}

// Asks each node about itself rather than trusting one node's view of the others. The result is an
// index into nodes_, or nodes_.size() when no node claims the slot, which callers must check
// before using it.
size_t RedisCluster::Holder(int slot) const {
    for (size_t i = 0; i < nodes_.size(); ++i) {
        const std::vector<std::string> nodes = nodes_[i]->Command({"CLUSTER", "NODES"});
        if (nodes.empty()) continue;
        // The node's own line carries "myself" and its slot ranges.
        std::istringstream lines(nodes[0]);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("myself") == std::string::npos) continue;
            // id address flags master ping pong epoch link, then its slots.
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string x; words >> x;) w.push_back(x);
            // Words 0 to 7 are the fixed fields. A range such as "0-5460" gives first 0 and last
            // 5460; a lone "5461" has no dash and is both first and last.
            for (size_t k = 8; k < w.size(); ++k) {
                // Bracketed words describe slots being imported or migrated, not slots that are
                // owned.
                if (w[k][0] == '[') continue;
                const size_t dash = w[k].find('-');
                const int first = std::atoi(w[k].c_str());
                const int last = dash == std::string::npos ? first : std::atoi(w[k].c_str() + dash + 1);
                if (slot >= first && slot <= last) return i;
            }
        }
    }
    return nodes_.size();
}

// Moves a slot while the cluster keeps serving it. The target is set to IMPORTING before the
// source is set to MIGRATING, so that a client redirected by the source finds a target ready to
// take it. A larger pauseMs stretches the half-moved state, giving a test time to send calls into
// it.
bool RedisCluster::MoveSlot(int slot, size_t to, int pauseMs) {
    const size_t from = Holder(slot);
    if (from >= nodes_.size() || from == to) {
        ADD_FAILURE() << "slot " << slot << " is not served by another node than " << to;
        return false;
    }
    const std::string s = std::to_string(slot), fromId = Id(from), toId = Id(to);
    auto expectOk = [](const std::vector<std::string> &r, const char *what) {
        if (r.empty() || r[0] != "OK") {
            ADD_FAILURE() << what << ": " << (r.empty() ? "no answer" : r[0]);
            return false;
        }
        return true;
    };
    if (!expectOk(nodes_[to]->Command({"CLUSTER", "SETSLOT", s, "IMPORTING", fromId}), "IMPORTING") ||
        !expectOk(nodes_[from]->Command({"CLUSTER", "SETSLOT", s, "MIGRATING", toId}), "MIGRATING"))
        return false;
    for (;;) {
        // Asks for one key per round, so the pause falls before each key, and keys written to the
        // source in the meantime are picked up by a later round.
        const std::vector<std::string> keys = nodes_[from]->Command({"CLUSTER", "GETKEYSINSLOT", s, "1"});
        if (keys.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        // The key argument is empty because the key follows KEYS instead; "0" is the database and
        // "5000" the timeout in milliseconds.
        const std::vector<std::string> r = nodes_[from]->Command(
            {"MIGRATE", "127.0.0.1", std::to_string(nodes_[to]->port()), "", "0", "5000", "KEYS", keys[0]});
        // NOKEY: the key went (expired, or removed by a call) between the two commands.
        if (r.empty() || (r[0] != "OK" && r[0] != "NOKEY")) {
            ADD_FAILURE() << "MIGRATE " << keys[0] << ": " << (r.empty() ? "no answer" : r[0]);
            return false;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    // The new holder first, then the old one, then the rest, as resharding does.
    if (!expectOk(nodes_[to]->Command({"CLUSTER", "SETSLOT", s, "NODE", toId}), "NODE on the new holder") ||
        !expectOk(nodes_[from]->Command({"CLUSTER", "SETSLOT", s, "NODE", toId}), "NODE on the old holder"))
        return false;
    // These replies are not checked: the old and the new holder have already accepted the change.
    for (size_t i = 0; i < nodes_.size(); ++i)
        if (i != to && i != from) nodes_[i]->Command({"CLUSTER", "SETSLOT", s, "NODE", toId});
    return true;
}

// Makes a CA, a server and a client certificate signed by it, and a second CA that signs neither,
// for tests where verification must fail. Returns the folder, or "" after reporting a failure.
std::string MakeTlsFiles() {
    const std::string dir = TempFolder();
    std::ofstream(dir + "/server.ext") << "subjectAltName=DNS:localhost\n";
    std::ofstream(dir + "/client.ext") << "extendedKeyUsage=clientAuth\n";
    // EC keys: made in milliseconds, where RSA keys take a while.
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string script =
        "set -e; cd '" + dir + "'\n"
        "openssl req -x509 " + key + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Korvane test CA'\n"
        "openssl req -x509 " + key + " -keyout other-ca.key -out other-ca.pem -days 2 -subj '/CN=Another CA'\n"
        "for who in server client; do\n"
        "  openssl req " + key + " -keyout $who.key -out $who.csr -subj \"/CN=$who\"\n"
        "  openssl x509 -req -in $who.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile $who.ext -out $who.pem\n"
        "done\n"
        "chmod 600 *.key\n";
    const ProcessOutcome r = WaitProcess(StartProgram({"sh", "-c", script}), 60);
    if (r.exitCode != 0) {
        ADD_FAILURE() << "openssl could not make the test certificates:\n" << r.err;
        return "";
    }
    return dir;
}

ScopedEnv::ScopedEnv(std::vector<std::pair<std::string, std::string>> values) {
    for (auto &[name, value] : values) {
        const char *old = std::getenv(name.c_str());
        // The flag tells an unset variable from an empty one, since the first must be unset again
        // and the second set to "". The old value is copied before setenv, which may invalidate
        // the pointer from getenv.
        saved_.push_back({name, {old != nullptr, old ? old : ""}});
        setenv(name.c_str(), value.c_str(), 1);
    }
}

ScopedEnv::~ScopedEnv() {
    // Backwards, so that a name given twice (a default, then a row's own
    // value) gets its value from before the scope.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second.first) setenv(it->first.c_str(), it->second.second.c_str(), 1);
        else unsetenv(it->first.c_str());
    }
}

namespace {

const char *const kPoolPrologue = "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\ncall KvLoadFuncs\n";

}  // namespace

ProcessOutcome RunPoolScript(const std::string &body, const std::vector<std::string> &args) {
    return RunReginaScript(kPoolPrologue + body, args, 120);
}

StartedProcess StartPoolScript(const std::string &body) { return StartReginaScript(kPoolPrologue + body); }

std::string SaidBy(const ProcessOutcome &r) {
    std::string s = r.out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

std::vector<std::string> TraceLines(TraceCapture &trace) {
    std::vector<std::string> out;
    // Trace lines may arrive a little late, so an empty result is tried again, up to 20 times with
    // 10 ms between. The first batch that holds anything ends the wait; lines sent after it need
    // another call.
    for (int tries = 0; tries < 20; ++tries) {
        for (std::string t : trace.TakeTexts()) {
            if (!t.empty() && t[0] == '[') t = t.substr(t.find("] ") + 2);
            while (!t.empty() && t.back() == '\n') t.pop_back();
            // A line longer than the channel's width goes on in a "cont: " line.
            if (t.rfind("cont: ", 0) == 0 && !out.empty()) out.back() += t.substr(6);
            else out.push_back(t);
        }
        if (!out.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
}

bool AnyLineStarts(const std::vector<std::string> &lines, const std::string &start) {
    for (const std::string &l : lines)
        if (l.rfind(start, 0) == 0) return true;
    return false;
}

bool AnyLineHolds(const std::vector<std::string> &lines, const std::string &part) {
    for (const std::string &l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

namespace {

// A process that has ended and not yet been waited for is a zombie.
bool Ended(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The program name stands in parentheses and may itself contain spaces or ")", so the last ")"
    // is the one that ends it, and the state letter follows. With no stat file the text is empty,
    // and the process counts as ended.
    const size_t close = text.rfind(')');
    return close == std::string::npos || text.compare(close + 1, 2, " Z") == 0;
}

}  // namespace

ScriptGate::ScriptGate() : dir_(TempFolder()) {}

std::string ScriptGate::Signal(const std::string &name) const {
    return "address system 'touch " + dir_ + "/" + name + "'\n";
}

// The script stays in this shell loop with no time limit of its own, so the test must open the
// gate or end the process.
std::string ScriptGate::WaitFor(const std::string &name) const {
    return "address system 'while [ ! -e " + dir_ + "/" + name + " ]; do sleep 0.01; done'\n";
}

// Waits for a file that the script creates through Signal. A positive pid also ends the wait when
// that process is gone, so a script that failed early does not cost the whole time; otherwise only
// the deadline applies.
bool ScriptGate::Reached(const std::string &name, double seconds, int pid) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (access((dir_ + "/" + name).c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() > until || (pid > 0 && Ended(pid))) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void ScriptGate::Open(const std::string &name) const { std::ofstream(dir_ + "/" + name) << ""; }

// One client connection and its partner on the server side; -1 marks an end that is closed or was
// never opened. The mode is atomic because the test's thread changes it while the link's own
// thread reads it.
struct RedisProxy::Link {
    int client = -1;
    int server = -1;
    std::atomic<Mode> mode{Mode::Pass};
};

namespace {

int ConnectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// send may accept only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
// closed peer into a false result instead of a SIGPIPE that would end the test process.
bool SendAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

RedisProxy::RedisProxy(int targetPort) : target_(targetPort) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // Port 0 in the address lets the kernel choose a free port, and getsockname writes the chosen
    // one back for port_.
    if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &n) != 0)
        ADD_FAILURE() << "the proxy cannot listen";
    port_ = ntohs(a.sin_port);
    threads_.emplace_back([this] {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The 20 ms limit lets the thread notice stop_ even when nobody connects.
            if (poll(&p, 1, 20) <= 0) continue;
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            auto *link = new Link;
            link->client = client;
            link->server = ConnectLoopback(target_);
            // A new link starts in the mode given to ArmLater. If the server could not be reached,
            // its descriptor is -1, and Serve closes the client at once.
            link->mode = later_.load();
            std::lock_guard<std::mutex> lock(mutex_);
            links_.push_back(link);
            threads_.emplace_back([this, link] { Serve(link); });
        }
    });
}

RedisProxy::~RedisProxy() {
    stop_ = true;
    // The accepting thread adds threads: join it first, then the rest.
    threads_[0].join();
    for (size_t i = 1; i < threads_.size(); ++i) threads_[i].join();
    // Links are deleted only after the joins, because Serve uses its link until it returns.
    for (Link *l : links_) {
        if (l->client >= 0) close(l->client);
        if (l->server >= 0) close(l->server);
        delete l;
    }
    close(listener_);
}

// Changes the links accepted so far and leaves future ones alone; ArmLater does the opposite, so
// affecting both takes both calls.
void RedisProxy::Arm(Mode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Link *l : links_) l->mode = mode;
}

void RedisProxy::ArmLater(Mode mode) { later_ = mode; }

// Only sets a flag: each Serve thread sends its held bytes on its next round, about 20 ms later at
// most when the link is idle.
void RedisProxy::Release() { release_ = true; }

// Carries one connection on its own thread until the proxy stops or the link is finished. The mode
// is read afresh for each chunk, so arming takes effect in the middle of a connection. A chunk is
// whatever recv returned, not necessarily one whole Redis command.
void RedisProxy::Serve(Link *l) {
    std::string held;
    char buf[65536];
    auto closeClient = [&] {
        if (l->client >= 0) close(l->client);
        l->client = -1;
    };
    while (!stop_ && l->server >= 0) {
        if (release_ && !held.empty()) {
            SendAll(l->server, held.data(), held.size());
            held.clear();
        }
        // A departed client does not always end the link: held requests must still reach the
        // server once released, and after CutAfterForward the server's reply is still read and
        // thrown away.
        if (l->client < 0 && held.empty() && l->mode != Mode::CutAfterForward) break;
        // poll ignores a negative descriptor, so a closed client needs no special case here.
        pollfd p[2] = {{l->client, POLLIN, 0}, {l->server, POLLIN, 0}};
        if (poll(p, 2, 20) <= 0) continue;
        if (l->client >= 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = recv(l->client, buf, sizeof buf, 0);
            if (n <= 0) {
                closeClient();
                continue;
            }
            switch (l->mode.load()) {
            case Mode::Pass:
            case Mode::DropReplies: SendAll(l->server, buf, static_cast<size_t>(n)); break;
            case Mode::DropAll: break;
            case Mode::HoldRequests: held.append(buf, static_cast<size_t>(n)); break;
            // The request is discarded and both ends are closed, so the server never sees it.
            case Mode::CutBeforeServer: closeClient(); close(l->server); l->server = -1; break;
            case Mode::CutAfterForward:
                // The server receives the request and may carry it out, while the client sees only
                // a lost connection and cannot know whether it took effect.
                SendAll(l->server, buf, static_cast<size_t>(n));
                closeClient();
                break;
            }
        }
        if (l->server >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = recv(l->server, buf, sizeof buf, 0);
            if (n <= 0) break;
            // Read once, so both comparisons see the same mode even if the test changes it
            // meanwhile. Dropped replies are still received above, which keeps the server from
            // blocking on a full socket.
            const Mode mode = l->mode;
            if (mode != Mode::DropReplies && mode != Mode::DropAll && l->client >= 0)
                SendAll(l->client, buf, static_cast<size_t>(n));
        }
    }
    closeClient();
    if (l->server >= 0) close(l->server);
    l->server = -1;
}
