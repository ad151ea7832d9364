// Installing and uninstalling the built tree: into a prefix of its own, where
// plain `regina` then uses nothing but the installed files, and under
// Regina's own prefix, where the library lands in Regina's add-on folder.
#include "rexx_harness.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool Exists(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

std::string Capture(const std::string &command) {
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        std::array<char, 512> buf{};
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

int Shell(const std::string &command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program with exactly the given loader path (none when empty) and
// the test's session; gives back its output.
ProcessOutcome RunWithLibraryPath(const std::vector<std::string> &argv, const std::string &ldPath) {
    return WaitProcess(StartProgram(argv, [&] {
        if (ldPath.empty()) unsetenv("LD_LIBRARY_PATH");
        else setenv("LD_LIBRARY_PATH", ldPath.c_str(), 1);
#ifdef KORVANE_SANITIZE_PRELOAD
        // The installed library was built with sanitizers; plain regina is not.
        if (argv[0] == "regina") {
            setenv("LD_PRELOAD", KORVANE_SANITIZE_PRELOAD, 1);
            setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0:exitcode=97", 0);
        }
#endif
    }));
}

// Loads the package and names the library file this process mapped.
const char *kWhichLibrary =
    "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\n"
    "say 'LOAD' KvLoadFuncs() RxFuncQuery('KvDropFuncs')\n"
    "maps = '/proc/self/maps'\n"
    "do 5000\n"   /* lines() counts 0 for a /proc file: read to the empty end */
    "  line = linein(maps)\n"
    "  if line = '' then leave\n"
    "  if pos('libkorvane', line) > 0 then do\n"
    "    say 'MAPPED' word(line, words(line))\n"
    "    leave\n"
    "  end\n"
    "end\n";

}  // namespace

// One test, since the steps share the build's install manifest.
TEST(Install, IntoAPrefixAndIntoReginasAddOnFolder) {
    const std::string build = KORVANE_BINARY_DIR;
    const std::string prefix = TempFolder() + "/prefix";

    // A prefix of its own: library in lib/, runner in bin/, docs.
    ASSERT_EQ(Shell("cmake --install '" + build + "' --prefix '" + prefix + "'"), 0);
    const std::string lib = prefix + "/lib/libkorvane.so";
    EXPECT_TRUE(Exists(lib));
    EXPECT_TRUE(Exists(prefix + "/bin/korvane-run"));
    EXPECT_TRUE(Exists(prefix + "/share/doc/korvane/reference.md"));

    const std::string dir = TempFolder();
    const std::string script = dir + "/which.rexx";
    std::ofstream(script) << kWhichLibrary;

    // Plain regina with nothing but the installed folder on its path.
    ProcessOutcome r = RunWithLibraryPath({"regina", script}, prefix + "/lib");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "LOAD 0 0\nMAPPED " + lib + "\n") << r.err;

    // The installed runner finds the installed library with no path at all.
    ProcessOutcome h = RunWithLibraryPath({prefix + "/bin/korvane-run", script}, "");
    EXPECT_EQ(h.exitCode, 0) << h.out << h.err;
    EXPECT_EQ(h.out, "LOAD 0 0\nMAPPED " + lib + "\n") << h.err;

    ASSERT_EQ(Shell("cmake --build '" + build + "' --target uninstall"), 0);
    EXPECT_FALSE(Exists(lib));
    EXPECT_FALSE(Exists(prefix + "/bin/korvane-run"));
    EXPECT_FALSE(Exists(prefix + "/share/doc/korvane"));

    // Under Regina's own prefix (staged below DESTDIR), the library goes
    // into the add-on folder next to Regina's own RexxUtil.
    const std::string reginaPrefix = Capture("regina-config --prefix");
    const std::string version = Capture("regina-config --version");
    ASSERT_FALSE(reginaPrefix.empty());
    const std::string stage = TempFolder() + "/stage";
    ASSERT_EQ(Shell("DESTDIR='" + stage + "' cmake --install '" + build + "' --prefix '" +
                    reginaPrefix + "'"),
              0);
    const std::string found =
        Capture("find '" + stage + "' -name libkorvane.so -path '*/regina-rexx/" + version + "/*'");
    ASSERT_FALSE(found.empty()) << "no libkorvane.so in a regina-rexx/" << version << " folder";
    const std::string addOn = found.substr(stage.size(), found.size() - stage.size() -
                                                              std::string("/libkorvane.so").size());
    EXPECT_EQ(addOn.rfind(reginaPrefix + "/lib/", 0), 0u) << addOn;
    // Where Regina keeps its own RexxUtil, if it is installed, is the
    // add-on folder it searches.
    const std::string regutil = Capture("find '" + reginaPrefix +
                                        "/lib' -name libregutil.so -path '*/regina-rexx/" + version +
                                        "/*' 2>/dev/null | head -1");
    if (!regutil.empty()) {
        EXPECT_EQ(addOn + "/libregutil.so", regutil);
    }
    EXPECT_TRUE(Exists(stage + reginaPrefix + "/bin/korvane-run"));

    ProcessOutcome staged = RunWithLibraryPath({"regina", script}, stage + addOn);
    EXPECT_EQ(staged.out, "LOAD 0 0\nMAPPED " + stage + addOn + "/libkorvane.so\n") << staged.err;

    ASSERT_EQ(Shell("DESTDIR='" + stage + "' cmake --build '" + build + "' --target uninstall"), 0);
    EXPECT_FALSE(Exists(found));
    EXPECT_FALSE(Exists(stage + reginaPrefix + "/bin/korvane-run"));
}
