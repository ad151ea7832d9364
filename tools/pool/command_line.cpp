/*
 * Turns the arguments of a korvane-pool call into a CommandLine and holds the help text.
 * ParseCommandLine works in two passes: it first sorts argv into option flags and plain words,
 * then takes the first word as the command and checks the number of the others against the
 * kCommands table. Nothing is run or printed here; a rejected line comes back as false with a
 * sentence in problem. What the arguments mean, such as whether a name is valid, is not judged.
 */
#include "command_line.h"

#include <cstddef>
#include <cstdint>

namespace {

// One command's name, how many arguments it takes, and the usage line shown when that number is
// wrong.
struct CommandShape {
    const char *name;
    // Both bounds are inclusive and leave out the command word itself: "set A 1" has two
    // arguments.
    size_t minArgs, maxArgs;
    const char *usage;
};

// A new command needs a row here to be accepted, and its own lines in UsageText, which is not
// built from this table. SIZE_MAX leaves del without an upper limit.
const CommandShape kCommands[] = {
    {"keep", 0, 0, "keep [--daemon]"},       {"list", 0, 1, "list [--json] [PATTERN]"},
    {"get", 1, 1, "get NAME"},               {"set", 2, 2, "set NAME VALUE|-"},
    {"del", 1, SIZE_MAX, "del NAME..."},     {"clear", 0, 0, "clear"},
    {"dump", 1, 1, "dump FILE|-"},           {"restore", 1, 1, "restore FILE|-"},
    {"stop", 0, 0, "stop"},
};

}  // namespace

// Flags in out are only ever set to true and never reset, so pass a fresh CommandLine. When the
// result is false, out may already be partly filled.
bool ParseCommandLine(int argc, char **argv, CommandLine *out, std::string *problem) {
    std::vector<std::string> words;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // This test comes first so that after "--" even "--json" or a second "--" is kept as a
        // plain word. An empty argument is a word too, which lets set NAME "" pass an empty value.
        if (optionsEnd || a == "-" || a.empty() || a[0] != '-') words.push_back(a);
        else if (a == "--") optionsEnd = true;
        else if (a == "--json") out->json = true;
        else if (a == "--daemon" || a == "-d") out->daemon = true;
        else if (a == "--help" || a == "-h") out->help = true;
        else if (a == "--version" || a == "-V") out->version = true;
        else {
            *problem = "unknown option " + a + " (a value that starts with - goes after --)";
            return false;
        }
    }
    // Help and version need no command, so this comes before the check for one, and command and
    // args stay empty. The loop has finished by now, so an unknown option still fails even beside
    // --help.
    if (out->help || out->version) return true;
    if (words.empty()) {
        *problem = "a command is needed";
        return false;
    }
    out->command = words[0];
    // words has at least one entry here, so begin() + 1 is valid; for a lone command it equals
    // end() and args becomes empty.
    out->args.assign(words.begin() + 1, words.end());
    for (const CommandShape &c : kCommands) {
        if (out->command != c.name) continue;
        // "get" alone gives 0 < 1 and "list A B" gives 2 > 1, so both fail with that command's
        // usage line.
        if (out->args.size() < c.minArgs || out->args.size() > c.maxArgs) {
            *problem = std::string("usage: korvane-pool ") + c.usage;
            return false;
        }
        return true;
    }
    *problem = "unknown command \"" + out->command + "\"";
    return false;
}

const char *UsageText() {
    return "usage: korvane-pool COMMAND [ARGUMENTS]\n"
           "The Korvane variable pool from the shell: the variables and stems that\n"
           "scripts save with KvSave and load with KvLoad.\n"
           "\n"
           "  keep               hold the pool in the foreground, so that it outlives every\n"
           "                     script, until `korvane-pool stop`, SIGTERM or Ctrl-C; makes\n"
           "                     an empty pool when there is none; the pool stays after it\n"
           "                     while other processes hold it\n"
           "  keep --daemon      the same in the background: returns (exit 0) once the pool\n"
           "                     is held\n"
           "  list [--json] [PATTERN]\n"
           "                     the variables and stems (those whose names match the\n"
           "                     shell-style PATTERN, in any case: 'CFG*'), the processes\n"
           "                     that hold the pool and the space used\n"
           "  get NAME           a variable's value, byte for byte, on stdout\n"
           "  get STEM.          a stem's elements, one per line (--json: exact, with count\n"
           "                     and default)\n"
           "  get STEM.TAIL      one element (STEM.0: the count) as a script that loaded\n"
           "                     the stem sees it (the stem's own value where the pool\n"
           "                     holds no such element)\n"
           "  set NAME VALUE     save VALUE as NAME, as KvSave of a script would\n"
           "  set NAME -         the value from stdin, byte for byte\n"
           "  set STEM. -        the elements from stdin, one per line (--json: an array of\n"
           "                     strings, or {\"elements\": [...], \"default\": \"...\"})\n"
           "  del NAME...        remove variables and whole stems (STEM.), as KvSave of a\n"
           "                     name with no value does; 1 when one was not in the pool\n"
           "  clear              clear the pool (KvClearVars)\n"
           "  dump FILE          every name, value, count and stem's own value into FILE\n"
           "                     (mode 0600; - for stdout), read at one instant; the same\n"
           "                     format for every engine (docs/pool-dump.md)\n"
           "  restore FILE       a dump's names into the pool (- for stdin), in one KvSave:\n"
           "                     names the pool holds already take the dump's values, its\n"
           "                     other names stay (clear first for the dump alone)\n"
           "  stop               end the keeper\n"
           "  --help, --version\n"
           "\n"
           "Names are REXX variable symbols (letters, digits, . ! ? _ @ # $; no leading\n"
           "digit or period), upper-cased, at most 255 characters; a stem is named with\n"
           "its period (CFG.). Values, a stem's elements too, have any length. In JSON, \\u0080\n"
           "to \\u00ff stand for single bytes. On a terminal, get adds a newline.\n"
           "\n"
           "With KORVANE_POOL=redis://..., rediss://..., redis+unix://... or\n"
           "redis-sentinel://... the pool is on that Redis server: it needs no keeper\n"
           "(keep says so and ends), and list shows the server.\n"
           "\n"
           "Exit codes: 0 done; 1 not in the pool; 2 wrong command line; 3 no pool;\n"
           "4 no keeper (stop; set or restore with no pool to hold the values);\n"
           "5 a keeper already runs; 6 not a variable name; 7 over the pool's limits;\n"
           "8 refused or failed (a file too); 9 the pool setting (KORVANE_POOL...)\n"
           "cannot be used; 10 the pool's server cannot be reached; 11 restore: the\n"
           "file is no complete dump of a version this tool reads.\n";
}
