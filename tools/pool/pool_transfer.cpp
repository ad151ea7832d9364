/*
 * Removes named entries from the pool, writes the whole pool out as a dump, and saves a dump back
 * into it. Each command does its reading and checking first, and only then makes its one change: a
 * single save into the pool, or the write of the dump. The helpers hand back an exit code, and the
 * `if (int rc = ...)` chains stop at the first one that is not zero. Failed system calls are told
 * through errno, so its text has to be taken before another call can change it.
 */
#include "pool_transfer.h"

#include "dump_format.h"
#include "exit_codes.h"
#include "keeper_host.h"
#include "pool_contents.h"
#include "pool_rexx.h"
#include "rexx_name.h"
#include "tool_messages.h"

#include "frame/number.h"
#include "platform/syscalls.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

namespace {

std::string Errno() { return std::strerror(errno); }

// The pool's names now; an absent pool has none when that is no fault.
int PoolNames(bool noPoolIsEmpty, std::set<std::string> *names) {
    PoolSnapshot s;
    std::vector<PoolEntry> entries;
    // Zero bytes and zero elements are asked for, as only the names are used here.
    if (int rc = ReadPoolEntries(0, 0, &s, &entries, noPoolIsEmpty)) return rc;
    for (const PoolEntry &e : entries) names->insert(e.name);
    return kExitOk;
}

// One write may take fewer bytes than it was given, so the loop goes on from where the last one
// stopped. A result of 0 counts as failure, or the loop could spin without end. Empty input
// succeeds without a write.
bool WriteFd(int fd, const std::string &bytes) {
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = sys_write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Appends to out until end of file. On failure out keeps what was read so far, so the caller must
// not use it.
bool ReadFd(int fd, std::string *out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = sys_read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) return false;
        out->append(buf, static_cast<size_t>(n));
    }
}

// A copy of the file appears whole or not at all: written beside it under a
// name of its own, then renamed over it.
int WriteDumpFile(const std::string &file, const std::string &bytes) {
    if (file == "-") return WriteFd(STDOUT_FILENO, bytes) ? kExitOk : Say(kExitFailed, "cannot write the dump: " + Errno());
    const std::string partial = file + ".partial-" + std::to_string(getpid());
    // O_EXCL refuses a partial file that already exists instead of writing into it. The partial
    // file lies in the target's own directory, because a rename cannot cross file systems.
    const int fd = sys_open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Say(kExitFailed, "cannot write " + partial + ": " + Errno());
    const bool written = WriteFd(fd, bytes);
    const std::string why = Errno();
    // The close stands first in the condition so that it also runs after a failed write. Its own
    // failure counts too, since some file systems report a write error only then.
    if (sys_close(fd) != 0 || !written) {
        sys_unlink(partial.c_str());
        return Say(kExitFailed, "cannot write " + partial + ": " + (written ? Errno() : why));
    }
    if (sys_rename(partial.c_str(), file.c_str()) != 0) {
        // Kept before the unlink, which may set errno itself.
        const std::string failed = Errno();
        sys_unlink(partial.c_str());
        return Say(kExitFailed, "cannot rename " + partial + " to " + file + ": " + failed);
    }
    return kExitOk;
}

int ReadDumpFile(const std::string &file, std::string *bytes) {
    if (file == "-") return ReadFd(STDIN_FILENO, bytes) ? kExitOk : Say(kExitFailed, "cannot read stdin: " + Errno());
    const int fd = sys_open(file.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return Say(kExitFailed, "cannot open " + file + ": " + Errno());
    const bool read = ReadFd(fd, bytes);
    // Taken before the close, which could replace the reason the read failed.
    const std::string why = Errno();
    sys_close(fd);
    return read ? kExitOk : Say(kExitFailed, "cannot read " + file + ": " + why);
}

// How many elements a save of the stem with this count takes, as the
// library reads the count: a number of up to nine digits before any NUL,
// else none.
size_t CountedElements(const std::string &count) {
    // A count of "12", a NUL and more text is cut to "12" and gives 12. Text of 15 characters or
    // more, text that does not parse, zero and negative numbers all give 0.
    const std::string text = count.substr(0, count.find('\0'));
    int32_t n = 0;
    return text.size() < 15 && ParseNumber(text.c_str(), &n) && n > 0 ? static_cast<size_t>(n) : 0;
}

// Every name and value of the dump as the pool takes them; names in any
// case, as a script writes them, are upper-cased.
int CheckEntries(std::vector<PoolEntry> *entries) {
    std::set<std::string> seen;
    std::string problem;
    for (PoolEntry &e : *entries) {
        PoolName name;
        if (int rc = CheckedName(e.name, &name)) return rc;
        // Upper-cased before the duplicate test below, so a dump with both cfg. and CFG. is
        // refused as holding CFG. twice.
        e.name = name.upper;
        // The form of the name and the entry's own mark must agree: CFG. has to be a stem entry,
        // and CFG a simple variable.
        if ((name.kind == NameKind::Stem) != e.stem)
            return Say(kExitBadDump, "the dump's " + std::string(e.stem ? "stem " : "variable ") + e.name +
                                         " is not named as the pool names " + (e.stem ? "stems" : "variables"));
        if (!seen.insert(e.name).second) return Say(kExitBadDump, "the dump holds " + e.name + " twice");
        if (!e.stem) {
            if (!ScalarValueFits(e.value.size(), &problem)) return Say(kExitOverLimit, e.name + ": " + problem);
            continue;
        }
        const StemValue &v = e.stemValue;
        if (!v.elements.empty() && !v.hasCount)
            return Say(kExitBadDump, "the dump's stem " + e.name + " has elements but no count");
        // Restored, the count saves as many elements as it says: the dump's
        // must be those.
        if (v.hasCount && CountedElements(v.count) != v.elements.size())
            return Say(kExitBadDump, "the dump's stem " + e.name + " has " + std::to_string(v.elements.size()) +
                                         " elements, and its count saves " +
                                         std::to_string(CountedElements(v.count)));
        if (!ScalarValueFits(v.count.size(), &problem) || !ScalarValueFits(v.defaultValue.size(), &problem) ||
            !StemValuesFit(e.name, v.elements, &problem))
            return Say(kExitOverLimit, e.name + ": " + problem);
    }
    return kExitOk;
}

std::string Plural(size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int DeleteNames(const std::vector<std::string> &given) {
    std::vector<PoolName> names(given.size());
    // All names are checked before the pool is touched, so one bad name means that nothing is
    // removed.
    for (size_t i = 0; i < given.size(); ++i)
        if (int rc = CheckedName(given[i], &names[i])) return rc;
    std::set<std::string> held;
    if (int rc = PoolNames(false, &held)) return rc;
    std::string present;
    std::vector<std::string> missing;
    std::set<std::string> once;
    for (const PoolName &n : names) {
        // A name given twice, also in another case, is handled once: a and A both become A.
        if (!once.insert(n.upper).second) continue;
        if (held.count(n.upper)) present += (present.empty() ? "" : " ") + n.upper;
        else missing.push_back(n.upper);
    }
    // With no name present there is nothing to save. When the save fails, its code is returned and
    // the missing names are not listed.
    if (!present.empty())
        if (int rc = SaveFailure(RemoveNames(present), present)) return rc;
    for (const std::string &m : missing) Say(kExitOk, m + " is not in the pool");
    return missing.empty() ? kExitOk : kExitNotInPool;
}

int DumpPool(const std::string &file) {
    PoolSnapshot s;
    std::vector<PoolEntry> entries;
    // SIZE_MAX for both limits asks for whole values and all elements. The file is opened only
    // after this read has succeeded, so a failed read leaves an older dump in place.
    if (int rc = ReadPoolEntries(SIZE_MAX, SIZE_MAX, &s, &entries)) return rc;
    return WriteDumpFile(file, FormatDump(entries));
}

int RestorePool(const std::string &file) {
    std::string bytes, problem;
    if (int rc = ReadDumpFile(file, &bytes)) return rc;
    std::vector<PoolEntry> entries;
    if (!ParseDump(bytes, &entries, &problem)) return Say(kExitBadDump, (file == "-" ? "stdin" : file) + ": " + problem);
    bytes = std::string();
    if (int rc = CheckEntries(&entries)) return rc;
    // An empty dump succeeds even when no other process holds the pool, because this test comes
    // before that one.
    if (entries.empty()) return Say(kExitOk, "the dump holds no names; the pool is as it was");
    if (!PoolHeldByOthers())
        return Say(kExitNoKeeper,
                   "no other process holds the pool: what restore saves would end with this command; "
                   "start `korvane-pool keep --daemon` first");
    std::set<std::string> held;
    // Names are collected before the save, since afterwards the old ones could not be told from
    // the restored ones. A pool that does not exist yet counts as empty here.
    if (int rc = PoolNames(true, &held)) return rc;
    size_t stems = 0, replaced = 0;
    for (const PoolEntry &e : entries) {
        stems += e.stem ? 1 : 0;
        // erase returns 1 for a name the pool held and 0 otherwise, so held ends up with just the
        // names the dump lacks. With A and B in the pool and B and C in the dump, replaced is 1
        // and held keeps A. The message then speaks of 1 + 1 = 2 names held before.
        replaced += held.erase(e.name);
    }
    if (int rc = SaveFailure(SaveEntries(entries), "the dump's names")) return rc;
    std::string said = "restored " + Plural(entries.size() - stems, "variable", "variables") + " and " +
                       Plural(stems, "stem", "stems");
    if (replaced || !held.empty())
        said += "; the pool held " + Plural(replaced + held.size(), "name", "names") + " already: " +
                std::to_string(replaced) + (replaced == 1 ? " took the dump's value, " : " took the dump's values, ") +
                std::to_string(held.size()) + " not in the dump stayed as " + (held.size() == 1 ? "it was" : "they were");
    return Say(kExitOk, said);
}
