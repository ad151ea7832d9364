/*
 * Turns argv into a RunnerOptions in two passes that share one index: first the options, up to the
 * first word that is not one, then the scripts with their arguments, split at "--". The first
 * problem ends the parse with a message in error; nothing is printed here. Rules that join several
 * options are checked between the passes, so the order of the options does not matter.
 */
#include "command_line.h"

#include <cstring>

const char *UsageText() {
    return "usage: korvane-run [options] script [arg...] [-- script [arg...]]...\n"
           "\n"
           "Runs REXX scripts in one process, with the Korvane functions known to\n"
           "each, so that the pool one script saves into is there for the next.\n"
           "A script's arguments reach it as one string, as with regina.\n"
           "\n"
           "options:\n"
           "  -t, --threads   run all scripts at once, each on its own thread\n"
           "  -r, --report    after the run, print each script's result and exit code\n"
           "  -x, --stop-on-failure\n"
           "                  stop at the first script whose exit code is not 0; the\n"
           "                  scripts after it are not run (not with --threads)\n"
           "  -H, --hold      after the last script, keep running, and so keep the\n"
           "                  pool, until Ctrl-C or SIGTERM\n"
           "  -h, --help      show this text\n"
           "  -V, --version   show the version\n"
           "  --              end of options (for a script whose name starts with -)\n"
           "\n"
           "Ctrl-C, SIGTERM and SIGHUP halt the running scripts as regina halts its\n"
           "script (REXX error 4, exit code 252, or the script's SIGNAL ON HALT);\n"
           "scripts not yet started are not run, and --report still reports.\n"
           "\n"
           "Exit codes: the highest exit code of the scripts, each as regina gives it\n"
           "(a whole-number result modulo 256, a REXX error's number modulo 256, else 0);\n"
           "2 when the command line is wrong or a script cannot be read (then none runs).\n";
}

// Scripts are appended, so options must come in fresh; after false it can hold part of the command
// line.
bool ParseCommandLine(int argc, char **argv, RunnerOptions &options, std::string &error) {
    int i = 1;
    for (; i < argc; ++i) {
        const char *a = argv[i];
        // This "--" is used up here and does not reach the group loop: in "-- -x.rexx a" the
        // script is "-x.rexx" with the argument "a".
        if (std::strcmp(a, "--") == 0) {
            ++i;
            break;
        }
        // A lone "-" or an empty word ends the options too, and i stays on it, so it becomes the
        // first script.
        if (a[0] != '-' || a[1] == '\0') break;
        if (!std::strcmp(a, "-t") || !std::strcmp(a, "--threads")) options.threads = true;
        else if (!std::strcmp(a, "-r") || !std::strcmp(a, "--report")) options.report = true;
        else if (!std::strcmp(a, "-x") || !std::strcmp(a, "--stop-on-failure")) options.stopOnFailure = true;
        else if (!std::strcmp(a, "-H") || !std::strcmp(a, "--hold")) options.hold = true;
        else if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) options.help = true;
        else if (!std::strcmp(a, "-V") || !std::strcmp(a, "--version")) options.version = true;
        else {
            error = std::string("unknown option ") + a;
            return false;
        }
    }
    // Help and version need no script, so the checks below are skipped; an unknown option after -h
    // has failed already.
    if (options.help || options.version) return true;
    if (options.stopOnFailure && options.threads) {
        error = "--stop-on-failure runs scripts one after another: it cannot go with --threads";
        return false;
    }
    // True while the current group has its script: "a 1 -- b" opens a group for a, adds "1",
    // closes it and opens one for b.
    bool groupOpen = false;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            if (!groupOpen) {
                error = "\"--\" must be followed by a script";
                return false;
            }
            groupOpen = false;
            continue;
        }
        if (!groupOpen) {
            options.scripts.push_back({argv[i], {}});
            groupOpen = true;
        } else {
            options.scripts.back().args.push_back(argv[i]);
        }
    }
    if (options.scripts.empty()) {
        error = "no script given";
        return false;
    }
    // Scripts were given but the last group is still empty, as in "a --".
    if (!groupOpen) {
        error = "\"--\" must be followed by a script";
        return false;
    }
    return true;
}
