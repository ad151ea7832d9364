// The command line: korvane-pool [--json] COMMAND [ARGUMENTS]. Options may
// stand anywhere before "--"; after it every word is an argument (a value
// that starts with "-": set N -- -5). A lone "-" is an argument (stdin).
#pragma once

#include <string>
#include <vector>

struct CommandLine {
    std::string command;              // keep list get set del clear dump restore stop (empty with --help/--version)
    std::vector<std::string> args;
    bool json = false;
    bool daemon = false;              // keep --daemon
    bool help = false;
    bool version = false;
};

// False with the reason in problem when the line is not understood.
bool ParseCommandLine(int argc, char **argv, CommandLine *out, std::string *problem);

const char *UsageText();
