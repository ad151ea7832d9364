// What the benchmark programs share: running REXX in this process, and a
// shell command's output.
#pragma once

#include <rexxsaa.h>

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// Runs source in this process as a subroutine named name, with the given
// arguments; gives its result ("" when it returned none).
inline std::string RunRexx(const std::string &source, const std::vector<std::string> &args = {},
                           const char *name = "bench") {
    std::vector<RXSTRING> argv(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        argv[i].strptr = const_cast<char *>(args[i].data());
        argv[i].strlength = args[i].size();
    }
    RXSTRING instore[2] = {};
    instore[0].strptr = const_cast<char *>(source.c_str());
    instore[0].strlength = source.size();
    RXSTRING result{};
    SHORT rc = 0;
    RexxStart(static_cast<LONG>(argv.size()), argv.data(), name, instore, "SYSTEM", RXSUBROUTINE, nullptr, &rc,
              &result);
    std::string out = result.strptr ? std::string(result.strptr, result.strlength) : "";
    if (result.strptr) RexxFreeMemory(result.strptr);
    if (instore[1].strptr) RexxFreeMemory(instore[1].strptr);
    return out;
}

// The standard output of a shell command.
inline std::string Command(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

}  // namespace bench
