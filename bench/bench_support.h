// What the benchmark programs share, in the words they use: running REXX in
// this process and a shell command's output, from the support library the
// tests use too (tests/support/rexx_harness.h).
#pragma once

#include "rexx_harness.h"

#include <string>
#include <vector>

namespace bench {

// Runs source in this process as a subroutine named name, with the given
// arguments; gives its result ("" when it returned none).
inline std::string RunRexx(const std::string &source, const std::vector<std::string> &args = {},
                           const char *name = "bench") {
    return ::RunRexx(source, args, name).result;
}

inline std::string Command(const std::string &cmd) { return CommandOutput(cmd); }

}  // namespace bench
