// KvDecode: packs the six-bit characters of a variable's value into bytes,
// in place: every four characters (codes 0 to 63) become three bytes.
#include "bridge/variable_pool.h"
#include "frame/entry.h"
#include "frame/results.h"
#include "frame/trace.h"
#include "frame/trace_texts.h"

#include <cstddef>
#include <cstdint>

namespace {

constexpr size_t kValueSize = 256;

// Decodes the leading run of characters below 64 (at most `length`) over the
// start of the buffer; returns the number of bytes.
size_t SixBitDecode(unsigned char *buf, size_t length) {
    uint32_t bits = 0;
    int held = 0;
    size_t out = 0;
    for (size_t i = 0; i < length && buf[i] < 64; ++i) {
        bits = (bits << 6) | buf[i];
        held += 6;
        if (held >= 8) {
            held -= 8;
            buf[out++] = static_cast<unsigned char>(bits >> held);   // out < i: already read
            bits &= (1u << held) - 1;
        }
    }
    return out;
}

}  // namespace

KV_ENTRY(KVDECODE) {
    if (argc != 1 || !argv[0].strptr) {
        ResultWrongCall(retstr);
        return 0;
    }
    char value[kValueSize];
    SHVBLOCK req;
    VariableRequest(&req, RXSHV_FETCH, argv[0].strptr, argv[0].strlength, value, kValueSize);
    ULONG rc = CallVariablePool(&req);
    if (PoolRequestFailed(rc)) {
        TracePrintf("Retrieving %s\n", argv[0].strptr);
        TracePrintf("RexxVarPool (Fetch) Return: %x\n", static_cast<unsigned>(rc));
        ResultCode(retstr, static_cast<long>(PoolFailureCode(rc)));
        return 0;
    }
    // The value's length as the fetch reports it; never beyond what was stored.
    size_t length = req.shvvaluelen;
    if (req.shvvalue.strlength < length) length = req.shvvalue.strlength;
    if (length > kValueSize) length = kValueSize;
    const size_t decoded = SixBitDecode(reinterpret_cast<unsigned char *>(value), length);

    VariableRequest(&req, RXSHV_SET, argv[0].strptr, argv[0].strlength, value, decoded);
    rc = CallVariablePool(&req);
    if (PoolRequestFailed(rc)) {
        TracePrintf("RexxVarPool (Set) Return: %x\n", static_cast<unsigned>(rc));
        if (rc & RXSHV_TRUNC)
            TraceValueTooLong(argv[0].strptr, req.shvvaluelen, req.shvvalue.strlength);
        ResultCode(retstr, static_cast<long>(PoolFailureCode(rc)));
        return 0;
    }
    ResultZero(retstr);
    return 0;
}
