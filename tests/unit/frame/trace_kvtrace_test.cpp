// KvTrace through real Regina, in-process and in `regina` processes read by
// the real viewer.
#include "frame/entry.h"
#include "platform/names.h"
#include "platform/queue.h"
#include "rexx_harness.h"
#include "trace_capture.h"
#include "viewer_process.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string QueuePath() { return TraceQueuePath(); }
bool Exists(const std::string &path) { return PathExists(path); }
std::string ReadAll(const std::string &path) { return ReadWholeFile(path); }

// Six say lines give six results on standard output, but the texts become eight trace lines
// because the last two are longer than one line. The last argument is 162 characters: 11 for
// 'short words', one blank from Rexx's blank concatenation, and 30 times 5 for 'word '.
const char kScript[] =
    "call RxFuncAdd 'KvTrace', 'Korvane', 'KvTrace'\n"
    "say KvTrace('two  blanks and 100% sure')\n"
    "say KvTrace('a' || '09'x || 'b')\n"
    "say KvTrace('abcdef' || '0d'x || 'XY')\n"
    "say KvTrace('ring' || '07'x || 'bell')\n"
    "say KvTrace(copies('w', 150))\n"
    "say KvTrace('short words' copies('word ', 30))\n";

}  // namespace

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
    // RunRexx runs the call inside this process, so the expected header can be built from our own
    // pid and thread number 1.
    const std::string header = TraceHeader(getpid(), 1);
    // A wrong argument count answers 4 and traces the count instead of the text, while a single
    // argument answers 0. The %s and %d in one text must come out as typed, which shows that the
    // argument is not used as a format string.
    for (auto &c : cases) {
        RexxOutcome r = RunRexx(std::string("return ") + c.call);
        EXPECT_EQ(r.rexxError, 0) << c.call;
        EXPECT_EQ(r.result, c.result) << c.call;
        // Comparing the whole vector also proves that a call wrote exactly one line. Taking the
        // lines empties the capture, so the next case starts from nothing.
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
        // Without its own header on each piece the substr below would cut into the text, so a
        // mismatch ends the test here.
        ASSERT_EQ(t.compare(0, header.size(), header), 0);
        ASSERT_LE(t.size(), header.size() + 99);
        std::string body = t.substr(header.size());
        // A continuation starts with the six characters "cont: ", and they count towards the 99
        // columns, leaving at most 93 for text. The input holds digits alone, so a match here is
        // certain to be the marker and not part of the argument.
        if (body.rfind("cont: ", 0) == 0) body = body.substr(6);
        joined += body;
    }
    std::string want;
    for (int i = 0; i < 10000; ++i) want += "0123456789";
    EXPECT_EQ(joined, want);
    // An omitted single argument writes an empty line.
    char buf[256];
    // A null strptr is how Rexx marks an omitted argument, as opposed to an empty string. Regina
    // drops trailing omitted arguments, so a script cannot produce a count of 1 with this value
    // and the function is called directly.
    RXSTRING arg{0, nullptr};
    // On entry strlength tells the function how large the buffer is; on return it holds the length
    // of the result, 1 for "0".
    RXSTRING ret{sizeof buf, buf};
    EXPECT_EQ(KVTRACE("KvTrace", 1, &arg, "SESSION", &ret), 0u);
    EXPECT_EQ(std::string(ret.strptr, ret.strlength), "0");
    EXPECT_EQ(capture.TakeTexts(), std::vector<std::string>{header});
}

TEST(KvTrace, ReginaScriptThroughTheViewer) {
    Viewer viewer;
    // The queue has to exist before the script starts, since calls traced without one are not kept
    // for later.
    ASSERT_TRUE(Exists(QueuePath()));
    ProcessOutcome run = RunReginaScript(kScript);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "0\n0\n0\n0\n0\n0\n");
    // The viewer is stopped before its output is read, so the file is complete by then. A clean
    // end on SIGINT also takes the queue away, which the next check relies on.
    EXPECT_EQ(viewer.Stop(SIGINT), 0);
    EXPECT_FALSE(Exists(QueuePath()));

    auto got = ParseExact(ReadAll(viewer.out));
    ASSERT_FALSE(got.empty());
    const std::string &first = got[0].text;
    // The script ran in a process whose pid is not known here, so the header is cut from the first
    // line up to and including "] ". All later lines must carry the same one.
    const std::string header = first.substr(0, first.find("] ") + 2);
    // Ten is the least width, as in "[1234, 1] ". A first line without "] " is caught here too:
    // npos + 2 wraps around to 1 and leaves a one-character header.
    ASSERT_GE(header.size(), 10u);
    const std::string words = "short words " + [] {
        std::string s;
        for (int i = 0; i < 30; ++i) s += "word ";
        return s;
    }();
    // The break rule: after the last blank in the window (column 82 to 108 of
    // a ten-character header).
    const size_t cut = words.rfind(' ', 98);
    std::vector<std::string> want = {
        "two  blanks and 100% sure", "a    b", "XYcdef", "ringbell",
        std::string(99, 'w'), "cont: " + std::string(51, 'w'),
        words.substr(0, cut + 1), "cont: " + words.substr(cut + 1),
    };
    // The loop indexes both vectors by the same number, so unequal sizes must end the test first.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].text, header + want[i]) << i;
        // The reported length counts the terminating NUL, hence the extra 1.
        const int length = static_cast<int>(got[i].text.size() + 1);
        EXPECT_EQ(got[i].length, i == 3 ? -length : length) << i;
        EXPECT_NEAR(static_cast<double>(got[i].request), static_cast<double>(time(nullptr)), 30);
    }
}

TEST(KvTrace, WithoutViewerEveryCallAnswersZero) {
    // A queue left behind by an earlier run would look like a viewer to the script, so its name is
    // removed first.
    unlink(QueuePath().c_str());
    ProcessOutcome run = RunReginaScript(kScript);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "0\n0\n0\n0\n0\n0\n");
}

// The pool's listing read through the viewer's exact mode: a regina script
// lists the pool twice; both listings are the same, stems apart by an empty
// line, every element and free entry shown.
TEST(KvDispVars, ListingThroughTheViewer) {
    Viewer viewer;
    // The name 'never' has no value when it is saved, and KvSave must still answer 0. The three
    // zeros come from KvSave and the two KvDispVars calls; KvLoadFuncs is run with call and prints
    // nothing.
    ProcessOutcome run = RunReginaScript(
        "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\n"
        "call KvLoadFuncs\n"
        "a = 'alpha'; x.0 = 2; x.1 = 'one'; x.2 = 'two'; y.0 = 1; y.1 = 'why'\n"
        "say KvSave('a x. y. never')\n"
        "say KvDispVars()\n"
        "say KvDispVars()\n");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "0\n0\n0\n");
    EXPECT_EQ(viewer.Stop(SIGINT), 0);
    std::vector<std::string> lines;
    for (const ExactLine &e : ParseExact(ReadAll(viewer.out))) {
        EXPECT_GT(e.length, 0);
        lines.push_back(e.text.substr(e.text.find("] ") + 2));
    }
    std::vector<size_t> starts;
    // The banner line marks where a listing begins. Lines traced earlier, such as those of KvSave,
    // lie before the first banner and stay out of the comparison.
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == "====> VyDispVars entered") starts.push_back(i);
    ASSERT_EQ(starts.size(), 2u);
    // The first listing runs up to the second banner. The second is taken with the same number of
    // lines, so whatever follows it does not disturb the comparison.
    const std::vector<std::string> first(lines.begin() + static_cast<long>(starts[0]),
                                         lines.begin() + static_cast<long>(starts[1]));
    const std::vector<std::string> second(lines.begin() + static_cast<long>(starts[1]),
                                          lines.begin() + static_cast<long>(starts[1] + first.size()));
    EXPECT_EQ(first, second);
    // rfind with position 0 matches at the very start of a line, so a prefix found further inside
    // does not count.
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
