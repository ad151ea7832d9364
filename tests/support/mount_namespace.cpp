/*
 * Builds the unshare(1) command line that wraps a program in a private mount namespace, and tries
 * it once with a tmpfs over /run to learn whether this machine permits it.
 */
#include "mount_namespace.h"

#include "rexx_harness.h"

#include <unistd.h>

namespace {

std::vector<std::string> Unshare() {
    if (geteuid() == 0) return {"unshare", "--mount", "--propagation", "private", "--"};
    return {"unshare", "--map-current-user", "--mount", "--propagation", "private", "--"};
}

}  // namespace

std::vector<std::string> InMountNamespace(const std::string &setup, const std::vector<std::string> &argv) {
    std::vector<std::string> out = Unshare();
    // The last "sh" becomes $0, so the caller's words arrive unchanged in "$@" and need no
    // quoting.
    out.insert(out.end(), {"sh", "-ec", setup + "\nexec \"$@\"", "sh"});
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

std::string MountNamespaceProblem() {
    const ProcessOutcome p = WaitProcess(StartProgram(InMountNamespace("mount -t tmpfs tmpfs /run", {"true"})), 60);
    if (p.exitCode == 0) return "";
    return "no mount namespace to be had here (unshare: exit " + std::to_string(p.exitCode) + ": " + p.err + ")";
}
