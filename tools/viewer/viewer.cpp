// korvane-viewer: reads the trace queue of a session and shows its lines
// (options.h, output.h). It reads through the shared reader unit
// (platform/queue_reader.h): the library only writes, any program may read
// as long as one reads at a time.
//
// Order of a start: parse the command line; find the queue's folder; own the
// queue (refused while another viewer owns it: exit 2, and no file is
// touched); only then open the --output file or reach the journal (exit 1
// when it cannot be had); say on stderr which queue is read. It ends on
// SIGINT or SIGTERM (and on SIGHUP when it writes to standard output or the
// journal), after --count lines, or when its output is closed (a pager
// quit), showing first what was already queued, and leaves nothing of the
// queue but its small status page. SIGHUP with --output reopens the file
// (log rotation): what was read before goes to the old file, every later
// line to the new one.
#include "journal.h"
#include "korvane_version.h"
#include "options.h"
#include "output.h"
#include "platform/queue_reader.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char kQueueName[] = "\\QUEUES\\PRINTF32";   // the library writes to this queue
constexpr int kBadStart = 2;
constexpr int kOutputFailed = 1;

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reopen = 0;
void OnSignal(int) { g_stop = 1; }
void OnHangUp(int) { g_reopen = 1; }

bool Passes(const ViewerOptions &o, const QueueRecord &r) {
    if (!o.pids.empty() && !o.pids.count(r.pid)) return false;
    if (r.kind == QueueRecord::kLost) return true;   // counts pass every other filter
    if (o.alertsOnly && r.length >= 0) return false;
    if (o.scriptsOnly && r.source != queue_layout::kSourceScript) return false;
    size_t n = r.size;
    if (n > 0 && r.data[n - 1] == '\0') --n;
    if (!o.threads.empty() && !o.threads.count(ThreadOfLine(r.data, n))) return false;
    if (o.grep) {
        char text[queue_layout::kSlotData + 1];
        std::memcpy(text, r.data, n);
        text[n] = '\0';
        if (regexec(&o.pattern, text, 0, nullptr, 0) != 0) return false;
    }
    return true;
}

// Writes all of it; false with errno set when the output refuses.
bool WriteAll(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void StartMessage(const ViewerOptions &o, const QueueReader *r) {
    if (o.quiet) return;
    const char *to = o.journal ? "the journal" : o.output;
    std::fprintf(stderr, "korvane-viewer: reading the trace queue at %s (%u lines deep)%s%s; Ctrl-C ends\n",
                 QueueReaderPath(r), QueueReaderCapacity(r), to ? ", writing to " : "", to ? to : "");
}

// Opens the --output file, always for appending: each write lands at the
// file's end as it is then, so a file that logrotate's copytruncate emptied
// goes on from its start, with no hole of NULs where the old end was. Unless
// `keep`, the file is emptied first. A file made here is the user's alone
// (0600), since its lines may show saved values; so is one of the user's own
// that is emptied here. One kept (--append, or the file that logrotate's
// `create` made before SIGHUP) keeps its mode.
int OpenOutput(const char *path, bool keep) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | (keep ? 0 : O_TRUNC), 0600);
    struct stat st{};
    if (fd >= 0 && !keep && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 077) != 0 && fchmod(fd, st.st_mode & 07700) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool IsFolder(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The queue's folder for --folder DIR: DIR/korvane when DIR is a session's
// runtime folder, DIR itself when it is such a korvane folder (korvane, or
// korvane-UID-RANDOM in /tmp); empty with *why for any other folder, which is
// left as it is.
std::string QueueFolder(const char *given, std::string *why) {
    std::string dir = given;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (IsFolder(dir + "/korvane")) return dir + "/korvane";
    const size_t slash = dir.rfind('/');
    const std::string base = slash == std::string::npos ? dir : dir.substr(slash + 1);
    if (base == "korvane" || base.rfind("korvane-", 0) == 0) return dir;
    *why = dir + " is neither a session's runtime folder (one that holds a korvane folder) nor a "
                 "korvane folder (such as $XDG_RUNTIME_DIR/korvane or /tmp/korvane-UID-RANDOM)";
    return "";
}

void RefusalMessage(const QueueReaderError &e) {
    if (e.why == QueueReaderError::kBusy) {
        if (e.otherPid)
            std::fprintf(stderr, "korvane-viewer: another viewer (process %u) already reads the queue in %s\n",
                         e.otherPid, e.folder);
        else
            std::fprintf(stderr, "korvane-viewer: another viewer already reads the queue in %s\n", e.folder);
        return;
    }
    std::fprintf(stderr, "korvane-viewer: cannot read the queue in %s: %s\n",
                 e.folder[0] ? e.folder : "(no folder)", e.reason);
}

}  // namespace

int main(int argc, char **argv) {
    ViewerOptions o;
    std::string error;
    if (!ParseViewerOptions(argc, argv, o, error)) {
        std::fprintf(stderr, "korvane-viewer: %s (korvane-viewer --help tells more)\n", error.c_str());
        return kBadStart;
    }
    if (o.help) {
        std::fputs(ViewerUsageText(), stdout);
        return 0;
    }
    if (o.version) {
        std::printf("korvane-viewer %s\n", KORVANE_VERSION);
        return 0;
    }

    // The stop signals are caught (not fatal), so that what is queued is
    // still shown and the queue given up; a closed output is a stop too.
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
    if (o.output) {
        sa.sa_handler = OnHangUp;
        sigaction(SIGHUP, &sa, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);

    QueueReaderOptions ro;
    std::string folder;
    if (o.folder) {
        std::string why;
        folder = QueueFolder(o.folder, &why);
        if (folder.empty()) {
            std::fprintf(stderr, "korvane-viewer: --folder: %s\n", why.c_str());
            return kBadStart;
        }
        ro.folder = folder.c_str();
    }
    QueueReaderError refusal;
    QueueReader *reader = QueueReaderOpen(kQueueName, ro, &refusal);
    if (!reader) {
        RefusalMessage(refusal);
        return kBadStart;
    }
    // The output only now: a refused viewer never touches a running one's file.
    int out = STDOUT_FILENO;
    int journal = -1;
    if (o.journal) {
        std::string why;
        journal = JournalOpen(kJournalSocket, &why);
        if (journal < 0) {
            std::fprintf(stderr, "korvane-viewer: %s\n", why.c_str());
            QueueReaderClose(reader);
            return kOutputFailed;
        }
    }
    if (o.output) {
        out = OpenOutput(o.output, o.append);
        if (out < 0) {
            std::fprintf(stderr, "korvane-viewer: cannot open %s: %s\n", o.output, std::strerror(errno));
            QueueReaderClose(reader);
            return kOutputFailed;
        }
    }
    const char *noColor = std::getenv("NO_COLOR");
    OutputStyle style;
    style.format = o.format;
    style.utc = o.utc;
    style.date = o.date || !isatty(out);
    style.colour = o.format == ViewerOptions::kShown && isatty(out) && !(noColor && noColor[0]);
    StartMessage(o, reader);

    std::string pending;
    pending.reserve(1 << 20);
    long written = 0;
    long drained = 0;   // records read since a stop was asked for
    int status = 0;
    bool swept = false;
    QueueRecord rec;
    while (o.count < 0 || written < o.count) {
        const bool stopping = g_stop != 0;
        if (stopping && ++drained > static_cast<long>(QueueReaderCapacity(reader))) break;
        // Lines of a burst are gathered and written in large pieces; the
        // output is brought up to date whenever the queue is empty.
        const int got = QueueReaderNext(reader, &rec, pending.empty() && !stopping ? 250 : 0);
        if (got == 1 && journal >= 0) {
            if (!Passes(o, rec)) continue;
            if (!JournalSend(journal, kJournalSocket, rec)) {
                std::fprintf(stderr, "korvane-viewer: cannot write to the journal at %s: %s\n", kJournalSocket,
                             std::strerror(errno));
                status = kOutputFailed;
                break;
            }
            if (rec.kind == QueueRecord::kLine) ++written;
            continue;
        }
        if (got == 1) {
            if (Passes(o, rec)) {
                FormatRecord(style, rec, pending);
                if (rec.kind == QueueRecord::kLine) ++written;
            }
            if (pending.size() < (1 << 20) - 1024) continue;
        }
        if (!pending.empty()) {
            if (!WriteAll(out, pending)) {
                if (errno != EPIPE) {
                    std::fprintf(stderr, "korvane-viewer: cannot write %s: %s\n",
                                 o.output ? o.output : "the output", std::strerror(errno));
                    status = kOutputFailed;
                }
                pending.clear();
                break;
            }
            pending.clear();
        }
        if (g_reopen && status == 0) {
            // Everything read so far is in the old file; the rest goes to
            // the file now at the path. A file that cannot be opened leaves
            // the old one in use.
            g_reopen = 0;
            const int fresh = OpenOutput(o.output, true);
            if (fresh < 0) {
                std::fprintf(stderr, "korvane-viewer: cannot reopen %s (still writing to the file opened before): %s\n",
                             o.output, std::strerror(errno));
            } else {
                if (close(out) != 0)
                    std::fprintf(stderr, "korvane-viewer: closing %s before reopening it: %s\n", o.output,
                                 std::strerror(errno));
                out = fresh;
            }
        }
        if (got != 1 && stopping) {
            // What was queued before the stop is shown, and then the counts
            // of lines lost that no later line has carried yet.
            if (swept) break;
            swept = true;
            QueueReaderSweepSoon(reader);
        }
    }
    if (!pending.empty() && status == 0 && !WriteAll(out, pending) && errno != EPIPE) {
        std::fprintf(stderr, "korvane-viewer: cannot write %s: %s\n",
                     o.output ? o.output : "the output", std::strerror(errno));
        status = kOutputFailed;
    }
    QueueReaderClose(reader);
    if (journal >= 0) close(journal);
    if (out != STDOUT_FILENO && close(out) != 0 && status == 0) {
        std::fprintf(stderr, "korvane-viewer: cannot write %s: %s\n", o.output, std::strerror(errno));
        status = kOutputFailed;
    }
    if (o.grep) regfree(&o.pattern);
    return status;
}
