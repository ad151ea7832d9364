/*
 * Runs REXX programs for tests, either on the calling thread through RexxStart or as child
 * processes whose output is caught in files. Child runs share one path: a Start function writes
 * what the child needs into a fresh temporary folder, Spawn forks and executes it, and WaitProcess
 * polls for its end and then reads the output files back. The temporary folders gather in one list
 * guarded by a mutex, and a handler run at process exit deletes them with the shared memory of any
 * session rooted in them.
 */
#include "rexx_harness.h"

#include "frame/entry.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef KORVANE_LIB_DIR
#error "KORVANE_LIB_DIR must name the folder of libkorvane.so"
#endif

namespace {

std::vector<std::string> g_tempFolders;
std::mutex g_tempMutex;
pid_t g_tempOwner = 0;   // the process that made them; a forked child that exits leaves them

// The objects in /dev/shm of the session whose runtime folder is dir: named
// by the key kept in that folder, so once the folder goes no later process
// of the session can find and reclaim them. A test that failed, or stopped a
// keeper by force, may have left some.
void RemoveSessionObjects(const std::string &dir) {
    std::ifstream in(dir + "/korvane/session-key");
    std::string key;
    // A missing, unreadable or blank key file ends the work here, so a removal path is never built
    // without a key. Reading with >> also drops a trailing newline: key abc under user 1000 gives
    // /dev/shm/korvane-1000-abc.
    if (!(in >> key) || key.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all("/dev/shm/korvane-" + std::to_string(geteuid()) + "-" + key, ignored);
}

void RemoveTempFolders() {
    if (getpid() != g_tempOwner) return;
    for (const auto &dir : g_tempFolders) {
        // This has to come before the folder is removed, because the key is read from a file
        // inside it.
        RemoveSessionObjects(dir);
        std::error_code ignored;   // a folder already gone is no failure
        std::filesystem::remove_all(dir, ignored);
    }
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

std::string LibraryFolder() { return KORVANE_TEST_LIB_DIR; }

std::string TempFolder() {
    char pattern[] = "/tmp/kvtest-XXXXXX";
    const char *dir = mkdtemp(pattern);
    // The fallback is returned without joining the list, so the exit handler never tries to delete
    // /tmp itself.
    if (!dir) return "/tmp";
    std::lock_guard<std::mutex> lock(g_tempMutex);
    // Only the first folder records the owner and installs the exit handler; later ones just join
    // the list that the handler walks.
    if (g_tempFolders.empty()) {
        g_tempOwner = getpid();
        std::atexit(RemoveTempFolders);
    }
    g_tempFolders.push_back(dir);
    return dir;
}

void RegisterLibraryFunctions() {
    // Regina keeps registrations of this kind per thread: register on each.
    static thread_local bool registered = false;
    if (registered) return;
    registered = true;
// KORVANE_FUNCTIONS applies this macro to its name and symbol pairs; #name turns the name into the
// string REXX code calls it by, with its case kept.
#define KV_REGISTER_IN_PROCESS(name, symbol) RexxRegisterFunctionExe(#name, symbol);
    KORVANE_FUNCTIONS(KV_REGISTER_IN_PROCESS)
#undef KV_REGISTER_IN_PROCESS
}

RexxOutcome RunRexx(const std::string &source, const std::vector<std::string> &args, const char *name) {
    RegisterLibraryFunctions();
    RexxOutcome out;
    // The argument strings are borrowed, not copied: they point into args, which outlives the
    // RexxStart call.
    std::vector<RXSTRING> argv(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        argv[i].strptr = const_cast<char *>(args[i].c_str());
        argv[i].strlength = args[i].size();
    }
    // Slot 0 holds the source text. Slot 1 starts empty and may come back with the interpreter's
    // prepared form of the program, which the caller must free.
    RXSTRING instore[2] = {};
    instore[0].strptr = const_cast<char *>(source.c_str());
    instore[0].strlength = source.size();
    // A null result asks the interpreter to allocate the string, so it is copied out below and
    // released with RexxFreeMemory.
    RXSTRING result{};
    SHORT rc = 0;
    LONG ret = RexxStart(static_cast<LONG>(args.size()), argv.empty() ? nullptr : argv.data(),
                         name, instore, "SYSTEM", RXSUBROUTINE, nullptr, &rc, &result);
    out.started = true;
    out.rexxError = ret;
    out.returnCode = rc;
    if (result.strptr) {
        out.result.assign(result.strptr, result.strlength);
        RexxFreeMemory(result.strptr);
    }
    if (instore[1].strptr) RexxFreeMemory(instore[1].strptr);
    return out;
}

std::string CommandOutput(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    // A line longer than 511 characters arrives in several pieces, which the loop simply joins
    // again.
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

namespace {

// The parent's environment with the changes applied, as execve takes it.
struct ChildEnvironment {
    std::vector<std::string> entries;
    std::vector<char *> pointers;

    explicit ChildEnvironment(const EnvChanges &changes) {
        for (char **e = environ; *e; ++e) entries.emplace_back(*e);
        for (const EnvChange &c : changes) {
            // The equals sign is part of the match, so a change to PATH does not touch an entry
            // such as PATHEXT=x.
            const std::string prefix = c.name + "=";
            auto found = std::find_if(entries.begin(), entries.end(),
                                      [&](const std::string &e) { return e.rfind(prefix, 0) == 0; });
            if (found != entries.end() && c.onlyIfUnset) continue;
            if (found != entries.end()) entries.erase(found);
            if (c.value) entries.push_back(prefix + *c.value);
        }
        // Pointers are taken only once the list is final, since adding or erasing entries can move
        // the strings they point into. The null that follows ends the array for execve.
        for (std::string &e : entries) pointers.push_back(e.data());
        pointers.push_back(nullptr);
    }
};

struct ChildArguments {
    std::vector<std::string> words;
    std::vector<char *> pointers;

    explicit ChildArguments(std::vector<std::string> w) : words(std::move(w)) {
        for (std::string &a : words) pointers.push_back(a.data());
        pointers.push_back(nullptr);
    }
};

// Returns the child's pid, or -1 when fork fails, which WaitProcess accepts. Everything the child
// uses was built by the caller before the fork.
pid_t Spawn(const ChildArguments &args, const ChildEnvironment &env, const std::string &outPath,
            const std::string &errPath, const std::function<void()> &inChild) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Runs before the output redirection, so anything it does to descriptors 1 and 2 is
        // replaced by the two files.
        if (inChild) inChild();
        dup2(open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        dup2(open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        // The program is looked up on this process's own PATH, not on one set in env.
        execvpe(args.pointers[0], args.pointers.data(), env.pointers.data());
        // Reached only when the exec fails. _exit skips the exit handlers and stdio buffers
        // inherited from the parent, and 127 is the shell's code for a command not found.
        _exit(127);
    }
    return pid;
}

}  // namespace

StartedProcess StartReginaScript(const std::string &source, const std::vector<std::string> &args) {
    StartedProcess p;
    const std::string dir = TempFolder();
    const std::string script = dir + "/script.rexx";
    {
        // The inner scope closes the stream, so the whole script is on disk before regina starts.
        std::ofstream f(script, std::ios::binary);
        f << source;
    }
    p.outPath = dir + "/out.txt";
    p.errPath = dir + "/err.txt";
    std::string ld = LibraryFolder();
    // The built library's folder goes first so that it wins over an installed copy. An empty old
    // value is not appended, because the loader would read the empty element after the colon as
    // the current folder.
    if (const char *old = std::getenv("LD_LIBRARY_PATH"); old && *old) ld += std::string(":") + old;
    EnvChanges env{{"LD_LIBRARY_PATH", ld}};
#ifdef KORVANE_SANITIZE_PRELOAD
    // The library was built with sanitizers: their runtimes must come first.
    env.push_back({"LD_PRELOAD", KORVANE_SANITIZE_PRELOAD});
    // The third field keeps options already set in the environment. The distinct exit codes, 97
    // here and 98 below, let a test tell a sanitizer report from a script's own failure.
    env.push_back({"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0:exitcode=97", true});
    env.push_back({"UBSAN_OPTIONS", "halt_on_error=1:exitcode=98:print_stacktrace=1", true});
#endif
    std::vector<std::string> argv{"regina", script};
    std::string joined;
    // The script gets its arguments as one string: {"a", "b c"} becomes "a b c", so the original
    // boundaries are lost.
    for (size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
    if (!args.empty()) argv.push_back(joined);
    p.pid = Spawn(ChildArguments(argv), ChildEnvironment(env), p.outPath, p.errPath, {});
    return p;
}

StartedProcess StartProgram(const std::vector<std::string> &argv, const EnvChanges &env,
                            const std::function<void()> &inChild) {
    StartedProcess p;
    const std::string dir = TempFolder();
    p.outPath = dir + "/out.txt";
    p.errPath = dir + "/err.txt";
    p.pid = Spawn(ChildArguments(argv), ChildEnvironment(env), p.outPath, p.errPath, inChild);
    return p;
}

ProcessOutcome WaitProcess(const StartedProcess &p, double timeoutSeconds) {
    ProcessOutcome out;
    // A failed start must stop here: waitpid on -1 would reap any child, and kill on -1 would
    // signal every process it may. The outcome keeps exit code -1.
    if (p.pid <= 0) return out;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(p.pid, &status, WNOHANG);
        if (r == p.pid) break;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and still sums correctly: from 10.9 s to 12.1 s
        // gives 2 - 0.8 = 1.2.
        double elapsed = static_cast<double>(now.tv_sec - start.tv_sec) +
                         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
        if (elapsed > timeoutSeconds) {
            kill(p.pid, SIGKILL);
            // Reaps the killed child and fills status, so a timeout normally shows as 128 + 9 =
            // 137.
            waitpid(p.pid, &status, 0);
            break;
        }
        usleep(2000);
    }
    if (WIFEXITED(status)) out.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) out.exitCode = 128 + WTERMSIG(status);
    out.out = ReadFile(p.outPath);
    out.err = ReadFile(p.errPath);
    return out;
}

ProcessOutcome RunReginaScript(const std::string &source, const std::vector<std::string> &args,
                               double timeoutSeconds) {
    return WaitProcess(StartReginaScript(source, args), timeoutSeconds);
}

ProcessOutcome RunPoolTool(const std::vector<std::string> &args, const std::string *input) {
    std::vector<std::string> argv{std::string(KORVANE_BINARY_DIR) + "/korvane-pool"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string inPath;
    // A null input leaves the tool with this process's standard input, while an empty string gives
    // it an empty file and so an immediate end of input.
    if (input) {
        inPath = TempFolder() + "/stdin";
        std::ofstream(inPath, std::ios::binary) << *input;
    }
    return WaitProcess(StartProgram(argv, {},
                                    [&] {
                                        if (!inPath.empty()) dup2(open(inPath.c_str(), O_RDONLY), 0);
                                    }),
                       60);
}

void SetRexxVariable(const std::string &name, const std::string &value) {
    // Zeroing the block leaves its link to a next request null, so the pool call handles this one
    // assignment only.
    SHVBLOCK b{};
    b.shvname = {name.size(), const_cast<char *>(name.data())};
    b.shvnamelen = name.size();
    b.shvvalue = {value.size(), const_cast<char *>(value.data())};
    b.shvvaluelen = value.size();
    // This is the direct form, which takes the name as given, so a simple variable must be named
    // in uppercase to match the script's.
    b.shvcode = RXSHV_SET;
    RexxVariablePool(&b);
}
