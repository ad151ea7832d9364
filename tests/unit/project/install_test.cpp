// `cmake --install` into prefixes of their own and staged under Regina's
// prefix: what lands where, that plain `regina` then uses nothing but the
// installed files, and that each install's uninstall removes exactly what
// that install put there.
#include "frame/registration.h"
#include "install_test_util.h"
#include "korvane_version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kBuild = KORVANE_BINARY_DIR;

int Install(const std::string &prefix, const std::string &destdir = "", std::string *log = nullptr) {
    const std::string env = destdir.empty() ? "" : "DESTDIR=" + Quoted(destdir) + " ";
    return Shell(env + "cmake --install " + Quoted(kBuild) + " --prefix " + Quoted(prefix), log);
}

int Uninstall(const std::string &prefix, std::string *log = nullptr) {
    return Shell("cmake -P " + Quoted(prefix + "/share/korvane/uninstall.cmake"), log);
}

// Every path below `folder`, one a line, sorted.
std::string Tree(const std::string &folder) {
    return Capture("cd " + Quoted(folder) + " && find . | LC_ALL=C sort");
}

bool Stripped(const std::string &file) {
    return Capture("readelf -S " + Quoted(file) + " 2>&1 | grep -c '\\.symtab'") == "0";
}

}  // namespace

TEST(Install, IntoAPrefixOfItsOwn) {
    const std::string above = TempFolder();
    const std::string prefix = above + "/opt/korvane";   // made by the install
    std::string log;
    ASSERT_EQ(Install(prefix, "", &log), 0) << log;
    const std::string lib = prefix + "/lib/libkorvane.so";
    for (const std::string &f : {lib, prefix + "/lib/libKorvane.so", prefix + "/bin/korvane-run",
                                 prefix + "/bin/korvane-viewer",
                                 prefix + "/share/doc/korvane/reference.md",
                                 prefix + "/share/doc/korvane/LICENSE",
                                 prefix + "/share/doc/korvane/examples/mail/run.sh",
                                 prefix + "/share/doc/korvane/examples/viewer-lib.sh",
                                 prefix + "/share/man/man1/korvane-run.1.gz",
                                 prefix + "/share/man/man1/korvane-viewer.1.gz"})
        EXPECT_TRUE(Exists(f)) << f;
    EXPECT_EQ(Capture("readlink " + Quoted(prefix + "/lib/libKorvane.so")), "libkorvane.so");
    EXPECT_TRUE(Stripped(lib));
    EXPECT_TRUE(Stripped(prefix + "/bin/korvane-run"));

    const std::string dir = TempFolder();
    for (const std::string module : {"Korvane", "korvane"}) {
        const std::string script = dir + "/which-" + module + ".rexx";
        std::ofstream(script) << WhichLibraryScript(module);
        // Plain regina with nothing but the installed folder on its path.
        ProcessOutcome r = RunWithLibraryPath({"regina", script}, prefix + "/lib");
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "ADD 0 LOAD 0 0\nMAPPED " + lib + "\n") << module << r.err;
        // The installed runner finds the installed library with no path at
        // all, and has made the functions known before the script starts
        // (RxFuncAdd answers 10: already registered).
        ProcessOutcome h = RunWithLibraryPath({prefix + "/bin/korvane-run", script}, "");
        EXPECT_EQ(h.exitCode, 0) << h.out << h.err;
        EXPECT_EQ(h.out, "ADD 10 LOAD 0 0\nMAPPED " + lib + "\n") << module << h.err;
    }

    // Every installed tool has its man page; the keeper's unit names the
    // keeper where this install put it.
    for (const std::string tool : {"korvane-run", "korvane-viewer", "korvane-pool"}) {
        EXPECT_TRUE(Exists(prefix + "/bin/" + tool)) << tool;
        EXPECT_TRUE(Exists(prefix + "/share/man/man1/" + tool + ".1.gz")) << tool;
    }
    EXPECT_EQ(Capture("ls " + Quoted(prefix + "/bin") + " | wc -l"), "3") << "a tool without its man page?";
    // Each page, as installed, formats without a warning.
    for (const std::string page :
         {"man1/korvane-run.1", "man1/korvane-viewer.1", "man1/korvane-pool.1", "man7/korvane.7"}) {
        std::string warnings;
        EXPECT_EQ(Shell("zcat " + Quoted(prefix + "/share/man/" + page + ".gz") +
                            " | groff -man -ww -z -Tutf8 2>&1 | grep . && exit 1 || exit 0",
                        &warnings),
                  0)
            << page << "\n" << warnings;
    }
    EXPECT_EQ(Capture("grep '^ExecStart=' " + Quoted(prefix + "/lib/systemd/user/korvane-pool.service")),
              "ExecStart=" + prefix + "/bin/korvane-pool keep");
    EXPECT_EQ(Capture("grep '^ExecStart=' " + Quoted(prefix + "/lib/systemd/user/korvane-viewer.service")),
              "ExecStart=" + prefix + "/bin/korvane-viewer --journal --quiet");

    // The installed examples, run from a folder of the user's with nothing
    // of the source tree or the build: the tools on PATH, nothing else.
    // (Not in the sanitizer build: the examples' plain regina runs cannot
    // load an instrumented library.)
#ifndef KORVANE_SANITIZE_PRELOAD
    const std::string home = TempFolder();
    const std::string examples = prefix + "/share/doc/korvane/examples";
    for (const std::string &example : {examples + "/mail/run.sh", examples + "/keeper/demo.sh"}) {
        ProcessOutcome r = WaitProcess(StartProgram({"bash", example},
                                                    {{"LD_LIBRARY_PATH", std::nullopt},
                                                     {"KORVANE_BUILD", std::nullopt},
                                                     {"PATH", prefix + "/bin:/usr/bin:/bin"},
                                                     {"TMPDIR", home}},
                                                    [&] {
                                                        if (chdir(home.c_str()) != 0) _exit(126);
                                                    }));
        EXPECT_EQ(r.exitCode, 0) << example << "\n" << r.out << r.err;
        EXPECT_TRUE(r.out.find("Decoded 316 bytes, identical") != std::string::npos ||
                    r.out.find("b.rexx loaded: Hello from a.rexx") != std::string::npos)
            << example << "\n" << r.out;
    }
    EXPECT_EQ(Tree(home), ".") << "the examples left files behind";
#endif

    // The install made the prefix, so its uninstall leaves nothing of it.
    ASSERT_EQ(Uninstall(prefix, &log), 0) << log;
    // Only the prefix itself is recorded as made: opt/ stays, empty.
    EXPECT_EQ(Tree(above), ".\n./opt") << log;
}

// Two prefixes, installed twice over, with files of the user's own beside
// the installed ones: each uninstall takes its own prefix's files and the
// folders its install made, and nothing else.
TEST(Install, EachUninstallRemovesExactlyItsOwnInstall) {
    const std::string first = TempFolder();
    const std::string second = TempFolder();
    // The user's own files, in folders the install will share.
    ASSERT_EQ(Shell("mkdir -p " + Quoted(first + "/bin") + " " + Quoted(first + "/share/man/man1") +
                    " && touch " + Quoted(first + "/bin/mine") + " " +
                    Quoted(first + "/share/man/man1/mine.1")),
              0);
    const std::string before = Tree(first);
    std::string log;
    ASSERT_EQ(Install(first, "", &log), 0) << log;
    ASSERT_EQ(Install(second, "", &log), 0) << log;
    ASSERT_EQ(Install(first, "", &log), 0) << log;   // again: the record stays whole
    const std::string secondTree = Tree(second);

    ASSERT_EQ(Uninstall(first, &log), 0) << log;
    EXPECT_EQ(Tree(first), before) << log;
    EXPECT_EQ(Tree(second), secondTree) << "uninstalling one prefix touched another";

    ASSERT_EQ(Uninstall(second, &log), 0) << log;
    EXPECT_EQ(Tree(second), ".") << log;   // the folder itself existed before
    // The uninstall went with its record: run again, it fails and touches nothing.
    EXPECT_NE(Uninstall(second, &log), 0);
    EXPECT_EQ(Tree(second), ".");
}

// Under Regina's own prefix (staged below DESTDIR), the library goes into
// the add-on folder next to Regina's own RexxUtil, with the link for the
// module name as scripts spell it; the build's uninstall target removes the
// staged install where it stands.
TEST(Install, StagedUnderReginasPrefixIntoTheAddOnFolder) {
    const std::string reginaPrefix = Capture("regina-config --prefix");
    const std::string version = Capture("regina-config --version");
    ASSERT_FALSE(reginaPrefix.empty());
    const std::string stage = TempFolder() + "/stage";
    std::string log;
    ASSERT_EQ(Install(reginaPrefix, stage, &log), 0) << log;
    const std::string found =
        Capture("find " + Quoted(stage) + " -name libkorvane.so -path '*/regina-rexx/" + version + "/*'");
    ASSERT_FALSE(found.empty()) << "no libkorvane.so in a regina-rexx/" << version << " folder";
    const std::string addOn = found.substr(stage.size(), found.size() - stage.size() -
                                                              std::string("/libkorvane.so").size());
    EXPECT_EQ(addOn.rfind(reginaPrefix + "/lib/", 0), 0u) << addOn;
    EXPECT_TRUE(Exists(stage + addOn + "/libKorvane.so"));
    // Where Regina keeps its own RexxUtil, if it is installed, is the
    // add-on folder it searches.
    const std::string regutil = Capture("find " + Quoted(reginaPrefix + "/lib") +
                                        " -name libregutil.so -path '*/regina-rexx/" + version +
                                        "/*' 2>/dev/null | head -1");
    if (!regutil.empty()) {
        EXPECT_EQ(addOn + "/libregutil.so", regutil);
    }
    EXPECT_TRUE(Exists(stage + reginaPrefix + "/bin/korvane-run"));
    EXPECT_TRUE(Exists(stage + reginaPrefix + "/share/man/man1/korvane-run.1.gz"));

    const std::string script = TempFolder() + "/which.rexx";
    std::ofstream(script) << WhichLibraryScript("Korvane");
    ProcessOutcome staged = RunWithLibraryPath({"regina", script}, stage + addOn);
    EXPECT_EQ(staged.out, "ADD 0 LOAD 0 0\nMAPPED " + stage + addOn + "/libkorvane.so\n")
        << staged.err;

    ASSERT_EQ(Shell("DESTDIR=" + Quoted(stage) + " cmake --build " + Quoted(kBuild) +
                        " --target uninstall",
                    &log),
              0)
        << log;
    EXPECT_EQ(Tree(stage), ".") << "the install made " << reginaPrefix << " below the stage";
}

// One version number: the project's, which the Debian changelog's latest
// entry gives the packages, is the one that KvLoadFuncs traces and the
// tools show.
TEST(Install, OneVersionNumberEverywhere) {
    EXPECT_STREQ(kVersionText, KORVANE_VERSION) << "the library's banner and the project disagree";
    for (const char *tool : {"korvane-pool", "korvane-run", "korvane-viewer"})
        EXPECT_EQ(Capture(Quoted(kBuild + "/" + tool) + " --version"), std::string(tool) + " " KORVANE_VERSION);
    EXPECT_EQ(Capture("dpkg-parsechangelog -l '" KORVANE_SOURCE_DIR "/debian/changelog' -S Version"), KORVANE_VERSION)
        << "debian/changelog's latest entry is not the project's version";
}

// Regina prefers a copy in its add-on folder to the loader's path: with
// Korvane installed there, every regina run of the tests would load that
// copy instead of this build's. Say so plainly rather than test the wrong
// library.
TEST(Install, TestsLoadThisBuildsLibrary) {
    for (const std::string module : {"Korvane", "korvane"}) {
        ProcessOutcome r = RunReginaScript(WhichLibraryScript(module));
        EXPECT_EQ(r.out, "ADD 0 LOAD 0 0\nMAPPED " + LibraryFolder() + "/libkorvane.so\n")
            << module << ": an installed Korvane (" KORVANE_ADDON_FOLDER
            << ") shadows this build; remove it (dpkg -r korvane) to test the build\n"
            << r.err;
    }
}
