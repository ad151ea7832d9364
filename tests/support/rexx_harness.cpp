#include "rexx_harness.h"

#include "frame/entry.h"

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

void RemoveTempFolders() {
    for (const auto &dir : g_tempFolders) {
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

std::string LibraryFolder() { return KORVANE_LIB_DIR; }

std::string TempFolder() {
    char pattern[] = "/tmp/kvtest-XXXXXX";
    const char *dir = mkdtemp(pattern);
    if (!dir) return "/tmp";
    std::lock_guard<std::mutex> lock(g_tempMutex);
    if (g_tempFolders.empty()) std::atexit(RemoveTempFolders);
    g_tempFolders.push_back(dir);
    return dir;
}

void RegisterLibraryFunctions() {
    // Regina keeps registrations of this kind per thread: register on each.
    static thread_local bool registered = false;
    if (registered) return;
    registered = true;
#define KV_REGISTER_IN_PROCESS(name, symbol) RexxRegisterFunctionExe(#name, symbol);
    KORVANE_FUNCTIONS(KV_REGISTER_IN_PROCESS)
#undef KV_REGISTER_IN_PROCESS
}

RexxOutcome RunRexx(const std::string &source, const std::vector<std::string> &args) {
    RegisterLibraryFunctions();
    RexxOutcome out;
    std::vector<RXSTRING> argv(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        argv[i].strptr = const_cast<char *>(args[i].c_str());
        argv[i].strlength = args[i].size();
    }
    RXSTRING instore[2] = {};
    instore[0].strptr = const_cast<char *>(source.c_str());
    instore[0].strlength = source.size();
    RXSTRING result{};
    SHORT rc = 0;
    LONG ret = RexxStart(static_cast<LONG>(args.size()), argv.empty() ? nullptr : argv.data(),
                         "kvtest", instore, "SYSTEM", RXSUBROUTINE, nullptr, &rc, &result);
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

StartedProcess StartReginaScript(const std::string &source, const std::vector<std::string> &args) {
    StartedProcess p;
    const std::string dir = TempFolder();
    const std::string script = dir + "/script.rexx";
    {
        std::ofstream f(script, std::ios::binary);
        f << source;
    }
    p.outPath = dir + "/out.txt";
    p.errPath = dir + "/err.txt";
    pid_t pid = fork();
    if (pid == 0) {
        std::string ld = LibraryFolder();
        if (const char *old = std::getenv("LD_LIBRARY_PATH"); old && *old) ld += std::string(":") + old;
        setenv("LD_LIBRARY_PATH", ld.c_str(), 1);
#ifdef KORVANE_SANITIZE_PRELOAD
        // The library was built with sanitizers: their runtimes must come first.
        setenv("LD_PRELOAD", KORVANE_SANITIZE_PRELOAD, 1);
        setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0:exitcode=97", 0);
        setenv("UBSAN_OPTIONS", "halt_on_error=1:exitcode=98:print_stacktrace=1", 0);
#endif
        FILE *o = std::freopen(p.outPath.c_str(), "w", stdout);
        FILE *e = std::freopen(p.errPath.c_str(), "w", stderr);
        (void)o;
        (void)e;
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>("regina"));
        argv.push_back(const_cast<char *>(script.c_str()));
        std::string joined;
        for (size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
        if (!args.empty()) argv.push_back(const_cast<char *>(joined.c_str()));
        argv.push_back(nullptr);
        execvp("regina", argv.data());
        _exit(127);
    }
    p.pid = pid;
    return p;
}

StartedProcess StartProgram(const std::vector<std::string> &argv,
                            const std::function<void()> &inChild) {
    StartedProcess p;
    const std::string dir = TempFolder();
    p.outPath = dir + "/out.txt";
    p.errPath = dir + "/err.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        if (inChild) inChild();
        dup2(open(p.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        dup2(open(p.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    p.pid = pid;
    return p;
}

ProcessOutcome WaitProcess(const StartedProcess &p, double timeoutSeconds) {
    ProcessOutcome out;
    if (p.pid <= 0) return out;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(p.pid, &status, WNOHANG);
        if (r == p.pid) break;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        double elapsed = static_cast<double>(now.tv_sec - start.tv_sec) +
                         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
        if (elapsed > timeoutSeconds) {
            kill(p.pid, SIGKILL);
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
