// korvane-run: a host process for REXX scripts that use Korvane. The pool
// lives as long as the process that created it; run under one runner, the
// scripts of a job share it from first to last, and scripts in other
// `regina` processes of the user can use it while the runner runs.
#include "command_line.h"
#include "script_run.h"

#include <cstdio>
#include <string>
#include <thread>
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

void Report(const ScriptCall &call, const ScriptOutcome &o) {
    if (!o.problem.empty()) return;   // already said
    std::fprintf(stderr, "korvane-run: %s: exit code %d, ", call.path.c_str(), o.exitCode);
    if (o.rexxError) std::fprintf(stderr, "REXX error %ld\n", -o.rexxError);
    else if (o.hasResult) std::fprintf(stderr, "result \"%s\"\n", o.result.c_str());
    else std::fprintf(stderr, "no result\n");
}

}  // namespace

int main(int argc, char **argv) {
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
    if (options.threads) {
        std::vector<std::thread> threads;
        threads.reserve(options.scripts.size());
        for (size_t i = 0; i < options.scripts.size(); ++i)
            threads.emplace_back([&, i] { outcomes[i] = RunOnThisThread(options.scripts[i]); });
        for (auto &t : threads) t.join();
    } else {
        for (size_t i = 0; i < options.scripts.size(); ++i)
            outcomes[i] = RunOnThisThread(options.scripts[i]);
    }

    int worst = 0;
    std::fflush(stdout);
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const ScriptOutcome &o = outcomes[i];
        if (!o.problem.empty())
            std::fprintf(stderr, "korvane-run: %s: %s\n", options.scripts[i].path.c_str(),
                         o.problem.c_str());
        if (options.report) Report(options.scripts[i], o);
        if (o.exitCode > worst) worst = o.exitCode;
    }
    return worst;
}
