#include "bridge/variable_pool.h"

namespace {

VariablePoolHook g_hook = nullptr;

// Asks the interpreter for the value's real length by fetching it once more
// into storage of its own, then gives that storage back.
bool FullLength(const SHVBLOCK &block, ULONG &length) {
    SHVBLOCK probe{};
    probe.shvnext = nullptr;
    probe.shvname = block.shvname;
    probe.shvnamelen = block.shvnamelen;
    probe.shvvalue.strptr = nullptr;
    probe.shvvalue.strlength = 0;
    probe.shvvaluelen = 0;
    probe.shvcode = RXSHV_FETCH;
    probe.shvret = 0;
    ULONG rc = RexxVariablePool(&probe);
    if (probe.shvvalue.strptr) {
        length = probe.shvvalue.strlength;
        RexxFreeMemory(probe.shvvalue.strptr);
        return (rc & (RXSHV_BADN | RXSHV_MEMFL | RXSHV_BADF)) == 0;
    }
    return false;
}

}  // namespace

void SetVariablePoolHook(VariablePoolHook hook) { g_hook = hook; }

ULONG CallVariablePool(PSHVBLOCK chain) {
    if (g_hook) g_hook(chain, false);
    ULONG rc = RexxVariablePool(chain);
    if (g_hook) g_hook(chain, true);
    if (!(rc & RXSHV_TRUNC)) return rc;

    ULONG combined = 0;
    for (PSHVBLOCK b = chain; b; b = b->shvnext) {
        if ((b->shvret & RXSHV_TRUNC) && b->shvcode == RXSHV_FETCH && b->shvvalue.strptr) {
            const ULONG capacity = b->shvvaluelen;
            ULONG length = 0;
            if (FullLength(*b, length)) {
                b->shvvaluelen = length;
                if (length <= capacity) {
                    b->shvret = static_cast<UCHAR>(b->shvret & ~RXSHV_TRUNC);
                    b->shvvalue.strlength = length;
                }
            }
        }
        combined |= b->shvret;
    }
    return combined;
}

ULONG FreeInterpreterValue(void *value) {
    if (!value) return 0;
    return RexxFreeMemory(value);
}
