#include "script_run.h"

#include "exit_code.h"
#include "halt.h"

#include <rexxsaa.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" RexxFunctionHandler KVLOADFUNCS;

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
    // KvLoadFuncs itself, called as a script would call it: it registers
    // every function of the module Korvane for this thread. It is called
    // directly, not through a small REXX program, since a second RexxStart
    // on a thread would leave the script without its SYSTEM environment.
    char buffer[RXAUTOBUFLEN];
    RXSTRING ret{};
    ret.strptr = buffer;
    ret.strlength = sizeof buffer;
    KVLOADFUNCS("KvLoadFuncs", 0, nullptr, "SESSION", &ret);
    if (RexxQueryFunction("KvLoadFuncs") != RXFUNC_OK) {
        problem = "the module Korvane (libkorvane.so) cannot be loaded by Regina";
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
                              RXCOMMAND, PrepareScriptThread(), &rc, &ret);
    if (ret.strptr) {
        out.hasResult = true;
        out.result.assign(ret.strptr, ret.strlength);
        RexxFreeMemory(ret.strptr);
    }
    if (out.rexxError != 0) out.exitCode = ExitCodeOfRexxError(out.rexxError);
    else out.exitCode = out.hasResult ? ExitCodeOfResult(out.result) : 0;
    return out;
}
