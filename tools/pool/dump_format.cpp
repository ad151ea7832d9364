/*
 * Writes pool entries as a dump text and reads such a text back. Each value follows a header line
 * that gives its length in bytes, so values may hold newlines or any other byte without escaping.
 * FormatDump closes the text with an end line that counts the scalars and stems, and ParseDump
 * checks those counts to notice a damaged or shortened dump. ParseDump pulls headers and values in
 * turn from a Reader, which also tracks the line number for error messages.
 */
#include "dump_format.h"

#include <algorithm>
#include <cstdint>

namespace {

// Appends a record such as "count 1", newline, "3", newline. The last newline is not part of the
// length; Reader::Bytes checks for it.
void Value(std::string *out, const char *word, const std::string &bytes) {
    *out += std::string(word) + " " + std::to_string(bytes.size()) + "\n";
    *out += bytes;
    *out += '\n';
}

// Reads the dump from its start, one header line and its value at a time.
class Reader {
public:
    // Only a reference is kept, so the text must outlive the Reader.
    explicit Reader(const std::string &text) : text_(text) {}

    // The next header's words; false at the text's end or without a newline.
    bool Header(std::vector<std::string> *words) {
        words->clear();
        // Remembers where this header starts, so that Unread can step back to it.
        lastAt_ = at_;
        lastLine_ = line_;
        const size_t end = text_.find('\n', at_);
        if (end == std::string::npos) return false;
        ++line_;
        std::string word;
        // The loop runs up to and including the newline, which closes the last word. Two spaces in
        // a row give an empty word, and an empty line gives one empty word, so after success words
        // is never empty.
        for (size_t i = at_; i <= end; ++i) {
            if (i == end || text_[i] == ' ') {
                words->push_back(word);
                word.clear();
            } else {
                word += text_[i];
            }
        }
        at_ = end + 1;
        return true;
    }
    // LENGTH bytes and the newline after them.
    bool Bytes(uint64_t length, std::string *out) {
        // The size is tested first, so the newline lookup stays inside the text. length + 1 cannot
        // wrap, because Number accepts at most 19 digits.
        if (text_.size() - at_ < length + 1 || text_[at_ + length] != '\n') return false;
        out->assign(text_, at_, length);
        at_ += length + 1;
        // Newlines inside the value count as lines of the file: "a\nb" moves the line number on by
        // 2, one for its inner newline and one for the closing one.
        line_ += static_cast<size_t>(std::count(out->begin(), out->end(), '\n')) + 1;
        return true;
    }
    // Gives the last header back, for the next record to read.
    void Unread() {
        // Goes back one header only, and only makes sense directly after Header, since Bytes does
        // not move the remembered position.
        at_ = lastAt_;
        line_ = lastLine_;
    }
    bool AtEnd() const { return at_ == text_.size(); }
    size_t Line() const { return line_; }

private:
    const std::string &text_;
    size_t at_ = 0, lastAt_ = 0;
    size_t line_ = 0, lastLine_ = 0;
};

// Reads a plain decimal number. Nineteen digits always fit in 64 bits, so no overflow check is
// needed, and leading zeros are refused so that each number has one spelling.
bool Number(const std::string &word, uint64_t *n) {
    if (word.empty() || word.size() > 19 || (word[0] == '0' && word.size() > 1)) return false;
    *n = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        *n = *n * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

}  // namespace

// Names go into the header as they are, so they must hold no space or newline, or the header would
// split differently on reading.
std::string FormatDump(const std::vector<PoolEntry> &entries) {
    std::string out = "korvane-pool dump " + std::to_string(kDumpVersion) + "\n";
    size_t scalars = 0, stems = 0;
    for (const PoolEntry &e : entries) {
        if (!e.stem) {
            ++scalars;
            out += "scalar " + e.name + " " + std::to_string(e.value.size()) + "\n";
            out += e.value;
            out += '\n';
            continue;
        }
        ++stems;
        const StemValue &v = e.stemValue;
        out += "stem " + e.name + " " + std::to_string(v.elements.size()) + "\n";
        // The order count, default, elements is fixed, as ParseDump looks for them in that order.
        // The optional two are left out when unset, which keeps an unset default apart from an
        // empty one.
        if (v.hasCount) Value(&out, "count", v.count);
        if (v.hasDefault) Value(&out, "default", v.defaultValue);
        for (const std::string &element : v.elements) Value(&out, "element", element);
    }
    out += "end " + std::to_string(scalars) + " " + std::to_string(stems) + "\n";
    return out;
}

// On failure entries may hold the records read so far, so use it only when the result is true.
bool ParseDump(const std::string &text, std::vector<PoolEntry> *entries, std::string *problem) {
    entries->clear();
    Reader in(text);
    std::vector<std::string> w;
    if (!in.Header(&w) || w.size() != 3 || w[0] != "korvane-pool" || w[1] != "dump") {
        *problem = "the file is no korvane-pool dump (its first line is not \"korvane-pool dump VERSION\")";
        return false;
    }
    if (w[2] != std::to_string(kDumpVersion)) {
        *problem = "the dump is of version " + w[2] + "; this korvane-pool reads version " +
                   std::to_string(kDumpVersion);
        return false;
    }
    // Always returns false, so a caller can set the message and leave in one statement.
    auto bad = [&](const std::string &what) {
        *problem = "line " + std::to_string(in.Line()) + " of the dump: " + what;
        return false;
    };
    // A header "WORD LENGTH" and its bytes.
    auto value = [&](const char *word, std::string *out) {
        uint64_t length = 0;
        if (w.size() != 2 || w[0] != word || !Number(w[1], &length)) return bad(std::string("\"") + word + " LENGTH\" was expected");
        if (!in.Bytes(length, out)) return bad(std::string("the ") + word + " is cut short (the file ends, or no newline follows its bytes)");
        return true;
    };
    size_t scalars = 0, stems = 0;
    for (;;) {
        if (!in.Header(&w)) return bad("the file ends before its \"end\" line (it is cut short)");
        uint64_t n = 0, m = 0;
        if (w.size() == 3 && w[0] == "end") {
            // With one scalar and two stems read, only "end 1 2" passes.
            if (!Number(w[1], &n) || !Number(w[2], &m) || n != scalars || m != stems)
                return bad("the end line does not count the " + std::to_string(scalars) + " variables and " +
                           std::to_string(stems) + " stems before it");
            if (!in.AtEnd()) return bad("something follows the end line");
            return true;
        }
        PoolEntry e;
        if (w.size() == 3 && w[0] == "scalar" && Number(w[2], &n)) {
            e.name = w[1];
            if (!in.Bytes(n, &e.value)) return bad("the value of " + e.name + " is cut short");
            entries->push_back(std::move(e));
            ++scalars;
            continue;
        }
        if (!(w.size() == 3 && w[0] == "stem" && Number(w[2], &n)))
            return bad("\"scalar NAME LENGTH\", \"stem NAME. ELEMENTS\" or \"end VARIABLES STEMS\" was expected");
        e.stem = true;
        e.name = w[1];
        StemValue &v = e.stemValue;
        // From here the code reads one header ahead, because only its first word tells whether the
        // optional count or default is present.
        bool more = in.Header(&w);
        if (more && !w.empty() && w[0] == "count") {
            if (!value("count", &v.count)) return false;
            v.hasCount = true;
            more = in.Header(&w);
        }
        if (more && !w.empty() && w[0] == "default") {
            if (!value("default", &v.defaultValue)) return false;
            v.hasDefault = true;
            more = in.Header(&w);
        }
        // With too few elements, the next record's header fails the "element" check; with too
        // many, the surplus one is handed back and refused by the outer loop.
        for (uint64_t i = 0; i < n; ++i) {
            if (!more) return bad("the file ends inside stem " + e.name);
            v.elements.emplace_back();
            if (!value("element", &v.elements.back())) return false;
            more = in.Header(&w);
        }
        if (!more) return bad("the file ends before its \"end\" line (it is cut short)");
        // The header read ahead belongs to the next record or is the end line, so the outer loop
        // must see it again.
        in.Unread();
        entries->push_back(std::move(e));
        ++stems;
    }
}
