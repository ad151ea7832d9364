// The shipped mail examples, run as a user runs them: under korvane-run,
// on a copy of the message folder.
#include "rexx_harness.h"
#include "install_test_util.h"
#include "trace_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string kRunner = std::string(KORVANE_BINARY_DIR) + "/korvane-run";
const std::string kMail = std::string(KORVANE_SOURCE_DIR) + "/examples/mail";

ProcessOutcome RunRunner(const std::vector<std::string> &args) {
    std::vector<std::string> argv{kRunner};
    argv.insert(argv.end(), args.begin(), args.end());
    return WaitProcess(StartProgram(argv));
}

// A private copy of the messages, since the report changes their stamps.
std::string CopyOfMessages() {
    const std::string dir = TempFolder() + "/mail";
    const std::string cmd = "mkdir -p '" + dir + "' && cp '" + kMail + "/messages/'*.eml '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return dir;
}

time_t LocalTime(int year, int month, int day, int hour, int minute) {
    struct tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return mktime(&t);
}

}  // namespace

// collect, then report and decode in the same runner: the report is
// sorted by date, each file carries its message's date, and the decoded
// attachment equals the original.
TEST(MailExample, CollectReportDecode) {
    const std::string dir = CopyOfMessages();
    ProcessOutcome p = RunRunner({kMail + "/collect.rexx", dir, "--", kMail + "/report.rexx", "--",
                                  kMail + "/decode.rexx"});
    ASSERT_EQ(p.exitCode, 0) << p.out << p.err;
    const std::string expected =
        "Collected 5 messages (1751 bytes) from 3 senders; KvSave answered 0\n"
        "Mail in " + dir + ": 5 messages, 1751 bytes, 3 senders\n"
        "\n"
        "Date              Sender                Subject\n"
        "1998-12-31 23:45  anna@example.org      Archive from the old server\n"
        "2005-01-15 09:30  anna@example.org      Welcome to the list\n"
        "2005-01-16 11:02  jonas@example.net     Re: Welcome to the list\n"
        "2006-03-21 17:05  jonas@example.net     Minutes of the March meeting\n"
        "2024-06-03 08:15  mira@example.com      Quarterly figures (attached)\n"
        "\n"
        "Messages per sender:\n"
        "    2   anna@example.org\n"
        "    2   jonas@example.net\n"
        "    1   mira@example.com\n"
        "\n"
        "Time stamps set on 5 of 5 files\n"
        "Decoded 316 bytes, identical to attachment-original.bin\n";
    EXPECT_EQ(p.out, expected) << p.err;

    struct {
        const char *file;
        time_t when;
    } stamps[] = {
        {"001-welcome.eml", LocalTime(2005, 1, 15, 9, 30)},
        {"002-minutes.eml", LocalTime(2006, 3, 21, 17, 5)},
        {"003-old-archive.eml", LocalTime(1998, 12, 31, 23, 45)},
        {"004-report.eml", LocalTime(2024, 6, 3, 8, 15)},
        {"005-reply.eml", LocalTime(2005, 1, 16, 11, 2)},
    };
    for (const auto &s : stamps) {
        struct stat st{};
        ASSERT_EQ(stat((dir + "/" + s.file).c_str(), &st), 0) << s.file;
        EXPECT_EQ(st.st_mtime, s.when) << s.file;
        EXPECT_EQ(st.st_atime, s.when) << s.file;
    }
}

// The report alone finds no pool and says what to do.
TEST(MailExample, ReportWithoutCollectSaysSo) {
    ProcessOutcome p = RunRunner({kMail + "/report.rexx"});
    EXPECT_EQ(p.exitCode, 1);
    EXPECT_NE(p.out.find("No collected mail in the pool (KvLoad answered 2)"), std::string::npos)
        << p.out;
}

// The trace example's lines reach a viewer, with the pool's listing.
TEST(MailExample, TraceReachesTheViewer) {
    TraceCapture capture;
    ASSERT_TRUE(capture.ok());
    const std::string dir = CopyOfMessages();
    ProcessOutcome p = RunRunner({kMail + "/collect.rexx", dir, "--", kMail + "/trace.rexx"});
    ASSERT_EQ(p.exitCode, 0) << p.out << p.err;
    std::vector<TraceElement> elements = capture.Take();
    auto has = [&](const std::string &text) {
        return std::any_of(elements.begin(), elements.end(), [&](const TraceElement &e) {
            return e.text.find(text) != std::string::npos;
        });
    };
    EXPECT_TRUE(has("Mail example: tracing from"));
    EXPECT_TRUE(has("Mail example: the pool holds 5 messages (KvLoad answered 0)"));
    EXPECT_TRUE(has("====> VyDispVars entered"));
    EXPECT_TRUE(has("SENDERS.3 = mira@example.com"));
    // The bell makes an alert line: its length is negative.
    EXPECT_TRUE(std::any_of(elements.begin(), elements.end(), [](const TraceElement &e) {
        return e.length < 0 && e.text.find("rings the bell") != std::string::npos;
    }));
}

// While the runner holds the pool, a plain regina process started from one
// of its scripts reads it.
TEST(MailExample, HandoffToAPlainReginaProcess) {
    const std::string dir = CopyOfMessages();
    setenv("LD_LIBRARY_PATH", LibraryFolder().c_str(), 1);
#ifdef KORVANE_SANITIZE_PRELOAD
    setenv("LD_PRELOAD", KORVANE_SANITIZE_PRELOAD, 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
    ProcessOutcome p = RunRunner({kMail + "/collect.rexx", dir, "--", kMail + "/handoff.rexx"});
    ASSERT_EQ(p.exitCode, 0) << p.out << p.err;
    EXPECT_NE(p.out.find("the pool holds 5 messages from 3 senders"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("jonas@example.net              2"), std::string::npos) << p.out;
    // Without the runner's pool the same reader says so.
    ProcessOutcome alone = RunReginaScript("call '" + kMail + "/peek.rexx'\nexit result\n");
    EXPECT_NE(alone.out.find("peek: no pool to read (KvLoad answered 2)"), std::string::npos)
        << alone.out << alone.err;
}

// The README's demo command, beside a viewer that already runs and with
// none: it ends with 0, shows the mail example's own trace lines (not the
// library's), runs the keeper's separate regina runs, and leaves nothing in
// the temporary folder.
TEST(Demo, RunsWithOrWithoutAViewerAndLeavesNothingBehind) {
#ifdef KORVANE_SANITIZE_PRELOAD
    GTEST_SKIP() << "plain regina cannot load the instrumented library the demo would use";
#endif
    for (const bool viewerRuns : {false, true}) {
        SCOPED_TRACE(viewerRuns ? "a viewer already runs" : "no viewer runs");
        std::unique_ptr<TraceCapture> viewer;
        if (viewerRuns) {
            viewer = std::make_unique<TraceCapture>();
            ASSERT_TRUE(viewer->ok());
        }
        const std::string tmp = TempFolder();
        ProcessOutcome p = WaitProcess(
            StartProgram({"bash", std::string(KORVANE_SOURCE_DIR) + "/scripts/demo.sh"},
                         {{"TMPDIR", tmp}, {"KORVANE_BUILD", KORVANE_BINARY_DIR}}),
            180);
        ASSERT_EQ(p.exitCode, 0) << p.out << p.err;
        auto has = [&](const std::string &text) { return p.out.find(text) != std::string::npos; };
        EXPECT_TRUE(has("Decoded 316 bytes, identical to attachment-original.bin")) << p.out;
        EXPECT_TRUE(has("b.rexx loaded: Hello from a.rexx, run 1")) << p.out;
        EXPECT_TRUE(has("  NOTE = set from the shell")) << p.out;
        if (viewerRuns) {
            EXPECT_TRUE(has("== the trace lines went to the viewer that already runs")) << p.out;
            const std::vector<std::string> seen = viewer->TakeTexts();
            for (const char *line : {"trace demo ended", "Mail example: the pool holds 5 messages"})
                EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const std::string &t) {
                    return t.find(line) != std::string::npos;
                })) << line;
        } else {
            EXPECT_TRUE(has("trace demo ended")) << p.out;
            // The block of the mail example's lines holds those lines only.
            const size_t from = p.out.find("== the lines the example traced");
            ASSERT_NE(from, std::string::npos) << p.out;
            const size_t block = p.out.find('\n', p.out.find('\n', from) + 1) + 1;
            const std::string lines = p.out.substr(block, p.out.find("==", block) - block);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
            for (size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1)
                EXPECT_NE(lines.substr(at, lines.find('\n', at) - at).find("Mail example: "),
                          std::string::npos)
                    << lines;
        }
        EXPECT_EQ(Capture("ls -A " + Quoted(tmp)), "") << "left in the temporary folder";
    }
}
