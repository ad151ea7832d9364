// The viewer's command line (getopt_long); UsageText() lists every option.
#pragma once

#include <regex.h>
#include <set>
#include <string>

struct ViewerOptions {
    enum Format { kShown, kExact, kJson } format = kShown;
    bool utc = false;                 // ISO 8601 date and time in UTC
    bool date = false;                // the date before the time, on a terminal too
    const char *output = nullptr;     // a file instead of standard output
    bool append = false;
    bool journal = false;             // every record to the systemd journal
    long count = -1;                  // stop after this many lines; -1 = never
    const char *folder = nullptr;     // another session's queue folder
    bool quiet = false;               // no start line
    std::set<unsigned long> pids;     // only these writer processes (empty: all)
    std::set<unsigned long> threads;  // only these thread numbers (empty: all)
    bool grep = false;
    regex_t pattern;                  // with grep: lines must match it
    bool alertsOnly = false;
    bool scriptsOnly = false;         // only the lines scripts wrote with KvTrace
    bool help = false;
    bool version = false;
};

// Fills options from argv. False with a message in error for a command line
// that cannot be used (the option named).
bool ParseViewerOptions(int argc, char **argv, ViewerOptions &options, std::string &error);

const char *ViewerUsageText();
