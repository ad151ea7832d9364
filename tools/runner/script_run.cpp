#include "script_run.h"

#include "exit_code.h"

#include <rexxsaa.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kModule = "Korvane";

// Runs a small program held in memory; gives back its result.
bool RunInStore(const char *source, std::string &result, long &rexxError) {
    RXSTRING instore[2] = {};
    instore[0].strptr = const_cast<char *>(source);
    instore[0].strlength = std::strlen(source);
    RXSTRING ret{};
    SHORT rc = 0;
    rexxError = RexxStart(0, nullptr, "korvane-run", instore, "SYSTEM", RXSUBROUTINE, nullptr, &rc,
                          &ret);
    if (ret.strptr) {
        result.assign(ret.strptr, ret.strlength);
        RexxFreeMemory(ret.strptr);
    }
    if (instore[1].strptr) RexxFreeMemory(instore[1].strptr);
    return rexxError == 0;
}

}  // namespace

bool CheckScriptFile(const std::string &path, std::string &problem) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        problem = std::strerror(errno);
        return false;
    }
    struct stat st{};
    const bool statOk = fstat(fd, &st) == 0;
    const int statErrno = errno;
    close(fd);
    if (!statOk) {
        problem = std::strerror(statErrno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        problem = S_ISDIR(st.st_mode) ? "is a folder, not a script" : "is not a regular file";
        return false;
    }
    return true;
}

bool MakeFunctionsKnown(std::string &problem) {
    // A script that called KvDropFuncs took every name away; the next one
    // gets them again.
    if (RexxQueryFunction("KvDropFuncs") == RXFUNC_OK) return true;
    const APIRET reg = RexxRegisterFunctionDll("KvLoadFuncs", kModule, "KvLoadFuncs");
    if (reg != RXFUNC_OK && reg != RXFUNC_DEFINED) {
        problem = "cannot register KvLoadFuncs of the module Korvane (libkorvane.so), code " +
                  std::to_string(reg);
        return false;
    }
    std::string result;
    long rexxError = 0;
    if (!RunInStore("return KvLoadFuncs()", result, rexxError) || result != "0") {
        problem = "KvLoadFuncs of the module Korvane failed (REXX error " +
                  std::to_string(-rexxError) + ", result \"" + result + "\")";
        return false;
    }
    return true;
}

ScriptOutcome RunScript(const ScriptCall &call) {
    ScriptOutcome out;
    // regina names a script by its full path (PARSE SOURCE, error messages).
    char full[PATH_MAX];
    const std::string path = realpath(call.path.c_str(), full) ? full : call.path;
    std::string joined;
    for (size_t i = 0; i < call.args.size(); ++i) joined += (i ? " " : "") + call.args[i];
    RXSTRING arg{};
    arg.strptr = const_cast<char *>(joined.c_str());
    arg.strlength = joined.size();
    const LONG argc = call.args.empty() ? 0 : 1;
    RXSTRING ret{};
    SHORT rc = 0;
    out.rexxError = RexxStart(argc, argc ? &arg : nullptr, path.c_str(), nullptr, "SYSTEM",
                              RXCOMMAND, nullptr, &rc, &ret);
    if (ret.strptr) {
        out.hasResult = true;
        out.result.assign(ret.strptr, ret.strlength);
        RexxFreeMemory(ret.strptr);
    }
    if (out.rexxError != 0) out.exitCode = ExitCodeOfRexxError(out.rexxError);
    else out.exitCode = out.hasResult ? ExitCodeOfResult(out.result) : 0;
    return out;
}
