// Every example of docs/reference.md is run as it stands, under
// korvane-run, and must print what the page says it prints.
#include "rexx_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string kRunner = std::string(KORVANE_BINARY_DIR) + "/korvane-run";

struct Example {
    int line = 0;            // where its code starts on the page
    std::string code;
    std::string output;
};

// A ```rexx block followed by a ```output block is one example.
std::vector<Example> ReadExamples(const std::string &path) {
    std::ifstream in(path);
    std::vector<Example> examples;
    std::string line, *into = nullptr;
    int number = 0;
    bool wantOutput = false;
    while (std::getline(in, line)) {
        ++number;
        if (!into && line == "```rexx") {
            examples.push_back({number + 1, "", ""});
            into = &examples.back().code;
        } else if (!into && line == "```output" && wantOutput) {
            into = &examples.back().output;
        } else if (into && line == "```") {
            wantOutput = into == &examples.back().code;
            into = nullptr;
        } else if (into) {
            *into += line + "\n";
        } else if (!line.empty()) {
            wantOutput = false;
        }
    }
    return examples;
}

// Runs a script under the runner in its own folder and session.
ProcessOutcome RunInFolder(const std::string &dir, const std::string &script) {
    StartedProcess p;
    p.outPath = dir + "/out.txt";
    p.errPath = dir + "/err.txt";
    const std::string session = TempFolder();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        setenv("XDG_RUNTIME_DIR", session.c_str(), 1);
        dup2(open(p.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        dup2(open(p.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        execl(kRunner.c_str(), kRunner.c_str(), script.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    p.pid = pid;
    return WaitProcess(p);
}

}  // namespace

TEST(Reference, ExamplesPrintWhatThePageSays) {
    const std::vector<Example> examples =
        ReadExamples(std::string(KORVANE_SOURCE_DIR) + "/docs/reference.md");
    ASSERT_GE(examples.size(), 8u);
    for (const Example &e : examples) {
        ASSERT_FALSE(e.output.empty()) << "the example at line " << e.line << " has no output block";
        const std::string dir = TempFolder();
        std::ofstream(dir + "/example.rexx") << e.code;
        ProcessOutcome p = RunInFolder(dir, "./example.rexx");
        EXPECT_EQ(p.out, e.output) << "docs/reference.md line " << e.line << "\n" << p.err;
        EXPECT_EQ(p.exitCode, 0) << "docs/reference.md line " << e.line;
    }
}
