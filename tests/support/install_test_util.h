// What the tests of installed copies share: shell steps, plain `regina` runs
// with a chosen loader path (or none), the script that names the library
// file a process mapped, and the examples of docs/reference.md.
#pragma once

#include "rexx_harness.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

inline bool Exists(const std::string &path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

// The output of a shell command, without its trailing newlines.
inline std::string Capture(const std::string &command) {
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        std::array<char, 512> buf{};
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Runs a shell command quietly; its exit code. `log`, when given, receives
// what it wrote, for the failure message.
inline int Shell(const std::string &command, std::string *log = nullptr) {
    const std::string out = TempFolder() + "/shell.log";
    const int status = std::system((command + " >'" + out + "' 2>&1").c_str());
    if (log) {
        std::ifstream in(out);
        log->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string Quoted(const std::string &s) { return "'" + s + "'"; }

// Runs a program with exactly the given loader path (none when empty) and
// the test's session, in `folder` when given, with `extra` changes to its
// environment.
inline ProcessOutcome RunWithLibraryPath(const std::vector<std::string> &argv,
                                         const std::string &ldPath,
                                         const std::string &folder = "",
                                         const EnvChanges &extra = {}) {
    EnvChanges env{{"LD_LIBRARY_PATH", ldPath.empty() ? std::nullopt : std::optional<std::string>(ldPath)}};
    env.insert(env.end(), extra.begin(), extra.end());
#ifdef KORVANE_SANITIZE_PRELOAD
    // The library was built with sanitizers; plain regina is not, nor the
    // regina processes that a script under the runner starts.
    env.push_back({"LD_PRELOAD", KORVANE_SANITIZE_PRELOAD});
    env.push_back({"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0:exitcode=97", true});
#endif
    return WaitProcess(StartProgram(argv, env, [&] {
        if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
    }));
}

// Loads the package under the module name `module` and names the library
// file this process mapped.
inline std::string WhichLibraryScript(const std::string &module) {
    return "call RxFuncAdd 'KvLoadFuncs', '" + module + "', 'KvLoadFuncs'\n"
           "say 'ADD' result 'LOAD' KvLoadFuncs() RxFuncQuery('KvDropFuncs')\n"
           "maps = '/proc/self/maps'\n"
           "do 5000\n"   /* lines() counts 0 for a /proc file: read to the empty end */
           "  line = linein(maps)\n"
           "  if line = '' then leave\n"
           "  if pos('libkorvane', line) > 0 then do\n"
           "    say 'MAPPED' word(line, words(line))\n"
           "    leave\n"
           "  end\n"
           "end\n";
}

// A ```rexx block followed by a ```output block is one example.
struct ReferenceExample {
    int line = 0;            // where its code starts on the page
    std::string code;
    std::string output;
};

inline std::vector<ReferenceExample> ReadReferenceExamples(const std::string &path) {
    std::ifstream in(path);
    std::vector<ReferenceExample> examples;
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

// A man page's source as text: the escapes a page uses for the characters
// of commands undone (\- \e \(dq \(aq \&, font changes dropped).
inline std::string ManText(const std::string &source) {
    std::string out;
    for (size_t i = 0; i < source.size(); ++i) {
        if (source[i] != '\\' || i + 1 >= source.size()) {
            out += source[i];
            continue;
        }
        const char c = source[i + 1];
        if (c == '-') out += '-', ++i;
        else if (c == 'e') out += '\\', ++i;
        else if (c == '&') ++i;
        else if (c == 'f' && i + 2 < source.size()) i += 2;
        else if (source.compare(i + 1, 3, "(dq") == 0) out += '"', i += 3;
        else if (source.compare(i + 1, 3, "(aq") == 0) out += '\'', i += 3;
        else out += source[i];
    }
    return out;
}

inline std::string ReadText(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The sections of a man page, by name (".SH NAME" to the next .SH), as text.
inline std::string ManSection(const std::string &page, const std::string &name) {
    const std::string text = ManText(page);
    const size_t at = text.find("\n.SH " + name + "\n");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 6;
    const size_t end = text.find("\n.SH ", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The shell blocks (.nf to .fi) of a page's EXAMPLES, as a user types them.
inline std::vector<std::string> ManExamples(const std::string &page) {
    const std::string section = ManSection(page, "EXAMPLES");
    std::vector<std::string> blocks;
    std::istringstream in(section);
    std::string line, *into = nullptr;
    while (std::getline(in, line)) {
        if (line == ".nf") {
            blocks.emplace_back();
            into = &blocks.back();
        } else if (line == ".fi") {
            into = nullptr;
        } else if (into && (line.empty() || line[0] != '.')) {
            *into += line + "\n";
        }
    }
    return blocks;
}

// Runs one EXAMPLES block with bash -e, from a fresh folder, in a session of
// its own (so a keeper it starts meets no other), with `bin` first on PATH
// and `lib` as the loader's path when given. Jobs it left in the background
// are ended with it.
inline ProcessOutcome RunManExample(const std::string &block, const std::string &bin, const std::string &lib) {
    std::string session = TempFolder() + "/session-XXXXXX";
    if (!mkdtemp(session.data())) return {};
    const std::string folder = TempFolder();
    const std::string script = "trap 'status=$?; kill $(jobs -p) 2>/dev/null || true; wait || true; exit $status' EXIT\n" + block;
    EnvChanges env{{"XDG_RUNTIME_DIR", session},
                   {"LD_LIBRARY_PATH", lib.empty() ? std::nullopt : std::optional<std::string>(lib)}};
    if (!bin.empty()) env.push_back({"PATH", bin + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")});
#ifdef KORVANE_SANITIZE_PRELOAD
    env.push_back({"LD_PRELOAD", KORVANE_SANITIZE_PRELOAD});
    env.push_back({"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0:exitcode=97", true});
#endif
    return WaitProcess(StartProgram({"bash", "-e", "-c", script}, env, [&] {
                           if (chdir(folder.c_str()) != 0) _exit(126);
                       }),
                       120);
}
