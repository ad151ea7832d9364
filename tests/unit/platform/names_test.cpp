// The session's object names: a random key kept in the runtime folder, and
// objects under our names that are not the user's own, refused with a trace
// line that names them.
#include "mount_namespace.h"
#include "platform/names.h"
#include "rexx_harness.h"
#include "session_objects.h"
#include "trace_capture.h"
#include "test_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string ReadFile(const std::string &path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void NewSession() {
    setenv("XDG_RUNTIME_DIR", TempFolder().c_str(), 1);
    ResetRuntimeFolder();
}

TEST(SessionNames, CarryTheRandomKeyOfTheRuntimeFolder) {
    NewSession();
    const std::string prefix = ShmPrefix();
    const std::string key = ReadFile(std::string(RuntimeFolder()) + "/session-key");
    ASSERT_EQ(key.size(), 16u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(prefix, "korvane-" + std::to_string(geteuid()) + "-" + key);
    EXPECT_EQ(std::string(ShmFolder()), "/dev/shm/" + prefix);

    // Another process of the session finds the same key and the same pool.
    const ProcessOutcome saved = RunReginaScript(
        "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'; call KvLoadFuncs\n"
        "a = 1; say KvSave('A')\n");
    EXPECT_EQ(saved.out, "0\n");
    ResetRuntimeFolder();
    EXPECT_EQ(ShmPrefix(), prefix);

    // A session of its own has a key of its own.
    NewSession();
    EXPECT_NE(ShmPrefix(), prefix);
}

struct Planted {
    const char *what;
    const char *os2Name;   // the name whose object is planted
    bool otherOwner;       // else ours, but readable by others
    const char *result;    // of KvSave
};

const Planted kPlanted[] = {
    {"lock owned by another user", "\\SEM32\\KORVPOOL", true, "5"},
    {"table owned by another user", "~NAMEDMEM.TABLE", true, "2"},
    {"segment owned by another user", "\\SHAREMEM\\VARSMEM.000", true, "2"},
    {"table open to other users", "~NAMEDMEM.TABLE", false, "2"},
};

void PrintTo(const Planted &p, std::ostream *os) { *os << p.what; }

class ForeignObjects : public testing::TestWithParam<Planted> {};

TEST_P(ForeignObjects, AreRefusedWithALineNamingThem) {
    const Planted &c = GetParam();
    if (c.otherOwner && geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    NewSession();
    char path[512];
    ASSERT_TRUE(ShmObjectPath(c.os2Name, path, sizeof path));
    ASSERT_TRUE(EnsureShmFolder());   // only root can plant anything in it
    const int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    if (c.otherOwner) ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    else ASSERT_EQ(fchmod(fd, 0644), 0);
    close(fd);

    TraceCapture trace;
    ASSERT_TRUE(trace.ok());
    EXPECT_EQ(RunRexx("a = 1; return KvSave('A')").result, c.result);
    const std::vector<std::string> lines = trace.TakeTexts();
    const std::string line = std::string("Refused object ") + path + ": " +
                             (c.otherOwner ? "owned by another user" : "open to other users");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string &l) { return l.find(line) != std::string::npos; }))
        << line;
    struct stat st;
    EXPECT_EQ(stat(path, &st), 0) << "a refused object is left alone";
    unlink(path);
    ReleaseShmFolder();
    const std::vector<std::string> left = SessionObjectsLeft();
    EXPECT_TRUE(left.empty()) << left.front();
}

INSTANTIATE_TEST_SUITE_P(Planted, ForeignObjects, testing::ValuesIn(kPlanted),
                         NamedByWhat());

// Runs f as another user (nobody) in a child; its exit code.
template <typename F>
int AsAnotherUser(F f) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
        _exit(f());
    }
    return WaitChild(pid);
}

const char kPrologue[] = "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'; call KvLoadFuncs\n";

// Another user sees the session's folder in a listing of /dev/shm and makes
// every name beside it that once stood for one of our objects: nothing in
// it can be made or opened by them, and the owner's calls answer "0".
TEST(SessionNames, AnotherUsersFilesBesideOursChangeNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    NewSession();
    RegisterLibraryFunctions();
    ASSERT_EQ(RunRexx("a = 'mine'; return KvSave('A')").result, "0");
    const std::string folder = ShmFolder(), prefix = ShmPrefix();
    const int child = AsAnotherUser([&] {
        int made = 0;
        for (const char *name : {"-SHAREMEM.VARSMEM.000", "-SHAREMEM.VARSMEM.001", "-SHAREMEM.STEMMEM.001",
                                 "-~SPARE.0", "-SEM32.KORVPOOL", "-~NAMEDMEM.TABLE", ".x"}) {
            const int fd = open(("/dev/shm/" + prefix + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
            if (fd >= 0) ++made, close(fd);
        }
        // Inside the folder nothing can be made or read.
        for (const char *name : {"/SHAREMEM.VARSMEM.001", "/SEM32.KORVPOOL", "/~SPARE.0"})
            if (open((folder + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666) >= 0) return 2;
        if (open((folder + "/SHAREMEM.VARSMEM.000").c_str(), O_RDONLY) >= 0) return 3;
        return made == 7 ? 0 : 1;
    });
    EXPECT_EQ(child, 0);
    EXPECT_EQ(RunRexx("b = 'more'; s.0 = 2; s.1 = 'x'; s.2 = 'y'; return KvSave('B S.')").result, "0");
    const ProcessOutcome other = RunReginaScript(std::string(kPrologue) + "r = KvLoad('A B S.'); say r a b s.2\n");
    EXPECT_EQ(other.out, "0 mine more y\n") << other.err;
    EXPECT_EQ(RunRexx("return KvClearVars()").result, "0");
    for (const char *name : {"-SHAREMEM.VARSMEM.000", "-SHAREMEM.VARSMEM.001", "-SHAREMEM.STEMMEM.001", "-~SPARE.0",
                             "-SEM32.KORVPOOL", "-~NAMEDMEM.TABLE", ".x"})
        unlink(("/dev/shm/" + prefix + name).c_str());
}

// Once the session's folder went with its last object, another user who saw
// its name may make it again: the owner's next call refuses that folder,
// says whose it is, and moves the whole session to a new key.
TEST(SessionNames, AFolderMadeByAnotherUserMovesTheSessionToANewKey) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    NewSession();
    RegisterLibraryFunctions();
    ASSERT_EQ(RunRexx("a = 1; return KvSave('A')").result, "0");
    const std::string squatted = ShmFolder();
    ASSERT_EQ(RunRexx("return KvClearVars()").result, "0");
    struct stat st;
    ASSERT_NE(stat(squatted.c_str(), &st), 0) << "the folder goes with the last object";
    ASSERT_EQ(AsAnotherUser([&] { return mkdir(squatted.c_str(), 0700) == 0 ? 0 : 1; }), 0);

    TraceCapture trace;
    EXPECT_EQ(RunRexx("a = 'after'; return KvSave('A')").result, "0");
    // A long line goes on in "cont:" lines.
    std::string said;
    for (const std::string &l : trace.TakeTexts()) said += l;
    EXPECT_TRUE(said.find("Refused object " + squatted + ": the folder " + squatted) != std::string::npos &&
                said.find("belongs to user 65534 (nobody), not to you: a new session key is made") != std::string::npos)
        << said;
    EXPECT_NE(std::string(ShmFolder()), squatted);
    // Another process of the session finds the new key, and the value.
    const ProcessOutcome other = RunReginaScript(std::string(kPrologue) + "r = KvLoad('A'); say r a\n");
    EXPECT_EQ(other.out, "0 after\n") << other.err;
    EXPECT_EQ(RunRexx("return KvClearVars()").result, "0");
    rmdir(squatted.c_str());
}

// A runtime folder that is not the user's own, or a session key that cannot
// be read, names no object at all: every pool call answers "5" with a line
// that says whose folder is in the way and what to do, and nothing is made
// under a name someone else could compute.
TEST(SessionNames, AFolderNotOurOwnIsRefusedWithAClearMessage) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    struct Case {
        const char *what;
        std::function<void(const std::string &xdg)> spoil;
        const char *says;
    } cases[] = {
        {"runtime folder of another user",
         [](const std::string &xdg) {
             chmod(xdg.c_str(), 01777);
             AsAnotherUser([&] { return mkdir((xdg + "/korvane").c_str(), 0700); });
         },
         "belongs to user 65534"},
        {"runtime folder open to others",
         [](const std::string &xdg) { mkdir((xdg + "/korvane").c_str(), 0755), chmod((xdg + "/korvane").c_str(), 0755); },
         "is open to other users (mode 0755): chmod 700 it"},
        {"session key a symbolic link",
         [](const std::string &xdg) {
             mkdir((xdg + "/korvane").c_str(), 0700);
             (void)!symlink("/etc/hostname", (xdg + "/korvane/session-key").c_str());
         },
         "cannot read or write the session key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string xdg = TempFolder();
        c.spoil(xdg);
        setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
        ResetRuntimeFolder();
        TraceCapture trace;   // the queue too needs a runtime folder: none here
        RegisterLibraryFunctions();
        EXPECT_EQ(RunRexx("a = 1; return KvSave('A')").result, "5");
        EXPECT_STREQ(ShmFolder(), nullptr);
        EXPECT_TRUE(std::string(NamesProblem()).find(c.says) != std::string::npos) << NamesProblem();
        const ProcessOutcome tool = WaitProcess(StartProgram({std::string(KORVANE_BINARY_DIR) + "/korvane-pool", "list"}), 30);
        EXPECT_NE(tool.exitCode, 0);
        EXPECT_TRUE(tool.err.find(c.says) != std::string::npos) << tool.err;
    }
}

// A process of this program that says which runtime folder its session has
// (run by the test below, in a mount namespace of its own).
TEST(NamesHelper, Folder) {
    if (const char *folder = RuntimeFolder()) std::printf("folder: %s\n", folder);
    else std::printf("problem: %s\n", NamesProblem());
}

// Without XDG_RUNTIME_DIR (a cron job): /run/user/UID/korvane when that
// folder of the login session is the user's own and closed; else a folder
// with a random name in /tmp, made by the first process and recorded in the
// home, which every later one finds; one that has gone, or that another user
// made again under the recorded name, is replaced by a new one, so no other
// user can make the owner's calls fail. In a mount namespace with its own
// /run and /tmp: the machine's are not touched.
TEST(SessionNames, WithoutXdgRuntimeDirNoOtherUserCanTakeTheFolder) {
    if (const std::string why = MountNamespaceProblem(); !why.empty()) GTEST_SKIP() << why;
    char self[512];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const std::string script = std::string(
        // The helper is this program, copied out of the way first: a build
        // folder under /tmp is hidden by the namespace's own /tmp.
        "mount -t tmpfs tmpfs /run\nmkdir /run/user\ncp '") + self + "' /run/names-helper\n"
        "mount -t tmpfs tmpfs /tmp\n"
        "mkdir -m 700 /tmp/home\nexport HOME=/tmp/home\nu=$(id -u)\n"
        "record=/tmp/home/.cache/korvane/runtime-folder.$(uname -n)\n"
        "h() { echo \"== $1\"; /run/names-helper --gtest_filter=NamesHelper.Folder | grep -E '^(folder|problem): ' || true; }\n"
        "h none\necho \"mode: $(stat -c %a \"$(cat $record)\")\"\necho \"record: $(cat $record)\"\nh again\n"
        "rm -r \"$(cat $record)\"\nh gone\n"
        "if [ \"$u\" = 0 ]; then\n"
        "  f=$(cat $record); rm -r \"$f\"; mkdir -m 700 \"$f\"; chown 65534 \"$f\"; echo \"squatted: $f\"; h squatted\n"
        "fi\n"
        "mkdir -m 700 /run/user/$u\nh run-user\nchmod 755 /run/user/$u\nh open-run-user\n"
        "echo \"record: $(cat $record)\"\n"
        "if [ \"$u\" = 0 ]; then\n"
        "  rm -r /tmp/home; : >/tmp/home\n"
        "  mount -t tmpfs -o mode=0755,uid=65534 tmpfs \"$(getent passwd 0 | cut -d: -f6)\"\n"
        "  h no-home\n"
        "fi\n";
    const ProcessOutcome p = WaitProcess(
        StartProgram(InMountNamespace(script, {"true"}),
                     {{"XDG_RUNTIME_DIR", std::nullopt}, {"KORVANE_TEST_SESSION", "its own"}}),
        120);
    ASSERT_EQ(p.exitCode, 0) << p.out << p.err;
    std::map<std::string, std::string> said;   // each step's answer, and "mode"
    std::vector<std::string> records;
    std::istringstream in(p.out);
    std::string step;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("== ", 0) == 0) step = line.substr(3);
        else if (line.rfind("record: ", 0) == 0) records.push_back(line.substr(8));
        else if (line.rfind("mode: ", 0) == 0) said["mode"] = line;
        else if (line.rfind("folder: ", 0) == 0 || line.rfind("problem: ", 0) == 0) said[step] = line;
    }
    const std::string uid = std::to_string(geteuid());
    const std::regex form("folder: /tmp/korvane-" + uid + "-[0-9a-f]{16}");
    EXPECT_TRUE(std::regex_match(said["none"], form)) << p.out;
    EXPECT_EQ(said["mode"], "mode: 700") << p.out;
    ASSERT_EQ(records.size(), 2u) << p.out;
    EXPECT_EQ("folder: " + records[0], said["none"]);
    EXPECT_EQ(said["again"], said["none"]) << "a second process finds the same folder";
    EXPECT_TRUE(std::regex_match(said["gone"], form)) << p.out;
    EXPECT_NE(said["gone"], said["none"]);
    if (geteuid() == 0) {
        EXPECT_TRUE(std::regex_match(said["squatted"], form)) << p.out;
        EXPECT_NE(said["squatted"], said["gone"]) << "a folder another user made is not used";
        EXPECT_NE(said["no-home"].find("problem: no runtime folder: XDG_RUNTIME_DIR is not set, /run/user/0 is not "
                                       "a folder of yours, and there is no home of yours to record one in"),
                  std::string::npos)
            << p.out;
    }
    EXPECT_EQ(said["run-user"], "folder: /run/user/" + uid + "/korvane");
    EXPECT_EQ(said["open-run-user"], "folder: " + records[1]) << "a /run/user/UID open to others is not used";
    EXPECT_EQ(said["open-run-user"], geteuid() == 0 ? said["squatted"] : said["gone"]);
}

}  // namespace
