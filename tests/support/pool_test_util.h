// Looking into the pool from a test: segments by name, the scalar chain's
// entries, and a few REXX snippets the pool tests share.
#pragma once

#include "session_objects.h"

#include "frame/entry.h"
#include "platform/names.h"
#include "platform/services.h"
#include "pool/shm/pool_core.h"
#include "pool/shm/pool_layout.h"
#include "rexx_harness.h"
#include "trace_capture.h"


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

inline std::vector<POOLENTRY *> ScalarEntries(POOLSEG *seg000) {
    std::vector<POOLENTRY *> out;
    for (POOLENTRY *e = seg000->firstEntry; e && out.size() < 100000; e = NextEntry(e)) out.push_back(e);
    return out;
}

inline POOLENTRY *FindEntry(POOLSEG *seg000, const std::string &name) {
    for (POOLENTRY *e : ScalarEntries(seg000))
        if (!EntryIsFree(e) && name == e->name) return e;
    return nullptr;
}

inline std::string Value(const POOLENTRY *e) { return std::string(EntryValue(e), e->shv.shvvalue.strlength); }

inline char *Addr(POOLSEG *s, size_t offset) { return reinterpret_cast<char *>(s) + offset; }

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

// Destroys the pool from the test (as a clear does), so each test starts without one.
inline void DestroyPool() { Rexx("return KvClearVars()"); }

}  // namespace pooltest
