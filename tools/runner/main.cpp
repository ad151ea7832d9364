// korvane-run: a host process for REXX scripts that use Korvane. The pool
// lives as long as the process that created it; run under one runner, the
// scripts of a job share it from first to last, and scripts in other
// `regina` processes of the user can use it while the runner runs (and,
// with --hold, until it is told to stop).
#include "command_line.h"
#include "halt.h"
#include "korvane_version.h"
#include "script_run.h"

#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kBadUsage = 2;

ScriptOutcome RunOnThisThread(const ScriptCall &call) {
    ScriptOutcome out;
    if (!MakeFunctionsKnown(out.problem)) {
        out.exitCode = kBadUsage;
        return out;
    }
    return RunScript(call);
}

void Report(const ScriptCall &call, const ScriptOutcome &o, bool ran) {
    if (!o.problem.empty()) return;   // already said
    if (!ran) {
        std::fprintf(stderr, "korvane-run: %s: not run\n", call.path.c_str());
        return;
    }
    std::fprintf(stderr, "korvane-run: %s: exit code %d, ", call.path.c_str(), o.exitCode);
    if (o.rexxError) std::fprintf(stderr, "REXX error %ld\n", -o.rexxError);
    else if (o.hasResult) std::fprintf(stderr, "result \"%s\"\n", o.result.c_str());
    else std::fprintf(stderr, "no result\n");
}

}  // namespace

int main(int argc, char **argv) {
    // Before any other thread exists, so that every thread inherits the mask.
    StartHaltWatch();
    RunnerOptions options;
    std::string error;
    if (!ParseCommandLine(argc, argv, options, error)) {
        std::fprintf(stderr, "korvane-run: %s (korvane-run --help tells more)\n", error.c_str());
        return kBadUsage;
    }
    if (options.help) {
        std::fputs(UsageText(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("korvane-run %s\n", KORVANE_VERSION);
        return 0;
    }
    // Every script is checked before the first one runs: a job with a bad
    // name does not run half-way.
    bool allReadable = true;
    for (const ScriptCall &call : options.scripts) {
        std::string problem;
        if (!CheckScriptFile(call.path, problem)) {
            std::fprintf(stderr, "korvane-run: cannot run script \"%s\": %s\n", call.path.c_str(),
                         problem.c_str());
            allReadable = false;
        }
    }
    if (!allReadable) return kBadUsage;

    std::vector<ScriptOutcome> outcomes(options.scripts.size());
    std::vector<char> ran(options.scripts.size(), 0);
    if (options.threads) {
        std::vector<std::thread> threads;
        threads.reserve(options.scripts.size());
        for (size_t i = 0; i < options.scripts.size(); ++i) {
            ran[i] = 1;
            threads.emplace_back([&, i] { outcomes[i] = RunOnThisThread(options.scripts[i]); });
        }
        for (auto &t : threads) t.join();
    } else {
        // One after another, but each on a fresh thread of its own: see
        // RunScript. After a halt, or a failure with --stop-on-failure, the
        // scripts still to come are not started.
        for (size_t i = 0; i < options.scripts.size() && !HaltSignal(); ++i) {
            ran[i] = 1;
            std::thread([&, i] { outcomes[i] = RunOnThisThread(options.scripts[i]); }).join();
            if (options.stopOnFailure && outcomes[i].exitCode != 0) break;
        }
    }

    int worst = 0;
    std::fflush(stdout);
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const ScriptOutcome &o = outcomes[i];
        if (!o.problem.empty())
            std::fprintf(stderr, "korvane-run: %s: %s\n", options.scripts[i].path.c_str(),
                         o.problem.c_str());
        if (options.report) Report(options.scripts[i], o, ran[i]);
        if (o.exitCode > worst) worst = o.exitCode;
    }
    if (options.hold && !HaltSignal()) {
        std::fprintf(stderr, "korvane-run: holding the pool (process %ld); Ctrl-C or SIGTERM ends\n",
                     static_cast<long>(getpid()));
        WaitForHalt();
    }
    return worst;
}
