#include "bridge/variable_pool.h"

#include "platform/syscalls.h"

#include <cerrno>

namespace {

// A planned fault of the request: every block answers with its code, as the
// interpreter answers a request it cannot carry out.
ULONG RefuseRequest(PSHVBLOCK chain, ULONG code) {
    for (PSHVBLOCK b = chain; b; b = b->shvnext) b->shvret = static_cast<UCHAR>(code);
    return code;
}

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

ULONG CallVariablePool(PSHVBLOCK chain) {
    if (SysFaultDue(Sys::rexx_request)) return RefuseRequest(chain, static_cast<ULONG>(errno));
    ULONG rc = RexxVariablePool(chain);
    SysPassPoint(Sys::rexx_answer);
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
