#include "pool/shm/pool_held.h"

#include "frame/trace.h"
#include "frame/trace_texts.h"
#include "pool/shm/pool_journal.h"
#include "pool/shm/pool_records.h"

const StoreOutcome &HeldPool::Open() {
    if (!later_) return opened_;
    later_ = false;
    Take(Access::Write);
    return opened_;
}

HeldPool::HeldPool(IfAbsent absent, Access access) : absentRule_(absent) { Take(access); }

void HeldPool::Take(Access access) {
    bool shared = access == Access::Read;
    AttachResult attached;
    for (;;) {
        if (APIRET rc = LockPool(&call.lock, shared)) {
            opened_ = {StoreAnswer::Code, rc};
            return;
        }
        locked_ = true;
        repair_ = call.lock.exclusive;
        code_ = ERROR_FILE_NOT_FOUND;
        // A reader finds the journal clean and the chains whole, unless a
        // process died in a way only an owner can mend: it asks again, alone.
        UndoJournal journal;
        const bool clean = repair_ || !journal.Attach(false) || !journal.Dirty();
        attached = clean ? AttachChain(pool::kScalarChain, &call.scalar, &code_, repair_, whole_ || repair_)
                         : AttachResult::NeedsRepair;
        if (attached != AttachResult::NeedsRepair) break;
        UnlockPool(&call.lock, false);
        locked_ = false;
        shared = false;
    }
    switch (attached) {
    case AttachResult::Attached: return;
    case AttachResult::Absent:
        if (absentRule_ == IfAbsent::Create) {
            if (CreatePoolSegment(&call)) return;
            opened_ = {StoreAnswer::NoMemory, 0};
            break;
        }
        absent_ = true;
        opened_ = {StoreAnswer::NoPool, code_};
        break;
    case AttachResult::FirstFailed: opened_ = {StoreAnswer::NoPool, code_}; break;
    case AttachResult::LaterFailed:
    case AttachResult::NeedsRepair: opened_ = {StoreAnswer::NoMemory, 0}; break;
    }
    // Nothing of the chain is held.
    UnlockPool(&call.lock, false);
    locked_ = false;
    // Without a pool there is nothing to hold: the lock goes with it.
    ClosePoolLock();
}

HeldPool::~HeldPool() {
    if (!locked_) return;
    UnlockPool(&call.lock, kept_);
    if (kept_ && poolGone_) ClosePoolLock();   // the pool is gone for everyone
}

bool HeldPool::AttachStems() {
    if (call.stem.first) return true;
    const AttachResult r = AttachChain(pool::kStemChain, &call.stem, &code_, repair_);
    if (r == AttachResult::NeedsRepair) {
        // A stem segment vanished under a reader: an owner's next call mends the chain.
        TraceGetError(ERROR_FILE_NOT_FOUND);
        code_ = ERROR_FILE_NOT_FOUND;
        return false;
    }
    return r != AttachResult::LaterFailed;
}

bool HeldPool::Mend() {
    if (locked_) UnlockPool(&call.lock, false);
    locked_ = false;
    call = PoolCall{};
    opened_ = {};
    whole_ = true;
    Take(Access::Write);
    return opened_.answer == StoreAnswer::Ok;
}

void HeldPool::LetGoEarly() {
    if (!locked_) return;
    UnlockPool(&call.lock, true);
    locked_ = false;
}
