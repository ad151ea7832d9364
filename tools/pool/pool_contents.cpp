/*
 * Merges the flat names of a snapshot into one entry per simple variable and one per stem.
 * ReadPoolEntries takes the snapshot and turns a failed reading into a message and an exit code;
 * PoolEntries does the merging. A stem's count and own value come among the scalars and its
 * elements apart, and they meet in one entry through the prefix.
 */
#include "pool_contents.h"

#include "exit_codes.h"
#include "tool_messages.h"

#include <map>
#include <string>

std::vector<PoolEntry> PoolEntries(const PoolSnapshot &s) {
    std::vector<PoolEntry> entries;
    std::map<std::string, size_t> stems;   // prefix -> entry
    auto stemEntry = [&](const std::string &prefix) -> PoolEntry & {
        // The map keeps an index, not a pointer, since entries may move as it grows; the returned
        // reference is good only until another entry is added.
        auto [it, added] = stems.emplace(prefix, entries.size());
        if (added) {
            entries.emplace_back();
            entries.back().name = prefix;
            entries.back().stem = true;
        }
        return entries[it->second];
    };
    for (const SnapshotEntry &e : s.scalars) {
        const size_t period = e.name.find('.');
        if (period == std::string::npos) {
            PoolEntry p;
            p.name = e.name;
            p.value = e.head;
            p.length = e.length;
            entries.push_back(std::move(p));
            continue;
        }
        StemValue &v = stemEntry(e.name.substr(0, period + 1)).stemValue;
        // A period at the end, as in A., marks the stem's own value; any other tail, as in A.0, is
        // taken as the count.
        if (period + 1 == e.name.size()) {
            v.hasDefault = true;
            v.defaultValue = e.head;
        } else {
            v.hasCount = true;
            v.count = e.head;
        }
    }
    for (const SnapshotStem &st : s.stems) {
        PoolEntry &p = stemEntry(st.prefix);
        p.length = st.elements;
        p.stemValue.elements = st.heads;
    }
    return entries;
}

int ReadPoolEntries(size_t headBytes, size_t headElements, PoolSnapshot *s, std::vector<PoolEntry> *entries,
                    bool noPoolIsEmpty) {
    std::string problem;
    switch (ReadPoolSnapshot(headBytes, headElements, s, &problem)) {
    case SnapshotResult::NoPool:
        if (noPoolIsEmpty) break;
        return Say(kExitNoPool, NoPoolMessage());
    case SnapshotResult::Failed: return Say(kExitFailed, "cannot read the pool: " + problem);
    case SnapshotResult::Unreachable: return Say(kExitUnreachable, problem);
    case SnapshotResult::Read: break;
    }
    *entries = PoolEntries(*s);
    return kExitOk;
}
