// The Debian packages as a packager and a user meet them. First as a
// packager: dpkg-buildpackage from the debian/ folder (through
// scripts/package.sh), a build of only what is installed (tests and
// benchmarks off), the two packages' fields and contents, and lintian with
// no tag; the time dpkg-buildpackage took is printed. Then as a user, run as
// root as CI runs: installed with dpkg -i, used by plain `regina` with no
// loader path (env -i) through both spellings of the module, its installed
// examples and the reference's examples run from outside the source tree,
// the man pages' examples as they are written, the pool on Redis refused
// until korvane-redis is installed and working once it is, both removed with dpkg -r; the system's folders are then as
// they were.
//
// Installed, the library sits in Regina's add-on folder, where it wins over
// any LD_LIBRARY_PATH: on the running system that would change what every
// other test, and any other work on the machine, loads. So the user's test
// works in a mount namespace of its own, where /usr, /etc and /var are
// overlays whose changes land in a temporary folder and go with the test.
// Where no such namespace can be had it skips, unless
// KORVANE_PACKAGE_TEST_ON_SYSTEM=1 asks for the real system.
#include "install_test_util.h"
#include "korvane_version.h"
#include "trace_capture.h"
#ifdef KORVANE_HAVE_REDIS
#include "redis_server.h"
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <vector>

namespace {

const std::string kBuild = KORVANE_BINARY_DIR;
const char *const kSystemFolders[] = {"/usr", "/etc", "/var"};

bool OnPath(const std::string &program) {
    return Shell("command -v " + program) == 0;
}

// The overlays this process mounted, in its own mount namespace; they are
// unmounted when the test ends, however it ends, so that the temporary
// folder below them can go.
struct Isolation {
    std::vector<std::string> mounted;
    ~Isolation() {
        for (const std::string &dir : mounted) umount2(dir.c_str(), MNT_DETACH);
    }
};

// Enters a new mount namespace and mounts an overlay over each system
// folder there; the overlays' changes go below `scratch`.
bool IsolateSystemFolders(const std::string &scratch, Isolation *isolation, std::string *why) {
    if (unshare(CLONE_NEWNS) != 0) {
        *why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = std::string("making / private: ") + std::strerror(errno);
        return false;
    }
    for (const char *dir : kSystemFolders) {
        const std::string upper = scratch + dir + ".changes", work = scratch + dir + ".work";
        if (Shell("mkdir -p " + Quoted(upper) + " " + Quoted(work)) != 0) {
            *why = "cannot make " + upper;
            return false;
        }
        const std::string options = std::string("lowerdir=") + dir + ",upperdir=" + upper + ",workdir=" + work;
        if (mount("overlay", dir, "overlay", 0, options.c_str()) != 0) {
            *why = std::string("overlay on ") + dir + ": " + std::strerror(errno);
            return false;
        }
        isolation->mounted.push_back(dir);
    }
    return true;
}

// Every name in the folders a package can touch, with its type.
std::string SystemFolders(const std::string &file) {
    Shell("find /usr /etc /var/lib/dpkg/info -printf '%y %p\\n' 2>/dev/null | LC_ALL=C sort >" +
          Quoted(file));
    return file;
}

// Runs a program the way a user's fresh shell would, with nothing of this
// test's environment but its session: env -i, the system's PATH.
ProcessOutcome RunPlain(const std::vector<std::string> &argv, const std::string &folder) {
    std::vector<std::string> full{"env", "-i", "PATH=/usr/bin:/bin",
                                  std::string("XDG_RUNTIME_DIR=") + getenv("XDG_RUNTIME_DIR")};
    full.insert(full.end(), argv.begin(), argv.end());
    return WaitProcess(StartProgram(full, {}, [&] {
        if (chdir(folder.c_str()) != 0) _exit(126);
    }));
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Packages {
    std::string folder;     // the package build: the copy of the source and the results
    std::string korvane;    // the two .deb files
    std::string redis;
};

// Builds the packages with scripts/package.sh, as a packager would, in a
// folder of their own, and prints how long it took.
bool BuildPackages(Packages *p, std::string *log) {
    p->folder = TempFolder() + "/build-package";
    const auto start = std::chrono::steady_clock::now();
    if (Shell("DEB_BUILD_OPTIONS=parallel=4 bash '" KORVANE_SOURCE_DIR "/scripts/package.sh' " + Quoted(p->folder),
              log) != 0)
        return false;
    std::printf("dpkg-buildpackage (scripts/package.sh) %.1f s\n", SecondsSince(start));
    const std::string arch = "_" KORVANE_VERSION "_" + Capture("dpkg --print-architecture") + ".deb";
    p->korvane = p->folder + "/korvane" + arch;
    p->redis = p->folder + "/korvane-redis" + arch;
    return Exists(p->korvane) && Exists(p->redis);
}

// A Depends field's packages, each with its relations ("", ">= 3.6", ...).
std::map<std::string, std::vector<std::string>> Relations(const std::string &depends) {
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream in(depends);
    for (std::string item; std::getline(in, item, ',');) {
        const size_t name = item.find_first_not_of(' ');
        const size_t end = item.find_first_of(" (", name);
        const size_t open = item.find('('), close = item.find(')');
        out[item.substr(name, end - name)].push_back(
            open == std::string::npos ? "" : item.substr(open + 1, close - open - 1));
    }
    return out;
}

// A field of debian/control's source paragraph.
std::string SourceField(const std::string &field) {
    return Capture("sed -n 's/^" + field + ": //p;/^$/q' '" KORVANE_SOURCE_DIR "/debian/control'");
}

std::string Field(const std::string &deb, const std::string &field) {
    return Capture("dpkg-deb -f " + Quoted(deb) + " " + field);
}

}  // namespace

// The packages from a build of only what they install, their fields and
// contents, and lintian's review.
TEST(Package, BuildsOnlyWhatIsInstalledAndPassesLintian) {
#ifdef KORVANE_SANITIZE_PRELOAD
    GTEST_SKIP() << "the packages are made from the plain build; this build is instrumented";
#endif
    for (const char *tool : {"dpkg-buildpackage", "dh", "lintian"})
        ASSERT_TRUE(OnPath(tool)) << tool << " is missing: scripts/setup.sh --test installs it";
    Packages p;
    std::string log;
    ASSERT_TRUE(BuildPackages(&p, &log)) << log;
    // Nothing but what is installed was built.
    const std::string built = p.folder + "/source/obj-" + Capture("dpkg-architecture -qDEB_HOST_GNU_TYPE");
    EXPECT_TRUE(Exists(built + "/korvane-pool")) << built;
    EXPECT_FALSE(Exists(built + "/tests")) << "the package build built the tests";
    EXPECT_FALSE(Exists(built + "/bench")) << "the package build built the benchmarks";

    // Depends names each package once, or with one lower and one upper bound.
    for (const std::string &deb : {p.korvane, p.redis}) {
        for (const auto &[name, relations] : Relations(Field(deb, "Depends"))) {
            const bool once = relations.size() == 1;
            const bool bounds = relations.size() == 2 && relations[0].rfind(">= ", 0) == 0 &&
                                relations[1].rfind("<< ", 0) == 0;
            EXPECT_TRUE(once || bounds) << name << " in " << Field(deb, "Depends");
        }
    }

    // The main package: Regina 3.6, whose add-on folder it installs into;
    // nothing of the Redis engine.
    const std::string depends = Field(p.korvane, "Depends");
    for (const char *needed : {"regina-rexx (>= 3.6)", "regina-rexx (<< 3.7~)", "libregina3 (>= 3.6)",
                               "libregina3 (<< 3.7~)"})
        EXPECT_NE(depends.find(needed), std::string::npos) << needed << " in " << depends;
    for (const char *unwanted : {"hiredis", "libssl"})
        EXPECT_EQ(depends.find(unwanted), std::string::npos) << unwanted << " in " << depends;
    const std::string contents = Capture("dpkg-deb -c " + Quoted(p.korvane));
    EXPECT_EQ(contents.find("libkorvane-redis"), std::string::npos) << contents;

    // One maintainer, from debian/control: both packages' field, and the
    // changelog's latest entry (the project's version) is signed by it.
    const std::string maintainer = SourceField("Maintainer");
    EXPECT_FALSE(maintainer.empty());
    EXPECT_EQ(Field(p.korvane, "Maintainer"), maintainer);
    EXPECT_EQ(Field(p.redis, "Maintainer"), maintainer);
    const std::string changelog = "'" KORVANE_SOURCE_DIR "/debian/changelog'";
    EXPECT_EQ(Capture("dpkg-parsechangelog -l " + changelog + " -S Version"), KORVANE_VERSION);
    EXPECT_EQ(Capture("dpkg-parsechangelog -l " + changelog + " -S Maintainer"), maintainer);
    const std::string unpacked = p.folder + "/contents";
    ASSERT_EQ(Shell("mkdir -p " + Quoted(unpacked) + " && dpkg-deb -x " + Quoted(p.korvane) + " " + Quoted(unpacked)), 0);
    EXPECT_EQ(Capture("zcat " + Quoted(unpacked + "/usr/share/doc/korvane/changelog.gz") + " | sed -n '1p'"),
              "korvane (" KORVANE_VERSION ") unstable; urgency=medium");
    // The copyright file's license is LICENSE's, word for word.
    EXPECT_EQ(Capture("sed -n '/^License: Expat/,$p' " + Quoted(unpacked + "/usr/share/doc/korvane/copyright") +
                      " | sed '1d; s/^ //; s/^\\.$//'"),
              Capture("sed -n '5,$p' '" KORVANE_SOURCE_DIR "/LICENSE'"));

    {
        const std::string redisDepends = Field(p.redis, "Depends");
        EXPECT_NE(redisDepends.find("korvane (= " KORVANE_VERSION ")"), std::string::npos) << redisDepends;
        EXPECT_NE(redisDepends.find("libhiredis"), std::string::npos) << redisDepends;
        EXPECT_EQ(Capture("dpkg-deb -c " + Quoted(p.redis) + " | awk '{print $6}' | grep -v '/$'"),
                  "." KORVANE_ADDON_FOLDER "/libkorvane-redis.so\n./usr/share/doc/korvane-redis/changelog.gz\n"
                      "./usr/share/doc/korvane-redis/copyright");
    }

    // lintian, as a packager's review, at every level of its tags: none (they
    // are printed). Its temporary files go to a folder of the test's own.
    const std::string lintianTmp = TempFolder() + "/lintian-tmp";
    ASSERT_EQ(Shell("mkdir -p " + Quoted(lintianTmp)), 0);
    const std::string review = Capture("TMPDIR=" + Quoted(lintianTmp) + " lintian -EIL +pedantic " +
                                       Quoted(p.korvane) + " " + Quoted(p.redis) + " 2>&1");
    Shell("rm -rf " + Quoted(lintianTmp));
    std::printf("lintian:\n%s\n", review.c_str());
    std::istringstream lines(review);
    for (std::string line; std::getline(lines, line);)
        EXPECT_FALSE(line.size() > 2 && line[1] == ':' && std::strchr("EWIPX", line[0])) << line;
}

TEST(Package, InstallUseAndRemoveWithDpkg) {
#ifdef KORVANE_SANITIZE_PRELOAD
    GTEST_SKIP() << "the package is made from the plain build; this build is instrumented";
#endif
    if (geteuid() != 0) GTEST_SKIP() << "installing a package needs root (CI runs as root)";
    for (const char *tool : {"dpkg", "dpkg-deb", "dpkg-buildpackage", "dh", "regina"})
        if (!OnPath(tool)) GTEST_SKIP() << tool << " is missing";
    if (Shell("dpkg -s korvane") == 0)
        GTEST_SKIP() << "a korvane package is installed already; the test would replace it";

    const std::string scratch = TempFolder();
    std::string why;
    Isolation isolation;
    if (!IsolateSystemFolders(scratch, &isolation, &why)) {
        const char *onSystem = getenv("KORVANE_PACKAGE_TEST_ON_SYSTEM");
        if (!onSystem || std::string(onSystem) != "1")
            GTEST_SKIP() << "no private view of the system folders (" << why
                         << "); KORVANE_PACKAGE_TEST_ON_SYSTEM=1 runs the test on the real system";
    }

    // The packages, from a build of only what they install.
    Packages p;
    std::string log;
    ASSERT_TRUE(BuildPackages(&p, &log)) << log;
    const std::string deb = p.korvane;
    const std::string depends = Field(deb, "Depends");
    EXPECT_NE(depends.find("regina-rexx"), std::string::npos) << depends;
    EXPECT_NE(depends.find("libregina3"), std::string::npos) << depends;

    const std::string before = SystemFolders(scratch + "/before.txt");
    ASSERT_EQ(Shell("dpkg -i " + Quoted(deb), &log), 0) << log;

    const std::string addOn = KORVANE_ADDON_FOLDER;
    const std::string lib = addOn + "/libkorvane.so";
    const std::string docs = "/usr/share/doc/korvane";
    for (const std::string &f : {lib, addOn + "/libKorvane.so", std::string("/usr/bin/korvane-run"),
                                 std::string("/usr/bin/korvane-viewer"), std::string("/usr/bin/korvane-pool"),
                                 docs + "/copyright", docs + "/CHANGELOG.md", docs + "/reference.md",
                                 docs + "/examples/mail/run.sh", docs + "/examples/keeper/demo.sh",
                                 std::string("/usr/share/man/man7/korvane.7.gz")})
        EXPECT_TRUE(Exists(f)) << f;
    // The keeper's unit where systemd looks for user units, naming the keeper.
    EXPECT_EQ(Capture("grep '^ExecStart=' /usr/lib/systemd/user/korvane-pool.service"),
              "ExecStart=/usr/bin/korvane-pool keep");
    EXPECT_EQ(Capture("dpkg -L korvane | grep -c '^/usr/share/man/man[0-9]/korvane'"),
              Capture("ls '" KORVANE_SOURCE_DIR "/docs/man' | grep -c '^korvane'"));
    EXPECT_EQ(Capture("readelf -S " + lib + " | grep -c '\\.symtab'"), "0") << "not stripped";

    const std::string home = TempFolder();   // outside the source tree
    // Plain regina, no loader path, both spellings of the module; then the
    // installed runner.
    for (const std::string module : {"Korvane", "korvane"}) {
        const std::string script = "./which-" + module + ".rexx";
        std::ofstream(home + "/" + script) << WhichLibraryScript(module);
        ProcessOutcome r = RunPlain({"regina", script}, home);
        EXPECT_EQ(r.out, "ADD 0 LOAD 0 0\nMAPPED " + lib + "\n") << module << "\n" << r.err;
        EXPECT_EQ(r.exitCode, 0) << module;
        ProcessOutcome h = RunPlain({"korvane-run", script}, home);
        EXPECT_EQ(h.out, "ADD 10 LOAD 0 0\nMAPPED " + lib + "\n") << module << "\n" << h.err;   // known already
    }

    // The installed examples, run from a folder of the user's.
    ProcessOutcome demo = RunPlain({"regina", docs + "/examples/trace_demo.rexx"}, home);
    EXPECT_EQ(demo.out, "KvTrace answered 0\n") << demo.err;
    ProcessOutcome keeper = RunPlain({"bash", docs + "/examples/keeper/demo.sh"}, home);
    EXPECT_EQ(keeper.exitCode, 0) << keeper.out << keeper.err;
    EXPECT_NE(keeper.out.find("  NOTE = set from the shell"), std::string::npos) << keeper.out;
    ProcessOutcome mail = RunPlain({"bash", docs + "/examples/mail/run.sh"}, home);
    EXPECT_EQ(mail.exitCode, 0) << mail.out << mail.err;
    for (const char *expected :
         {"Collected 5 messages (1751 bytes) from 3 senders; KvSave answered 0",
          "Time stamps set on 5 of 5 files", "the pool holds 5 messages from 3 senders",
          "Decoded 316 bytes, identical to attachment-original.bin",
          "Mail example: the pool holds 5 messages (KvLoad answered 0)"})
        EXPECT_NE(mail.out.find(expected), std::string::npos) << expected << "\n" << mail.out << mail.err;

    // The reference's examples, each written to a file and run by plain regina.
    const std::vector<ReferenceExample> examples = ReadReferenceExamples(docs + "/reference.md");
    EXPECT_GE(examples.size(), 8u);
    for (const ReferenceExample &e : examples) {
        const std::string dir = TempFolder();
        std::ofstream(dir + "/example.rexx") << e.code;
        ProcessOutcome r = RunPlain({"regina", "./example.rexx"}, dir);
        EXPECT_EQ(r.out, e.output) << "reference.md line " << e.line << "\n" << r.err;
    }

    // The man pages' examples, exactly as the pages write them.
    for (const char *page : {"korvane-run.1", "korvane-viewer.1", "korvane-pool.1"}) {
        const std::string source = Capture("zcat /usr/share/man/man1/" + std::string(page) + ".gz");
        for (const std::string &block : ManExamples(source + "\n")) {
            const ProcessOutcome r = RunManExample(block, "", "");
            EXPECT_EQ(r.exitCode, 0) << page << ":\n" << block << "\nout:\n" << r.out << "\nerr:\n" << r.err;
        }
    }

#ifdef KORVANE_HAVE_REDIS
    // The pool on Redis: refused, saying what to install, until
    // korvane-redis is there; then it works.
    if (!p.redis.empty()) {
        const std::string script = home + "/redis.rexx";
        std::ofstream(script) << "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\n"
                                 "call KvLoadFuncs\n"
                                 "a = 'on the server'; say KvSave('A'); drop a; say KvLoad('A') a\n";
        RedisServer server;
        const bool serverRuns = RedisServer::Missing().empty() && server.Start();
        const std::string url = serverRuns ? server.UnixUrl() : "redis+unix:///nonexistent/redis.sock";
        ProcessOutcome refused, listed;
        std::string traced;   // the lines' texts, a long line's parts joined
        {
            TraceCapture trace;
            refused = RunPlain({"env", "KORVANE_POOL=" + url, "regina", script}, home);
            // Both calls trace their refusal.
            for (int i = 0; i < 200 && traced.find("No pool:") == traced.rfind("No pool:"); ++i) {
                for (const std::string &t : trace.TakeTexts()) {
                    const size_t cont = t.find("] cont: ");
                    traced += cont == std::string::npos ? "\n" + t.substr(t.find("] ") + 2) : t.substr(cont + 8);
                }
                usleep(10000);
            }
        }
        EXPECT_EQ(refused.out, "2\n2 A\n") << refused.err;
        EXPECT_NE(traced.find("No pool: KORVANE_POOL names a Redis server, and the Redis engine is not installed: "
                              "install the package korvane-redis"),
                  std::string::npos)
            << traced;
        listed = RunPlain({"env", "KORVANE_POOL=" + url, "korvane-pool", "list"}, home);
        EXPECT_EQ(listed.exitCode, 9);   // a setting the tool cannot use
        EXPECT_NE(listed.err.find("install the package korvane-redis"), std::string::npos) << listed.err;

        ASSERT_EQ(Shell("dpkg -i " + Quoted(p.redis), &log), 0) << log;
        EXPECT_TRUE(Exists(addOn + "/libkorvane-redis.so"));
        if (serverRuns) {
            ProcessOutcome works = RunPlain({"env", "KORVANE_POOL=" + url, "regina", script}, home);
            EXPECT_EQ(works.out, "0\n0 on the server\n") << works.err;
            listed = RunPlain({"env", "KORVANE_POOL=" + url, "korvane-pool", "get", "A"}, home);
            EXPECT_EQ(listed.out, "on the server") << listed.err;
        }
        ASSERT_EQ(Shell("dpkg -r korvane-redis", &log), 0) << log;
    }
#endif

    ASSERT_EQ(Shell("dpkg -r korvane", &log), 0) << log;
    EXPECT_NE(Shell("dpkg -s korvane"), 0) << "still known to dpkg after dpkg -r";
    const std::string after = SystemFolders(scratch + "/after.txt");
    EXPECT_EQ(Shell("cmp -s " + Quoted(before) + " " + Quoted(after)), 0)
        << "the system's folders changed:\n"
        << Capture("diff " + Quoted(before) + " " + Quoted(after) + " | head -40");
}
