// One call's hold on the pool: the lock and the scalar chain taken when the
// object is made (or at Open), the lock released when it goes, on every way
// out. A call that ends well says so (Keep); any other end is an error exit
// (failures of the unlock not traced). A call takes no reference of its own
// on segments: the pool's holders keep them.
#pragma once

#include "pool/pool_store.h"
#include "pool/shm/pool_core.h"

class HeldPool {
public:
    enum class IfAbsent { Refuse, Create };
    // Read: the lock shared with other readers (loads, displays, listings),
    // which change nothing in the pool. Write: the lock alone.
    enum class Access { Read, Write };
    explicit HeldPool(IfAbsent absent, Access access = Access::Write);
    // A load's hold: shared, and segment 000 alone mapped at first; the
    // others are mapped as its references reach them (pool_maps.h).
    struct Lazy {};
    HeldPool(IfAbsent absent, Lazy) : absentRule_(absent) {
        whole_ = false;
        Take(Access::Read);
    }
    // Made without the lock: Open() takes it later (a save fetches its
    // first value before it holds the pool).
    struct Later {};
    HeldPool(IfAbsent absent, Later) : absentRule_(absent), later_(true) {}
    // Takes the lock and the scalar chain of a hold made Later, once.
    const StoreOutcome &Open();
    bool IsOpen() const { return !later_; }
    ~HeldPool();
    HeldPool(const HeldPool &) = delete;
    HeldPool &operator=(const HeldPool &) = delete;

    // Ok when the lock and the scalar chain are held, else why not (the
    // object then holds nothing).
    const StoreOutcome &Opened() const { return opened_; }

    // A lazy hold met a segment that the chain names but that is gone: the
    // lock is taken again alone, and the chain mended and attached whole.
    // False when that could not be done (Opened() says why).
    bool Mend();

    // Attaches the stem chain, once. False when a segment of it could not be
    // had (traced).
    bool AttachStems();

    // The call ended well: the lock goes back with failures traced. When
    // the call destroyed the pool (a clear), this process's handle of the
    // lock goes too.
    void Keep(bool poolGone = false) {
        kept_ = true;
        poolGone_ = poolGone;
    }
    // The call is done with the pool before its end (a load that copied
    // what it reads): the lock goes now.
    void LetGoEarly();

    // Why a chain could not be attached: no pool at all, and the system's code.
    bool Absent() const { return absent_; }
    APIRET Code() const { return code_; }

    PoolCall call;

private:
    // Takes the lock and the scalar chain (the constructor's work, or Open's).
    void Take(Access access);
    StoreOutcome opened_;
    bool locked_ = false;
    bool repair_ = true;   // the lock is held alone: mending is allowed
    bool whole_ = true;    // every segment of the scalar chain is mapped at once
    IfAbsent absentRule_ = IfAbsent::Refuse;
    bool later_ = false;   // made Later and not opened yet
    bool kept_ = false;
    bool absent_ = false;
    APIRET code_ = 0;
    bool poolGone_ = false;
};
