/*
 * Lists the pool from a short reading: PrintPoolList reads the heads of the values, drops names
 * that miss the pattern, gathers the other holders and hands it all to the table or the JSON
 * printer. Both printers know a server pool by its non-empty server name and then print neither
 * holders nor segments. Lengths come from the snapshot, so they are the full ones even where a
 * preview is cut.
 */
#include "pool_listing.h"

#include "exit_codes.h"
#include "keeper_host.h"
#include "pool_contents.h"
#include "text_codec.h"
#include "tool_messages.h"

#include <fnmatch.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kHeadBytes = 64;       // bytes of a value the listing reads
constexpr size_t kHeadElements = 4;     // elements of a stem it reads
constexpr size_t kPreviewWidth = 48;    // characters of preview in the table

// The kernel parts the arguments in this file with NUL bytes. Trailing ones are dropped and the
// others become blanks, so the words read as a command line. A process that has ended meanwhile
// gives an empty string.
std::string HostCommand(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string cmd = ss.str();
    while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
    for (char &c : cmd)
        if (c == '\0') c = ' ';
    return cmd;
}

std::string StemPreview(const PoolEntry &r) {
    const std::vector<std::string> &heads = r.stemValue.elements;
    std::string p;
    for (size_t i = 0; i < heads.size(); ++i) p += (i ? "  " : "") + std::to_string(i + 1) + "=" + EscapePreview(heads[i], kPreviewWidth);
    // r.length counts the elements in the pool, heads only those read: a stem of 10 shows four and
    // then the dots.
    if (r.length > heads.size()) p += "  ...";
    // Up to 51 characters stay whole, since 48 and three dots would be no shorter; 52 are cut to
    // 51.
    if (p.size() > kPreviewWidth + 3) p = p.substr(0, kPreviewWidth) + "...";
    return p;
}

std::string ScalarPreview(const PoolEntry &r) {
    std::string p = EscapePreview(r.value, kPreviewWidth);
    // Only the first bytes were read: say so when the value goes on.
    if (r.length > r.value.size() && p.size() <= kPreviewWidth) p += "...";
    return p;
}

std::string Thousands(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string s;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits left are a multiple of three: in 1234567 at
        // i = 1 (six left) and i = 4 (three left), giving 1,234,567. The test on i keeps 123 from
        // starting with one.
        if (i && (digits.size() - i) % 3 == 0) s += ',';
        s += digits[i];
    }
    return s;
}

void PrintTable(const PoolSnapshot &s, const std::vector<PoolEntry> &rows, const std::vector<pid_t> &holders, FILE *out) {
    if (!s.server.empty()) {
        std::fprintf(out, "server:    %s\n", s.server.c_str());
        std::fprintf(out, "values:    %s bytes\n", Thousands(s.bytes).c_str());
    } else {
        std::fprintf(out, "holders:  ");
        for (size_t i = 0; i < holders.size(); ++i)
            std::fprintf(out, "%s pid %d (%s)", i ? "," : "", static_cast<int>(holders[i]), HostCommand(holders[i]).c_str());
        std::fprintf(out, "%s\n", holders.empty() ? " none" : "");
        std::fprintf(out, "segments:  %u scalar, %u stem, %s bytes\n", s.scalarSegments, s.stemSegments,
                     Thousands(s.bytes).c_str());
    }
    // 4 is the width of the heading NAME; a longer name widens the column for every row.
    size_t width = 4;
    for (const PoolEntry &r : rows) width = std::max(width, r.name.size());
    std::fprintf(out, "\n%-*s  %-6s  %10s  %s\n", static_cast<int>(width), "NAME", "KIND", "LENGTH", "PREVIEW");
    for (const PoolEntry &r : rows) {
        const std::string preview = r.stem ? StemPreview(r) : ScalarPreview(r);
        std::fprintf(out, "%-*s  %-6s  %10s  %s\n", static_cast<int>(width), r.name.c_str(), r.stem ? "stem" : "scalar",
                     Thousands(r.length).c_str(), preview.c_str());
    }
}

void PrintJson(const PoolSnapshot &s, const std::vector<PoolEntry> &rows, const std::vector<pid_t> &holders, FILE *out) {
    std::string j;
    if (!s.server.empty()) {
        j = "{\"server\":" + JsonString(s.server) + ",\"bytes\":" + std::to_string(s.bytes) + ",\"variables\":[";
    } else {
        j = "{\"holders\":[";
        for (size_t i = 0; i < holders.size(); ++i)
            j += std::string(i ? "," : "") + "{\"pid\":" + std::to_string(holders[i]) +
                 ",\"command\":" + JsonString(HostCommand(holders[i])) + "}";
        j += "],\"segments\":{\"scalar\":" + std::to_string(s.scalarSegments) + ",\"stem\":" +
             std::to_string(s.stemSegments) + ",\"bytes\":" + std::to_string(s.bytes) + "},\"variables\":[";
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        const PoolEntry &r = rows[i];
        const StemValue &v = r.stemValue;
        if (i) j += ',';
        j += "{\"name\":" + JsonString(r.name) + ",\"kind\":" + (r.stem ? "\"stem\"" : "\"scalar\"");
        if (r.stem) {
            j += ",\"elements\":" + std::to_string(r.length);
            // Left out when not saved, so a reader can tell a missing count from an empty one.
            if (v.hasCount) j += ",\"count\":" + JsonString(v.count);
            if (v.hasDefault) j += ",\"default\":" + JsonString(v.defaultValue);
            j += ",\"preview\":[";
            for (size_t k = 0; k < v.elements.size(); ++k) j += (k ? "," : "") + JsonString(v.elements[k]);
            j += "]";
        } else {
            // The preview is all that was read, up to 64 bytes, not cut to kPreviewWidth as in the
            // table; a greater length shows that the value goes on.
            j += ",\"length\":" + std::to_string(r.length) + ",\"preview\":" + JsonString(r.value);
        }
        j += "}";
    }
    j += "]}\n";
    std::fputs(j.c_str(), out);
}

}  // namespace

int PrintPoolList(bool json, const char *pattern, FILE *out) {
    PoolSnapshot s;
    std::vector<PoolEntry> rows;
    // A missing pool ends here with kExitNoPool, so an empty list means a pool without a matching
    // name.
    if (int rc = ReadPoolEntries(kHeadBytes, kHeadElements, &s, &rows)) return rc;
    // Names are REXX symbols, which know no case: nor does the pattern.
    if (pattern)
        std::erase_if(rows, [&](const PoolEntry &r) { return fnmatch(pattern, r.name.c_str(), FNM_CASEFOLD) != 0; });
    // The tool itself held the pool to read it; it is no holder to name.
    std::vector<pid_t> holders;
    if (s.server.empty())
        for (pid_t pid : PoolHolderPids())
            if (pid != getpid()) holders.push_back(pid);
    if (json) PrintJson(s, rows, holders, out);
    else PrintTable(s, rows, holders, out);
    return kExitOk;
}
