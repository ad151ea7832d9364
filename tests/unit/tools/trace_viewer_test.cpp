// The real viewer over the real queue: what a stopped or killed viewer
// costs the writers, how lost lines are shown, who owns the queue, and the
// viewer's own command line, filters and formats.
#include "frame/trace.h"
#include "json_check.h"
#include "korvane_version.h"
#include "mount_namespace.h"
#include "platform/queue.h"
#include "rexx_harness.h"
#include "trace_capture.h"
#include "viewer_process.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <regex>
#include <set>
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

constexpr int kRing = 65536;

// A pseudo-terminal for the viewer's output: its name, and all it was sent.
class Terminal {
public:
    Terminal() : master_(posix_openpt(O_RDWR | O_NOCTTY)) {
        ok_ = master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0;
        if (ok_) name_ = ptsname(master_);
    }
    ~Terminal() {
        if (master_ >= 0) close(master_);
    }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;
    bool ok() const { return ok_; }
    const std::string &name() const { return name_; }
    // What the viewer wrote, once it has stopped.
    std::string Seen() {
        fcntl(master_, F_SETFL, O_NONBLOCK);
        std::string seen;
        char buf[4096];
        for (ssize_t n; (n = read(master_, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
        return seen;
    }

private:
    int master_;
    bool ok_ = false;
    std::string name_;
};

// A regina script that traces "line 1" to "line N"; then, when `ready` is
// given, says so in that file, waits for the file `go` and traces "after".
std::string TracingScript(int n, const std::string &ready = "", const std::string &go = "") {
    std::string s = "call RxFuncAdd 'KvTrace', 'Korvane', 'KvTrace'\n"
                    "do i = 1 to " + std::to_string(n) + "; call KvTrace 'line' i; end\n";
    if (!ready.empty())
        s += "call lineout '" + ready + "', 'x'; call lineout '" + ready + "'\n"
             "do 6000 while stream('" + go + "', 'c', 'query exists') = ''\n"
             "  address system 'sleep 0.05'\n"
             "end\n"
             "call KvTrace 'after'\n";
    return s;
}

// Polls until `done` holds; false after 5 minutes, which only a hang takes,
// however loaded the machine.
bool Eventually(const std::function<bool()> &done) {
    for (int i = 0; i < 300000; ++i) {
        if (done()) return true;
        usleep(1000);
    }
    return done();
}

bool WaitForFile(const std::string &path) {
    return Eventually([&] { return PathExists(path); });
}

// Texts of the lines (not the counts) with their headers cut off.
std::vector<std::string> Bodies(const std::vector<ExactLine> &lines) {
    std::vector<std::string> out;
    for (const ExactLine &l : lines)
        if (l.length != 0) out.push_back(l.text.substr(l.text.find("] ") + 2));
    return out;
}

}  // namespace

// A viewer stopped (Ctrl-S, a pager) while 20,000 lines are traced costs
// the writer nothing and loses nothing: the writer ends while the viewer is
// still stopped, and every line arrives, in order.
TEST(ViewerQueue, StoppedViewerReceivesEveryLineInOrder) {
    Viewer viewer;
    ASSERT_TRUE(viewer.Running());
    kill(viewer.pid, SIGSTOP);
    StartedProcess writer = StartReginaScript(TracingScript(20000));
    ProcessOutcome w = WaitProcess(writer, 300);
    EXPECT_EQ(w.exitCode, 0) << w.err;
    kill(viewer.pid, SIGCONT);
    EXPECT_EQ(viewer.Stop(SIGINT), 0);
    const auto got = ParseExact(ReadWholeFile(viewer.out));
    ASSERT_EQ(got.size(), 20000u);
    const std::string header = TraceHeader(writer.pid, 1);
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(got[i].text, header + "line " + std::to_string(i + 1)) << i;
        ASSERT_EQ(got[i].length, static_cast<int>(got[i].text.size() + 1));
    }
}

// Beyond the queue's bound the writer waits once, a bounded time, then
// counts what it cannot queue; the viewer shows the count where the lines
// were lost, and the writer's next line keeps a whole header, with the code
// of the failed send shown once after it.
TEST(ViewerQueue, BeyondTheBoundTheLostCountIsShown) {
    const std::string dir = TempFolder();
    const std::string ready = dir + "/ready", go = dir + "/go";
    constexpr int kLines = kRing + 500;
    Viewer viewer;
    kill(viewer.pid, SIGSTOP);
    StartedProcess writer = StartReginaScript(TracingScript(kLines, ready, go));
    ASSERT_TRUE(WaitForFile(ready));
    kill(viewer.pid, SIGCONT);
    std::ofstream(go) << "x";
    ProcessOutcome w = WaitProcess(writer, 60);
    EXPECT_EQ(w.exitCode, 0) << w.err;
    EXPECT_EQ(viewer.Stop(SIGINT), 0);
    const auto got = ParseExact(ReadWholeFile(viewer.out));
    ASSERT_EQ(got.size(), static_cast<size_t>(kRing + 2));
    const std::string header = TraceHeader(writer.pid, 1);
    for (int i = 0; i < kRing; ++i) ASSERT_EQ(got[i].text, header + "line " + std::to_string(i + 1));
    EXPECT_EQ(got[kRing].length, 0);
    EXPECT_EQ(got[kRing].text, std::to_string(kLines - kRing) + " lines lost from process " +
                                   std::to_string(writer.pid));
    EXPECT_EQ(got[kRing + 1].text, header + "{-4} after");
}

// Two viewers started at the same moment, over the queue a killed viewer
// left: exactly one owns it, the other says so and ends.
TEST(ViewerQueue, TwoViewersStartedAtOnceLeaveExactlyOne) {
    for (int round = 0; round < 5; ++round) {
        {
            Viewer killed;
            ASSERT_EQ(killed.Stop(SIGKILL), 128 + SIGKILL);
        }
        Viewer a({"--exact"}, false), b({"--exact"}, false);
        // Until one has been refused and ended, however slow the machine.
        ASSERT_TRUE(Eventually([&] { return !a.Running() || !b.Running(); })) << "round " << round;
        const bool aRuns = a.Running(), bRuns = b.Running();
        EXPECT_NE(aRuns, bRuns) << "round " << round;
        Viewer &refused = aRuns ? b : a;
        Viewer &owner = aRuns ? a : b;
        EXPECT_EQ(refused.Wait(), 2);
        EXPECT_NE(ReadWholeFile(refused.err).find("another viewer (process " +
                                                  std::to_string(owner.pid) + ")"),
                  std::string::npos)
            << ReadWholeFile(refused.err);
        // The one that runs receives the lines.
        RunRexx("call KvTrace 'round " + std::to_string(round) + "'");
        EXPECT_EQ(owner.Stop(SIGINT), 0);
        EXPECT_EQ(Bodies(ParseExact(ReadWholeFile(owner.out))),
                  std::vector<std::string>{"round " + std::to_string(round)});
    }
}

// A refused viewer never opens its --output file, which may be the running
// viewer's own; --append adds to a file, --output=FILE is the same option.
TEST(ViewerQueue, RefusedViewerLeavesTheOtherOnesFileAlone) {
    const std::string file = TempFolder() + "/shared.log";
    {
        std::ofstream(file) << "kept\n";
    }
    Viewer first({"--exact", "--append", "--output=" + file}, true, false);
    RunRexx("call KvTrace 'one'");
    ASSERT_TRUE(Eventually([&] { return ReadWholeFile(file).find("one") != std::string::npos; }));
    const std::string before = ReadWholeFile(file);
    Viewer second({"--exact", "--output", file}, false, false);
    EXPECT_EQ(second.Wait(), 2);
    EXPECT_EQ(ReadWholeFile(file), before);
    RunRexx("call KvTrace 'two'");
    EXPECT_EQ(first.Stop(SIGINT), 0);
    const std::string all = ReadWholeFile(file);
    ASSERT_EQ(all.compare(0, 5, "kept\n"), 0) << all;
    EXPECT_EQ(Bodies(ParseExact(all.substr(5))), (std::vector<std::string>{"one", "two"}));
}

TEST(ViewerCommandLine, AnswersAndRefusals) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out;   // a part of stdout ("" : stdout is empty)
        std::string err;   // a part of stderr ("" : stderr is empty)
    } cases[] = {
        {{"--help"}, 0, "usage: korvane-viewer", ""},
        {{"-h"}, 0, "--output FILE", ""},
        {{"--version"}, 0, std::string("korvane-viewer ") + KORVANE_VERSION + "\n", ""},
        {{"--bogus"}, 2, "", "unknown option --bogus"},
        {{"-Z"}, 2, "", "unknown option -Z"},
        {{"--pid"}, 2, "", "option --pid needs a value"},
        {{"--pid", "12,x"}, 2, "", "--pid wants process ids, not \"12,x\""},
        {{"--thread", "-1"}, 2, "", "--thread wants thread numbers"},
        {{"--count", "ten"}, 2, "", "--count wants a number"},
        {{"--grep", "(open"}, 2, "", "--grep \"(open\": "},
        {{"--append"}, 2, "", "--append needs --output FILE"},
        {{"--journal", "--json"}, 2, "", "--journal and --json cannot be given together"},
        {{"--output", "x", "--journal"}, 2, "", "--journal and --output cannot be given together"},
        {{"--output", "/nonexistent/trace.log"}, 1, "",
         "korvane-viewer: cannot open /nonexistent/trace.log: No such file or directory"},
        {{"stray"}, 2, "", "unexpected argument \"stray\""},
        {{"--folder", "/nonexistent/korvane"}, 2, "",
         "cannot read the queue in /nonexistent/korvane: it cannot be read: No such file"},
        {{"--scripts", "--date", "--folder", "/"}, 2, "",
         "--folder: / is neither a session's runtime folder (one that holds a korvane folder) nor a korvane folder"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{ViewerPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcessOutcome p = WaitProcess(StartProgram(argv), 20);
        const std::string what = c.args[0];
        EXPECT_EQ(p.exitCode, c.exitCode) << what << "\n" << p.err;
        if (c.out.empty()) EXPECT_EQ(p.out, "") << what;
        else EXPECT_NE(p.out.find(c.out), std::string::npos) << what << "\n" << p.out;
        if (c.err.empty()) EXPECT_EQ(p.err, "") << what;
        else EXPECT_NE(p.err.find(c.err), std::string::npos) << what << "\n" << p.err;
    }
}

// The start line on stderr names where the queue is and how deep; a queue
// in another session's folder is read with --folder, given the session's
// runtime folder or the korvane folder in it. A folder that is neither is
// refused and left as it was.
TEST(ViewerCommandLine, StartLineAndAnotherSessionsFolder) {
    {
        Viewer viewer;
        EXPECT_EQ(viewer.Stop(SIGINT), 0);
        const std::string err = ReadWholeFile(viewer.err);
        EXPECT_NE(err.find("korvane-viewer: reading the trace queue at " + TraceQueuePath() +
                           " (65536 lines deep), writing to " + viewer.out),
                  std::string::npos)
            << err;
    }
    // Another session: a writer whose XDG_RUNTIME_DIR differs from ours.
    const std::string other = TempFolder();
    const std::string folder = other + "/korvane";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (const std::string &given : {folder, other, other + "/"}) {
        // Not this session's queue: the viewer says on stderr once it owns
        // that one, which it does before it writes the line.
        Viewer viewer({"--exact", "--folder", given}, false);
        ASSERT_TRUE(Eventually([&] {
            return ReadWholeFile(viewer.err).find("reading the trace queue at " + folder + "/QUEUES.PRINTF32") !=
                       std::string::npos ||
                   !viewer.Running();
        }));
        ASSERT_TRUE(viewer.Running()) << given << ": " << ReadWholeFile(viewer.err);
        const std::string ours = std::getenv("XDG_RUNTIME_DIR");
        setenv("XDG_RUNTIME_DIR", other.c_str(), 1);   // inherited by the writer only
        StartedProcess w = StartReginaScript("call RxFuncAdd 'KvTrace', 'Korvane', 'KvTrace'\n"
                                             "call KvTrace 'elsewhere'\n");
        setenv("XDG_RUNTIME_DIR", ours.c_str(), 1);
        EXPECT_EQ(WaitProcess(w, 30).exitCode, 0);
        EXPECT_EQ(viewer.Stop(SIGINT), 0);
        EXPECT_EQ(Bodies(ParseExact(ReadWholeFile(viewer.out))), std::vector<std::string>{"elsewhere"}) << given;
    }
    // A folder that is no session's: refused at once, nothing made in it.
    const std::string plain = TempFolder();
    ProcessOutcome p = WaitProcess(StartProgram({ViewerPath(), "--folder", plain}), 20);
    EXPECT_EQ(p.exitCode, 2);
    EXPECT_NE(p.err.find(plain + " is neither a session's runtime folder"), std::string::npos) << p.err;
    EXPECT_TRUE(std::filesystem::is_empty(plain)) << "the viewer left files in " << plain;
}

// A killed viewer frees the queue at once; the next one shows what the
// killed one had not read, then new lines; --count N ends it after N.
TEST(ViewerQueue, KilledViewerIsReplacedWithItsUnreadLines) {
    {
        Viewer killed;
        kill(killed.pid, SIGSTOP);
        RunRexx("call KvTrace 'unread'");
        EXPECT_EQ(killed.Stop(SIGKILL), 128 + SIGKILL);
    }
    Viewer next({"--exact", "--count", "2"});
    ASSERT_TRUE(next.Running());
    RunRexx("call KvTrace 'after'");
    EXPECT_EQ(next.Wait(), 0);
    EXPECT_FALSE(PathExists(TraceQueuePath()));   // the ring goes with its reader
    const auto got = ParseExact(ReadWholeFile(next.out));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, TraceHeader(getpid(), 1) + "unread");
    EXPECT_EQ(got[1].text, TraceHeader(getpid(), 1) + "after");
}

// Shown lines in a file: local date and time with milliseconds (or ISO 8601
// in UTC), "!" for an alert, control characters as ^X so no line steers a
// terminal.
TEST(ViewerFormats, ShownLinesInAFile) {
    const std::string header = TraceHeader(getpid(), 1);
    const char *script = "call KvTrace 'plain'; call KvTrace 'bell' || '07'x; "
                         "call KvTrace 'esc' || '1b'x || '[31m'";
    const std::string local = "20[0-9]{2}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}";
    struct Case {
        std::vector<std::string> options;
        std::string time;
    } cases[] = {
        {{}, local},
        {{"--date"}, local},
        {{"--utc"}, "20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}Z"},
    };
    for (const Case &c : cases) {
        Viewer viewer(c.options);
        RunRexx(script);
        EXPECT_EQ(viewer.Stop(SIGTERM), 0);
        std::istringstream in(ReadWholeFile(viewer.out));
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        ASSERT_EQ(lines.size(), 3u);
        const std::vector<std::string> rest = {"   " + header + "plain", " ! " + header + "bell",
                                               "   " + header + "esc^[[31m"};
        for (size_t i = 0; i < 3; ++i) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(lines[i], m, std::regex("^" + c.time))) << lines[i];
            EXPECT_EQ(m.suffix().str(), rest[i]);
        }
    }
}

// The filters, alone and together, over lines of two threads of this
// process and of a child process.
TEST(ViewerFormats, Filters) {
    const std::string me = std::to_string(getpid());
    struct Case {
        std::vector<std::string> options;
        std::set<std::string> bodies;
    } cases[] = {
        {{}, {"plain one", "bell two", "second thread", "child line", "from a script"}},
        {{"--scripts"}, {"from a script"}},
        {{"--scripts", "--grep", "plain"}, {}},
        {{"--pid", me}, {"plain one", "bell two", "second thread", "from a script"}},
        {{"--pid", "1," + me}, {"plain one", "bell two", "second thread", "from a script"}},
        {{"--thread", "2"}, {"second thread"}},
        {{"--grep", "^\\[.*\\] (plain|child)"}, {"plain one", "child line"}},   // the header is part of the line
        {{"--alerts"}, {"bell two"}},
        {{"--pid", me, "--grep", "t[wh]"}, {"bell two", "second thread"}},
        {{"--alerts", "--scripts"}, {}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> options = {"--exact"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        Viewer viewer(options);
        TracePrintf("plain one\n");
        TracePrintf("bell\a two\n");
        std::thread([] { TracePrintf("second thread\n"); }).join();
        RunRexx("call KvTrace 'from a script'");
        const pid_t child = fork();
        if (child == 0) {
            TracePrintf("child line\n");
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_EQ(viewer.Stop(SIGINT), 0);
        const auto bodies = Bodies(ParseExact(ReadWholeFile(viewer.out)));
        EXPECT_EQ(std::set<std::string>(bodies.begin(), bodies.end()), c.bodies) << options[1];
    }
}

// JSON lines: each parses with a strict parser, with every field; the
// header is in pid and thread, not in text; a script's line is told from the
// library's; valid UTF-8 comes through as it is, and every other byte as the
// \u00XX of its value.
TEST(ViewerFormats, JsonLines) {
    struct Case {
        std::string sent;       // the text traced (a line of its own)
        std::string parsed;     // text as a JSON parser reads it
        std::string written;    // a part of the line as written ("": none checked)
    } cases[] = {
        {"plain text", "plain text", "\"text\":\"plain text\"}"},
        {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
        {"latin caf\xe9", "latin caf\xc3\xa9", "caf\\u00e9"},                    // a lone byte
        {"overlong \xc0\xaf, surrogate \xed\xa0\x80, cut \xe2\x9c", "overlong \xc3\x80\xc2\xaf, surrogate "
         "\xc3\xad\xc2\xa0\xc2\x80, cut \xc3\xa2\xc2\x9c", "\\u00c0\\u00af"},
        {"q\"b\\s\x01\x7f\x1b[0m", "q\"b\\s\x01\x7f\x1b[0m", "q\\\"b\\\\s\\u0001\\u007f\\u001b[0m"},
    };
    Viewer viewer({"--json"});
    for (const Case &c : cases) TracePrintf("%s\n", c.sent.c_str());
    TracePrintf("bell\a\n");
    RunRexx("call KvTrace 'from a script'");
    EXPECT_EQ(viewer.Stop(SIGINT), 0);
    std::istringstream in(ReadWholeFile(viewer.out));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), std::size(cases) + 2) << ReadWholeFile(viewer.out) << ReadWholeFile(viewer.err);

    std::vector<JsonValue> parsed(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string why;
        ASSERT_TRUE(ParseJson(lines[i], &parsed[i], &why)) << why << "\n" << lines[i];
        const JsonValue &v = parsed[i];
        std::vector<std::string> names;
        for (const auto &m : v.members) names.push_back(m.first);
        EXPECT_EQ(names, (std::vector<std::string>{"time", "time_ns", "pid", "thread", "source", "request",
                                                   "length", "alert", "priority", "text"}));
        EXPECT_TRUE(std::regex_match(v.Member("time")->text,
                                     std::regex("20[0-9-]{8}T[0-9:]{8}\\.[0-9]{3}Z")));
        EXPECT_EQ(v.Member("pid")->text, std::to_string(getpid()));
        EXPECT_EQ(v.Member("thread")->text, "1");
        EXPECT_EQ(v.Member("priority")->text, "0");
    }
    const std::string header = TraceHeader(getpid(), 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const JsonValue &v = parsed[i];
        EXPECT_EQ(v.Member("text")->text, cases[i].parsed) << i;
        EXPECT_NE(lines[i].find(cases[i].written), std::string::npos) << lines[i];
        EXPECT_EQ(v.Member("source")->text, "library");
        EXPECT_EQ(v.Member("length")->text, std::to_string(header.size() + cases[i].sent.size() + 1));
        EXPECT_FALSE(v.Member("alert")->boolean);
    }
    const JsonValue &bell = parsed[std::size(cases)], &script = parsed[std::size(cases) + 1];
    EXPECT_EQ(bell.Member("text")->text, "bell");
    EXPECT_TRUE(bell.Member("alert")->boolean);
    EXPECT_EQ(bell.Member("length")->text, "-" + std::to_string(header.size() + 5));
    EXPECT_EQ(script.Member("text")->text, "from a script");
    EXPECT_EQ(script.Member("source")->text, "script");
}

// A log rotated under a running viewer: the file is renamed, SIGHUP makes
// the viewer open a new one at the path. Every line is in one of the two,
// in order, none twice; a viewer writing to standard output ends on SIGHUP.
TEST(ViewerQueue, SighupReopensTheOutputAndLosesNoLine) {
    const std::string log = TempFolder() + "/trace.log";
    Viewer viewer({"--exact", "--output", log}, true, false);
    std::atomic<bool> done{false};
    int sent = 0;
    std::thread writer([&] {   // steadily, never faster than a viewer reads
        while (!done) {
            TracePrintf("line %d\n", ++sent);
            if (sent % 100 == 0) usleep(1000);
        }
    });
    const auto holdsLines = [](const std::string &path) {
        return Eventually([&] {
            struct stat st{};
            return stat(path.c_str(), &st) == 0 && st.st_size > 0;
        });
    };
    for (const std::string &rotated : {log + ".1", log + ".2"}) {
        ASSERT_TRUE(holdsLines(log));
        ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
        kill(viewer.pid, SIGHUP);
    }
    EXPECT_TRUE(holdsLines(log)) << "no file was made after SIGHUP";
    done = true;
    writer.join();
    const int kLines = sent;
    EXPECT_EQ(viewer.Stop(SIGINT), 0) << ReadWholeFile(viewer.err);
    std::vector<std::string> all;
    for (const std::string &part : {log + ".1", log + ".2", log}) {
        const std::vector<std::string> bodies = Bodies(ParseExact(ReadWholeFile(part)));
        EXPECT_FALSE(bodies.empty()) << part << " holds no line";
        all.insert(all.end(), bodies.begin(), bodies.end());
    }
    ASSERT_EQ(all.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(all[i], "line " + std::to_string(i + 1));

    Viewer toStdout({"--exact"}, true, false);
    EXPECT_EQ(toStdout.Stop(SIGHUP), 0);
}

// Escape codes only for a terminal, and not with NO_COLOR set.
TEST(ViewerFormats, ColourOnlyOnATerminalWithoutNoColor) {
    for (const bool noColor : {false, true}) {
        Terminal terminal;
        ASSERT_TRUE(terminal.ok());
        if (noColor) setenv("NO_COLOR", "1", 1);
        Viewer viewer({"--output", terminal.name()}, true, false);
        unsetenv("NO_COLOR");
        TracePrintf("alarm\a\n");
        EXPECT_EQ(viewer.Stop(SIGINT), 0);
        const std::string seen = terminal.Seen();
        EXPECT_NE(seen.find("alarm"), std::string::npos) << seen;
        EXPECT_EQ(seen.find('\033') != std::string::npos, !noColor) << seen;
    }
}

// Without a usable runtime folder the viewer names the folder and the reason.
TEST(ViewerCommandLine, NamesTheFolderAndWhyItCannotBeUsed) {
    const std::string base = TempFolder();
    struct Case {
        std::string xdg;
        std::string setup;   // what base/NAME/korvane is: "open" (0755), "file", "" (none)
        std::string message;
    } cases[] = {
        {base + "/a", "open", "cannot read the queue in " + base + "/a/korvane: others may enter it (it must be mode 0700)"},
        {base + "/b", "file", "cannot read the queue in " + base + "/b/korvane: it is not a folder"},
        {base + "/c/missing", "", "cannot read the queue in " + base + "/c/missing/korvane: it cannot be made: No such file"},
    };
    for (const Case &c : cases) {
        mkdir(c.xdg.c_str(), 0700);
        const std::string folder = c.xdg + "/korvane";
        if (c.setup == "open") {
            mkdir(folder.c_str(), 0700);
            chmod(folder.c_str(), 0755);
        } else if (c.setup == "file") {
            std::ofstream(folder) << "x";
        }
        ProcessOutcome p = WaitProcess(
            StartProgram({ViewerPath()}, {{"XDG_RUNTIME_DIR", c.xdg}}), 20);
        EXPECT_EQ(p.exitCode, 2) << c.setup;
        EXPECT_NE(p.err.find(c.message), std::string::npos) << p.err;
    }
}

namespace {

std::vector<std::string> FileLines(const std::string &path) {
    std::istringstream in(ReadWholeFile(path));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

unsigned ModeOf(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
}

bool HoldsLines(const std::string &path, size_t n) {
    return Eventually([&] { return FileLines(path).size() >= n; });
}

}  // namespace

// The --output file is the user's alone (its lines may show saved values),
// whatever the umask: made 0600, and a file of the user's that the viewer
// empties becomes 0600 too; one that --append adds to keeps its mode. It is
// always written at its end, so logrotate's copytruncate, which empties the
// file under the running viewer, leaves no hole of NULs: the next line is the
// file's first.
TEST(ViewerOutput, TheFileIsTheUsersAloneAndAlwaysWrittenAtItsEnd) {
    const mode_t oldMask = umask(022);
    const std::string dir = TempFolder();
    const std::string made = dir + "/made.log", emptied = dir + "/emptied.log", added = dir + "/added.log";
    for (const std::string &path : {emptied, added}) {
        std::ofstream(path) << "old line\n";
        chmod(path.c_str(), 0644);
    }
    struct Case {
        std::string file;
        bool append;
        unsigned mode;
        std::vector<std::string> before;   // the lines the file keeps from before
    } cases[] = {
        {made, false, 0600, {}},
        {emptied, false, 0600, {}},
        {added, true, 0644, {"old line"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> options = {"--exact", "--output", c.file};
        if (c.append) options.push_back("--append");
        Viewer viewer(options, true, false);
        RunRexx("call KvTrace 'first'");
        EXPECT_EQ(viewer.Stop(SIGINT), 0) << ReadWholeFile(viewer.err);
        EXPECT_EQ(ModeOf(c.file), c.mode) << c.file;
        const std::vector<std::string> lines = FileLines(c.file);
        ASSERT_EQ(lines.size(), c.before.size() + 1) << c.file;
        for (size_t i = 0; i < c.before.size(); ++i) EXPECT_EQ(lines[i], c.before[i]);
        EXPECT_EQ(Bodies(ParseExact(lines.back() + "\n")), std::vector<std::string>{"first"});
    }
    umask(oldMask);

    // copytruncate: the file emptied under the viewer, which goes on writing.
    const std::string log = dir + "/copytruncate.log";
    Viewer viewer({"--exact", "--output", log}, true, false);
    for (int i = 0; i < 100; ++i) TracePrintf("before %d\n", i);
    ASSERT_TRUE(HoldsLines(log, 100));
    ASSERT_EQ(truncate(log.c_str(), 0), 0);
    for (int i = 0; i < 3; ++i) TracePrintf("after %d\n", i);
    EXPECT_EQ(viewer.Stop(SIGINT), 0);
    const std::string all = ReadWholeFile(log);
    EXPECT_EQ(all.find('\0'), std::string::npos) << "a hole of " << all.find_first_not_of('\0') << " NULs";
    EXPECT_EQ(Bodies(ParseExact(all)), (std::vector<std::string>{"after 0", "after 1", "after 2"})) << all;
}

// Shown lines let no control character through, on a terminal (a
// pseudo-terminal here) as in a file: C0 and DEL as ^X, C1 as <9B> (a lone
// byte, which an 8-bit terminal takes as CSI) or <U+009B> (in UTF-8), as less
// shows them; the rest of the text, valid UTF-8 or not, as it is. --exact
// keeps every byte (--json's escapes are JsonLines's).
TEST(ViewerFormats, ControlCharactersAreEscapedOnATerminalAndKeptByExact) {
    struct Line {
        std::string sent, shown;
    } lines[] = {
        {"esc \x1b[31m red \x1b]0;title", "esc ^[[31m red ^[]0;title"},
        {"8-bit csi \x9b" "2J osc \x9d" "0;t", "8-bit csi <9B>2J osc <9D>0;t"},
        {"utf-8 csi \xc2\x9b" "2J nel \xc2\x85", "utf-8 csi <U+009B>2J nel <U+0085>"},
        {"soh \x01 del \x7f cr \r tab \t", "soh ^A del ^? cr ^M tab ^I"},
        {"kept caf\xc3\xa9 \xe2\x9c\x93 \xc2\xa0 latin \xe9", "kept caf\xc3\xa9 \xe2\x9c\x93 \xc2\xa0 latin \xe9"},
    };
    // Written to the queue as they stand (the trace channel has its own
    // rules for some control characters, such as a carriage return).
    const std::string header = TraceHeader(getpid(), 1);
    const auto traceAll = [&] {
        PID reader = 0;
        HQUEUE hq = 0;
        ASSERT_EQ(DosOpenQueue(&reader, &hq, "\\QUEUES\\PRINTF32"), 0u);
        for (const Line &l : lines) {
            std::string text = header + l.sent;
            ASSERT_EQ(DosWriteQueue(hq, 0, text.size() + 1, text.data(), 0), 0u);
        }
        DosCloseQueue(hq);
    };
    {
        Terminal terminal;
        ASSERT_TRUE(terminal.ok());
        Viewer viewer({"--output", terminal.name()}, true, false);
        traceAll();
        EXPECT_EQ(viewer.Stop(SIGINT), 0);
        const std::string seen = terminal.Seen();
        for (const Line &l : lines) EXPECT_NE(seen.find(header + l.shown + "\r\n"), std::string::npos) << l.shown << "\n" << seen;
        EXPECT_EQ(seen.find('\x1b'), std::string::npos) << seen;
        EXPECT_EQ(seen.find_first_of("\x9b\x9d\x85\x7f"), std::string::npos) << seen;
    }
    Viewer exact;
    traceAll();
    EXPECT_EQ(exact.Stop(SIGINT), 0);
    const auto got = ParseExact(ReadWholeFile(exact.out));
    ASSERT_EQ(got.size(), std::size(lines));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].text, header + lines[i].sent) << i;
}

namespace {

// A journal of the test's own: a datagram socket that collects what is sent
// to it, and the setup that puts it at /run/systemd/journal/socket in the
// viewer's mount namespace.
class TestJournal {
public:
    TestJournal() : path_(TempFolder() + "/journal.socket") {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        // Read all along: a datagram socket holds only a few unread ones.
        if (ok_) thread_ = std::thread([this] { Run(); });
    }
    ~TestJournal() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }
    std::string Setup() const {
        return "mount -t tmpfs tmpfs /run\nmkdir -p /run/systemd/journal\n: >/run/systemd/journal/socket\n"
               "mount --bind '" + path_ + "' /run/systemd/journal/socket";
    }
    // Each entry's fields, once the viewer has ended.
    std::vector<std::map<std::string, std::string>> Entries() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::vector<std::map<std::string, std::string>> out;
        for (const std::string &d : datagrams_) out.push_back(Fields(d));
        return out;
    }

private:
    void Run() {
        char buf[65536];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                if (stop_) return;
                continue;
            }
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0) datagrams_.emplace_back(buf, static_cast<size_t>(n));
        }
    }
    // The native protocol: NAME=value\n, or NAME\n, a 64-bit little-endian
    // length, the value and \n.
    static std::map<std::string, std::string> Fields(const std::string &d) {
        std::map<std::string, std::string> f;
        size_t p = 0;
        while (p < d.size()) {
            const size_t nl = d.find('\n', p), eq = d.find('=', p);
            if (eq < nl) {
                f[d.substr(p, eq - p)] = d.substr(eq + 1, nl - eq - 1);
                p = nl + 1;
                continue;
            }
            uint64_t len = 0;
            for (int i = 7; i >= 0; --i) len = len << 8 | static_cast<unsigned char>(d[nl + 1 + i]);
            f[d.substr(p, nl - p)] = d.substr(nl + 9, len);
            p = nl + 9 + len + 1;
        }
        return f;
    }
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::string> datagrams_;
};

}  // namespace

// --journal: every line an entry of the systemd journal through its native
// protocol, with the writer's pid, thread and source as fields of their own
// and an alert line at a higher priority; the text byte for byte, a newline
// in it too (the protocol's binary form), though the library never sends
// one. The journal is a socket of the test's own, in the viewer's own mount
// namespace: no journald runs.
TEST(ViewerJournal, EveryLineIsAnEntryWithItsFields) {
    if (const std::string why = MountNamespaceProblem(); !why.empty()) GTEST_SKIP() << why;
    TestJournal journal;
    ASSERT_TRUE(journal.ok());
    Viewer viewer({"--journal"}, true, false, InMountNamespace(journal.Setup(), {}));
    ASSERT_TRUE(viewer.Running()) << ReadWholeFile(viewer.err);
    TracePrintf("plain \x1b[0m line\n");
    TracePrintf("bell\a line\n");
    std::thread([] { TracePrintf("second thread\n"); }).join();
    RunRexx("call KvTrace 'from a script'");
    PID reader = 0;
    HQUEUE hq = 0;
    ASSERT_EQ(DosOpenQueue(&reader, &hq, "\\QUEUES\\PRINTF32"), 0u);
    char raw[] = "[   1, 7] two\nlines";
    ASSERT_EQ(DosWriteQueue(hq, 0, sizeof raw, raw, 0), 0u);
    DosCloseQueue(hq);
    EXPECT_EQ(viewer.Stop(SIGINT), 0) << ReadWholeFile(viewer.err);

    const std::string me = std::to_string(getpid());
    const std::string header = TraceHeader(getpid(), 1);
    using Fields = std::map<std::string, std::string>;
    const auto entry = [](const std::string &message, const std::string &priority, const std::string &pid,
                          const std::string &thread, const std::string &source) {
        return Fields{{"MESSAGE", message},      {"PRIORITY", priority},   {"SYSLOG_IDENTIFIER", "korvane"},
                      {"KORVANE_PID", pid},      {"KORVANE_THREAD", thread}, {"KORVANE_SOURCE", source}};
    };
    const std::vector<Fields> want = {
        entry(header + "plain \x1b[0m line", "6", me, "1", "library"),
        entry(header + "bell line", "4", me, "1", "library"),
        entry(TraceHeader(getpid(), 2) + "second thread", "6", me, "2", "library"),
        entry(header + "from a script", "6", me, "1", "script"),
        entry("[   1, 7] two\nlines", "6", me, "7", "library"),
    };
    EXPECT_EQ(journal.Entries(), want);
}

// Without a journal to reach (no journald: no socket), the viewer says so and
// ends with 1, as for an output file that cannot be opened; --journal with
// an option of another output is refused as a wrong command line.
TEST(ViewerJournal, WithoutAJournalTheViewerSaysSoAndEnds) {
    if (const std::string why = MountNamespaceProblem(); !why.empty()) GTEST_SKIP() << why;
    ProcessOutcome p = WaitProcess(
        StartProgram(InMountNamespace("mount -t tmpfs tmpfs /run", {ViewerPath(), "--journal"})), 60);
    EXPECT_EQ(p.exitCode, 1) << p.err;
    EXPECT_NE(p.err.find("korvane-viewer: cannot reach the journal at /run/systemd/journal/socket: No such file "
                         "or directory (is systemd-journald running?)"),
              std::string::npos)
        << p.err;
    EXPECT_FALSE(PathExists(TraceQueuePath())) << "the queue is given up";
}
