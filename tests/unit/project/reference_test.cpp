// Every example of docs/reference.md, written to a file as a user would
// write it and run from a folder of its own: by plain `regina` against an
// installed copy of the library (cmake --install into a prefix, the loader
// told of its lib/ and nothing else), and under the built korvane-run. Each
// must print what the page says it prints and end with 0.
#include "install_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kBuild = KORVANE_BINARY_DIR;

// The page's examples; a rexx block without its output block is a fault of
// the page.
std::vector<ReferenceExample> PageExamples(const std::string &page) {
    std::vector<ReferenceExample> examples = ReadReferenceExamples(page);
    for (const ReferenceExample &e : examples)
        EXPECT_FALSE(e.output.empty()) << page << ": the example at line " << e.line
                                       << " has no output block";
    return examples;
}

void RunEach(const std::vector<ReferenceExample> &examples, const std::vector<std::string> &command,
             const std::string &ldPath, const std::string &how) {
    for (const ReferenceExample &e : examples) {
        const std::string dir = TempFolder();
        std::ofstream(dir + "/example.rexx") << e.code;
        std::vector<std::string> argv = command;
        argv.push_back("./example.rexx");
        ProcessOutcome p = RunWithLibraryPath(argv, ldPath, dir);
        EXPECT_EQ(p.out, e.output) << how << ", reference.md line " << e.line << "\n" << p.err;
        EXPECT_EQ(p.exitCode, 0) << how << ", reference.md line " << e.line;
        EXPECT_EQ(p.err.find("not found"), std::string::npos) << how << ": " << p.err;
    }
}

}  // namespace

TEST(Reference, ExamplesRunByPlainReginaFromAnInstall) {
    const std::string prefix = TempFolder();
    std::string log;
    ASSERT_EQ(Shell("cmake --install " + Quoted(kBuild) + " --prefix " + Quoted(prefix), &log), 0)
        << log;
    // The page as installed, beside the library it describes.
    const std::vector<ReferenceExample> examples =
        PageExamples(prefix + "/share/doc/korvane/reference.md");
    ASSERT_GE(examples.size(), 8u);
    RunEach(examples, {"regina"}, prefix + "/lib", "plain regina");
}

// The runner finds its library by itself; the loader's path is for the
// plain `regina` processes that an example starts of its own.
TEST(Reference, ExamplesRunUnderTheRunner) {
    const std::vector<ReferenceExample> examples =
        PageExamples(std::string(KORVANE_SOURCE_DIR) + "/docs/reference.md");
    ASSERT_GE(examples.size(), 8u);
    RunEach(examples, {kBuild + "/korvane-run"}, LibraryFolder(), "korvane-run");
}
