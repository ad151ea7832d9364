#include "pool_snapshot.h"

#include "pool/pool_engine.h"

SnapshotResult ReadPoolSnapshot(size_t headBytes, size_t headElements, PoolSnapshot *out,
                                std::string *problem) {
    *out = PoolSnapshot{};
    const PoolStore *store = CurrentStore();
    if (!store) {   // the setting chose no engine: the shared memory is not the scripts' pool
        *problem = PoolEngineProblem();
        return SnapshotResult::Failed;
    }
    return store->list(headBytes, headElements, out, problem);
}

PoolTrouble LastPoolTrouble(std::string *line) {
    line->clear();
    const PoolStore *store = CurrentStore();
    return store ? store->trouble(line) : PoolTrouble::None;
}
