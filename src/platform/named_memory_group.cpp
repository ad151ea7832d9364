// Named shared memory (promises in named_memory.h): joining and leaving the
// group of the session's holders, and who is in it. The group's records
// (ProcSlot::flags, the holder records of kGroupProc) and its reclaiming
// (ReclaimEnded, DropGroup) are in named_memory_table.cpp.
#include "platform/named_memory.h"

#include "platform/named_memory_internal.h"
#include "platform/process_info.h"

using namespace namedmem;

bool NamedMemoryHoldsGroup() {
    ProcessLock lock;
    // A process holds the group once it joined it in the session's table;
    // a child of fork (another pid in its slot) and a table that was
    // removed since (retired) are not that any more.
    return g_table && g_myProc >= 0 && !__atomic_load_n(&g_table->h.retired, __ATOMIC_ACQUIRE) &&
           g_table->procs[g_myProc].pid == static_cast<int32_t>(CurrentProcessId()) &&
           (g_table->procs[g_myProc].flags & kHoldsGroup);
}

APIRET NamedMemoryJoinGroup() {
    if (NamedMemoryHoldsGroup()) return NO_ERROR;
    TableLock table(false);
    if (table.rc() == ERROR_FILE_NOT_FOUND) return NO_ERROR;   // no segment lives: nothing to hold yet
    if (table.rc() != NO_ERROR) return table.rc();
    ProcSlot &me = g_table->procs[g_myProc];
    if (!(me.flags & kHoldsGroup)) {
        // Holders that all ended take the group's segments along first: a
        // newcomer never brings back a pool whose last holder is gone.
        ReclaimEnded();
        me.flags |= kHoldsGroup;
    }
    return NO_ERROR;
}

bool NamedMemoryLeaveGroup() {
    TableLock table(false);
    if (table.rc() != NO_ERROR) return false;
    g_table->procs[g_myProc].flags &= ~kHoldsGroup;
    const bool last = !GroupHeld();
    if (last) DropGroup(true);
    return last;
}

size_t NamedMemoryGroupHolders(pid_t *pids, size_t max) {
    TableLock table(false);
    if (table.rc() != NO_ERROR) return 0;
    ReclaimEnded();
    size_t n = 0;
    for (uint32_t i = 0; i < kMaxProcesses; ++i) {
        const ProcSlot &p = g_table->procs[i];
        if (p.pid == 0 || !(p.flags & kHoldsGroup)) continue;
        if (pids && n < max) pids[n] = p.pid;
        ++n;
    }
    return n;
}

uint64_t NamedMemoryEpoch() {
    ProcessLock lock;
    return g_table ? __atomic_load_n(&g_table->h.epoch, __ATOMIC_ACQUIRE) : 0;
}
