// KvDispVars' lines of one chain, written here for every store (and for a
// stem's elements after its load or save, while a trace reader is there).
// A store hands the chain's places in order, each a variable or (shared
// memory) a free record with its place; the lines, the chain's head and
// each line's next place are worked out here. A store in memory gives
// addresses as places, a server's store positions 1, 2, ...
#pragma once

#include <string>

class ChainDump {
public:
    ChainDump() = default;
    ChainDump(const ChainDump &) = delete;
    ChainDump &operator=(const ChainDump &) = delete;

    // A variable: its name, its value (shown up to its first NUL) and its place.
    void Name(const char *name, const char *value, unsigned long length, unsigned long at);
    // A free record: its place and its room.
    void Free(unsigned long at, unsigned long room);
    // The chain's last line (a chain with no place shows a head of 0).
    void End();

    // KvDispVars shows its stems one after another, a blank line between
    // two: a store says when the next one begins.
    static void NextStem(bool first);

private:
    // Each line names the next place, so a place is written once the next
    // one (or the end) is known; a name that the store builds in a buffer of
    // its own is copied.
    void Place(unsigned long at);
    bool started_ = false, pending_ = false, pendingFree_ = false;
    std::string name_;
    const char *value_ = nullptr;
    unsigned long length_ = 0, at_ = 0;
};
