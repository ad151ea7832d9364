/*
 * Builds one RedisConfig from the pool setting and its companion environment variables, or stops
 * at the first fault with a text for the user. ReadRedisConfig cuts off the query, matches the
 * scheme, then has the place, the query, the password, the TLS files and the pool name read in
 * that order. The scheme comes first because its mode decides the default port, the path's meaning
 * and whether TLS files are allowed. The helpers write straight into the shared config, so after a
 * false return it is partly filled.
 */
#include "pool/redis/redis_config.h"

#include "platform/syscalls.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

namespace {

// Takes plain digits without sign or space. Nine digits at most keep v at 999999999 or below,
// which fits an int, so the sum cannot overflow. On failure *out keeps its value, which is how
// defaults survive.
bool ParseInt(const std::string &text, int low, int high, int *out) {
    if (text.empty() || text.size() > 9) return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high) return false;
    *out = v;
    return true;
}

bool ReadQuery(const std::string &query, RedisConfig *c, std::string *problem) {
    size_t pos = 0;
    // pos ends one past the size, which stops the loop: "db=2&timeout=500" has 16 characters, and
    // pos goes 0, 5, 17. Empty pieces are skipped, and a repeated key takes its last value.
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string::npos) amp = query.size();
        const std::string pair = query.substr(pos, amp - pos);
        pos = amp + 1;
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        // Without an equals sign eq is npos, so the key is the whole piece and the value is empty,
        // which ParseInt refuses.
        const std::string key = pair.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
        bool ok = false;
        if (key == "db") ok = ParseInt(value, 0, 1000000, &c->db);
        else if (key == "timeout") ok = ParseInt(value, 1, 3600000, &c->commandTimeoutMs);
        else if (key == "connect_timeout") ok = ParseInt(value, 1, 3600000, &c->connectTimeoutMs);
        else {
            *problem = "KORVANE_POOL has an unknown parameter \"" + key.substr(0, 32) +
                       "\" (db, timeout, connect_timeout)";
            return false;
        }
        if (!ok) {
            *problem = "KORVANE_POOL has a bad value for " + key;
            return false;
        }
    }
    return true;
}

// One host[:port] of a list; [::1]:6379 for IPv6.
bool ReadHost(std::string text, int defaultPort, RedisAddress *a, std::string *problem) {
    a->port = defaultPort;
    // Brackets are handled first because an IPv6 address holds colons itself. "[::1]:6380" gives
    // the host ::1 and leaves ":6380" for the port.
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) {
            *problem = "KORVANE_POOL has an unclosed [ in a host";
            return false;
        }
        a->host = text.substr(1, close - 1);
        text = text.substr(close + 1);
        if (!text.empty() && text[0] != ':') {
            *problem = "KORVANE_POOL has text after a host";
            return false;
        }
    } else {
        const size_t colon = text.find(':');
        a->host = text.substr(0, colon);
        text = colon == std::string::npos ? "" : text.substr(colon);
    }
    // The text left is empty or begins with a colon. Empty keeps the default port; a lone colon is
    // refused, since no digits follow it.
    if (!text.empty() && !ParseInt(text.substr(1), 1, 65535, &a->port)) {
        *problem = "KORVANE_POOL has a bad port";
        return false;
    }
    if (a->host.empty()) {
        *problem = "KORVANE_POOL names no host";
        return false;
    }
    return true;
}

// [user@]host[:port][,host[:port]...]; the user is refused with a password.
bool ReadAuthority(std::string authority, int defaultPort, RedisConfig *c, std::string *problem) {
    // The last @ divides, so a user name may itself contain one.
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::string user = authority.substr(0, at);
        if (user.find(':') != std::string::npos) {
            *problem = "KORVANE_POOL holds a password, which is not taken from there; "
                       "put it into a file named by KORVANE_POOL_PASSWORD_FILE";
            return false;
        }
        c->user = user;
        authority = authority.substr(at + 1);
    }
    size_t pos = 0;
    // Runs once more after each comma, so a trailing comma yields an empty host, which ReadHost
    // refuses. The servers keep the order of the list.
    while (true) {
        const size_t comma = authority.find(',', pos);
        RedisAddress a;
        if (!ReadHost(authority.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos),
                      defaultPort, &a, problem))
            return false;
        c->servers.push_back(a);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return true;
}

// Empty text is accepted and leaves the database number as it was.
bool ReadDb(const std::string &text, RedisConfig *c, std::string *problem) {
    if (!text.empty() && !ParseInt(text, 0, 1000000, &c->db)) {
        *problem = "KORVANE_POOL has a bad database number";
        return false;
    }
    return true;
}

bool GoodMasterName(const std::string &name) {
    if (name.empty() || name.size() > 128) return false;
    // The unsigned type matters: isalnum is undefined for the negative values a plain char can
    // have.
    for (unsigned char ch : name)
        if (!std::isalnum(ch) && ch != '.' && ch != '_' && ch != '-') return false;
    return true;
}

// Gives the labels with commas between them, such as "a:6379,b:6380".
std::string Joined(const RedisConfig &c) {
    std::string hosts;
    for (const RedisAddress &a : c.servers) hosts += (hosts.empty() ? "" : ",") + a.Label();
    return hosts;
}

bool ReadPassword(RedisConfig *c, std::string *problem) {
    // Refused even when a password file is named as well, so the variable cannot linger unnoticed.
    if (const char *pw = std::getenv("KORVANE_POOL_PASSWORD"); pw && *pw) {
        // The environment of a process is shown to its user's other
        // processes (ps e, /proc/PID/environ): a password has no place there.
        *problem = "KORVANE_POOL_PASSWORD is not read, since the environment is not secret (ps e shows it); "
                   "put the password into a file named by KORVANE_POOL_PASSWORD_FILE and unset it";
        return false;
    }
    const char *file = std::getenv("KORVANE_POOL_PASSWORD_FILE");
    if (!file || !*file) return true;
    // Read with plain calls: the C++ streams would bring their locale
    // machinery into the library (a third of its size) for one line.
    const int fd = sys_open(file, O_RDONLY | O_CLOEXEC, 0);
    std::string text;
    char buf[512];
    ssize_t n = 0;
    // Collects short reads until the end of the file. The size is tested before a read of up to
    // 512 bytes, so the text can reach 4607 bytes, and a wrongly named endless file still ends the
    // loop.
    while (fd >= 0 && text.size() < 4096 && (n = sys_read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    if (fd >= 0) sys_close(fd);
    // n still holds the last read's result, so an error halfway refuses the file instead of using
    // a cut password.
    if (fd < 0 || n < 0) {
        *problem = std::string("the password file named by KORVANE_POOL_PASSWORD_FILE cannot be read (") + file +
                   ")";
        return false;
    }
    c->password = text.substr(0, text.find('\n'));   // the first line
    // Drops the carriage return of a file with CRLF line ends, which would otherwise become part
    // of the password.
    if (!c->password.empty() && c->password.back() == '\r') c->password.pop_back();
    c->passwordSource = "KORVANE_POOL_PASSWORD_FILE";
    return true;
}

bool ReadTlsFiles(RedisConfig *c, std::string *problem) {
    const struct {
        const char *name;
        std::string *into;
    } files[] = {{"KORVANE_POOL_CA_FILE", &c->caFile},
                 {"KORVANE_POOL_CERT_FILE", &c->certFile},
                 {"KORVANE_POOL_KEY_FILE", &c->keyFile}};
    for (const auto &f : files) {
        const char *v = std::getenv(f.name);
        if (!v || !*v) continue;
        // A file set for TLS on a setting without it would send in the clear
        // what the user meant to protect.
        if (c->mode != RedisMode::Tls) {
            *problem = std::string(f.name) + " is set, and KORVANE_POOL is not rediss:// (TLS)";
            return false;
        }
        *f.into = v;
    }
    // True when exactly one of the two is set. A CA file alone is fine.
    if (c->certFile.empty() != c->keyFile.empty()) {
        *problem = "KORVANE_POOL_CERT_FILE and KORVANE_POOL_KEY_FILE go together (a client certificate and its key)";
        return false;
    }
    return true;
}

// The name goes between the braces of the key prefix, so a brace in it would move the end of the
// Redis hash tag.
bool GoodPoolName(const std::string &name) {
    if (name.empty() || name.size() > 64) return false;
    for (unsigned char ch : name)
        if (!std::isalnum(ch) && ch != '.' && ch != '_' && ch != '-' && ch != '@') return false;
    return true;
}

std::string DefaultPoolName() {
    struct passwd pw;
    struct passwd *found = nullptr;
    char buf[4096];
    // found's strings lie in buf, so the name is returned as a copy. A login name that breaks the
    // pool name rules falls through to the number, such as "uid-1000".
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && GoodPoolName(found->pw_name))
        return found->pw_name;
    return "uid-" + std::to_string(getuid());
}

struct Scheme {
    const char *text;
    RedisMode mode;
};
// With "://" included no text is the beginning of another, so the order of the entries does not
// affect the match.
const Scheme kSchemes[] = {{"redis+unix://", RedisMode::Unix},
                           {"redis-sentinel://", RedisMode::Sentinel},
                           {"rediss://", RedisMode::Tls},
                           {"redis://", RedisMode::Tcp}};

// Needs s to begin with c->scheme, since that many characters are cut off unseen.
bool ReadPlace(const std::string &s, RedisConfig *c, std::string *problem) {
    const std::string rest = s.substr(c->scheme.size());
    // A socket path may hold any number of slashes, so no database number is split from it; the
    // query's db is the way to give one.
    if (c->mode == RedisMode::Unix) {
        RedisAddress a;
        a.unixSocket = true;
        a.path = rest;
        if (a.path.empty() || a.path[0] != '/') {
            *problem = "KORVANE_POOL names no socket path (redis+unix:///path/to/socket)";
            return false;
        }
        c->servers.push_back(a);
        c->server = c->scheme + a.path;
        return true;
    }
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (!ReadAuthority(authority, c->mode == RedisMode::Sentinel ? 26379 : 6379, c, problem)) return false;
    if (c->mode == RedisMode::Sentinel) {
        const size_t next = path.find('/');
        c->masterName = path.substr(0, next);
        if (!GoodMasterName(c->masterName)) {
            *problem = "KORVANE_POOL names no master (redis-sentinel://host:port,.../MASTERNAME[/db])";
            return false;
        }
        path = next == std::string::npos ? "" : path.substr(next + 1);
    }
    if (!ReadDb(path, c, problem)) return false;
    // This text names the server in messages: it holds the user but no password. The database is
    // added later, once the query has been read.
    c->server = c->scheme + (c->user.empty() ? "" : c->user + "@") + Joined(*c) +
                (c->masterName.empty() ? "" : "/" + c->masterName);
    return true;
}

}  // namespace

std::string RedisAddress::Label() const {
    if (unixSocket) return path;
    // A colon in the host means IPv6, and the brackets keep the port apart: ::1 with 6379 becomes
    // "[::1]:6379".
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The setting must not be null, as a std::string is made from it. The config is reset first, so
// nothing of an earlier reading remains.
bool ReadRedisConfig(const char *setting, RedisConfig *c, std::string *problem) {
    *c = RedisConfig{};
    std::string s = setting;
    std::string query;
    // Cut at the first question mark before anything else, so a socket path cannot contain one.
    const size_t q = s.find('?');
    if (q != std::string::npos) {
        query = s.substr(q + 1);
        s = s.substr(0, q);
    }
    bool known = false;
    for (const Scheme &scheme : kSchemes) {
        if (s.compare(0, std::strlen(scheme.text), scheme.text) != 0) continue;
        c->scheme = scheme.text;
        c->mode = scheme.mode;
        known = true;
        break;
    }
    if (!known) {
        *problem = "KORVANE_POOL is none of redis://, rediss://, redis+unix:// and redis-sentinel://";
        return false;
    }
    if (!ReadPlace(s, c, problem) || !ReadQuery(query, c, problem)) return false;
    if (c->db != 0) c->server += "/" + std::to_string(c->db);
    // ReadTlsFiles compares against c->mode, so it must follow the scheme match.
    if (!ReadPassword(c, problem) || !ReadTlsFiles(c, problem)) return false;
    const char *name = std::getenv("KORVANE_POOL_NAME");
    // An empty variable counts as unset. The check below covers both sources, and the fallback
    // names pass it.
    c->poolName = name && *name ? name : DefaultPoolName();
    if (!GoodPoolName(c->poolName)) {
        *problem = "KORVANE_POOL_NAME may hold only letters, digits and . _ - @ (at most 64)";
        return false;
    }
    // The pool jobs gets the prefix "korvane:{jobs}:". Redis Cluster hashes just the part in
    // braces, so the keys of one pool share a slot, as a transaction over several of them
    // requires.
    c->prefix = "korvane:{" + c->poolName + "}:";
    return true;
}
