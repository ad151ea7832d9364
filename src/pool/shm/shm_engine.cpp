/*
 * Routes save, load, display and clear calls to their shared-memory handlers through one constant
 * table.
 */
#include "pool/shm/shm_engine.h"

#include "pool/shm/pool_drop.h"

namespace {

// A kind without a case returns with retstr untouched.
void Call(PoolCallKind kind, ULONG argc, PRXSTRING argv, PRXSTRING retstr) {
    switch (kind) {
    case PoolCallKind::Save: ShmSave(argc, argv, retstr); return;
    case PoolCallKind::Load: ShmLoad(argc, argv, retstr); return;
    case PoolCallKind::Display: ShmDisplay(argc, argv, retstr); return;
    case PoolCallKind::Clear: ShmClear(argc, argv, retstr); return;
    }
}

// Matched by position: keep PoolEngine's order.
const PoolEngine kSharedMemory{"shared memory", Call, DropPoolReferences, false};

}  // namespace

const PoolEngine &SharedMemoryEngine() { return kSharedMemory; }
