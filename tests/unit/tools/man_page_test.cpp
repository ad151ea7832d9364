// The man pages against the programs they describe: every option and
// command a tool's --help names is in its page, the exit codes of --help are
// the page's, the environment the library reads is in korvane(7), every page
// renders without a warning, and every EXAMPLES block runs as written
// against an installed copy (the package test runs them from /usr too).
#include "install_test_util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string kBuild = KORVANE_BINARY_DIR;
const std::string kPages = std::string(KORVANE_SOURCE_DIR) + "/docs/man/";

struct Tool {
    const char *program;
    const char *page;
    std::vector<std::string> environment;   // names its ENVIRONMENT must explain
};

const Tool kTools[] = {
    {"korvane-run", "korvane-run.1", {"XDG_RUNTIME_DIR", "KORVANE_POOL", "KORVANE_TRACE_VALUES"}},
    {"korvane-viewer", "korvane-viewer.1", {"XDG_RUNTIME_DIR", "NO_COLOR", "KORVANE_TRACE_VALUES"}},
    {"korvane-pool", "korvane-pool.1",
     {"XDG_RUNTIME_DIR", "KORVANE_POOL", "KORVANE_POOL_PASSWORD_FILE", "KORVANE_POOL_PASSWORD",
      "KORVANE_POOL_NAME", "KORVANE_TRACE_VALUES"}},
};

// Every match of group 1 of `pattern` in `text`.
std::set<std::string> Matches(const std::string &text, const std::string &pattern) {
    std::set<std::string> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.insert((*it)[1].str());
    return out;
}

bool HasWord(const std::string &text, const std::string &word) {
    // Whole words only: --json must not be found inside --jsonl.
    size_t at = 0;
    const auto part = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; };
    while ((at = text.find(word, at)) != std::string::npos) {
        const bool before = at == 0 || !part(text[at - 1]);
        const bool after = at + word.size() >= text.size() || !part(text[at + word.size()]);
        if (before && after) return true;
        ++at;
    }
    return false;
}

std::string Help(const char *program) {
    ProcessOutcome p = WaitProcess(StartProgram({kBuild + "/" + program, "--help"}), 20);
    EXPECT_EQ(p.exitCode, 0) << program;
    return p.out;
}

}  // namespace

TEST(ManPages, EveryOptionAndCommandOfHelpIsInThePage) {
    for (const Tool &t : kTools) {
        const std::string help = Help(t.program);
        const std::string source = ReadText(kPages + t.page);
        const std::string page = ManText(source);
        // Options: -x and --long words that stand after a blank, a bracket or a comma.
        const std::set<std::string> options = Matches(help, "(?:^|[\\s\\[(,])(--?[A-Za-z][A-Za-z-]*)");
        EXPECT_GE(options.size(), 3u) << t.program << " --help:\n" << help;
        for (const std::string &o : options) EXPECT_TRUE(HasWord(page, o)) << t.page << " lacks " << o;
        // Commands: the words that open a line of their own, two blanks in.
        if (std::string(t.program) == "korvane-pool") {
            const std::set<std::string> described = Matches(page, "\\n\\.B[IR]? ([a-z]+)");
            for (const std::string &c : Matches(help, "\\n  ([a-z]+) "))
                EXPECT_TRUE(described.count(c)) << t.page << " lacks the command " << c;
        }
        // The sections a user looks for.
        for (const char *section : {"SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES"})
            EXPECT_FALSE(ManSection(source, section).empty()) << t.page << " has no " << section;
        // The exit codes of --help, each an item of EXIT STATUS or named there.
        const size_t codesAt = help.find("Exit codes:");
        ASSERT_NE(codesAt, std::string::npos) << t.program << " --help names no exit codes";
        const std::set<std::string> codes = Matches(help.substr(codesAt), "(?:: |; |, |\\n)([0-9]+) ");
        EXPECT_FALSE(codes.empty()) << t.program;
        const std::string status = ManSection(source, "EXIT STATUS");
        for (const std::string &c : codes) EXPECT_TRUE(HasWord(status, c)) << t.page << " lacks exit code " << c;
        const std::set<std::string> items = Matches(status, "\\.TP\\n\\.B ([0-9]+)\\n");
        if (!items.empty()) {
            EXPECT_EQ(items, codes) << t.page << ": EXIT STATUS lists other codes than --help";
        }
        const std::string environment = ManSection(source, "ENVIRONMENT");
        for (const std::string &name : Matches(help, "\\b((?:KORVANE|XDG|NO)_[A-Z_]+)\\b"))
            EXPECT_TRUE(HasWord(environment, name)) << t.page << " does not explain " << name;
        for (const std::string &name : t.environment)
            EXPECT_TRUE(HasWord(environment, name)) << t.page << " does not explain " << name;
    }
}

// Every setting the library reads from the environment is in korvane(7).
TEST(ManPages, TheLibrarysSettingsAreInKorvane7) {
    const std::string environment = ManSection(ReadText(kPages + "korvane.7"), "ENVIRONMENT");
    std::set<std::string> names;
    const std::string src = std::string(KORVANE_SOURCE_DIR) + "/src";
    const std::string files = Capture("grep -rhoE '\"KORVANE_[A-Z_]+\"' '" + src + "'");
    for (const std::string &n : Matches(files, "\"(KORVANE_[A-Z_]+)\""))
        if (n.find("_TEST_") == std::string::npos) names.insert(n);
    EXPECT_GE(names.size(), 3u) << files;
    for (const std::string &n : names) EXPECT_TRUE(HasWord(environment, n)) << "korvane.7 does not explain " << n;
    for (const char *n : {"XDG_RUNTIME_DIR", "NO_COLOR"})
        EXPECT_TRUE(HasWord(environment, n)) << "korvane.7 does not explain " << n;
}

TEST(ManPages, EveryPageRendersWithoutAWarning) {
    if (Shell("command -v groff") != 0) GTEST_SKIP() << "groff is missing (scripts/setup.sh --test installs groff-base)";
    DIR *dir = opendir(kPages.c_str());
    ASSERT_NE(dir, nullptr);
    int pages = 0;
    while (const dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name[0] == '.') continue;
        std::string log;
        EXPECT_EQ(Shell("groff -man -ww -z '" + kPages + name + "'", &log), 0) << name << log;
        EXPECT_EQ(log, "") << name;
        ++pages;
    }
    closedir(dir);
    EXPECT_EQ(pages, 4);
}

// Each EXAMPLES block, run by bash as a user would type it, from a folder of
// the user's, against an installed copy: the installed documents stand where
// the page names /usr/share/doc/korvane. It must end with 0.
TEST(ManPages, ExamplesRunAsWritten) {
    const std::string prefix = TempFolder();
    std::string log;
    ASSERT_EQ(Shell("cmake --install " + Quoted(kBuild) + " --prefix " + Quoted(prefix), &log), 0) << log;
    const std::string docs = prefix + "/share/doc/korvane";
    int blocks = 0;
    for (const Tool &t : kTools) {
        for (std::string block : ManExamples(ReadText(kPages + t.page))) {
            ++blocks;
            for (size_t at; (at = block.find("/usr/share/doc/korvane")) != std::string::npos;)
                block.replace(at, 22, docs);
            const ProcessOutcome r = RunManExample(block, prefix + "/bin", prefix + "/lib");
            EXPECT_EQ(r.exitCode, 0) << t.page << ":\n" << block << "\nout:\n" << r.out << "\nerr:\n" << r.err;
            EXPECT_EQ(r.err.find("not found"), std::string::npos) << t.page << ": " << r.err;
        }
    }
    EXPECT_GE(blocks, 5);
}
