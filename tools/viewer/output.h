// How the viewer writes a record: shown for people, exact for tests and
// tools, JSON lines for tools.
//
//   shown   "HH:MM:SS.mmm   TEXT" (local time), "YYYY-MM-DDTHH:MM:SS.mmmZ   TEXT"
//           with --utc; an alert line has "!" in place of the blank before the
//           text and, on a terminal, is highlighted; a lost count reads
//           "* N lines lost from process P". Control characters appear as ^X,
//           so that no line can steer the terminal.
//   exact   "REQUEST LENGTH TEXT\n", TEXT exactly the element's bytes before
//           its NUL; a lost count is "REQUEST 0 N lines lost from process P\n"
//           (no element has the length 0).
//   json    one object a line: {"time","time_ns","request","length","alert",
//           "priority","pid","thread","text"} for a line, {"time","time_ns",
//           "pid","lost"} for a count. Every byte of a text is one character:
//           printable ASCII as it is, every other byte as \u00XX of its value,
//           so the bytes can be had back exactly.
#pragma once

#include "options.h"
#include "platform/queue_reader.h"

#include <string>

struct OutputStyle {
    ViewerOptions::Format format = ViewerOptions::kShown;
    bool utc = false;
    bool colour = false;   // escape codes: a terminal, and NO_COLOR not set
};

// The thread number in a trace line's header "[pid,thread] ", or 0.
unsigned long ThreadOfLine(const char *text, size_t n);

// Appends the record, formatted, to out.
void FormatRecord(const OutputStyle &style, const QueueRecord &record, std::string &out);
