// Running one script through RexxStart on the calling thread, with the
// library's functions known to that thread.
#pragma once

#include "command_line.h"

#include <string>

struct ScriptOutcome {
    int exitCode = 0;        // what `regina` would have exited with
    long rexxError = 0;      // RexxStart's return: 0, or minus the REXX error
    bool hasResult = false;
    std::string result;
    std::string problem;     // set when the script could not be run at all
};

// Checks that the script can be run: a regular file that can be opened for
// reading. Returns false with the reason in problem.
bool CheckScriptFile(const std::string &path, std::string &problem);

// Makes the library's functions known to the calling thread (Regina keeps
// registrations per thread): registers KvLoadFuncs of the module Korvane and
// calls it. Does nothing when they are known already. Returns false with the
// reason in problem.
bool MakeFunctionsKnown(std::string &problem);

// Runs the script with its arguments joined into one string, as a command,
// as `regina` does; Regina reports the script's errors on stderr itself.
ScriptOutcome RunScript(const ScriptCall &call);
