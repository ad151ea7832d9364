// Values between the pool's bytes and the shell's text.
//
// - Preview: control characters, DEL, backslash and every byte from 0x80 up
//   are written as escapes (\n \t \r \0 \\ \xHH), so that no value can steer
//   the terminal; long values are cut with "...".
// - JSON strings carry any bytes exactly: valid UTF-8 is written as it is,
//   any other byte from 0x80 up as \u0080 to \u00ff. Reading, \u0000 to
//   \u00ff stand for single bytes and higher escapes for their UTF-8 form, so
//   what `get --json` writes, `set --json` reads back byte for byte.
// - Lines: a stem's elements one per line, each ended by a newline; reading,
//   a last line without a newline counts, and no empty element is made for
//   the final newline.
#pragma once

#include "stem_value.h"

#include <string>
#include <vector>

std::string EscapePreview(const std::string &bytes, size_t maxShown);

std::string JsonString(const std::string &bytes);
std::string JsonStem(const std::string &stem, const StemValue &value);

// Parse one JSON string (the whole text, blanks around it allowed).
bool ParseJsonString(const std::string &text, std::string *out, std::string *problem);
// A stem: an array of strings (the elements), or an object with "elements"
// and optionally "default" (a string) and "count" (ignored: the count is the
// number of elements).
bool ParseJsonStem(const std::string &text, StemValue *out, std::string *problem);

std::vector<std::string> SplitLines(const std::string &text);
