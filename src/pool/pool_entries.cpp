// The pool's entry points. Each hands its whole call to the engine chosen
// for this process (pool_engine.h); the engine checks the arguments, writes
// the trace lines and answers.
#include "frame/entry.h"
#include "frame/registration.h"
#include "pool/pool_engine.h"

KV_ENTRY(KVSAVE) {
    CurrentEngine().call(PoolCallKind::Save, argc, argv, retstr);
    return 0;
}

KV_ENTRY(KVLOAD) {
    CurrentEngine().call(PoolCallKind::Load, argc, argv, retstr);
    return 0;
}

KV_ENTRY(KVDISPVARS) {
    CurrentEngine().call(PoolCallKind::Display, argc, argv, retstr);
    return 0;
}

KV_ENTRY(KVCLEARVARS) {
    CurrentEngine().call(PoolCallKind::Clear, argc, argv, retstr);
    return 0;
}

namespace {

void DropPoolStep() { CurrentEngine().drop(); }

}  // namespace

// KvDropFuncs, in the frame below, runs this step; installing it when the
// library is loaded keeps the frame free of any dependency on the pool.
[[maybe_unused]] const bool kDropStepInstalled = (InstallDropStep(DropPoolStep), true);
