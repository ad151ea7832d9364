#include "platform/names.h"

#include "platform/notice.h"
#include "platform/shm_objects.h"
#include "platform/syscalls.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>

namespace {

std::mutex g_folderMutex;
bool g_folderKnown = false;
bool g_folderOk = false;
char g_folder[512];
char g_prefix[96];        // "korvane-UID-KEY", "" until the key is known
char g_shmFolder[128];    // "/dev/shm/" + g_prefix
char g_problem[768];      // why no object can be named, "" when they can

constexpr size_t kKeyLength = 16;

// Whose a folder is, for a message: "user 1001 (alice)".
void Owner(uid_t uid, char *out, size_t size) {
    const struct passwd *pw = getpwuid(uid);
    std::snprintf(out, size, "user %u%s%s%s", static_cast<unsigned>(uid), pw ? " (" : "", pw ? pw->pw_name : "",
                  pw ? ")" : "");
}

// Makes dir (0700) unless it exists, then checks it is a real folder of ours
// that no one else can enter; else says why in g_problem.
bool EnsurePrivateFolder(const char *dir, const char *whatToDo) {
    if (sys_mkdir(dir, 0700) != 0 && errno != EEXIST) {
        std::snprintf(g_problem, sizeof g_problem, "cannot make the folder %s (%s)", dir, std::strerror(errno));
        return false;
    }
    struct stat st;
    if (sys_lstat(dir, &st) != 0) {
        std::snprintf(g_problem, sizeof g_problem, "cannot look at the folder %s (%s)", dir, std::strerror(errno));
        return false;
    }
    char owner[128];
    if (!S_ISDIR(st.st_mode)) {
        Owner(st.st_uid, owner, sizeof owner);
        std::snprintf(g_problem, sizeof g_problem, "%s is not a folder (it belongs to %s): %s", dir, owner, whatToDo);
        return false;
    }
    if (st.st_uid != geteuid()) {
        Owner(st.st_uid, owner, sizeof owner);
        std::snprintf(g_problem, sizeof g_problem, "the folder %s belongs to %s, not to you: %s", dir, owner,
                      whatToDo);
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        std::snprintf(g_problem, sizeof g_problem, "the folder %s is open to other users (mode %04o): chmod 700 it",
                      dir, static_cast<unsigned>(st.st_mode & 07777));
        return false;
    }
    return true;
}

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

// Writes a new random key under path, whole before it takes the name. With
// `replace` it takes the place of the key there (rename); without, a
// process that comes first wins and its key is read instead.
bool WriteKey(const char *path, char *key, bool replace) {
    unsigned char raw[kKeyLength / 2];
    if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) return false;
    for (size_t i = 0; i < sizeof raw; ++i) std::snprintf(key + 2 * i, 3, "%02x", raw[i]);
    // Unnamed until it is written, so a kill leaves nothing (a new key is
    // linked; one that replaces another must be renamed over it). Else under
    // a name of this process's own.
    int fd = replace ? -1 : sys_open(g_folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    char tmp[640] = "";
    if (fd < 0) {
        std::snprintf(tmp, sizeof tmp, "%s.%d", path, static_cast<int>(getpid()));
        sys_unlink(tmp);
        fd = sys_open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return false;
    }
    const bool written = sys_write(fd, key, kKeyLength) == static_cast<ssize_t>(kKeyLength);
    bool placed = false;
    if (written) {
        if (!tmp[0]) placed = NameObject(fd, path) == 0;
        else placed = (replace ? sys_rename(tmp, path) : sys_link(tmp, path)) == 0;
    }
    sys_close(fd);
    if (tmp[0]) sys_unlink(tmp);
    return placed || (!replace && ReadKey(path, key));
}

void SetNamesFromKey(const char *key) {
    std::snprintf(g_prefix, sizeof g_prefix, "korvane-%u-%s", static_cast<unsigned>(geteuid()), key);
    std::snprintf(g_shmFolder, sizeof g_shmFolder, "/dev/shm/%s", g_prefix);
}

// The session's key: the random part of the private folder in /dev/shm
// that holds every object of the session, kept in the private runtime
// folder so that no other user can know the folder's name before it exists.
// There is no stand-in: without a key no object is named at all, so one
// session never splits into two pools.
void ResolveKey() {
    char path[600], key[kKeyLength + 1];
    std::snprintf(path, sizeof path, "%s/session-key", g_folder);
    if (ReadKey(path, key) || WriteKey(path, key, false)) {
        SetNamesFromKey(key);
        g_problem[0] = '\0';
        return;
    }
    std::snprintf(g_problem, sizeof g_problem,
                  "cannot read or write the session key %s (%s): free space in the folder, or remove what "
                  "stands under that name",
                  path, std::strerror(errno));
}

// A folder that stands, is a folder of this user and no one else can enter.
bool OwnClosedFolder(const char *dir) {
    struct stat st;
    return sys_lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The recorded folder in /tmp, into g_folder; false when the record is
// missing, unreadable or names no folder of ours of that form.
bool ReadRecordedFolder(const char *record) {
    const int fd = sys_open(record, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) return false;
    char path[sizeof g_folder];
    const ssize_t n = sys_read(fd, path, sizeof path - 1);
    sys_close(fd);
    if (n <= 0) return false;
    path[n] = '\0';
    path[std::strcspn(path, "\n")] = '\0';
    char form[40];
    std::snprintf(form, sizeof form, "/tmp/korvane-%u-", static_cast<unsigned>(geteuid()));
    if (std::strncmp(path, form, std::strlen(form)) != 0 || !OwnClosedFolder(path)) return false;
    std::snprintf(g_folder, sizeof g_folder, "%s", path);
    return true;
}

// Makes /tmp/korvane-UID-RANDOM (0700, by mkdir: never a folder that stood
// before) and records it, whole, before it takes the record's name.
bool MakeRecordedFolder(const char *record) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        unsigned char raw[kKeyLength / 2];
        if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) return false;
        int n = std::snprintf(g_folder, sizeof g_folder, "/tmp/korvane-%u-", static_cast<unsigned>(geteuid()));
        for (size_t i = 0; i < sizeof raw; ++i) n += std::snprintf(g_folder + n, sizeof g_folder - n, "%02x", raw[i]);
        if (sys_mkdir(g_folder, 0700) != 0) {
            if (errno == EEXIST) continue;   // someone's, by chance or by listing /tmp
            g_folder[0] = '\0';
            return false;
        }
        char tmp[600];
        std::snprintf(tmp, sizeof tmp, "%.560s.%d", record, static_cast<int>(getpid()));
        sys_unlink(tmp);
        const int fd = sys_open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        const size_t len = std::strlen(g_folder);
        g_folder[len] = '\n';
        const bool written = fd >= 0 && sys_write(fd, g_folder, len + 1) == static_cast<ssize_t>(len + 1);
        g_folder[len] = '\0';
        if (fd >= 0) sys_close(fd);
        if (written && sys_rename(tmp, record) == 0) return true;
        // Nothing is left of a folder that could not be recorded.
        const int err = errno;
        sys_unlink(tmp);
        sys_rmdir(g_folder);
        g_folder[0] = '\0';
        errno = err;
        return false;
    }
    g_folder[0] = '\0';
    errno = EEXIST;
    return false;
}

// $HOME when it is a folder of the user's own (not the home of the user that
// sudo came from), else the home that passwd gives; null when neither is.
const char *HomeFolder() {
    const char *home = std::getenv("HOME");
    struct stat st;
    if (home && home[0] == '/' && sys_stat(home, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid())
        return home;
    const struct passwd *pw = getpwuid(geteuid());
    home = pw ? pw->pw_dir : nullptr;
    if (home && home[0] == '/' && sys_stat(home, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid())
        return home;
    return nullptr;
}

// The runtime folder of a process without XDG_RUNTIME_DIR (a cron job), into
// g_folder; names.h says which it is and why no other user can take it.
bool ResolveFolderWithoutXdg() {
    const unsigned uid = static_cast<unsigned>(geteuid());
    char dir[400];
    std::snprintf(dir, sizeof dir, "/run/user/%u", uid);
    if (OwnClosedFolder(dir)) {
        std::snprintf(g_folder, sizeof g_folder, "%s/korvane", dir);
        return EnsurePrivateFolder(g_folder, "remove it, or set XDG_RUNTIME_DIR to a folder of your own");
    }
    const char *home = HomeFolder();
    char host[72] = "";   // HOST_NAME_MAX is 64
    if (!home || gethostname(host, sizeof host - 1) != 0 ||
        std::snprintf(dir, sizeof dir, "%s/.cache", home) >= static_cast<int>(sizeof dir) - 32) {
        std::snprintf(g_problem, sizeof g_problem,
                      "no runtime folder: XDG_RUNTIME_DIR is not set, /run/user/%u is not a folder of yours, "
                      "and there is no home of yours to record one in: set XDG_RUNTIME_DIR to a folder of your own",
                      uid);
        return false;
    }
    sys_mkdir(dir, 0700);   // ~/.cache, where it is not yet
    std::strcat(dir, "/korvane");
    if (!EnsurePrivateFolder(dir, "remove it, or set XDG_RUNTIME_DIR to a folder of your own")) return false;
    char record[sizeof dir + 100];
    std::snprintf(record, sizeof record, "%s/runtime-folder.%s", dir, host);
    // One process at a time reads or makes the record: two that found none
    // at once would make two folders and split the session.
    const int lock = sys_open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (lock < 0 || sys_flock(lock, LOCK_EX) != 0) {
        std::snprintf(g_problem, sizeof g_problem, "cannot lock the folder %s (%s)", dir, std::strerror(errno));
        if (lock >= 0) sys_close(lock);
        return false;
    }
    const bool ok = ReadRecordedFolder(record) || MakeRecordedFolder(record);
    if (!ok)
        std::snprintf(g_problem, sizeof g_problem, "cannot make a runtime folder in /tmp and record it in %.560s (%s)",
                      record, std::strerror(errno));
    sys_close(lock);
    return ok;
}

void ResolveFolder() {
    g_folderKnown = true;
    g_folderOk = false;
    g_prefix[0] = g_shmFolder[0] = '\0';
    g_folder[0] = '\0';
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/') {
        const int n = std::snprintf(g_folder, sizeof g_folder, "%s/korvane", xdg);
        if (n <= 0 || n >= (int)sizeof g_folder) {
            std::snprintf(g_problem, sizeof g_problem, "the runtime folder's path is too long");
            g_folder[0] = '\0';
            return;
        }
        g_folderOk = EnsurePrivateFolder(g_folder, "remove it, or set XDG_RUNTIME_DIR to a folder of your own");
    } else {
        g_folderOk = ResolveFolderWithoutXdg();
    }
    if (g_folderOk) ResolveKey();
}

void EnsureResolved() {
    std::lock_guard<std::mutex> lock(g_folderMutex);
    if (!g_folderKnown) ResolveFolder();
}

}  // namespace

void UpperCaseName(char *text) {
    for (; *text; ++text)
        if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

APIRET UpperObjectName(PCSZ name, const char *prefix, char *upper, size_t upperSize) {
    if (!name) return ERROR_INVALID_NAME;
    const size_t n = std::strlen(name);
    if (n >= upperSize) return ERROR_FILENAME_EXCED_RANGE;
    std::memcpy(upper, name, n + 1);
    UpperCaseName(upper);
    const size_t p = std::strlen(prefix);
    if (n <= p || std::strncmp(upper, prefix, p) != 0) return ERROR_INVALID_NAME;
    return NO_ERROR;
}

bool OwnPrivateObject(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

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

const char *RuntimeFolderTried() {
    EnsureResolved();
    return g_folder;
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

const char *ShmFolder() {
    EnsureResolved();
    return g_shmFolder[0] ? g_shmFolder : nullptr;
}

const char *NamesProblem() {
    EnsureResolved();
    return g_problem;
}

bool ShmObjectPath(const char *os2Name, char *out, size_t outSize) {
    char mapped[256];
    const char *folder = ShmFolder();
    if (!folder || !MapObjectName(os2Name, mapped, sizeof mapped)) return false;
    int n = std::snprintf(out, outSize, "%s/%s", folder, mapped);
    return n > 0 && (size_t)n < outSize;
}

bool EnsureShmFolder() {
    char refused[2][900] = {"", ""};   // traced once the lock is given up: tracing names folders too
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(g_folderMutex);
        if (!g_folderKnown) ResolveFolder();
        for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
            if (!g_shmFolder[0]) break;
            if (EnsurePrivateFolder(g_shmFolder, "a new session key is made")) {
                ok = true;
                break;
            }
            // Only a folder of another user can stand under our name: one who
            // saw it in a listing of /dev/shm made it again after ours went.
            // The session moves to a new key (unless another of its processes
            // has done so already), which no one can know in advance.
            std::snprintf(refused[attempt], sizeof refused[attempt], "%s|%s", g_shmFolder, g_problem);
            char path[600], key[kKeyLength + 1];
            std::snprintf(path, sizeof path, "%s/session-key", g_folder);
            const int dir = sys_open(g_folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
            if (dir < 0) break;
            sys_flock(dir, LOCK_EX);
            bool have = ReadKey(path, key);
            if (have && std::strcmp(g_prefix + std::strlen(g_prefix) - kKeyLength, key) == 0)
                have = WriteKey(path, key, true);
            sys_flock(dir, LOCK_UN);
            sys_close(dir);
            if (!have) {
                ResolveKey();
                continue;
            }
            SetNamesFromKey(key);
            g_problem[0] = '\0';
        }
    }
    for (char *r : refused) {
        char *bar = std::strchr(r, '|');
        if (!bar) continue;
        *bar = '\0';
        RefuseObject(r, bar + 1);
    }
    return ok;
}

void ReleaseShmFolder() {
    const char *folder = ShmFolder();
    if (folder) sys_rmdir(folder);   // fails, and does nothing, while anything is in it
}

void ResetRuntimeFolder() {
    std::lock_guard<std::mutex> lock(g_folderMutex);
    g_folderKnown = false;
}
