// KvSort: sorts the elements STEM.1 to STEM.n of the caller's stem by the
// text in a range of columns, and stores them back with one request.
#include "util/sort.h"
#include "util/sort_storage.h"

#include "bridge/variable_pool.h"
#include "frame/entry.h"
#include "frame/number.h"
#include "frame/results.h"
#include "frame/trace.h"
#include "frame/trace_texts.h"
#include "platform/memory_limit.h"
#include "platform/services.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

constexpr int32_t kDefaultLength = 256;
constexpr size_t kNameSize = 256;   // 255 characters and the NUL
constexpr size_t kCountSize = 256;  // room for the count variable's value
// FetchElement's answer when the storage cannot take a value.
constexpr ULONG kNoMemory = ~ULONG{0};

// Fetches one variable into value, `room` bytes; the interpreter's code.
// On success the block's shvvalue is the value as fetched; on truncation
// its shvvaluelen is the value's full length (the bridge sees to that).
// The buffer is not cleared first: nothing reads a byte behind the length
// the interpreter gave.
ULONG Fetch(SHVBLOCK &b, char *name, size_t nameLength, char *value, size_t room) {
    VariableRequest(&b, RXSHV_FETCH, name, nameLength, value, room);
    const ULONG rc = CallVariablePool(&b);
    if (!PoolRequestFailed(rc)) b.shvvalue.strlength = std::min<size_t>(b.shvvalue.strlength, room);
    return rc;
}

// A fetch that failed: traced, and its code for the answer.
ULONG FetchFailed(const SHVBLOCK &b, ULONG rc) {
    TraceVariablePoolReturn(rc);
    if (rc & RXSHV_TRUNC) TraceValueTooLong(b.shvname.strptr, b.shvvaluelen, b.shvvalue.strlength);
    return PoolFailureCode(rc);
}

// Only truncation: the value is longer than the room it had.
bool OnlyTruncated(const SHVBLOCK &b, ULONG rc, size_t room) {
    return (rc & (RXSHV_BADN | RXSHV_MEMFL | RXSHV_BADF)) == 0 && (rc & RXSHV_TRUNC) && b.shvvaluelen > room;
}

// Fetches element b into the values of the storage, whatever its length:
// first into the room the values have where they go on, which holds most
// values whole; a longer one, whose length the first fetch told, once more
// into room of its size (one byte more, so that it is not taken for cut).
// 0, or the code to answer.
ULONG FetchElement(SortStorage &work, SHVBLOCK &b, char *name, size_t nameLength) {
    char *value = nullptr;
    size_t room = 0;
    if (ValueRoom(work, kSortValueSize, &value, &room)) return kNoMemory;
    ULONG rc = Fetch(b, name, nameLength, value, room);
    if (OnlyTruncated(b, rc, room)) {
        const size_t full = b.shvvaluelen;
        if (full == SIZE_MAX || ValueRoom(work, full + 1, &value, &room)) return kNoMemory;
        rc = Fetch(b, name, nameLength, value, room);
    }
    if (PoolRequestFailed(rc)) return FetchFailed(b, rc);
    KeepValue(work, value, b.shvvalue.strlength);
    return 0;
}

// The block becomes a set request of its whole value, as fetched.
void PrepareStore(SHVBLOCK &b, SHVBLOCK *next) {
    b.shvnext = next;
    b.shvvaluelen = b.shvvalue.strlength;
    b.shvcode = RXSHV_SET;
    b.shvret = 0;
}

void AnswerNoMemory(PRXSTRING retstr, APIRET rc) {
    TraceAllocError(static_cast<long>(rc));
    ResultNoMemory(retstr);
}

}  // namespace

KV_ENTRY(KVSORT) {
    const char *stem = ArgText(argc, argv, 0);
    if (argc < 1 || argc > 4 || !stem || !*stem) {
        ResultWrongCall(retstr);
        return 0;
    }

    int32_t length = kDefaultLength;
    if (const char *t = ArgText(argc, argv, 3)) ParseNumber(t, &length);
    int32_t first = 1;
    if (const char *t = ArgText(argc, argv, 2)) ParseNumber(t, &first);
    if (first < 1) first = 1;
    char order = 'A';
    if (const char *t = ArgText(argc, argv, 1))
        order = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));

    // An empty order gives NUL, which would cut the trace line there and
    // join the next one to it; any control character would break it. Such
    // an order shows as a blank; it sorts descending all the same.
    const unsigned char code = static_cast<unsigned char>(order);
    const char shown = code < 0x20 || code == 0x7F ? ' ' : order;
    TracePrintf("====> Sorting %s from %d for %d in %c order\n", stem, first, length, shown);

    // The head's name "STEM.0" and its NUL must fit the name buffer.
    const size_t stemLength = std::strlen(stem);
    const size_t prefixLength = stemLength + (stem[stemLength - 1] == '.' ? 0 : 1);
    if (prefixLength + 2 > kNameSize) {
        TracePrintf("Stem name %s is too long\n", stem);
        ResultWrongCall(retstr);
        return 0;
    }
    char prefix[kNameSize];
    for (size_t i = 0; i < stemLength; ++i)
        prefix[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(stem[i])));
    prefix[prefixLength - 1] = '.';

    SHVBLOCK head{};
    char headName[kNameSize], headValue[kCountSize];
    std::memcpy(headName, prefix, prefixLength);
    headName[prefixLength] = '0';
    headName[prefixLength + 1] = '\0';
    // A count is a few digits: a value too long for its room is refused as
    // the interpreter cut it.
    if (ULONG rc = Fetch(head, headName, prefixLength + 1, headValue, kCountSize); PoolRequestFailed(rc)) {
        ResultCode(retstr, static_cast<long>(FetchFailed(head, rc)));
        return 0;
    }
    // The count is read from the text of the value, as a string of its own.
    char countText[kCountSize + 1];
    const size_t countLength = strnlen(headValue, head.shvvalue.strlength);
    std::memcpy(countText, headValue, countLength);
    countText[countLength] = '\0';
    int32_t count = 0;
    if (!ParseNumber(countText, &count)) {
        TracePrintf("Invalid stem.0 value %s returned from Rexx Pool\n", countText);
        ResultWrongCall(retstr);
        return 0;
    }
    if (count < 2) {
        ResultZero(retstr);
        return 0;
    }
    if (prefixLength + DecimalDigits(static_cast<uint64_t>(count)) + 1 > kNameSize) {
        TracePrintf("Stem name %s is too long for %d elements\n", stem, count);
        ResultWrongCall(retstr);
        return 0;
    }
    // A count the system cannot hold is refused before the first element,
    // instead of taking the machine's memory. (A small sort's heap memory
    // answers for itself, without the system's report read first.)
    const uint64_t storageBytes = SortStorageBytes(count, prefixLength);
    if (storageBytes > kSortHeapUpTo && !PrivateMemoryCanHold(storageBytes)) {
        AnswerNoMemory(retstr, ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    SortStorage work;
    if (APIRET rc = ReserveSortStorage(work, count, prefixLength)) {
        AnswerNoMemory(retstr, rc);
        return 0;
    }

    // Element i is fetched by the request of place i, under the name that
    // place stores; its value goes behind the values before it.
    // The key never reads behind its last column: no text needs scanning
    // for a NUL beyond it.
    const size_t keyEnd = length < 1 ? 0 : static_cast<size_t>(first) + static_cast<size_t>(length) - 1;
    char *elementName = work.names;
    for (int32_t i = 1; i <= count; ++i) {
        std::memcpy(elementName, prefix, prefixLength);
        const size_t nameLength = prefixLength + WriteDecimal(elementName + prefixLength, static_cast<uint64_t>(i));
        elementName[nameLength] = '\0';
        SHVBLOCK &b = work.blocks[i - 1];
        if (ULONG rc = FetchElement(work, b, elementName, nameLength)) {
            if (rc == kNoMemory) AnswerNoMemory(retstr, ERROR_NOT_ENOUGH_MEMORY);
            else ResultCode(retstr, static_cast<long>(rc));
            return 0;
        }
        // While the value is in the cache: its key for the sort. The
        // comparison sees the text up to the first NUL; the store gives the
        // value back whole.
        const char *value = b.shvvalue.strptr;
        NoteSortKey(work.room, count, i - 1, value, strnlen(value, std::min<size_t>(b.shvvalue.strlength, keyEnd)),
                    first, length);
        elementName += nameLength + 1;
    }

    SortNotedKeys(work.room, work.order, count, order == 'A');

    // Place k takes the value of the element the sort put there; the room
    // holds the values in element order meanwhile. Where there is memory
    // for it, the values are copied in their new order, so that the store
    // reads them straight on; each is asked for a little ahead of its turn.
    auto *values = static_cast<RXSTRING *>(work.room);
    for (int32_t i = 0; i < count; ++i) values[i] = work.blocks[i].shvvalue;
    char *ordered = ReserveOrderedValues(work);
    constexpr int32_t kAhead = 16;
    for (int32_t k = 0; k < count; ++k) {
        if (k + kAhead < count) __builtin_prefetch(&values[work.order[k + kAhead]]);
        if (ordered && k + kAhead / 2 < count) __builtin_prefetch(values[work.order[k + kAhead / 2]].strptr);
        RXSTRING v = values[work.order[k]];
        if (ordered) {
            std::memcpy(ordered, v.strptr, v.strlength);
            v.strptr = ordered;
            ordered += v.strlength;
        }
        SHVBLOCK &b = work.blocks[k];
        b.shvvalue = v;
        PrepareStore(b, k + 1 < count ? &work.blocks[k + 1] : nullptr);
    }
    // The count variable first, set again to the value fetched for it.
    PrepareStore(head, &work.blocks[0]);

    const ULONG rc = CallVariablePool(&head);
    if (PoolRequestFailed(rc)) {
        AnswerPoolFailure(retstr, rc);
        return 0;
    }
    if (rc != 0) {
        if (head.shvret != 0) TraceVariableReturned(headName, head.shvret);
        for (int32_t k = 0; k < count; ++k)
            if (work.blocks[k].shvret != 0)
                TraceVariableReturned(work.blocks[k].shvname.strptr, work.blocks[k].shvret);
    }
    ResultZero(retstr);
    return 0;
}
