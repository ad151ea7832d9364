/*
 * Turns one queue record at a time into text appended to the caller's string. FormatRecord picks
 * one of three forms, and each handles a lost count apart from a line, since a count carries no
 * text. The shown and JSON forms share the time code and the UTF-8 check but escape differently;
 * the exact form escapes nothing. The one state kept between calls is the cached second in
 * AppendTime, which has no lock, so calls must not overlap.
 */
#include "output.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// The time part of a record, with milliseconds. The formatted second is kept,
// since lines come many a second.
void AppendTime(const OutputStyle &style, int64_t timeNs, std::string &out) {
    // No form is -1, so the first call always fills the buffer, whatever its second.
    static time_t cachedSecond = -1;
    static int cachedForm = -1;
    static char cached[40];
    // 1500000000123456789 gives second 1500000000 and ms 123.
    const time_t second = static_cast<time_t>(timeNs / 1000000000);
    const int ms = static_cast<int>((timeNs / 1000000) % 1000);
    // UTC wins over date, as its pattern already holds the date.
    const int form = style.utc ? 2 : style.date ? 1 : 0;
    // The form is part of the key: a change of style within the same second must not reuse the old
    // text.
    if (second != cachedSecond || cachedForm != form) {
        static const char *const kForms[] = {"%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S"};
        struct tm t;
        const bool ok = style.utc ? gmtime_r(&second, &t) != nullptr : localtime_r(&second, &t) != nullptr;
        if (!ok) std::snprintf(cached, sizeof cached, "%s", "??:??:??");
        else std::strftime(cached, sizeof cached, kForms[form], &t);
        cachedSecond = second;
        cachedForm = form;
    }
    char frac[8];
    // A time before 1970 can leave a negative remainder, which would print a minus sign; it
    // becomes .000.
    std::snprintf(frac, sizeof frac, ".%03d", ms < 0 ? 0 : ms);
    out += cached;
    out += frac;
    if (style.utc) out += 'Z';
}

// Drops one closing NUL at most; NULs before it count as text, and an empty record gives 0.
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

// The length of the valid UTF-8 sequence of two to four bytes at p, or 0
// (an overlong form, a surrogate, a code point above U+10FFFF, or a cut one).
size_t Utf8Sequence(const unsigned char *p, size_t left) {
    const unsigned char c = p[0];
    size_t n;
    uint32_t cp;
    // C0 and C1 could only begin overlong forms, and F5 and up only code points past U+10FFFF, so
    // none of them is a lead byte here.
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1Fu;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0Fu;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07u;
    else return 0;
    // Must come before the loop, which reads p[1] to p[n - 1].
    if (left < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        // E2 82 AC: 0x02, then 0x82, then 0x20AC.
        cp = cp << 6 | (p[i] & 0x3Fu);
    }
    // Two-byte forms need no overlong test, since a lead of C2 already means at least 0x80.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

void AppendJsonText(const char *text, size_t n, std::string &out) {
    static const char kHex[] = "0123456789abcdef";
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    out += '"';
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if (c >= 0x80) {
            if (const size_t len = Utf8Sequence(p + i, n - i)) {
                out.append(text + i, len);
                // The loop's own ++i takes the last step.
                i += len - 1;
                continue;
            }
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            continue;
        } else if (c == '\n' || c == '\r' || c == '\t') {
            out += '\\';
            out += c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
            continue;
        } else if (c >= 32 && c < 127) {
            out += static_cast<char>(c);
            continue;
        }
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    out += '"';
}

// The text for a person, with no byte a terminal would take as a command,
// written as less shows them: C0 controls and DEL in caret notation (^[ for
// ESC), a C1 control as <U+009B> when it is encoded in UTF-8 and as <9B>
// when it is a lone byte (which an 8-bit terminal obeys). Every other byte
// stands as it is, valid UTF-8 or not.
void AppendShownText(const char *text, size_t n, std::string &out) {
    static const char kHex[] = "0123456789ABCDEF";
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if (c < 32 || c == 127) {
            out += '^';
            // ESC is 27, and 27 + 64 is 91, '['. A newline becomes ^J, so a record stays on one
            // line.
            out += static_cast<char>(c == 127 ? '?' : c + 64);
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (const size_t len = Utf8Sequence(p + i, n - i)) {
            // After C2 the second byte equals the code point (C2 9B is U+009B), so its two hex
            // digits can be printed directly. A nonzero len guarantees that byte is there.
            if (c == 0xC2 && p[i + 1] < 0xA0) {
                out += "<U+00";
                out += kHex[p[i + 1] >> 4];
                out += kHex[p[i + 1] & 15];
                out += '>';
            } else {
                out.append(text + i, len);
            }
            i += len - 1;
        } else if (c < 0xA0) {
            out += '<';
            out += kHex[c >> 4];
            out += kHex[c & 15];
            out += '>';
        } else {
            out += static_cast<char>(c);
        }
    }
}

void FormatJson(const QueueRecord &r, std::string &out) {
    // A style of its own keeps the time in UTC whatever the user chose for the shown form.
    OutputStyle utc;
    utc.utc = true;
    out += "{\"time\":\"";
    AppendTime(utc, r.timeNs, out);
    // Must hold the longest piece printed below: snprintf would cut a longer one and break the
    // JSON.
    char fields[200];
    std::snprintf(fields, sizeof fields, "\",\"time_ns\":%lld,\"pid\":%u",
                  static_cast<long long>(r.timeNs), r.pid);
    out += fields;
    if (r.kind == QueueRecord::kLost) {
        std::snprintf(fields, sizeof fields, ",\"lost\":%u}\n", r.lost);
        out += fields;
        return;
    }
    const size_t n = TextSize(r);
    size_t header = 0;
    const unsigned long thread = ThreadOfLine(r.data, n, &header);
    std::snprintf(fields, sizeof fields,
                  ",\"thread\":%lu,\"source\":\"%s\",\"request\":%u,\"length\":%d,\"alert\":%s,"
                  "\"priority\":%u,\"text\":",
                  thread, r.source == queue_layout::kSourceScript ? "script" : "library", r.request, r.length,
                  r.length < 0 ? "true" : "false", r.priority);
    out += fields;
    // The header is never longer than n, so the subtraction cannot wrap; without a header it is 0
    // and the whole text is written.
    AppendJsonText(r.data + header, n - header, out);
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
    // Appended by size, so a NUL inside the text is kept.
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
    // All three marks take three columns, so texts line up. The colour codes are added outside
    // AppendShownText, which would turn their ESC into ^[.
    out += alert ? (style.colour ? " \033[1;7m! " : " ! ") : "   ";
    AppendShownText(r.data, TextSize(r), out);
    // The reset comes before the newline, so the highlight ends with its line.
    out += style.colour && alert ? "\033[0m\n" : "\n";
}

}  // namespace

unsigned long ThreadOfLine(const char *text, size_t n, size_t *header) {
    // "[%4d,%2d] ": the number after the first comma, before the bracket.
    if (header) *header = 0;
    // The shortest full header, "[1,2]", has five characters.
    if (n < 5 || text[0] != '[') return 0;
    size_t i = 1;
    while (i < n && text[i] != ',' && text[i] != ']') ++i;
    if (i >= n || text[i] != ',') return 0;
    ++i;
    while (i < n && text[i] == ' ') ++i;
    unsigned long thread = 0;
    // Tells "[1,]", which is no header, from a real thread number 0.
    bool digits = false;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        thread = thread * 10 + static_cast<unsigned long>(text[i] - '0');
        digits = true;
        ++i;
    }
    if (!digits || i >= n || text[i] != ']') return 0;
    // "[1234, 7] hi": the bracket is at 8 and a blank follows, so the header is 10 long and the
    // text starts at "hi". Without that blank it would be 9.
    if (header) *header = i + 1 < n && text[i + 1] == ' ' ? i + 2 : i + 1;
    return thread;
}

// Only appends, and each form ends its record with a newline, so main can gather a burst in one
// string before writing. Only the shown form heeds the rest of the style.
void FormatRecord(const OutputStyle &style, const QueueRecord &r, std::string &out) {
    switch (style.format) {
    case ViewerOptions::kExact: FormatExact(r, out); break;
    case ViewerOptions::kJson: FormatJson(r, out); break;
    case ViewerOptions::kShown: FormatShown(style, r, out); break;
    }
}
