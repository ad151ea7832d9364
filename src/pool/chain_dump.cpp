/*
 * Prints a chain's lines one call late: Name and Free record a place, and the next call, or End,
 * has Place write it with the following place as its link.
 */
#include "pool/chain_dump.h"

#include "frame/trace.h"
#include "frame/trace_texts.h"

void ChainDump::NextStem(bool first) {
    if (!first) TracePrintf("\n");
}

void ChainDump::Place(unsigned long at) {
    if (!started_) {
        started_ = true;
        TraceChainHead(at);
    }
    if (!pending_) return;
    if (pendingFree_) TraceChainFree(at_, length_, at);
    else TraceChainEntry(name_.c_str(), value_, length_, at_, at);
    pending_ = false;
}

void ChainDump::Name(const char *name, const char *value, unsigned long length, unsigned long at) {
    Place(at);
    name_.assign(name);
    // Only the pointer is kept, so the value must stay readable until the next Name, Free or End.
    value_ = value;
    length_ = length;
    at_ = at;
    pending_ = true;
    pendingFree_ = false;
}

void ChainDump::Free(unsigned long at, unsigned long room) {
    Place(at);
    length_ = room;
    at_ = at;
    pending_ = true;
    pendingFree_ = true;
}

void ChainDump::End() { Place(0); }
