#include "text_codec.h"

#include <cstdint>
#include <cstdio>

namespace {

const char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at s[i] (2 to 4), or 0.
size_t Utf8Sequence(const std::string &s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n = 0;
    uint32_t cp = 0;
    // C0 and C1 are left out because they could only start overlong forms, so two-byte sequences
    // need no such test later. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return 0;
    // A sequence cut off by the end of the text is not well formed; this also keeps the loop
    // inside the string.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (b(i + k) & 0x3F);
    }
    // E0 80 80 decodes to 0 and is overlong, ED A0 80 is the surrogate D800, and F4 90 80 80 lies
    // past 10FFFF.
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return n;
}

// 0x20AC takes the three-byte branch and becomes E2 82 AC. Surrogates are not tested here; the
// caller must have combined or refused them.
void AppendUtf8(std::string *out, uint32_t cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | cp >> 6));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | cp >> 12));
        out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | cp >> 18));
        out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A small reader for the few JSON shapes the tool takes.
struct JsonReader {
    // Held by reference, so the text must outlive the reader.
    const std::string &text;
    // Index of the next unread byte.
    size_t pos = 0;
    std::string problem;

    void Blanks() {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' ||
                                     text[pos] == '\r'))
            ++pos;
    }
    // Returns false so that callers can return it directly. Only the first problem is kept, so an
    // outer caller may add a general message without hiding the precise one. Positions count from
    // 1.
    bool Fail(const std::string &what) {
        if (problem.empty()) problem = what + " at byte " + std::to_string(pos + 1) + " of the JSON text";
        return false;
    }
    // Skips blanks even if c is not there, and records no problem, so a caller can try one
    // character after another.
    bool Take(char c) {
        Blanks();
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    // Takes exactly four digits and allows no blanks: 00e9 gives 0xE9.
    bool Hex4(uint32_t *v) {
        if (pos + 4 > text.size()) return Fail("a cut \\u escape");
        *v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[pos++];
            const int d = c >= '0' && c <= '9' ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return Fail("a bad \\u escape");
            *v = *v << 4 | static_cast<uint32_t>(d);
        }
        return true;
    }
    // Expects pos at the opening quote, blanks aside, and leaves it after the closing one. Bytes
    // without a backslash are copied as they are. On failure, out holds what was read so far.
    bool String(std::string *out) {
        Blanks();
        if (pos >= text.size() || text[pos] != '"') return Fail("a string was expected");
        ++pos;
        out->clear();
        while (pos < text.size()) {
            const char c = text[pos++];
            if (c == '"') return true;
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            // A backslash as the last byte ends up as an unterminated string.
            if (pos >= text.size()) break;
            const char e = text[pos++];
            switch (e) {
            case '"': out->push_back('"'); break;
            case '\\': out->push_back('\\'); break;
            case '/': out->push_back('/'); break;
            case 'b': out->push_back('\b'); break;
            case 'f': out->push_back('\f'); break;
            case 'n': out->push_back('\n'); break;
            case 'r': out->push_back('\r'); break;
            case 't': out->push_back('\t'); break;
            case 'u': {
                uint32_t cp = 0;
                if (!Hex4(&cp)) return false;
                if (cp <= 0xFF) {
                    out->push_back(static_cast<char>(cp));   // one byte, as JsonString writes it
                    break;
                }
                // A high surrogate needs a low one right behind it: D83D and DE00 give 0x10000 +
                // (0x3D << 10) + 0x200 = 0x1F600.
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t low = 0;
                    if (pos + 2 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u')
                        return Fail("a lone surrogate");
                    pos += 2;
                    if (!Hex4(&low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return Fail("a lone surrogate");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return Fail("a lone surrogate");
                }
                AppendUtf8(out, cp);
                break;
            }
            default: return Fail("an unknown escape");
            }
        }
        return Fail("an unterminated string");
    }
    // After a comma the loop demands another string, so a trailing comma is refused.
    bool StringArray(std::vector<std::string> *out) {
        if (!Take('[')) return Fail("an array was expected");
        out->clear();
        if (Take(']')) return true;
        for (;;) {
            out->emplace_back();
            if (!String(&out->back())) return false;
            if (Take(']')) return true;
            if (!Take(',')) return Fail("a comma or ] was expected");
        }
    }
    // Skips a number, true, false or null (the ignored "count").
    bool Scalar() {
        // The value is dropped, so only its extent matters: in 12} the scan stops at the brace and
        // leaves it for the caller.
        Blanks();
        const size_t start = pos;
        while (pos < text.size() && text[pos] != ',' && text[pos] != '}' && text[pos] != ' ' &&
               text[pos] != '\n')
            ++pos;
        return pos > start || Fail("a value was expected");
    }
    // Trailing blanks are allowed, other text is not.
    bool End() {
        Blanks();
        return pos == text.size() || Fail("text after the JSON value");
    }
};

}  // namespace

std::string EscapePreview(const std::string &bytes, size_t maxShown) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The limit is tested before a byte, so an escape is never split. With a limit of 48, 47
        // characters and one \x0a make 51 before the dots.
        if (out.size() >= maxShown) {
            out += "...";
            break;
        }
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        // Doubled so that a backslash in the value cannot be mistaken for an escape.
        case '\\': out += "\\\\"; break;
        default:
            // High bytes are shown one by one, even those of valid UTF-8, which keeps the preview
            // plain ASCII.
            if (c < 32 || c >= 127) {
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

std::string JsonString(const std::string &bytes) {
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x80) {
            if (const size_t n = Utf8Sequence(bytes, i)) {
                out.append(bytes, i, n);
                // The loop adds one more, which moves past the whole sequence.
                i += n - 1;
            } else {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 32 || c == 127) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Writes the object form that ParseJsonStem accepts. The default key appears only if the stem has
// its own value, even an empty one.
std::string JsonStem(const std::string &stem, const StemValue &value) {
    std::string out = "{\"stem\":" + JsonString(stem) + ",\"count\":" + JsonString(value.count);
    if (value.hasDefault) out += ",\"default\":" + JsonString(value.defaultValue);
    out += ",\"elements\":[";
    for (size_t i = 0; i < value.elements.size(); ++i) {
        if (i) out += ',';
        out += JsonString(value.elements[i]);
    }
    return out + "]}";
}

bool ParseJsonString(const std::string &text, std::string *out, std::string *problem) {
    JsonReader r{text, 0, {}};
    // End runs only after a good string. On failure, out may hold part of the text.
    const bool ok = r.String(out) && r.End();
    if (!ok) *problem = r.problem;
    return ok;
}

// Takes either a bare array of strings or an object whose elements key is required.
bool ParseJsonStem(const std::string &text, StemValue *out, std::string *problem) {
    JsonReader r{text, 0, {}};
    *out = StemValue{};
    r.Blanks();
    bool ok = false;
    // Only looks at the bracket, since StringArray consumes it itself.
    if (r.pos < text.size() && text[r.pos] == '[') {
        ok = r.StringArray(&out->elements);
    } else if (r.Take('{')) {
        bool sawElements = false;
        ok = true;
        // An empty object skips the loop and then fails for want of elements.
        if (!r.Take('}')) {
            for (;;) {
                std::string key;
                // If String failed, its own message stays; the one given here shows when the colon
                // is missing.
                if (!r.String(&key) || !r.Take(':')) {
                    ok = r.Fail("a key and : were expected");
                    break;
                }
                // A repeated key replaces the earlier array, as StringArray clears its target.
                if (key == "elements") {
                    sawElements = true;
                    ok = r.StringArray(&out->elements);
                } else if (key == "default") {
                    out->hasDefault = true;
                    ok = r.String(&out->defaultValue);
                } else if (key == "count" || key == "stem") {
                    // count and stem are read past so that JsonStem's output can be fed back in;
                    // neither value is used.
                    r.Blanks();
                    std::string ignored;
                    ok = r.pos < text.size() && text[r.pos] == '"' ? r.String(&ignored) : r.Scalar();
                } else {
                    ok = r.Fail("an unknown key \"" + key + "\" (known: elements, default, count, stem)");
                }
                if (!ok) break;
                if (r.Take('}')) break;
                if (!r.Take(',')) {
                    ok = r.Fail("a comma or } was expected");
                    break;
                }
            }
        }
        if (ok && !sawElements) ok = r.Fail("no \"elements\" array");
    } else {
        ok = r.Fail("an array of strings or an object with \"elements\" was expected");
    }
    ok = ok && r.End();
    if (!ok) *problem = r.problem;
    // The count follows the elements actually read, whatever the JSON said, and is set on failure
    // too.
    out->count = std::to_string(out->elements.size());
    return ok;
}

// A final newline adds no empty line: "a\nb\n" gives a and b. An empty line in between is kept, a
// carriage return stays on its line, and empty text gives no lines.
std::vector<std::string> SplitLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}
