// The runner's command line:
//
//   korvane-run [options] script [arg...] [-- script [arg...]]...
//
// Options come before the first script; "--" there ends the options. After
// the first script every "--" starts the next script. A script's arguments
// are handed over as one string, joined by blanks, as `regina` does.
#pragma once

#include <string>
#include <vector>

struct ScriptCall {
    std::string path;                 // as given on the command line
    std::vector<std::string> args;
};

struct RunnerOptions {
    bool threads = false;             // all scripts at once, one thread each
    bool report = false;              // one line per script on stderr at the end
    bool stopOnFailure = false;       // the first script that fails ends the run
    bool hold = false;                // after the last script, wait for a signal
    bool help = false;
    bool version = false;
    std::vector<ScriptCall> scripts;
};

// Fills options from argv. Returns false with a message in error when the
// command line cannot be used (no script, an empty script group, an
// unknown option).
bool ParseCommandLine(int argc, char **argv, RunnerOptions &options, std::string &error);

const char *UsageText();
