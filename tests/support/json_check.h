// A strict JSON parser for tests that read a tool's JSON output: the grammar
// of RFC 8259 and nothing more (no trailing commas, no comments, no raw
// control characters or invalid UTF-8 in strings, no lone surrogates, no
// duplicate keys, nothing after the value), so that what passes here passes
// any conforming parser.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct JsonValue {
    enum Type { Null, Bool, Number, String, Array, Object } type = Null;
    bool boolean = false;
    std::string text;   // a number's digits as written, or a string's value in UTF-8
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    // The member `name` of an object, or null when there is none.
    const JsonValue *Member(const std::string &name) const;
};

// Parses the whole of `text` as one JSON value; false with *why naming the
// offset and the fault.
bool ParseJson(const std::string &text, JsonValue *out, std::string *why);
