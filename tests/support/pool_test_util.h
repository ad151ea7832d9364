// Looking into the pool from a test: segments by name, the scalar chain's
// records, a stem segment's values, and a few REXX snippets the pool tests share.
#pragma once

#include "session_objects.h"

#include "frame/entry.h"
#include "platform/names.h"
#include "platform/services.h"
#include "pool/shm/pool_core.h"
#include "pool/shm/pool_layout.h"
#include "rexx_harness.h"
#include "trace_capture.h"


#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

namespace pooltest {

// A segment seen by name for the length of a scope (one reference of the layer).
class Segment {
public:
    Segment(const char *base, uint32_t number) {
        char name[64];
        SegmentName(name, sizeof name, base, number);
        PVOID p = nullptr;
        rc_ = DosGetNamedSharedMem(&p, name, PAG_READ | PAG_WRITE);
        seg_ = rc_ == NO_ERROR ? static_cast<POOLSEG *>(p) : nullptr;
    }
    ~Segment() {
        if (seg_) DosFreeMem(seg_);
    }
    Segment(const Segment &) = delete;
    Segment &operator=(const Segment &) = delete;
    POOLSEG *operator->() const { return seg_; }
    POOLSEG *get() const { return seg_; }
    explicit operator bool() const { return seg_ != nullptr; }
    APIRET rc() const { return rc_; }

private:
    POOLSEG *seg_ = nullptr;
    APIRET rc_ = 0;
};

inline bool Exists(const char *base, uint32_t number) { return bool(Segment(base, number)); }

// The records of segment 000, in the pool's order (the index's own left out).
inline std::vector<PoolRecord *> ScalarRecords(POOLSEG *seg000) {
    std::vector<PoolRecord *> out;
    char *p = RecordsOf(seg000, true);
    while (p + pool::kRecordHeader <= FreeAt(seg000) && out.size() < 100000) {
        auto *r = reinterpret_cast<PoolRecord *>(p);
        if (r->size < pool::kRecordHeader) break;
        p += r->size;
        if (!(r->flags & pool::kRecordIndex)) out.push_back(r);
    }
    return out;
}

inline PoolRecord *FindEntry(POOLSEG *seg000, const std::string &name) {
    for (PoolRecord *r : ScalarRecords(seg000))
        if (RecordIsName(r) && name == RecordName(r)) return r;
    return nullptr;
}

inline std::string Value(const PoolRecord *r) { return std::string(RecordValue(r), r->valueLength); }

// The prefix and the values of a stem segment.
inline std::string StemPrefix(const POOLSEG *seg) { return std::string(StemOf(seg)->prefix, StemOf(seg)->prefixLength); }
inline std::vector<std::string> StemValues(POOLSEG *seg) {
    std::vector<std::string> out;
    char *p = ElementsOf(seg);
    for (uint64_t i = 0; i < StemOf(seg)->elements; ++i) {
        uint32_t length = 0;
        char *value = nullptr;
        p = ReadElement(p, &length, &value);
        out.emplace_back(value, length);
    }
    return out;
}

// The pool's own objects in /dev/shm (segments and journal), in bytes; with
// `all`, every object of the session's folder (spares, lock, table too).
inline long long PoolBytes(bool all = false) {
    long long total = 0;
    for (const std::string &name : SessionObjectsLeft()) {
        if (!all && name.find("SHAREMEM.") == std::string::npos) continue;
        struct stat st;
        if (stat(("/dev/shm/" + name).c_str(), &st) == 0) total += static_cast<long long>(st.st_blocks) * 512;
    }
    return total;
}

inline char *Addr(POOLSEG *s, size_t offset) { return reinterpret_cast<char *>(s) + offset; }

// The first line of a pool test's `regina` script: the pool's functions.
constexpr const char *kPoolPrologue =
    "call RxFuncAdd 'KvSave', 'Korvane', 'KvSave';"
    "call RxFuncAdd 'KvLoad', 'Korvane', 'KvLoad';"
    "call RxFuncAdd 'KvClearVars', 'Korvane', 'KvClearVars';"
    "call RxFuncAdd 'KvDispVars', 'Korvane', 'KvDispVars';\n";

// Runs REXX in this process; the program's result string.
inline std::string Rexx(const std::string &source) {
    RegisterLibraryFunctions();
    return RunRexx(source).result;
}

// The trace lines sent so far, without their header and line end.
inline std::vector<std::string> Lines(TraceCapture &trace) {
    std::vector<std::string> out;
    for (std::string t : trace.TakeTexts()) {
        if (t.size() && t[0] == '[') {
            size_t close = t.find("] ");
            if (close != std::string::npos) t = t.substr(close + 2);
        }
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        out.push_back(t);
    }
    return out;
}

inline bool HasLine(const std::vector<std::string> &lines, const std::string &text) {
    for (const std::string &line : lines)
        if (line == text) return true;
    return false;
}

// Destroys the pool from the test (as a clear does), so each test starts without one.
inline void DestroyPool() { Rexx("return KvClearVars()"); }

// A `regina` process runs the pool's prologue and body: what it said, its
// last newlines cut, or "exit N: " and its error output when it failed.
inline std::string ReginaSays(const std::string &body) {
    const ProcessOutcome out = RunReginaScript(std::string(kPoolPrologue) + body, {}, 60);
    std::string s = out.out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return out.exitCode == 0 ? s : "exit " + std::to_string(out.exitCode) + ": " + out.err;
}

}  // namespace pooltest
