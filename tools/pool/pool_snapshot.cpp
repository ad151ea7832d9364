#include "pool_snapshot.h"

#include "pool/shm/pool_core.h"
#include "pool/pool_engine.h"
#ifdef KORVANE_HAVE_REDIS
#include "pool/redis/redis_pool.h"
#include "pool/redis/redis_trouble.h"
#endif

#include <algorithm>

namespace {

using namespace pool;

std::string Head(const POOLENTRY *e, size_t headBytes) {
    // An element's buffer is full when its value is; never read past it.
    const uint64_t n = std::min<uint64_t>(e->shv.shvvalue.strlength, headBytes);
    return std::string(EntryValue(e), n);
}

std::string Name(const POOLENTRY *e) {
    return std::string(e->name, std::min<size_t>(e->shv.shvname.strlength, kMaxNameLength));
}

SnapshotResult ReadServerSnapshot(size_t headBytes, size_t headElements, PoolSnapshot *out,
                                  std::string *problem) {
#ifdef KORVANE_HAVE_REDIS
    if (std::string(CurrentEngine().name) == "redis") {
        RedisPoolView view;
        switch (ReadWholeRedisPool(&view, problem)) {
        case ViewResult::NoPool: return SnapshotResult::NoPool;
        case ViewResult::Failed:
            return LastRedisTrouble(nullptr) == RedisTrouble::Unreachable ? SnapshotResult::Unreachable
                                                                          : SnapshotResult::Failed;
        case ViewResult::Read: break;
        }
        out->server = RedisSettings().server + " (keys " + RedisSettings().prefix + "...)";
        for (const auto &[name, value] : view.vars) {
            out->scalars.push_back({name, value.size(), value.substr(0, headBytes)});
            out->bytes += value.size();
        }
        for (const auto &[prefix, elements] : view.stems) {
            SnapshotStem stem;
            stem.prefix = prefix;
            stem.elements = elements.size();
            for (const std::string &e : elements) {
                if (stem.heads.size() < headElements) stem.heads.push_back(e.substr(0, headBytes));
                out->bytes += e.size();
            }
            out->stems.push_back(std::move(stem));
        }
        return SnapshotResult::Read;
    }
#else
    (void)headBytes;
    (void)headElements;
    (void)out;
#endif
    *problem = PoolEngineProblem();
    return SnapshotResult::Failed;
}

}  // namespace

SnapshotResult ReadPoolSnapshot(size_t headBytes, size_t headElements, PoolSnapshot *out,
                                std::string *problem) {
    *out = PoolSnapshot{};
    if (*PoolEngineProblem()) {   // the setting chose no engine: the shared memory is not the scripts' pool
        *problem = PoolEngineProblem();
        return SnapshotResult::Failed;
    }
    if (CurrentEngine().onServer) return ReadServerSnapshot(headBytes, headElements, out, problem);
    PoolCall c{};
    if (const APIRET rc = LockPool(&c.lock)) {
        *problem = "the pool lock could not be had (code " + std::to_string(rc) + ")";
        return SnapshotResult::Failed;
    }
    APIRET code = 0;
    const AttachResult scalar = AttachChain(kScalarBase, &c.scalar, nullptr, &code);
    if (scalar == AttachResult::Absent) {
        UnlockPool(&c.lock, false);
        return SnapshotResult::NoPool;
    }
    // On a failed attach AttachChain has given back what it took.
    if (scalar != AttachResult::Attached ||
        AttachChain(kStemBase, &c.stem, &c.scalar, &code) == AttachResult::LaterFailed) {
        UnlockPool(&c.lock, false);
        *problem = "a segment of the pool could not be had (code " + std::to_string(code) + ")";
        return SnapshotResult::Failed;
    }
    for (POOLSEG *seg = c.scalar.first; seg; seg = seg->next) {
        ++out->scalarSegments;
        out->bytes += seg->size;
    }
    for (const POOLENTRY *e = c.scalar.first->firstEntry; e; e = NextEntry(e))
        if (!EntryIsFree(e)) out->scalars.push_back({Name(e), e->shv.shvvalue.strlength, Head(e, headBytes)});
    for (POOLSEG *seg = c.stem.first; seg; seg = seg->next) {
        ++out->stemSegments;
        out->bytes += seg->size;
        SnapshotStem stem;
        const std::string first = Name(seg->firstEntry);
        stem.prefix = first.substr(0, first.find('.') + 1);
        for (const POOLENTRY *e = seg->firstEntry; e; e = NextEntry(e)) {
            if (stem.heads.size() < headElements) stem.heads.push_back(Head(e, headBytes));
            ++stem.elements;
        }
        out->stems.push_back(std::move(stem));
    }
    ReleasePoolChains(c.scalar.first, c.stem.first, 1);
    UnlockPool(&c.lock, true);
    return SnapshotResult::Read;
}

PoolTrouble LastPoolTrouble(std::string *line) {
    line->clear();
#ifdef KORVANE_HAVE_REDIS
    if (std::string(CurrentEngine().name) == "redis") {
        switch (LastRedisTrouble(line)) {
        case RedisTrouble::None: return PoolTrouble::None;
        case RedisTrouble::Unreachable: return PoolTrouble::Unreachable;
        case RedisTrouble::Refused:
        case RedisTrouble::Failed: return PoolTrouble::Failed;
        }
    }
#endif
    return PoolTrouble::None;
}
