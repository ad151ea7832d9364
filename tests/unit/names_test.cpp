// The session's object names: a random key kept in the runtime folder, and
// objects under our names that are not the user's own, refused with a trace
// line that names them.
#include "platform/names.h"
#include "rexx_harness.h"
#include "session_objects.h"
#include "trace_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <ostream>
#include <string>
#include <sys/stat.h>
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
    EXPECT_EQ(prefix, "korvane-" + std::to_string(geteuid()) + "-" + key + "-");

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
    const std::vector<std::string> left = SessionObjectsLeft();
    EXPECT_TRUE(left.empty()) << left.front();
}

INSTANTIATE_TEST_SUITE_P(Planted, ForeignObjects, testing::ValuesIn(kPlanted),
                         [](const testing::TestParamInfo<Planted> &param) {
                             std::string name;
                             for (const char *p = param.param.what; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

}  // namespace
