// How the viewer writes a record: shown for people, exact for tests and
// tools, JSON lines for tools.
//
//   shown   "HH:MM:SS.mmm   TEXT" in local time on a terminal, with the date
//           before it ("YYYY-MM-DD HH:MM:SS.mmm") in a file or a pipe or with
//           --date; "YYYY-MM-DDTHH:MM:SS.mmmZ   TEXT" with --utc. TEXT is the
//           line as it was sent, its header "[pid,thread] " first. An alert
//           line has "!" in place of the blank before the text and, on a
//           terminal, is highlighted; a lost count reads "* N lines lost from
//           process P". No control character reaches the output as it is,
//           so that no line can steer a terminal: C0 and DEL appear as ^X,
//           C1 as <U+0080> to <U+009F> (in UTF-8) or <80> to <9F> (a lone
//           byte), as less shows them.
//   exact   "REQUEST LENGTH TEXT\n", TEXT exactly the element's bytes before
//           its NUL; a lost count is "REQUEST 0 N lines lost from process P\n"
//           (no element has the length 0).
//   json    one object a line. A line:
//             time      the write's time, ISO 8601 in UTC with milliseconds
//             time_ns   the same in nanoseconds since 1970 (UTC)
//             pid       the writer's process
//             thread    its thread number (from the line's header; 0 if none)
//             source    "script": written by a script with KvTrace;
//                       "library": one of the library's own lines
//             request   the element's request word: seconds since 1970
//             length    the element's length: characters + 1 for the NUL,
//                       negative for an alert line
//             alert     true when the line held a bell character
//             priority  the element's priority (0 for trace lines)
//             text      the line after its header "[pid,thread] "
//           A count of lost lines: {"time","time_ns","pid","lost"}, pid 0 when
//           the process is not known.
//           Strings hold the line's bytes exactly: valid UTF-8 as it is; ",
//           \ and the control characters escaped (\" \\ \n \r \t, others and
//           DEL as \u00XX); every other byte from 0x80 up (not part of valid
//           UTF-8) as \u0080 to \u00ff. So \u0000 to \u00ff each stand for one
//           byte, as in korvane-pool's JSON.
#pragma once

#include "options.h"
#include "platform/queue_reader.h"

#include <string>

struct OutputStyle {
    ViewerOptions::Format format = ViewerOptions::kShown;
    bool utc = false;
    bool date = false;     // the date before a local time
    bool colour = false;   // escape codes: a terminal, and NO_COLOR not set
};

// The thread number in a trace line's header "[pid,thread] ", or 0; *header
// (when given) receives the header's length, 0 when there is none.
unsigned long ThreadOfLine(const char *text, size_t n, size_t *header = nullptr);

// Appends the record, formatted, to out.
void FormatRecord(const OutputStyle &style, const QueueRecord &record, std::string &out);
