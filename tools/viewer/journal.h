// The viewer's --journal output: every record to the systemd journal, one
// entry each, through the journal's native protocol (a datagram of fields to
// the socket /run/systemd/journal/socket, as sd_journal_send writes it).
//
// Fields of a line:
//   MESSAGE            the line as it was sent, its header "[pid,thread] "
//                      first, byte for byte (journalctl escapes what it shows)
//   PRIORITY           6 (info); 4 (warning) for an alert line
//   SYSLOG_IDENTIFIER  korvane
//   KORVANE_PID        the process that wrote the line
//   KORVANE_THREAD     its thread number (from the header; 0 if none)
//   KORVANE_SOURCE     script (KvTrace) or library
// A count of lost lines: MESSAGE "N lines lost from process P", PRIORITY 4,
// SYSLOG_IDENTIFIER, KORVANE_PID (P, 0 when not known) and KORVANE_LOST (N).
// The journal stamps each entry with the viewer's own _PID and the time it
// arrives. A record fits one datagram many times over (a line is at most a
// queue slot), so the protocol's file-descriptor form is never needed.
#pragma once

#include "platform/queue_reader.h"

#include <string>

constexpr const char kJournalSocket[] = "/run/systemd/journal/socket";

// A datagram socket for the journal at `path`; -1 with errno set, and a
// message in *why, when there is none to be had (no journald: ENOENT).
int JournalOpen(const char *path, std::string *why);
// Sends one record as one journal entry; false with errno set when the
// journal refuses it.
bool JournalSend(int fd, const char *path, const QueueRecord &record);
// The entry of a record, as it goes in the datagram (for tests of the form).
void JournalEntry(const QueueRecord &record, std::string &out);
