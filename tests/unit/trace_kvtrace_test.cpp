// KvTrace through real Regina, in-process and in `regina` processes read by
// the real viewer, and the viewer's own rules.
#include "frame/entry.h"
#include "platform/names.h"
#include "platform/queue.h"
#include "rexx_harness.h"
#include "trace_capture.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Exercises KvTrace along two routes. Some tests run REXX inside the test process and read the
// trace with a TraceCapture; the others fork the viewer binary, let it write to a file in the temp
// folder and parse that file. The viewer has to be running before anything is traced, and Stop()
// or Wait() has to end it before its output is read. The queue's socket path ties the steps
// together: its presence shows a started viewer, and its absence one that cleaned up after itself.
const std::string kViewer = std::string(KORVANE_BINARY_DIR) + "/korvane-viewer";

std::string QueuePath() {
    char path[512];
    EXPECT_TRUE(RuntimePath("\\QUEUES\\PRINTF32", path, sizeof path));
    return path;
}

// lstat looks at the directory entry alone, so a socket file whose owner is dead still counts.
// That is why Viewer also asks QueueHasReader.
bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}


// Binary mode keeps every byte, which ParseExact needs because it steps by byte counts. A file
// that can't be opened reads as an empty string.
std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Starts the viewer with its output in a file and waits for its socket.
struct Viewer {
    // Above 0 only while there is a child still to be reaped. Wait() sets it back to -1, and the
    // checks before kill() matter because kill(-1, ...) would signal every process the user may
    // signal.
    pid_t pid = -1;
    std::string out = TempFolder() + "/viewer.txt";
    // Built from `out`, so it must stay declared after it: members are initialised in declaration
    // order.
    std::string err = out + ".err";
    explicit Viewer(std::vector<std::string> options = {"--exact"}, bool waitForSocket = true) {
        pid = fork();
        if (pid == 0) {
            std::vector<char *> argv{const_cast<char *>(kViewer.c_str())};
            options.push_back("--output");
            options.push_back(out);
            // The pointers refer into the strings in `options`, so they are taken only after the
            // last push_back, which could move those strings.
            for (auto &o : options) argv.push_back(o.data());
            argv.push_back(nullptr);
            // _exit keeps the forked child from running the test program's exit handlers or
            // flushing its copied stdio buffers. Status 126 means the redirection failed, 127 that
            // the exec did.
            if (!std::freopen(err.c_str(), "w", stderr)) _exit(126);
            execv(kViewer.c_str(), argv.data());
            _exit(127);
        }
        // Polls about once a millisecond, for roughly 5 s. Running out of tries raises no failure
        // here, so a test that needs the socket checks for it afterwards.
        for (int i = 0; waitForSocket && i < 5000; ++i) {
            // Announced after binding; a dead viewer's announcement is taken
            // back by the first writer that finds its socket refusing.
            if (Exists(QueuePath()) && QueueHasReader("\\QUEUES\\PRINTF32")) break;
            usleep(1000);
        }
    }
    // Stops it with a signal; returns its exit status.
    int Stop(int sig = SIGINT) {
        if (pid > 0) kill(pid, sig);
        return Wait();
    }
    // Reaps the child and returns its exit code, or 128 plus the signal number if a signal ended
    // it: SIGKILL, 9, gives 137. With no child left the status stays 0 and so does the result.
    int Wait() {
        int status = 0;
        for (int i = 0; pid > 0 && i < 20000; ++i) {   // 20 s at most
            // WNOHANG keeps the deadline in force; a blocking wait would hang the whole test run
            // on a stuck viewer.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            usleep(1000);
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the viewer did not end";
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Covers tests that a failed ASSERT leaves early, so no viewer outlives its test and holds the
    // queue for the next one.
    ~Viewer() {
        if (pid > 0) Stop(SIGKILL);
    }
};

// One record of the viewer's exact mode. The magnitude of `length` is one more than the size of
// `text`, and a negative sign marks a text that carried a bell.
struct Exact {
    unsigned request;
    int length;
    std::string text;
};

// Splits records of the form "request length text" plus one closing byte. For "100 -9 ringbell"
// and a newline, the blanks are at 3 and 6, n is 8, the text starts at 7 and the next record at
// 16. The text is cut by its count, so blanks inside it do no harm. The input must be well formed:
// stoul throws on a missing number, and a length of 0 would wrap n round.
std::vector<Exact> ParseExact(const std::string &all) {
    std::vector<Exact> out;
    size_t p = 0;
    while (p < all.size()) {
        Exact e{};
        size_t sp1 = all.find(' ', p), sp2 = all.find(' ', sp1 + 1);
        e.request = static_cast<unsigned>(std::stoul(all.substr(p, sp1 - p)));
        e.length = std::stoi(all.substr(sp1 + 1, sp2 - sp1 - 1));
        const size_t n = static_cast<size_t>(e.length < 0 ? -e.length : e.length) - 1;
        e.text = all.substr(sp2 + 1, n);
        p = sp2 + 1 + n + 1;
        out.push_back(e);
    }
    return out;
}

// Six KvTrace calls, each saying its result, hence six zeros in the output. The order is tied to
// the `want` list in ReginaScriptThroughTheViewer, where the last two calls yield two records
// each.
const char kScript[] =
    "call RxFuncAdd 'KvTrace', 'Korvane', 'KvTrace'\n"
    "say KvTrace('two  blanks and 100% sure')\n"
    "say KvTrace('a' || '09'x || 'b')\n"
    "say KvTrace('abcdef' || '0d'x || 'XY')\n"
    "say KvTrace('ring' || '07'x || 'bell')\n"
    "say KvTrace(copies('w', 150))\n"
    "say KvTrace('short words' copies('word ', 30))\n";

}  // namespace

// A wrong argument count answers 4 but still traces one line with the count. An empty text also
// produces a line, made of the header alone.
TEST(KvTrace, ArgumentCountsInProcess) {
    TraceCapture capture;
    ASSERT_TRUE(capture.ok());
    struct {
        const char *call;
        const char *result;
        const char *trace;   // after the header; null: none
    } cases[] = {
        {"KvTrace()", "4", "KVTRACE - Number parms: 0"},
        {"KvTrace('a', 'b')", "4", "KVTRACE - Number parms: 2"},
        {"KvTrace(,)", "4", "KVTRACE - Number parms: 0"},   // Regina drops trailing omitted ones
        {"KvTrace(, 'b')", "4", "KVTRACE - Number parms: 2"},
        {"KvTrace('50% off %s %d')", "0", "50% off %s %d"},
        {"KvTrace('ab' || '00'x || 'cd')", "0", "ab"},   // read up to its NUL
        {"KvTrace('')", "0", ""},
    };
    const std::string header = TraceHeader(getpid(), 1);
    for (auto &c : cases) {
        RexxOutcome r = RunRexx(std::string("return ") + c.call);
        EXPECT_EQ(r.rexxError, 0) << c.call;
        EXPECT_EQ(r.result, c.result) << c.call;
        EXPECT_EQ(capture.TakeTexts(), std::vector<std::string>{header + c.trace}) << c.call;
    }
}

TEST(KvTrace, BadInput) {
    TraceCapture capture;
    ASSERT_TRUE(capture.ok());
    const std::string header = TraceHeader(getpid(), 1);
    // 100,000 characters: every one arrives, in lines of at most 99 columns.
    RexxOutcome r = RunRexx("return KvTrace(copies('0123456789', 10000))");
    EXPECT_EQ(r.result, "0");
    std::string joined;
    for (auto &t : capture.TakeTexts()) {
        ASSERT_EQ(t.compare(0, header.size(), header), 0);
        ASSERT_LE(t.size(), header.size() + 99);
        std::string body = t.substr(header.size());
        // Dropping the continuation mark can't eat any payload here, since the text consists of
        // digits only.
        if (body.rfind("cont: ", 0) == 0) body = body.substr(6);
        joined += body;
    }
    std::string want;
    for (int i = 0; i < 10000; ++i) want += "0123456789";
    EXPECT_EQ(joined, want);
    // An omitted single argument writes an empty line.
    char buf[256];
    // A null strptr stands for an omitted argument. The handler is called directly because Regina
    // drops a trailing omitted argument and would pass a count of 0.
    RXSTRING arg{0, nullptr};
    RXSTRING ret{sizeof buf, buf};
    EXPECT_EQ(KVTRACE("KvTrace", 1, &arg, "SESSION", &ret), 0u);
    EXPECT_EQ(std::string(ret.strptr, ret.strlength), "0");
    EXPECT_EQ(capture.TakeTexts(), std::vector<std::string>{header});
}

TEST(KvTrace, ReginaScriptThroughTheViewer) {
    Viewer viewer;
    ASSERT_TRUE(Exists(QueuePath()));
    ProcessOutcome run = RunReginaScript(kScript);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "0\n0\n0\n0\n0\n0\n");
    EXPECT_EQ(viewer.Stop(), 0);
    EXPECT_FALSE(Exists(QueuePath()));

    auto got = ParseExact(ReadAll(viewer.out));
    ASSERT_FALSE(got.empty());
    const std::string &first = got[0].text;
    // The script ran in another process whose id isn't known here, so the header is taken from the
    // first record, up to and including "] ".
    const std::string header = first.substr(0, first.find("] ") + 2);
    ASSERT_GE(header.size(), 10u);
    const std::string words = "short words " + [] {
        std::string s;
        for (int i = 0; i < 30; ++i) s += "word ";
        return s;
    }();
    // The break rule: after the last blank in the window (column 82 to 108 of
    // a ten-character header).
    const size_t cut = words.rfind(' ', 98);
    // The tab arrives as four blanks, the carriage return lets XY overwrite ab, and the bell
    // leaves the text and shows only as the negative length of record 3.
    std::vector<std::string> want = {
        "two  blanks and 100% sure", "a    b", "XYcdef", "ringbell",
        std::string(99, 'w'), "cont: " + std::string(51, 'w'),
        words.substr(0, cut + 1), "cont: " + words.substr(cut + 1),
    };
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].text, header + want[i]) << i;
        const int length = static_cast<int>(got[i].text.size() + 1);
        EXPECT_EQ(got[i].length, i == 3 ? -length : length) << i;
        EXPECT_NEAR(static_cast<double>(got[i].request), static_cast<double>(time(nullptr)), 30);
    }
}

TEST(KvTrace, WithoutViewerEveryCallAnswersZero) {
    // Clears any socket file left by an earlier test. The result is ignored because there may be
    // none.
    unlink(QueuePath().c_str());
    ProcessOutcome run = RunReginaScript(kScript);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "0\n0\n0\n0\n0\n0\n");
}

TEST(Viewer, ShowsTimeAndMarksAlertsInAFile) {
    // The explicit empty list replaces the default --exact, which selects the timed display.
    Viewer viewer(std::vector<std::string>{});
    RunRexx("call KvTrace 'plain'; call KvTrace 'bell' || '07'x; call KvTrace 'esc' || '1b'x || '[31m'");
    EXPECT_EQ(viewer.Stop(SIGTERM), 0);
    std::istringstream lines(ReadAll(viewer.out));
    std::string l1, l2, l3;
    std::getline(lines, l1);
    std::getline(lines, l2);
    std::getline(lines, l3);
    const std::string header = TraceHeader(getpid(), 1);
    // HH:MM:SS.mmm, then the mark column.
    ASSERT_GE(l1.size(), 15u);
    EXPECT_EQ(l1[2], ':');
    EXPECT_EQ(l1[5], ':');
    EXPECT_EQ(l1[8], '.');
    EXPECT_EQ(l1.substr(12), "   " + header + "plain");
    EXPECT_EQ(l2.substr(12), " ! " + header + "bell");
    EXPECT_EQ(l3.substr(12), "   " + header + "esc^[[31m");   // no raw escape reaches a terminal
}

TEST(Viewer, RefusesASecondViewerAndReplacesAStaleSocket) {
    {
        Viewer first;
        ASSERT_TRUE(Exists(QueuePath()));
        // Must not wait for the socket: the first viewer's would satisfy the loop at once and
        // prove nothing about this one.
        Viewer second({"--exact"}, false);
        EXPECT_EQ(second.Wait(), 2);
        EXPECT_NE(ReadAll(second.err).find("another viewer"), std::string::npos);
        EXPECT_TRUE(Exists(QueuePath()));   // the first one's socket is untouched
        RunRexx("call KvTrace 'still here'");
        EXPECT_EQ(first.Stop(SIGINT), 0);
        EXPECT_FALSE(Exists(QueuePath()));
        auto got = ParseExact(ReadAll(first.out));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].text, TraceHeader(getpid(), 1) + "still here");
    }
    // A socket that a killed viewer left behind.
    {
        Viewer killed;
        // SIGKILL can't be caught, so the viewer gets no chance to remove its socket file.
        EXPECT_EQ(killed.Stop(SIGKILL), 128 + SIGKILL);
        ASSERT_TRUE(Exists(QueuePath()));
    }
    // Has to come before `next` starts. This writer finds the dead socket refusing and takes back
    // the old announcement, so the constructor's loop waits for the new viewer's own.
    EXPECT_EQ(RunRexx("return KvTrace('nobody')").result, "0");
    Viewer next({"--exact", "--count", "1"});
    RunRexx("call KvTrace 'after'");
    EXPECT_EQ(next.Wait(), 0);   // --count 1 ends it
    EXPECT_FALSE(Exists(QueuePath()));
    auto got = ParseExact(ReadAll(next.out));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, TraceHeader(getpid(), 1) + "after");
}

// The pool's listing read through the viewer's exact mode: a regina script
// lists the pool twice; both listings are the same, stems apart by an empty
// line, every element and free entry shown.
TEST(KvDispVars, ListingThroughTheViewer) {
    Viewer viewer;
    ProcessOutcome run = RunReginaScript(
        "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\n"
        "call KvLoadFuncs\n"
        "a = 'alpha'; x.0 = 2; x.1 = 'one'; x.2 = 'two'; y.0 = 1; y.1 = 'why'\n"
        "say KvSave('a x. y. never')\n"
        "say KvDispVars()\n"
        "say KvDispVars()\n");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "0\n0\n0\n");
    EXPECT_EQ(viewer.Stop(), 0);
    std::vector<std::string> lines;
    for (const Exact &e : ParseExact(ReadAll(viewer.out))) {
        // A positive length means that no listing line was marked as an alert.
        EXPECT_GT(e.length, 0);
        lines.push_back(e.text.substr(e.text.find("] ") + 2));
    }
    std::vector<size_t> starts;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == "====> VyDispVars entered") starts.push_back(i);
    // Fatal, because the slices below index both starts.
    ASSERT_EQ(starts.size(), 2u);
    const std::vector<std::string> first(lines.begin() + static_cast<long>(starts[0]),
                                         lines.begin() + static_cast<long>(starts[1]));
    // Takes as many lines as the first listing has, counted from the second marker; lines after
    // that are not compared.
    const std::vector<std::string> second(lines.begin() + static_cast<long>(starts[1]),
                                          lines.begin() + static_cast<long>(starts[1] + first.size()));
    EXPECT_EQ(first, second);
    // Counts the lines that begin with the prefix. The comma closing the expected prefixes pins
    // the whole length, so 5 can't match 50.
    auto count = [&](const std::string &prefix) {
        return std::count_if(first.begin(), first.end(),
                             [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
    };
    // The scalar chain and the two stems' chains.
    EXPECT_EQ(count("Variables in chain:"), 3);
    EXPECT_EQ(count("   A = alpha, length: 5,"), 1);
    EXPECT_EQ(count("   X.1 = one, length: 3,"), 1);
    EXPECT_EQ(count("   X.2 = two, length: 3,"), 1);
    EXPECT_EQ(count("   Y.1 = why, length: 3,"), 1);
    // One empty line between the two stems.
    EXPECT_EQ(std::count(first.begin(), first.end(), std::string()), 1);
}
