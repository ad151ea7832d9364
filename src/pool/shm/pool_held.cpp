/*
 * Ties the pool lock and the chain references to one object's life. The constructor locks, then
 * attaches or creates the scalar chain, and unlocks at once if neither works. The destructor gives
 * references back first and the lock last, because the chains are walked only under the lock.
 */
#include "pool/shm/pool_held.h"

#include "frame/trace.h"

HeldPool::HeldPool(IfAbsent absent) {
    if (APIRET rc = LockPool(&call.lock)) {
        opened_ = {StoreAnswer::Code, rc};
        return;
    }
    locked_ = true;
    code_ = ERROR_FILE_NOT_FOUND;
    switch (AttachChain(pool::kScalarBase, &call.scalar, nullptr, &code_)) {
    case AttachResult::Attached: return;
    case AttachResult::Absent:
        if (absent == IfAbsent::Create) {
            if (CreatePoolSegment(&call)) return;
            opened_ = {StoreAnswer::NoMemory, 0};
            break;
        }
        absent_ = true;
        opened_ = {StoreAnswer::NoPool, code_};
        break;
    case AttachResult::FirstFailed: opened_ = {StoreAnswer::NoPool, code_}; break;
    case AttachResult::LaterFailed: opened_ = {StoreAnswer::NoMemory, 0}; break;
    }
    // Nothing of the chain is held.
    UnlockPool(&call.lock, false);
    locked_ = false;
}

HeldPool::~HeldPool() {
    if (!locked_) return;
    if (!released_) ReleasePoolChains(call.scalar.first, call.stem.first, kept_ ? floor_ : 1);
    UnlockPool(&call.lock, kept_);
}

bool HeldPool::AttachStems() {
    if (call.stem.first) return true;
    if (AttachChain(pool::kStemBase, &call.stem, &call.scalar, &code_) !=
        AttachResult::LaterFailed)
        return true;
    // The failed attach gave back the scalar chain's references too, so the destructor only
    // unlocks.
    released_ = true;
    return false;
}
