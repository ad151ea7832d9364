#include "platform/names.h"

#include "platform/shm_objects.h"
#include "platform/syscalls.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/random.h>

namespace {

std::mutex g_folderMutex;
bool g_folderKnown = false;
bool g_folderOk = false;
char g_folder[512];
char g_prefix[96];

// Makes dir (0700) unless it exists, then checks it is a real folder of ours
// that no one else can enter.
bool EnsurePrivateFolder(const char *dir) {
    if (sys_mkdir(dir, 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (sys_lstat(dir, &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

uint32_t Digest(const char *text) {   // FNV-1a: short, stable, no dependencies
    uint32_t h = 2166136261u;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        h ^= *p;
        h *= 16777619u;
    }
    return h;
}

constexpr size_t kKeyLength = 16;

bool KeyValid(const char *key) {
    for (size_t i = 0; i < kKeyLength; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(key[i]))) return false;
    return key[kKeyLength] == '\0';
}

bool ReadKey(const char *path, char *key) {
    int fd = sys_open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) return false;
    struct stat st;
    bool ok = sys_fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              sys_read(fd, key, kKeyLength + 1) == static_cast<ssize_t>(kKeyLength);
    sys_close(fd);
    key[kKeyLength] = '\0';
    return ok && KeyValid(key);
}

// A new random key under path, written whole before it takes the name; a
// process that comes first wins and its key is read instead.
bool MakeKey(const char *path, char *key) {
    unsigned char raw[kKeyLength / 2];
    if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) return false;
    for (size_t i = 0; i < sizeof raw; ++i) std::snprintf(key + 2 * i, 3, "%02x", raw[i]);
    // Unnamed until it is written, so a kill leaves nothing; else under a
    // name of this process's own, linked.
    int fd = sys_open(g_folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    char tmp[640] = "";
    if (fd < 0) {
        std::snprintf(tmp, sizeof tmp, "%s.%d", path, static_cast<int>(getpid()));
        sys_unlink(tmp);
        fd = sys_open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return false;
    }
    const bool written = sys_write(fd, key, kKeyLength) == static_cast<ssize_t>(kKeyLength);
    const bool linked = written && (tmp[0] ? sys_link(tmp, path) : NameObject(fd, path)) == 0;
    sys_close(fd);
    if (tmp[0]) sys_unlink(tmp);
    return linked || ReadKey(path, key);
}

// The session's key: a random part of every object name, kept in the
// private runtime folder so that no other user can know the names in
// advance and take them. The digest of the folder's path stands in where
// there is no such folder.
void ResolveKey() {
    char path[600], key[kKeyLength + 1];
    std::snprintf(path, sizeof path, "%s/session-key", g_folder);
    if (ReadKey(path, key) || MakeKey(path, key))
        std::snprintf(g_prefix, sizeof g_prefix, "korvane-%u-%s-", (unsigned)geteuid(), key);
}

void ResolveFolder() {
    g_folderKnown = true;
    g_folderOk = false;
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    int n;
    if (xdg && xdg[0] == '/')
        n = std::snprintf(g_folder, sizeof g_folder, "%s/korvane", xdg);
    else
        n = std::snprintf(g_folder, sizeof g_folder, "/tmp/korvane-%u", (unsigned)geteuid());
    if (n <= 0 || n >= (int)sizeof g_folder) return;
    std::snprintf(g_prefix, sizeof g_prefix, "korvane-%u-%08x-", (unsigned)geteuid(),
                  Digest(g_folder));
    g_folderOk = EnsurePrivateFolder(g_folder);
    if (g_folderOk) ResolveKey();
}

void EnsureResolved() {
    std::lock_guard<std::mutex> lock(g_folderMutex);
    if (!g_folderKnown) ResolveFolder();
}

}  // namespace

bool MapObjectName(const char *os2Name, char *out, size_t outSize) {
    if (!os2Name || !out || outSize == 0) return false;
    const char *p = os2Name;
    if (*p == '\\') ++p;
    if (*p == '\0') return false;
    size_t i = 0;
    for (; *p; ++p) {
        char c = *p == '\\' ? '.' : *p;
        if (c == '/') c = '.';   // a name never reaches another folder
        if (i + 1 >= outSize) return false;
        out[i++] = c;
    }
    out[i] = '\0';
    return true;
}

const char *RuntimeFolder() {
    EnsureResolved();
    return g_folderOk ? g_folder : nullptr;
}

bool RuntimePath(const char *os2Name, char *out, size_t outSize) {
    const char *folder = RuntimeFolder();
    char mapped[256];
    if (!folder || !MapObjectName(os2Name, mapped, sizeof mapped)) return false;
    int n = std::snprintf(out, outSize, "%s/%s", folder, mapped);
    return n > 0 && (size_t)n < outSize;
}

const char *ShmPrefix() {
    EnsureResolved();
    return g_prefix;
}

bool ShmObjectName(const char *os2Name, char *out, size_t outSize) {
    char mapped[256];
    if (!MapObjectName(os2Name, mapped, sizeof mapped)) return false;
    int n = std::snprintf(out, outSize, "/%s%s", ShmPrefix(), mapped);
    return n > 0 && (size_t)n < outSize;
}

bool ShmObjectPath(const char *os2Name, char *out, size_t outSize) {
    char name[320];
    if (!ShmObjectName(os2Name, name, sizeof name)) return false;
    int n = std::snprintf(out, outSize, "/dev/shm%s", name);
    return n > 0 && (size_t)n < outSize;
}

void ResetRuntimeFolder() {
    std::lock_guard<std::mutex> lock(g_folderMutex);
    g_folderKnown = false;
}
