/*
 * Reads the viewer's command line into a ViewerOptions and refuses what cannot be used, with a
 * message naming the option. A getopt_long loop stores each option as it comes and checks its
 * value; combinations are judged only after the loop, when everything given is known. Parsing
 * stops at the first error, and the options filled in up to then stay set, so a caller must not
 * use them after false.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

// The text is a constant and is not to be freed. A new option needs an entry in the long option
// table, its letter in the getopt string if it has a short form, a case in the switch and a line
// here.
const char *ViewerUsageText() {
    return "usage: korvane-viewer [options]\n"
           "\n"
           "Reads this session's Korvane trace queue and shows every line that the\n"
           "library's functions and scripts' KvTrace calls write, with its time, until\n"
           "Ctrl-C or SIGTERM. One viewer reads the queue at a time. Lines that could not\n"
           "be queued are shown as a count: \"N lines lost from process P\".\n"
           "\n"
           "output:\n"
           "  -o, --output FILE   write to FILE instead of standard output: emptied first\n"
           "                      (or see --append), made mode 0600, always written at\n"
           "                      its end (so logrotate's copytruncate works); opened only\n"
           "                      once the queue is owned; SIGHUP reopens it (for\n"
           "                      rotation by renaming), adding to its end\n"
           "  -a, --append        add to the end of the --output file\n"
           "      --journal       send every line to the systemd journal instead, with\n"
           "                      SYSLOG_IDENTIFIER=korvane and the writer's pid, thread\n"
           "                      and source as fields (korvane-viewer(1); the user unit\n"
           "                      korvane-viewer.service runs it)\n"
           "  -e, --exact         each line as REQUEST LENGTH TEXT, TEXT byte for byte\n"
           "                      (a lost count as REQUEST 0 N lines lost from process P)\n"
           "  -j, --json          one JSON object per line (JSON lines), for tools; the\n"
           "                      fields are in korvane-viewer(1)\n"
           "  -d, --date          the date before the time also on a terminal (it is\n"
           "                      there whenever the output is a file or a pipe)\n"
           "  -u, --utc           times as ISO 8601 dates in UTC (default: local time,\n"
           "                      with milliseconds)\n"
           "  -n, --count N       stop after N lines\n"
           "  -q, --quiet         no start line on standard error\n"
           "\n"
           "filters (given together, a line must pass each):\n"
           "  -p, --pid PID       only lines of process PID (repeat, or PID,PID,...)\n"
           "  -t, --thread N      only lines of thread number N (repeat, or N,N,...)\n"
           "  -g, --grep REGEX    only lines that match the extended regular expression\n"
           "  -A, --alerts        only alert lines (those that held a bell character)\n"
           "  -s, --scripts       only the lines scripts wrote with KvTrace, not the\n"
           "                      library's own\n"
           "\n"
           "queue:\n"
           "  -f, --folder DIR    read another session's queue: DIR is its runtime folder\n"
           "                      (its XDG_RUNTIME_DIR) or the korvane folder in it, or\n"
           "                      the /tmp/korvane-UID-RANDOM folder of scripts run without\n"
           "                      XDG_RUNTIME_DIR (cron) where there is no /run/user/UID\n"
           "\n"
           "  -h, --help          show this text\n"
           "  -V, --version       show the version\n"
           "\n"
           "Colours only on a terminal, and never when NO_COLOR is set. Control\n"
           "characters of a line are shown escaped (^[ for ESC, <9B> or <U+009B> for C1),\n"
           "and kept byte for byte by --exact, --json and --journal.\n"
           "Exit codes: 0 done, 1 the output could not be opened or written (the file,\n"
           "the journal), 2 a bad command line or the queue could not be read (another\n"
           "viewer reads it, no such folder, ...).\n";
}

namespace {

// Adds the numbers of a "N,N,..." list to the set.
bool AddNumbers(const char *text, std::set<unsigned long> &into) {
    // For "12,7" the first pass stores 12 and steps over the comma, the second stores 7 and ends
    // at the NUL. A comma at the very end is accepted, but "12,,7" is not: the second comma has no
    // digits before it.
    const char *p = text;
    while (*p) {
        char *end = nullptr;
        errno = 0;
        const unsigned long n = std::strtoul(p, &end, 10);
        // end == p means no digits were found, and errno catches a number too large for unsigned
        // long. The sign is tested separately because strtoul takes "-5" and wraps it to a huge
        // value instead of failing.
        if (end == p || errno != 0 || *p == '-' || *p == '+') return false;
        into.insert(n);
        p = end;
        if (*p == ',') ++p;
        else if (*p) return false;
    }
    // An empty text never enters the loop. With nothing in the set it is refused, since an empty
    // set means "no filter" and would let every line through.
    return !into.empty();
}

}  // namespace

bool ParseViewerOptions(int argc, char **argv, ViewerOptions &o, std::string &error) {
    // Long options map to the letters of the switch below. --raw is a second spelling of --exact,
    // and 'J' is absent from the short option string, so the journal output can be asked for only
    // as --journal.
    static const option longOptions[] = {
        {"output", required_argument, nullptr, 'o'}, {"append", no_argument, nullptr, 'a'},
        {"exact", no_argument, nullptr, 'e'},        {"raw", no_argument, nullptr, 'e'},
        {"json", no_argument, nullptr, 'j'},         {"utc", no_argument, nullptr, 'u'},
        {"count", required_argument, nullptr, 'n'},  {"quiet", no_argument, nullptr, 'q'},
        {"pid", required_argument, nullptr, 'p'},    {"thread", required_argument, nullptr, 't'},
        {"grep", required_argument, nullptr, 'g'},   {"alerts", no_argument, nullptr, 'A'},
        {"folder", required_argument, nullptr, 'f'}, {"help", no_argument, nullptr, 'h'},
        {"date", no_argument, nullptr, 'd'},         {"scripts", no_argument, nullptr, 's'},
        {"version", no_argument, nullptr, 'V'},      {"journal", no_argument, nullptr, 'J'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;   // our own messages, naming the option
    // getopt keeps its position in this global; setting it starts the scan at the first argument
    // even if something was parsed before.
    optind = 1;
    int c;
    // The leading colon makes getopt_long return ':' for a missing value, apart from '?' for an
    // unknown option, so the two get different messages.
    while ((c = getopt_long(argc, argv, ":o:aejdun:qp:t:g:Asf:hV", longOptions, nullptr)) != -1) {
        switch (c) {
        // Only the pointer is kept, here and for --folder, so argv must outlive the options.
        case 'o': o.output = optarg; break;
        case 'a': o.append = true; break;
        case 'J': o.journal = true; break;
        // The format is a single field, so of --exact and --json the one given last counts.
        case 'e': o.format = ViewerOptions::kExact; break;
        case 'j': o.format = ViewerOptions::kJson; break;
        case 'u': o.utc = true; break;
        case 'd': o.date = true; break;
        case 's': o.scriptsOnly = true; break;
        case 'q': o.quiet = true; break;
        case 'A': o.alertsOnly = true; break;
        case 'f': o.folder = optarg; break;
        case 'h': o.help = true; break;
        case 'V': o.version = true; break;
        case 'n': {
            char *end = nullptr;
            errno = 0;
            o.count = std::strtol(optarg, &end, 10);
            // Refuses an empty value, trailing text ("10x" stops at the x), overflow and negative
            // numbers. The last also keeps -1, the "never stop" default, from being typed in; 0 is
            // accepted.
            if (!*optarg || *end || errno || o.count < 0) {
                error = std::string("--count wants a number of lines, not \"") + optarg + "\"";
                return false;
            }
            break;
        }
        case 'p':
            // Numbers are added to the set, so repeated options accumulate and duplicates
            // collapse.
            if (!AddNumbers(optarg, o.pids)) {
                error = std::string("--pid wants process ids, not \"") + optarg + "\"";
                return false;
            }
            break;
        case 't':
            if (!AddNumbers(optarg, o.threads)) {
                error = std::string("--thread wants thread numbers, not \"") + optarg + "\"";
                return false;
            }
            break;
        case 'g': {
            // A repeated --grep replaces the earlier pattern, whose memory must be released before
            // regcomp overwrites it. The flag tells whether there is a compiled pattern to free.
            if (o.grep) regfree(&o.pattern);
            // REG_NOSUB: only whether a line matches is available from this pattern, not where.
            const int rc = regcomp(&o.pattern, optarg, REG_EXTENDED | REG_NOSUB);
            if (rc != 0) {
                char why[160];
                regerror(rc, &o.pattern, why, sizeof why);
                error = std::string("--grep \"") + optarg + "\": " + why;
                return false;
            }
            o.grep = true;
            break;
        }
        case ':':
            error = std::string("option ") + argv[optind - 1] + " needs a value";
            return false;
        default:
            // For an unknown short option optopt holds its letter, which may sit inside a group
            // such as -qx. For an unknown long option it is 0, and the argument just scanned is
            // shown instead.
            if (optopt) error = std::string("unknown option -") + static_cast<char>(optopt);
            else error = std::string("unknown option ") + argv[optind - 1];
            return false;
        }
    }
    // The viewer takes options only, so whatever getopt_long leaves over is an error, and the
    // first such argument is named.
    if (optind < argc) {
        error = std::string("unexpected argument \"") + argv[optind] + "\"";
        return false;
    }
    // Tested after the loop so that the order of the options does not matter. Only the first clash
    // in the chain is named: --journal with both --output and --json reports --output.
    if (o.journal) {
        // The journal has its own form and its own times.
        const char *other = o.output ? "--output" : o.format == ViewerOptions::kExact ? "--exact"
                            : o.format == ViewerOptions::kJson               ? "--json"
                            : o.date                                         ? "--date"
                            : o.utc                                          ? "--utc"
                                                                             : nullptr;
        if (other) {
            error = std::string("--journal and ") + other + " cannot be given together";
            return false;
        }
    }
    // This also turns down --journal with --append, because --output has already been ruled out
    // there.
    if (o.append && !o.output) {
        error = "--append needs --output FILE";
        return false;
    }
    return true;
}
