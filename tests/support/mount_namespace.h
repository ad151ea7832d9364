// Runs a program in a mount namespace of its own (unshare(1)), after a shell
// fragment that mounts what the test needs there: a tmpfs over /run, a
// socket of the test's own where a system service's would be. The machine's
// own folders are never touched, and no service needs to run. A user who is
// not root gets a user namespace that maps the same uid, so the program runs
// as the same user and finds its files its own.
#pragma once

#include <string>
#include <vector>

// The argv that runs `argv` after `setup` (sh -c; it fails the run when a
// command of it fails) in a new mount namespace.
std::vector<std::string> InMountNamespace(const std::string &setup, const std::vector<std::string> &argv);
// Whether this machine lets the tests make mount namespaces ("" when it does,
// else why not, for GTEST_SKIP).
std::string MountNamespaceProblem();
