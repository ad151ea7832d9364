#include "pool/redis/redis_config.h"

#include "platform/syscalls.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

namespace {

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
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string::npos) amp = query.size();
        const std::string pair = query.substr(pos, amp - pos);
        pos = amp + 1;
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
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

bool ReadAddress(const std::string &rest, RedisConfig *c, std::string *problem) {
    std::string authority = rest;
    std::string dbText;
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        authority = rest.substr(0, slash);
        dbText = rest.substr(slash + 1);
    }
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
    if (!authority.empty() && authority[0] == '[') {   // [::1]:6379
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            *problem = "KORVANE_POOL has an unclosed [ in its host";
            return false;
        }
        c->host = authority.substr(1, close - 1);
        authority = authority.substr(close + 1);
        if (!authority.empty() && authority[0] != ':') {
            *problem = "KORVANE_POOL has text after its host";
            return false;
        }
    } else {
        const size_t colon = authority.find(':');
        c->host = authority.substr(0, colon);
        authority = colon == std::string::npos ? "" : authority.substr(colon);
    }
    if (!authority.empty() && !ParseInt(authority.substr(1), 1, 65535, &c->port)) {
        *problem = "KORVANE_POOL has a bad port";
        return false;
    }
    if (c->host.empty()) {
        *problem = "KORVANE_POOL names no host";
        return false;
    }
    if (!dbText.empty() && !ParseInt(dbText, 0, 1000000, &c->db)) {
        *problem = "KORVANE_POOL has a bad database number";
        return false;
    }
    return true;
}

bool ReadPassword(RedisConfig *c, std::string *problem) {
    if (const char *file = std::getenv("KORVANE_POOL_PASSWORD_FILE"); file && *file) {
        // Read with plain calls: the C++ streams would bring their locale
        // machinery into the library (a third of its size) for one line.
        const int fd = sys_open(file, O_RDONLY | O_CLOEXEC, 0);
        std::string text;
        char buf[512];
        ssize_t n = 0;
        while (fd >= 0 && text.size() < 4096 && (n = sys_read(fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        if (fd >= 0) sys_close(fd);
        if (fd < 0 || n < 0) {
            *problem = std::string("the password file named by KORVANE_POOL_PASSWORD_FILE cannot be read (") +
                       file + ")";
            return false;
        }
        c->password = text.substr(0, text.find('\n'));   // the first line
        if (!c->password.empty() && c->password.back() == '\r') c->password.pop_back();
        c->passwordSource = "KORVANE_POOL_PASSWORD_FILE";
        return true;
    }
    if (const char *pw = std::getenv("KORVANE_POOL_PASSWORD"); pw && *pw) {
        c->password = pw;
        c->passwordSource = "KORVANE_POOL_PASSWORD";
    }
    return true;
}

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
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && GoodPoolName(found->pw_name))
        return found->pw_name;
    return "uid-" + std::to_string(getuid());
}

}  // namespace

bool ReadRedisConfig(const char *setting, RedisConfig *c, std::string *problem) {
    *c = RedisConfig{};
    std::string s = setting;
    std::string query;
    const size_t q = s.find('?');
    if (q != std::string::npos) {
        query = s.substr(q + 1);
        s = s.substr(0, q);
    }
    const std::string kUnix = "redis+unix://";
    const std::string kTcp = "redis://";
    if (s.compare(0, kUnix.size(), kUnix) == 0) {
        c->unixSocket = true;
        c->path = s.substr(kUnix.size());
        if (c->path.empty() || c->path[0] != '/') {
            *problem = "KORVANE_POOL names no socket path (redis+unix:///path/to/socket)";
            return false;
        }
        c->server = kUnix + c->path;
    } else if (s.compare(0, kTcp.size(), kTcp) == 0) {
        if (!ReadAddress(s.substr(kTcp.size()), c, problem)) return false;
        const bool v6 = c->host.find(':') != std::string::npos;
        c->server = kTcp + (c->user.empty() ? "" : c->user + "@") + (v6 ? "[" + c->host + "]" : c->host) +
                    ":" + std::to_string(c->port);
    } else {
        *problem = "KORVANE_POOL is neither redis:// nor redis+unix://";
        return false;
    }
    if (!ReadQuery(query, c, problem)) return false;
    if (c->db != 0) c->server += "/" + std::to_string(c->db);
    if (!ReadPassword(c, problem)) return false;
    const char *name = std::getenv("KORVANE_POOL_NAME");
    c->poolName = name && *name ? name : DefaultPoolName();
    if (!GoodPoolName(c->poolName)) {
        *problem = "KORVANE_POOL_NAME may hold only letters, digits and . _ - @ (at most 64)";
        return false;
    }
    c->prefix = "korvane:{" + c->poolName + "}:";
    return true;
}
