/*
 * Turns a JSON text into a tree of JsonValue nodes by recursive descent, refusing whatever the
 * strict grammar does not allow. ParseJson starts one Parser, whose cursor pos moves only forward;
 * Value looks at the next character, picks the matching reader and calls itself for array items
 * and object members. Each reader leaves pos just behind what it consumed, so its caller can go on
 * from there. The first failure records its offset and reason in why, and false then travels up
 * through every caller without further parsing.
 */
#include "json_check.h"

#include <cstdint>

namespace {

struct Parser {
    const std::string &s;
    size_t pos = 0;
    std::string why;

    // Returns false so that a reader can leave with `return Fail(...)`. Only the first reason is
    // kept, and pos is written as it stands at the call, so a reader that has already stepped over
    // the bad character reports the offset behind it.
    bool Fail(const std::string &what) {
        if (why.empty()) why = "at " + std::to_string(pos) + ": " + what;
        return false;
    }
    // Skips just the four blanks JSON knows. isspace() would also let form feeds and vertical tabs
    // through.
    void Blanks() {
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
    }
    // Compares the word's own length only: "nullx" passes here with pos on the x, which the caller
    // then rejects as a missing comma or as text after the value. A text that ends inside the word
    // compares unequal.
    bool Literal(const char *word) {
        const std::string w = word;
        if (s.compare(pos, w.size(), w) != 0) return Fail("an unknown word");
        pos += w.size();
        return true;
    }
    // Consumes a run of digits and insists on at least one, which is what rejects "-", "1." and
    // "2e".
    bool Digits() {
        const size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        return pos > start || Fail("a digit was expected");
    }
    // Checks the form of a number and keeps its characters in text without converting them, so
    // "1.50e+3" stays as written and no precision is lost. The caller has made sure that s[pos] is
    // a minus or a digit.
    bool Number(JsonValue *v) {
        const size_t start = pos;
        if (s[pos] == '-') ++pos;
        // A leading zero stands alone: for "01" the number ends after the 0, and the 1 left over
        // makes the caller fail.
        if (pos < s.size() && s[pos] == '0') ++pos;
        else if (!Digits()) return false;
        if (pos < s.size() && s[pos] == '.') {
            ++pos;
            if (!Digits()) return false;
        }
        if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
            ++pos;
            if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
            if (!Digits()) return false;
        }
        v->type = JsonValue::Number;
        v->text = s.substr(start, pos - start);
        return true;
    }
    // Reads exactly four hex digits, the first being the highest: "00e9" gives 0xE9. *out is set
    // only on success.
    bool Hex4(uint32_t *out) {
        if (pos + 4 > s.size()) return Fail("a cut \\u escape");
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s[pos++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
            else return Fail("a bad hex digit");
        }
        *out = v;
        return true;
    }
    // Encodes a code point in one to four bytes, six bits in each continuation byte: U+20AC
    // becomes E2 82 AC. It does not check for surrogates; the escape handling in String has
    // refused or combined them before.
    static void Utf8(uint32_t cp, std::string *out) {
        if (cp < 0x80) {
            *out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *out += static_cast<char>(0xC0 | cp >> 6);
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *out += static_cast<char>(0xE0 | cp >> 12);
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | cp >> 18);
            *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // A raw UTF-8 sequence at pos, well formed (no overlong form, surrogate
    // or code point above U+10FFFF).
    bool RawUtf8(std::string *out) {
        const auto c = static_cast<unsigned char>(s[pos]);
        size_t n;
        uint32_t cp;
        // The lead byte sets the length. C0 and C1 could only begin overlong forms and F5 upwards
        // only code points above U+10FFFF, so they are refused here, as is a continuation byte
        // standing first.
        if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1Fu;
        else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0Fu;
        else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07u;
        else return Fail("a byte that is not UTF-8");
        if (pos + n > s.size()) return Fail("a cut UTF-8 sequence");
        for (size_t i = 1; i < n; ++i) {
            const auto b = static_cast<unsigned char>(s[pos + i]);
            if ((b & 0xC0) != 0x80) return Fail("a bad UTF-8 continuation byte");
            cp = cp << 6 | (b & 0x3Fu);
        }
        // Catches what the lead byte alone cannot tell: E0 80 80 decodes to 0 (overlong), ED A0 80
        // to 0xD800 (a surrogate) and F4 90 80 80 to 0x110000 (too high).
        if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return Fail("an overlong or invalid UTF-8 sequence");
        out->append(s, pos, n);
        pos += n;
        return true;
    }
    // Expects pos on the opening quote and leaves it behind the closing one. *out receives the
    // value with its escapes resolved, which is also how member names are read.
    bool String(std::string *out) {
        ++pos;   // the opening quote
        out->clear();
        while (pos < s.size()) {
            const auto c = static_cast<unsigned char>(s[pos]);
            if (c == '"') {
                ++pos;
                return true;
            }
            if (c < 0x20) return Fail("a raw control character in a string");
            if (c >= 0x80) {
                if (!RawUtf8(out)) return false;
                continue;
            }
            ++pos;
            if (c != '\\') {
                *out += static_cast<char>(c);
                continue;
            }
            // A backslash as the last character leaves the loop and is reported as an unterminated
            // string.
            if (pos >= s.size()) break;
            const char e = s[pos++];
            switch (e) {
            case '"': *out += '"'; break;
            case '\\': *out += '\\'; break;
            case '/': *out += '/'; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            case 't': *out += '\t'; break;
            case 'u': {
                uint32_t cp = 0;
                if (!Hex4(&cp)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail("a lone low surrogate");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t low = 0;
                    if (s.compare(pos, 2, "\\u") != 0) return Fail("a lone high surrogate");
                    pos += 2;
                    if (!Hex4(&low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return Fail("a lone high surrogate");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                Utf8(cp, out);
                break;
            }
            default: return Fail("an unknown escape");
            }
        }
        return Fail("an unterminated string");
    }
    // Expects *v freshly made, since members and items are appended to it. Leading blanks are
    // skipped here, trailing ones are left to the caller.
    bool Value(JsonValue *v, int depth) {
        // Bounds the recursion, and with it the stack: the outermost value has depth 0, so a value
        // inside 65 arrays or objects is refused.
        if (depth > 64) return Fail("nesting too deep");
        Blanks();
        if (pos >= s.size()) return Fail("a value was expected");
        const char c = s[pos];
        if (c == '"') {
            v->type = JsonValue::String;
            return String(&v->text);
        }
        if (c == '{') {
            v->type = JsonValue::Object;
            ++pos;
            Blanks();
            if (pos < s.size() && s[pos] == '}') return ++pos, true;
            for (;;) {
                Blanks();
                if (pos >= s.size() || s[pos] != '"') return Fail("a member name was expected");
                std::string name;
                if (!String(&name)) return false;
                if (v->Member(name)) return Fail("the member \"" + name + "\" twice");
                Blanks();
                if (pos >= s.size() || s[pos] != ':') return Fail("a colon was expected");
                ++pos;
                JsonValue member;
                if (!Value(&member, depth + 1)) return false;
                v->members.emplace_back(name, std::move(member));
                Blanks();
                if (pos < s.size() && s[pos] == ',') {
                    ++pos;
                    // Back at the top of the loop a quote is required, so the trailing comma of
                    // {"a":1,} fails there.
                    continue;
                }
                if (pos < s.size() && s[pos] == '}') return ++pos, true;
                return Fail("a comma or } was expected");
            }
        }
        if (c == '[') {
            v->type = JsonValue::Array;
            ++pos;
            Blanks();
            if (pos < s.size() && s[pos] == ']') return ++pos, true;
            for (;;) {
                JsonValue item;
                // After a comma this call must find a value, so [1,] fails on the closing bracket.
                if (!Value(&item, depth + 1)) return false;
                v->items.push_back(std::move(item));
                Blanks();
                if (pos < s.size() && s[pos] == ',') {
                    ++pos;
                    continue;
                }
                if (pos < s.size() && s[pos] == ']') return ++pos, true;
                return Fail("a comma or ] was expected");
            }
        }
        if (c == 't' || c == 'f') {
            v->type = JsonValue::Bool;
            v->boolean = c == 't';
            return Literal(c == 't' ? "true" : "false");
        }
        // The type needs no setting: a fresh JsonValue is already Null.
        if (c == 'n') return Literal("null");
        if (c == '-' || (c >= '0' && c <= '9')) return Number(v);
        return Fail("a value was expected");
    }
};

}  // namespace

// Gives null for values that are not objects too, as their members are empty. The pointer leads
// into members and does not outlast a change to them.
const JsonValue *JsonValue::Member(const std::string &name) const {
    for (const auto &m : members)
        if (m.first == name) return &m.second;
    return nullptr;
}

// *out is reset first, but after a failure it may hold the part read so far; use it only when the
// result is true. *why is written only on failure.
bool ParseJson(const std::string &text, JsonValue *out, std::string *why) {
    Parser p{text, 0, {}};
    *out = JsonValue{};
    if (!p.Value(out, 0)) {
        *why = p.why;
        return false;
    }
    // Blanks may follow the value, nothing else: "1 2" fails with "at 2: text after the value".
    p.Blanks();
    if (p.pos != text.size()) {
        *why = "at " + std::to_string(p.pos) + ": text after the value";
        return false;
    }
    return true;
}
