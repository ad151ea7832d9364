#include "pool_listing.h"

#include "exit_codes.h"
#include "keeper_host.h"
#include "pool_snapshot.h"
#include "text_codec.h"
#include "tool_messages.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kHeadBytes = 64;       // bytes of a value the listing reads
constexpr size_t kHeadElements = 4;     // elements of a stem it reads
constexpr size_t kPreviewWidth = 48;    // characters of preview in the table

struct Row {
    std::string name;
    bool stem = false;
    uint64_t length = 0;                // bytes, or elements
    std::string head;                   // a scalar's first bytes
    std::string count;                  // a stem's count variable, as saved
    bool hasCount = false;
    bool hasDefault = false;
    std::string defaultHead;
    std::vector<std::string> heads;     // a stem's first elements
};

std::vector<Row> Rows(const PoolSnapshot &s) {
    std::vector<Row> rows;
    std::map<std::string, size_t> stems;   // prefix -> row
    auto stemRow = [&](const std::string &prefix) -> Row & {
        auto it = stems.find(prefix);
        if (it != stems.end()) return rows[it->second];
        stems[prefix] = rows.size();
        rows.push_back(Row{});
        rows.back().name = prefix;
        rows.back().stem = true;
        return rows.back();
    };
    for (const SnapshotEntry &e : s.scalars) {
        const size_t period = e.name.find('.');
        if (period == std::string::npos) {
            Row r;
            r.name = e.name;
            r.length = e.length;
            r.head = e.head;
            rows.push_back(r);
            continue;
        }
        Row &r = stemRow(e.name.substr(0, period + 1));
        if (period + 1 == e.name.size()) {
            r.hasDefault = true;
            r.defaultHead = e.head;
        } else {
            r.hasCount = true;
            r.count = e.head;
        }
    }
    for (const SnapshotStem &st : s.stems) {
        Row &r = stemRow(st.prefix);
        r.length = st.elements;
        r.heads = st.heads;
    }
    return rows;
}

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

std::string StemPreview(const Row &r) {
    std::string p;
    for (size_t i = 0; i < r.heads.size(); ++i) p += (i ? "  " : "") + std::to_string(i + 1) + "=" + EscapePreview(r.heads[i], kPreviewWidth);
    if (r.length > r.heads.size()) p += "  ...";
    if (p.size() > kPreviewWidth + 3) p = p.substr(0, kPreviewWidth) + "...";
    return p;
}

std::string ScalarPreview(const Row &r) {
    std::string p = EscapePreview(r.head, kPreviewWidth);
    // Only the first bytes were read: say so when the value goes on.
    if (r.length > r.head.size() && p.size() <= kPreviewWidth) p += "...";
    return p;
}

std::string Thousands(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string s;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) s += ',';
        s += digits[i];
    }
    return s;
}

void PrintTable(const PoolSnapshot &s, const std::vector<Row> &rows, const std::vector<pid_t> &holders, FILE *out) {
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
    size_t width = 4;
    for (const Row &r : rows) width = std::max(width, r.name.size());
    std::fprintf(out, "\n%-*s  %-6s  %10s  %s\n", static_cast<int>(width), "NAME", "KIND", "LENGTH", "PREVIEW");
    for (const Row &r : rows) {
        const std::string preview = r.stem ? StemPreview(r) : ScalarPreview(r);
        std::fprintf(out, "%-*s  %-6s  %10s  %s\n", static_cast<int>(width), r.name.c_str(), r.stem ? "stem" : "scalar",
                     Thousands(r.length).c_str(), preview.c_str());
    }
}

void PrintJson(const PoolSnapshot &s, const std::vector<Row> &rows, const std::vector<pid_t> &holders, FILE *out) {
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
        const Row &r = rows[i];
        if (i) j += ',';
        j += "{\"name\":" + JsonString(r.name) + ",\"kind\":" + (r.stem ? "\"stem\"" : "\"scalar\"");
        if (r.stem) {
            j += ",\"elements\":" + std::to_string(r.length);
            if (r.hasCount) j += ",\"count\":" + JsonString(r.count);
            if (r.hasDefault) j += ",\"default\":" + JsonString(r.defaultHead);
            j += ",\"preview\":[";
            for (size_t k = 0; k < r.heads.size(); ++k) j += (k ? "," : "") + JsonString(r.heads[k]);
            j += "]";
        } else {
            j += ",\"length\":" + std::to_string(r.length) + ",\"preview\":" + JsonString(r.head);
        }
        j += "}";
    }
    j += "]}\n";
    std::fputs(j.c_str(), out);
}

}  // namespace

int PrintPoolList(bool json, FILE *out) {
    PoolSnapshot s;
    std::string problem;
    switch (ReadPoolSnapshot(kHeadBytes, kHeadElements, &s, &problem)) {
    case SnapshotResult::NoPool:
        return Say(kExitNoPool, NoPoolMessage());
    case SnapshotResult::Failed:
        std::fprintf(stderr, "korvane-pool: cannot read the pool: %s\n", problem.c_str());
        return kExitFailed;
    case SnapshotResult::Unreachable:
        std::fprintf(stderr, "korvane-pool: %s\n", problem.c_str());
        return kExitUnreachable;
    case SnapshotResult::Read: break;
    }
    const std::vector<Row> rows = Rows(s);
    // The tool itself held the pool to read it; it is no holder to name.
    std::vector<pid_t> holders;
    if (s.server.empty())
        for (pid_t pid : PoolHolderPids())
            if (pid != getpid()) holders.push_back(pid);
    if (json) PrintJson(s, rows, holders, out);
    else PrintTable(s, rows, holders, out);
    return kExitOk;
}
