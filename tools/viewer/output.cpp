#include "output.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// The time part of a record, with milliseconds. The formatted second is kept,
// since lines come many a second.
void AppendTime(const OutputStyle &style, int64_t timeNs, std::string &out) {
    static time_t cachedSecond = -1;
    static bool cachedUtc = false;
    static char cached[40];
    const time_t second = static_cast<time_t>(timeNs / 1000000000);
    const int ms = static_cast<int>((timeNs / 1000000) % 1000);
    if (second != cachedSecond || cachedUtc != style.utc) {
        struct tm t;
        const bool ok = style.utc ? gmtime_r(&second, &t) != nullptr : localtime_r(&second, &t) != nullptr;
        if (!ok) std::snprintf(cached, sizeof cached, "%s", "??:??:??");
        else std::strftime(cached, sizeof cached, style.utc ? "%Y-%m-%dT%H:%M:%S" : "%H:%M:%S", &t);
        cachedSecond = second;
        cachedUtc = style.utc;
    }
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", ms < 0 ? 0 : ms);
    out += cached;
    out += frac;
    if (style.utc) out += 'Z';
}

size_t TextSize(const QueueRecord &r) {
    size_t n = r.size;
    if (n > 0 && r.data[n - 1] == '\0') --n;
    return n;
}

void AppendLost(const QueueRecord &r, std::string &out) {
    char text[96];
    // The same words for any count, so that tools can look for them.
    std::snprintf(text, sizeof text, "%u lines lost from process %u", r.lost, r.pid);
    out += text;
}

void AppendJsonText(const char *p, size_t n, std::string &out) {
    out += '"';
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 32 && c < 127) {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        }
    }
    out += '"';
}

void FormatJson(const OutputStyle &style, const QueueRecord &r, std::string &out) {
    OutputStyle utc = style;
    utc.utc = true;
    out += "{\"time\":\"";
    AppendTime(utc, r.timeNs, out);
    char fields[160];
    std::snprintf(fields, sizeof fields, "\",\"time_ns\":%lld,\"pid\":%u",
                  static_cast<long long>(r.timeNs), r.pid);
    out += fields;
    if (r.kind == QueueRecord::kLost) {
        std::snprintf(fields, sizeof fields, ",\"lost\":%u}\n", r.lost);
        out += fields;
        return;
    }
    const size_t n = TextSize(r);
    std::snprintf(fields, sizeof fields,
                  ",\"thread\":%lu,\"request\":%u,\"length\":%d,\"alert\":%s,\"priority\":%u,\"text\":",
                  ThreadOfLine(r.data, n), r.request, r.length, r.length < 0 ? "true" : "false",
                  r.priority);
    out += fields;
    AppendJsonText(r.data, n, out);
    out += "}\n";
}

void FormatExact(const QueueRecord &r, std::string &out) {
    char head[48];
    if (r.kind == QueueRecord::kLost) {
        std::snprintf(head, sizeof head, "%u 0 ", r.request);
        out += head;
        AppendLost(r, out);
        out += '\n';
        return;
    }
    std::snprintf(head, sizeof head, "%u %d ", r.request, r.length);
    out += head;
    out.append(r.data, TextSize(r));
    out += '\n';
}

void FormatShown(const OutputStyle &style, const QueueRecord &r, std::string &out) {
    AppendTime(style, r.timeNs, out);
    if (r.kind == QueueRecord::kLost) {
        out += style.colour ? " \033[1;31m* " : " * ";
        AppendLost(r, out);
        out += style.colour ? "\033[0m\n" : "\n";
        return;
    }
    const bool alert = r.length < 0;
    out += alert ? (style.colour ? " \033[1;7m! " : " ! ") : "   ";
    const size_t n = TextSize(r);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(r.data[i]);
        if (c < 32 || c == 127) {
            out += '^';
            out += static_cast<char>(c == 127 ? '?' : c + 64);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += style.colour && alert ? "\033[0m\n" : "\n";
}

}  // namespace

unsigned long ThreadOfLine(const char *text, size_t n) {
    // "[%4d,%2d] ": the number after the first comma, before the bracket.
    if (n < 5 || text[0] != '[') return 0;
    size_t i = 1;
    while (i < n && text[i] != ',' && text[i] != ']') ++i;
    if (i >= n || text[i] != ',') return 0;
    ++i;
    while (i < n && text[i] == ' ') ++i;
    unsigned long thread = 0;
    bool digits = false;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        thread = thread * 10 + static_cast<unsigned long>(text[i] - '0');
        digits = true;
        ++i;
    }
    return digits && i < n && text[i] == ']' ? thread : 0;
}

void FormatRecord(const OutputStyle &style, const QueueRecord &r, std::string &out) {
    switch (style.format) {
    case ViewerOptions::kExact: FormatExact(r, out); break;
    case ViewerOptions::kJson: FormatJson(style, r, out); break;
    case ViewerOptions::kShown: FormatShown(style, r, out); break;
    }
}
