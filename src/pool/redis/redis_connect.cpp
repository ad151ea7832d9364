/*
 * Turns the settings into one logged-in RedisConnection. ConnectToPool picks FromList or
 * FromSentinels, and both hand each candidate address to Reach, as ConnectToNode does for a
 * redirected one; Reach opens the socket, has LogIn send the whole login as one batch and follows
 * redirects. Reasons for failure gather in an Attempts on the way, so that a call that fails
 * traces one line at its end. g_lastGood is shared by all threads of the process and counts
 * servers, or sentinels in Sentinel mode.
 */
#include "pool/redis/redis_connect.h"

#include "pool/redis/redis_tls.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/random.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Redirects followed by one Reach: with 3, the first node and three more are tried, and a fourth
// redirect gives up.
constexpr int kMostMoves = 3;
// Without a pause, sentinels that answer at once would be asked in a busy loop until the deadline.
constexpr int kSentinelPauseMs = 100;

// The server of the list that served this process last: the next
// connection tries it first, so that a list whose first server is down
// costs its connect time-out once, not at every connection.
std::atomic<size_t> g_lastGood{0};

// Writes one length line of the protocol: mark '$' and n = 6 give "$6" and CR LF.
void AppendHead(std::string &out, char mark, size_t n) {
    // Room for the mark, the 20 digits of the largest 64-bit number and CR LF, 23 bytes in all;
    // to_chars writes no closing null, so the length comes from end.
    char text[24];
    text[0] = mark;
    char *end = std::to_chars(text + 1, text + sizeof text - 2, n).ptr;
    *end++ = '\r';
    *end++ = '\n';
    out.append(text, static_cast<size_t>(end - text));
}

// Copies by length, so bytes after a null byte survive. A null reply, or one of another type (nil,
// integer, array), gives an empty text.
std::string Text(const redisReply *r) {
    return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS || r->type == REDIS_REPLY_ERROR)
               ? std::string(r->str, r->len)
               : "";
}

// A connection's own name on the server: 64 random bits.
std::string ConnectionId() {
    uint64_t bits = 0;
    // GRND_NONBLOCK makes the call fail rather than wait when the kernel has no randomness ready
    // yet. The fallback then mixes time, process and clock, and the counter tells apart two calls
    // of one process at the same instant.
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        static std::atomic<uint64_t> counter{0};
        bits = static_cast<uint64_t>(std::time(nullptr)) * 1000003u ^ static_cast<uint64_t>(getpid()) << 20 ^
               counter.fetch_add(1) ^ static_cast<uint64_t>(Clock::now().time_since_epoch().count());
    }
    // 16 hex digits, padded with zeros, and the closing null.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

// Sends one batch on a connection being set up and reads its replies.
bool Exchange(RedisSocket *s, const std::vector<RedisArgs> &commands, int timeoutMs,
              std::vector<redisReply *> *replies, std::string *why) {
    // The commands leave in one write, and the server answers in the order sent, so (*replies)[i]
    // belongs to commands[i]. On failure *replies holds those read so far, and the caller must
    // free them in either case.
    std::string out;
    for (const RedisArgs &a : commands) FormatCommand(out, a);
    size_t written = 0;
    if (SocketWrite(s, out.data(), out.size(), timeoutMs, &written) != IoStatus::Done) {
        *why = SocketProblem(s);
        return false;
    }
    for (size_t i = 0; i < commands.size(); ++i) {
        redisReply *r = nullptr;
        if (SocketReadReply(s, timeoutMs, &r) != IoStatus::Done) {
            *why = SocketProblem(s);
            return false;
        }
        replies->push_back(r);
    }
    return true;
}

void FreeAll(std::vector<redisReply *> *replies) {
    for (redisReply *r : *replies) freeReplyObject(r);
    replies->clear();
}

// Refused means that the server answered and said no, Failed that the exchange itself broke. The
// difference reaches the caller as RedisTrouble::Refused or Unreachable.
enum class LoginResult { Master, Replica, Moved, Asked, Refused, Failed };

struct Login {
    // Starts as Failed, so LogIn can return at once after a broken exchange with only why filled
    // in.
    LoginResult result = LoginResult::Failed;
    std::string why;            // Refused, Failed
    RedisAddress moved;         // Moved: the node that holds the slot; Asked: the node it moves to
};

// The role a ROLE reply gives, or Master when the server would not say (a
// user may lack the right to ask): the writes then tell.
LoginResult RoleOf(const redisReply *r, std::string *why) {
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements == 0) return LoginResult::Master;
    const std::string role = Text(r->element[0]);
    if (role == "slave" || role == "replica") return LoginResult::Replica;
    // Refused rather than Replica, so that the trace tells the user which setting is wrong instead
    // of the search going on to treat it as a spare server.
    if (role == "sentinel") {
        *why = "it is a sentinel, not a server (redis-sentinel://... names sentinels)";
        return LoginResult::Refused;
    }
    return LoginResult::Master;
}

// The order counts: AUTH comes first because the server may take nothing before it, and SELECT
// comes before EXISTS and WATCH because both act on the database chosen at that moment.
Login LogIn(const RedisConfig &c, RedisConnection *conn) {
    std::vector<RedisArgs> commands;
    std::vector<std::string> whats;
    // Keeps whats in step with commands, so the error at reply i can name what was refused.
    auto add = [&](RedisArgs &&command, std::string what) {
        commands.push_back(std::move(command));
        whats.push_back(std::move(what));
    };
    if (!c.password.empty()) {
        RedisArgs auth;
        auth.Ref("AUTH", 4);
        if (!c.user.empty()) auth.Ref(c.user);
        auth.Ref(c.password);
        add(std::move(auth), "the password from " + c.passwordSource);
    }
    if (c.db != 0) {
        RedisArgs select;
        select.Ref("SELECT", 6).Add(std::to_string(c.db));
        add(std::move(select), "SELECT");
    }
    // ROLE's place depends on what came before: 0 with neither AUTH nor SELECT, 2 with both.
    const size_t role = commands.size();
    const std::string probe = c.prefix + "pool";
    RedisArgs roleCommand, exists, watch;
    roleCommand.Ref("ROLE", 4);
    exists.Ref("EXISTS", 6).Ref(probe);
    watch.Ref("WATCH", 5).Ref(conn->fenceKey);
    add(std::move(roleCommand), "ROLE");
    // On a node that the slot moves to, each command of the slot's keys
    // needs its own ASKING.
    if (conn->asking) add(std::move(RedisArgs().Ref("ASKING", 6)), "ASKING");
    // Whether the key exists does not matter, and the answer is not looked at; only an error, such
    // as a redirect, is.
    add(std::move(exists), "the first request");
    if (conn->asking) add(std::move(RedisArgs().Ref("ASKING", 6)), "ASKING");
    add(std::move(watch), "the first request");

    Login login;
    std::vector<redisReply *> replies;
    if (!Exchange(conn->socket, commands, c.connectTimeoutMs, &replies, &login.why)) {
        FreeAll(&replies);
        return login;
    }
    // Success is assumed until a reply says otherwise. The loop ends at the first refusal, so a
    // wrong password is reported as such and not hidden by the errors that the later commands then
    // give.
    login.result = LoginResult::Master;
    for (size_t i = 0; i < replies.size() && login.result != LoginResult::Refused; ++i) {
        const redisReply *r = replies[i];
        if (i == role) {
            // An error here is passed over: a user without the right to ask for the role can still
            // log in.
            if (r->type != REDIS_REPLY_ERROR) login.result = RoleOf(r, &login.why);
            continue;
        }
        if (r->type != REDIS_REPLY_ERROR) continue;
        const std::string error = Text(r);
        // A cluster node that does not hold the slot (MOVED), or whose slot
        // is moving (ASK): the connection goes to the node it names.
        const bool moved = error.rfind("MOVED ", 0) == 0, asked = error.rfind("ASK ", 0) == 0;
        // A redirect outranks the role found before it. One whose node cannot be read falls
        // through and counts as a refusal.
        if ((moved || asked) && RedirectTarget(error, &login.moved)) {
            login.result = moved ? LoginResult::Moved : LoginResult::Asked;
            break;
        }
        login.result = LoginResult::Refused;
        login.why = "refused " + whats[i] + ": " + Scrubbed(c, error);
    }
    FreeAll(&replies);
    return login;
}

// Takes over the socket: from here CloseConnection frees both. A fresh id for each connection
// keeps its token, fence and staging keys apart from those of the connection it replaces. The pid
// lets the link code notice a connection inherited through fork.
RedisConnection *NewConnection(const RedisConfig &c, RedisSocket *s, const std::string &label, size_t server) {
    auto *conn = new RedisConnection;
    conn->socket = s;
    conn->label = label;
    conn->server = server;
    const std::string id = ConnectionId();
    conn->tokenKey = c.prefix + "done:" + id;
    conn->fenceKey = c.prefix + "fence:" + id;
    conn->stagingBase = c.prefix + "new:" + id + ":";
    conn->pid = getpid();
    return conn;
}

// Refusals are noted in both texts, but callers show the refusal when there is one: a server that
// said no tells the user more than others that were down.
struct Attempts {
    std::string unreachable;     // "place: why; ..." of the places that could not be used
    std::string refusal;         // the first refusal, as its trace line says it
    std::string refusedBy;       // the server that refused
    void Note(const std::string &place, const std::string &why) {
        // An empty place is a single server, which the trace line already names. Two places give
        // "a: why; b: why".
        unreachable += (unreachable.empty() ? "" : "; ") + (place.empty() ? why : place + ": " + why);
    }
};

// Connects to one address and logs in, following MOVED and ASK. Returns
// the connection (*replica says what the server said it is), or null after
// noting why in *a.
RedisConnection *Reach(const RedisConfig &c, SSL_CTX *tls, RedisAddress where, std::string label, size_t server,
                       const std::string &place, bool needMaster, bool *replica, Attempts *a, bool asking = false) {
    // Each pass owns one connection and closes it before the next is opened, so a single one is
    // ever returned or left open.
    for (int move = 0;; ++move) {
        std::string why;
        RedisSocket *s = SocketOpen(where, tls, c.connectTimeoutMs, &why);
        if (!s) {
            a->Note(place, why);
            return nullptr;
        }
        RedisConnection *conn = NewConnection(c, s, label, server);
        conn->address = where;
        conn->asking = asking;
        const Login login = LogIn(c, conn);
        switch (login.result) {
        case LoginResult::Master:
        case LoginResult::Replica:
            // Leaves the switch, not the loop: the note and the close after it end the attempt.
            if (needMaster && login.result == LoginResult::Replica) break;
            *replica = login.result == LoginResult::Replica;
            return conn;
        case LoginResult::Moved:
        case LoginResult::Asked:
            CloseConnection(conn);
            // Tested after the close, so giving up leaks nothing. It is reached with move 3, at
            // the redirect of the fourth node.
            if (move == kMostMoves) {
                a->Note(place, "the pool's slot moved more than " + std::to_string(kMostMoves) + " times");
                return nullptr;
            }
            label = c.server + " (node " + login.moved.Label() + ")";
            where = login.moved;
            // A node that answers ASK still holds what has not moved yet:
            // only the requests that it sends on go with ASKING.
            asking = login.result == LoginResult::Asked;
            continue;
        case LoginResult::Refused:
            // Only the first refusal is kept, with the label of the node that gave it, which after
            // a redirect is not the server first asked.
            if (a->refusal.empty()) {
                a->refusal = login.why;
                a->refusedBy = label;
            }
            a->Note(place, login.why);
            CloseConnection(conn);
            return nullptr;
        case LoginResult::Failed: a->Note(place, login.why); break;
        }
        // Reached with Replica only when a master was required; otherwise the connection has been
        // returned above.
        if (login.result == LoginResult::Replica) a->Note(place, "it is a replica, not the master");
        CloseConnection(conn);
        return nullptr;
    }
}

// The list must not be empty, as n divides here. With three servers, g_lastGood 1 and avoid 2, the
// order is 1, 0, 2; with avoid -1 it is 1, 2, 0. The avoided server stays in the order, since it
// may be the only one that answers.
RedisConnection *FromList(const RedisConfig &c, SSL_CTX *tls, int avoid, Attempts *a) {
    const size_t n = c.servers.size();
    const size_t first = g_lastGood.load() % n;
    std::vector<size_t> order;
    for (size_t k = 0; k < n; ++k)
        if (static_cast<int>((first + k) % n) != avoid) order.push_back((first + k) % n);
    if (avoid >= 0 && static_cast<size_t>(avoid) < n) order.push_back(static_cast<size_t>(avoid));
    // Stays open while the rest are tried, and is closed as soon as a master is found; later
    // replicas are closed at once.
    RedisConnection *fallback = nullptr;   // a replica, when no master answers
    for (size_t i : order) {
        const RedisAddress &addr = c.servers[i];
        const std::string label = n == 1 ? c.server : c.scheme + addr.Label();
        bool replica = false;
        RedisConnection *conn = Reach(c, tls, addr, label, i, n == 1 ? "" : addr.Label(), false, &replica, a);
        if (!conn) continue;
        if (!replica) {
            if (fallback) CloseConnection(fallback);
            // Set for a master only, so a replica used for want of better does not become the
            // first choice.
            g_lastGood = i;
            return conn;
        }
        a->Note(addr.Label(), "it is a replica");
        if (!fallback) fallback = conn;
        else CloseConnection(conn);
    }
    return fallback;
}

// Asks one sentinel for the master's address.
bool AskSentinel(const RedisConfig &c, const RedisAddress &sentinel, RedisAddress *master, std::string *why) {
    // A sentinel gets this one query, with no login and no role check before it.
    RedisSocket *s = SocketOpen(sentinel, nullptr, c.connectTimeoutMs, why);
    if (!s) return false;
    std::vector<redisReply *> replies;
    std::vector<RedisArgs> ask(1);
    ask[0].Ref("SENTINEL", 8).Ref("get-master-addr-by-name", 23).Ref(c.masterName);
    bool ok = Exchange(s, ask, c.connectTimeoutMs, &replies, why);
    // The replies own their memory, so they can still be read once the socket is closed.
    SocketClose(s);
    if (ok) {
        const redisReply *r = replies[0];
        // A known master comes as two strings, host and port; a name the sentinel does not know
        // gives nil, which lands in the else branch.
        if (r->type == REDIS_REPLY_ARRAY && r->elements == 2 && r->element[0]->type == REDIS_REPLY_STRING) {
            master->host = Text(r->element[0]);
            master->port = std::atoi(Text(r->element[1]).c_str());
            // atoi gives 0 for a text that is no number, so this also catches an unreadable port.
            ok = master->port > 0;
            if (!ok) *why = "it gave no port for " + c.masterName;
        } else {
            ok = false;
            *why = r->type == REDIS_REPLY_ERROR ? "it refused: " + Text(r) : "it knows no master " + c.masterName;
        }
    }
    FreeAll(&replies);
    return ok;
}

// The deadline is looked at only after a full round, so every sentinel is asked at least once
// unless a master is found sooner, and a slow round may end after it.
RedisConnection *FromSentinels(const RedisConfig &c, Attempts *a) {
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(c.connectTimeoutMs);
    const size_t n = c.servers.size();
    for (int round = 0;; ++round) {
        // Fresh for each round, so the final trace tells how things stood in the last round and
        // not every repeat before it.
        Attempts thisRound;
        const size_t first = g_lastGood.load() % n;
        for (size_t k = 0; k < n; ++k) {
            const size_t i = (first + k) % n;
            const std::string place = "sentinel " + c.servers[i].Label();
            RedisAddress master;
            std::string why;
            if (!AskSentinel(c, c.servers[i], &master, &why)) {
                thisRound.Note(place, why);
                continue;
            }
            bool replica = false;
            const std::string label = c.server + " (master " + master.Label() + ")";
            // The master must confirm its role, because a sentinel may still name the old one
            // during a failover. The index passed on is the sentinel's, as a master found this way
            // has no place in the list.
            RedisConnection *conn =
                Reach(c, nullptr, master, label, i, place + ": master " + master.Label(), true, &replica, &thisRound);
            if (conn) {
                g_lastGood = i;
                return conn;
            }
        }
        *a = thisRound;
        if (Clock::now() >= until) return nullptr;
        // A failover under way: the sentinels name the new master soon.
        std::this_thread::sleep_for(std::chrono::milliseconds(kSentinelPauseMs));
    }
}

}  // namespace

// Works from the last space and the last colon, so the colons inside an IPv6 address do no harm:
// "MOVED 866 [::1]:7001" gives host ::1 and port 7001. When it returns false, *node is unchanged.
bool RedirectTarget(const std::string &error, RedisAddress *node) {
    const size_t space = error.rfind(' '), colon = error.rfind(':');
    if (space == std::string::npos || colon == std::string::npos || colon < space) return false;
    const int port = std::atoi(error.c_str() + colon + 1);
    if (port <= 0) return false;
    *node = RedisAddress{};
    node->host = error.substr(space + 1, colon - space - 1);
    if (node->host.size() > 2 && node->host.front() == '[') node->host = node->host.substr(1, node->host.size() - 2);
    node->port = port;
    return true;
}

// Tries this node and those it redirects to, never the rest of the list, and leaves g_lastGood
// alone. A replica is accepted without a word; *kind is written only on failure.
RedisConnection *ConnectToNode(const RedisConfig &c, const RedisAddress &node, bool asking,
                               const RedisConnection &like, RedisTrouble *kind) {
    SSL_CTX *tls = nullptr;
    std::string problem;
    if (c.mode == RedisMode::Tls && !(tls = RedisTlsContext(c, &problem))) {
        *kind = RedisTrouble::Refused;
        TraceTrouble(*kind, "Redis server %s cannot be used: %s\n", c.server.c_str(), problem.c_str());
        return nullptr;
    }
    Attempts a;
    bool replica = false;
    RedisConnection *conn = Reach(c, tls, node, c.server + " (node " + node.Label() + ")", like.server, node.Label(),
                                  false, &replica, &a, asking);
    if (conn) return conn;
    *kind = a.refusal.empty() ? RedisTrouble::Unreachable : RedisTrouble::Refused;
    TraceTrouble(*kind, "Redis server %s cannot be reached: %s\n", c.server.c_str(),
                 (a.refusal.empty() ? a.unreachable : a.refusal).c_str());
    return nullptr;
}

// SELECT 1 becomes *2, $6, SELECT, $1, 1, each ended by CR LF. Since lengths go ahead of the
// words, a word may hold any bytes, line ends included.
void FormatCommand(std::string &out, const RedisArgs &args) {
    // An estimate to spare reallocations: 16 bytes a word cover the mark, two line ends and 11
    // digits. A longer head would still fit, as append grows the text.
    size_t bytes = 16;
    for (size_t n : args.lengths) bytes += n + 16;
    out.reserve(out.size() + bytes);
    AppendHead(out, '*', args.words.size());
    for (size_t i = 0; i < args.words.size(); ++i) {
        AppendHead(out, '$', args.lengths[i]);
        out.append(args.words[i], args.lengths[i]);
        out.append("\r\n", 2);
    }
}

std::string Scrubbed(const RedisConfig &c, std::string text) {
    // Needed for more than speed: an empty text is found at position 0 every time, and the loop
    // below would not end.
    if (c.password.empty()) return text;
    for (size_t at; (at = text.find(c.password)) != std::string::npos;) text.replace(at, c.password.size(), "***");
    return text;
}

// avoid has an effect only with a list; sentinels are asked afresh who the master is. *kind is
// written only when null is returned.
RedisConnection *ConnectToPool(const RedisConfig &c, int avoid, RedisTrouble *kind) {
    SSL_CTX *tls = nullptr;
    if (c.mode == RedisMode::Tls) {
        std::string problem;
        tls = RedisTlsContext(c, &problem);
        // No server is tried without a usable TLS context, and the fault counts as Refused, since
        // it lies in the settings and not in the network.
        if (!tls) {
            *kind = RedisTrouble::Refused;
            TraceTrouble(*kind, "Redis server %s cannot be used: %s\n", c.server.c_str(), problem.c_str());
            return nullptr;
        }
    }
    Attempts a;
    RedisConnection *conn = c.mode == RedisMode::Sentinel ? FromSentinels(c, &a) : FromList(c, tls, avoid, &a);
    if (conn) return conn;
    // With one server refusing the login and two down, the result is Refused. The text starts with
    // its own verb, so the line reads "Redis server X refused SELECT: ...".
    if (!a.refusal.empty()) {
        *kind = RedisTrouble::Refused;
        TraceTrouble(*kind, "Redis server %s %s\n", a.refusedBy.c_str(), a.refusal.c_str());
    } else {
        *kind = RedisTrouble::Unreachable;
        TraceTrouble(*kind, "Redis server %s cannot be reached: %s\n", c.server.c_str(), a.unreachable.c_str());
    }
    return nullptr;
}

// Null is allowed, so callers need not check. The connection is gone afterwards, and any pointer
// to it must be cleared by the caller.
void CloseConnection(RedisConnection *conn) {
    if (!conn) return;
    SocketClose(conn->socket);
    delete conn;
}

// For a connection whose pid is not this process's: parent and child share the socket after a
// fork, and bytes sent by the child would land in the middle of the parent's stream.
void AbandonConnection(RedisConnection *conn) {
    if (!conn) return;
    SocketAbandon(conn->socket);
    delete conn;
}
