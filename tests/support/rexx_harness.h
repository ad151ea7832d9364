// Running REXX code from tests: in-process through RexxStart, and in separate
// `regina` processes that load the built libkorvane.so.
#pragma once

#include <rexxsaa.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct RexxOutcome {
    bool started = false;    // RexxStart accepted the program (0 or a REXX error code)
    long rexxError = 0;      // RexxStart's return value: 0, or the negative REXX error
    int returnCode = 0;      // the program's numeric result, where it had one
    std::string result;      // the program's result string
};

// Registers the library's eleven entry points of this binary under their
// mixed-case names (RexxRegisterFunctionExe), once per thread (Regina keeps
// such registrations per thread).
void RegisterLibraryFunctions();

// Runs `source` as a REXX program in this process and thread.
RexxOutcome RunRexx(const std::string &source, const std::vector<std::string> &args = {},
                    const char *name = "kvtest");
// The standard output of a shell command.
std::string CommandOutput(const std::string &cmd);

struct ProcessOutcome {
    int exitCode = -1;       // exit status, or 128 + signal
    std::string out;         // standard output
    std::string err;         // standard error
};

// Writes `source` to a file in a fresh folder and runs it with `regina`,
// with the built library on the loader's path and this test's session.
ProcessOutcome RunReginaScript(const std::string &source, const std::vector<std::string> &args = {},
                               double timeoutSeconds = 60);

// Starts `regina` on the script without waiting; returns the pid. The
// script's output goes to files whose paths are given back.
struct StartedProcess {
    int pid = -1;
    std::string outPath;
    std::string errPath;
};
StartedProcess StartReginaScript(const std::string &source, const std::vector<std::string> &args = {});
// A change to a child's environment: a value, or nullopt to remove the
// name; onlyIfUnset leaves a value the environment already has.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
    bool onlyIfUnset = false;
};
using EnvChanges = std::vector<EnvChange>;

// Starts a program (looked up on PATH unless it names a path) with its
// output in files and its environment changed by `env`. The test process may
// have threads, so the child only calls what is safe after a fork (an
// allocator lock held by another thread stays held there): the environment
// and arguments are built before the fork, and `inChild`, when given, may
// only redirect, change folder or _exit.
StartedProcess StartProgram(const std::vector<std::string> &argv, const EnvChanges &env = {},
                            const std::function<void()> &inChild = {});
// Waits for a started process; kills it after the timeout.
ProcessOutcome WaitProcess(const StartedProcess &p, double timeoutSeconds = 60);

// A fresh private folder for a test's files, removed at process exit.
std::string TempFolder();

// Sets a variable of the REXX program running on this thread (from an
// external function it called), through the variable pool.
void SetRexxVariable(const std::string &name, const std::string &value);

// Runs the built korvane-pool with `args`; `input`, when given, is its
// standard input.
ProcessOutcome RunPoolTool(const std::vector<std::string> &args, const std::string *input = nullptr);

// The folder that holds the built libkorvane.so.
std::string LibraryFolder();
