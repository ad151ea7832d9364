// What an engine keeps for the pool's front (pool_front.cpp): a small store
// of names and stems, with no exceptions across it. A call of KvSave or
// KvLoad is an object of the engine's own (StoreSaveCall, StoreLoadCall)
// that the front calls; the operations on the whole pool are a table of
// functions (PoolStore).
//
// The front owns everything a script sees: the argument rules, the trace
// lines that every engine writes alike, the walk over the name list, the
// name limits and the result strings. A store only keeps values. Each of its
// operations says how it went in a StoreOutcome, and the front answers from
// it; where a value was fetched or set, the store reports the name and the
// numbers the trace line shows (a StoreValue) and the front writes the line.
//
// A call of KvSave or KvLoad is begin, the call's operations for its words,
// End. A store may ask for the whole walk again (a transaction on a server
// that must be sent once more): End answers Again and the front walks the
// list from its start, after which End is asked again. The listing of the
// whole pool and the clear are single operations.
//
// Shared memory hands the interpreter its entries where they lie: the
// fetch and the set stay inside the store, the front only asks for them.
#pragma once

#include "pool/pool_names.h"

#include <rexxsaa.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <sys/types.h>
#include <string>
#include <vector>

enum class StoreAnswer : uint8_t {
    Ok,
    NoValue,       // a save: the variable had no value and left the pool
    Missing,       // a load: the pool holds no such name, or no such stem
    NoPool,        // no pool: traced "Get error for shared memory: code", answers "2"
    NoMemory,      // answers "2" (the store traced why, when there was a why)
    Code,          // answers code in decimal
    Rejected,      // the interpreter refused a fetch or a set: code is its return
    Stop,          // the store cannot go on and will say why at end; no answer yet
    WrongCall,     // the front refused the call or a name: answers "4"
};

struct StoreOutcome {
    StoreAnswer answer = StoreAnswer::Ok;
    unsigned long code = 0;
};

// A value that went between the interpreter and the store, for the trace
// line "NAME = |VALUE|, Length = length,capacity".
struct StoreValue {
    const char *name = "";
    const char *value = "";
    size_t shown = 0;            // the value's bytes before a NUL
    unsigned long length = 0;
    unsigned long capacity = 0;
    // A load: the entry is a stem's count that saved elements.
    bool counts = false;
    // A refused request of one variable: length and capacity are its
    // block's shvvaluelen and shvvalue.strlength. A refused chain of a
    // stem's elements: its first block, to name each truncated element.
    PSHVBLOCK refused = nullptr;
};

enum class StoreEnd : uint8_t {
    Kept,    // what the call did stands; the front answers from its walk
    Lost,    // nothing of the call was kept: answers "2"
    Again,   // walk the list again, then ask end again
    Untold,  // whether the call was kept cannot be told: answers kResultUntold
};

// The answer of a save or a clear whose outcome cannot be told (a server
// that stopped answering before it said): OS/2's ERROR_TIMEOUT, which these
// functions answer for nothing else. "2" stays "not applied".
constexpr unsigned long kResultUntold = 640;

// The pool as a tool lists it (korvane-pool).
struct ListedVariable {
    std::string name;
    uint64_t length = 0;       // the value's length
    std::string head;          // its first bytes
};

struct ListedStem {
    std::string prefix;                // the stem's name with its period
    uint64_t elements = 0;
    std::vector<std::string> heads;    // the first elements' first bytes
};

struct PoolListing {
    std::vector<ListedVariable> scalars;   // in the pool's order
    std::vector<ListedStem> stems;
    uint32_t scalarSegments = 0;           // shared memory: its segments
    uint32_t stemSegments = 0;
    uint64_t bytes = 0;                    // segments' sizes, or on a server the values'
    std::string server;                    // a pool on a server: the server and its key prefix
};

enum class ListResult : uint8_t { Read, NoPool, Failed, Unreachable };

// Why the last call of this thread answered "2", on a server: it could not
// be reached, or it failed (with the line traced); None when it answered.
enum class StoreTrouble : uint8_t { None, Unreachable, Failed };

// One call of KvSave or KvLoad: the engine's own object, which the front
// holds and calls directly. begin makes it in the room the front gives
// (StoreCallRoom, on the front's stack: no allocation, no state left in
// the thread), and it goes, with whatever it holds of the pool, when the
// room closes after end.
struct StoreCall {
    virtual ~StoreCall() = default;
    // The call's end: walk is how the walk ended (Ok, or the answer of the
    // step that stopped it).
    virtual StoreEnd End(const StoreOutcome &walk) = 0;
};

// KvSave, one unit per word: a simple name; or a stem reference, whose
// count S.0 comes first (its value reported for the front to read the
// element count), then its elements (count > 0 only; the front has checked
// their names' length), then its own value S.; EndUnit closes the unit once
// all of it went well.
struct StoreSaveCall : StoreCall {
    virtual StoreOutcome SaveName(const char *name, StoreValue *v) = 0;
    virtual StoreOutcome SaveCount(const char *prefix, size_t prefixLength, StoreValue *v) = 0;
    virtual StoreOutcome SaveElements(const char *prefix, size_t prefixLength, int32_t elements, StoreValue *v) = 0;
    virtual StoreOutcome SaveDefault(const char *prefix, size_t prefixLength, StoreValue *v) = 0;
    virtual void EndUnit() = 0;
};

// KvLoad: one name set in the caller (exactly; or, with stem set, the
// stem's count S.0, else the first name that begins with the prefix), and
// a stem's elements in one request.
struct StoreLoadCall : StoreCall {
    virtual StoreOutcome LoadName(const char *word, bool stem, StoreValue *v) = 0;
    virtual StoreOutcome LoadElements(const char *prefix, size_t prefixLength, StoreValue *v) = 0;
};

// Room for one call's object. An engine's call type must fit (each engine
// checks it where it makes the call); the room destroys the call at Close
// or when it goes.
class StoreCallRoom {
public:
    static constexpr size_t kBytes = 1024;
    StoreCallRoom() = default;
    StoreCallRoom(const StoreCallRoom &) = delete;
    StoreCallRoom &operator=(const StoreCallRoom &) = delete;
    ~StoreCallRoom() { Close(); }

    template <typename Call>
    Call *Make() {
        static_assert(sizeof(Call) <= kBytes, "a store's call outgrew StoreCallRoom::kBytes");
        static_assert(alignof(Call) <= alignof(std::max_align_t));
        Close();
        Call *c = new (bytes_) Call();
        call_ = c;
        return c;
    }
    void Close() {
        if (!call_) return;
        call_->~StoreCall();
        call_ = nullptr;
    }

private:
    alignas(std::max_align_t) unsigned char bytes_[kBytes];
    StoreCall *call_ = nullptr;
};

// Each store fills its table by the fields' names (a slot left out or
// swapped is seen at once), so every slot but `keeping` is set.
struct PoolStore {
    const char *name;   // "shared memory", "redis"
    bool onServer;      // the pool is kept by a server and outlives every process

    // Open a call in room: on shared memory the lock and the chains, on a
    // server the connection (and for a load the reading of every name its
    // list asks for, as the front reads the list: pool_names.h). Null with *out saying why (and room closed) when the call
    // cannot go on.
    StoreSaveCall *(*beginSave)(StoreCallRoom &room, StoreOutcome *out);
    StoreLoadCall *(*beginLoad)(StoreCallRoom &room, const ListNames &names, StoreOutcome *out);

    // KvDispVars, KvClearVars.
    StoreOutcome (*dump)();
    StoreOutcome (*clear)();

    // The pool's step of KvDropFuncs.
    void (*drop)();

    // korvane-pool: the whole pool read at one instant; problem says why not.
    ListResult (*list)(size_t headBytes, size_t headElements, PoolListing *out, std::string *problem);
    StoreTrouble (*trouble)(std::string *line);
    // The longest value of one simple name the store can keep.
    uint64_t (*largestValue)();
    // A pool that lives as long as processes hold it; null on a server,
    // which keeps the pool itself (PoolKeeping).
    const struct PoolKeeping *keeping;
};

// The operations of a pool that processes hold: become its keeper (0, 170
// when another keeper lives, or another code), the pids of its holders (at
// most max; how many there are), the keeper's pid (0 when none lives), and
// end this process's hold (true when it was the last and the pool is gone).
struct PoolKeeping {
    unsigned long (*keep)();
    size_t (*holders)(pid_t *pids, size_t max);
    pid_t (*keeper)();
    bool (*leave)();
};
