// KvSort: sorts the elements STEM.1 to STEM.n of the caller's stem by the
// text in a range of columns, and stores them back with one request.
#include "util/sort.h"
#include "util/sort_storage.h"

#include "bridge/variable_pool.h"
#include "frame/entry.h"
#include "frame/number.h"
#include "frame/results.h"
#include "frame/trace.h"
#include "platform/memory_limit.h"
#include "platform/services.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

constexpr int32_t kDefaultLength = 256;

// Fetches one entry into its value buffer and notes the length of its text;
// 0 or the failing code. The buffer is not cleared first: nothing reads a
// byte behind the length the interpreter gave.
ULONG FetchEntry(SORTENTRY *e) {
    const size_t len = std::strlen(e->name);
    e->shv.shvnext = nullptr;
    e->shv.shvname.strptr = e->name;
    e->shv.shvname.strlength = len;
    e->shv.shvnamelen = len;
    e->shv.shvvalue.strptr = e->value;
    e->shv.shvvalue.strlength = kSortValueSize;
    e->shv.shvvaluelen = kSortValueSize;
    e->shv.shvcode = RXSHV_FETCH;
    e->shv.shvret = 0;
    const ULONG rc = CallVariablePool(&e->shv);
    if (!PoolRequestFailed(rc)) {
        const size_t fetched = std::min<size_t>(e->shv.shvvalue.strlength, kSortValueSize);
        e->shv.shvvalue.strlength = fetched;
        e->textLength = static_cast<uint32_t>(strnlen(e->value, fetched));
        return 0;
    }
    TracePrintf("RexxVarPool Return: %x\n", static_cast<unsigned>(rc));
    if (rc & RXSHV_TRUNC)
        TracePrintf("Variable for %s is %d long, max is %d\n", e->name, static_cast<int>(e->shv.shvvaluelen),
                    static_cast<int>(e->shv.shvvalue.strlength));
    return rc;
}

// The entry becomes a set request of its whole value, as fetched.
void PrepareStore(SORTENTRY *e) {
    e->shv.shvvaluelen = kSortValueSize;
    e->shv.shvcode = RXSHV_SET;
    e->shv.shvret = 0;
}

// The name becomes the stem prefix and the index in decimal (the caller has
// checked that the largest index fits).
void Rename(SORTENTRY *e, int32_t index) {
    char *at = e->name + e->prefixLength;
    const size_t n = WriteDecimal(at, static_cast<uint64_t>(index));
    at[n] = '\0';
    e->shv.shvname.strlength = e->prefixLength + n;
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

    TracePrintf("====> Sorting %s from %d for %d in %c order\n", stem, first, length, order);

    // The head's name "STEM.0" and its NUL must fit the name buffer.
    const size_t stemLength = std::strlen(stem);
    const size_t prefixLength = stemLength + (stem[stemLength - 1] == '.' ? 0 : 1);
    if (prefixLength + 2 > kSortNameSize) {
        TracePrintf("Stem name %s is too long\n", stem);
        ResultWrongCall(retstr);
        return 0;
    }

    SortStorage work;
    SORTENTRY *head = nullptr;
    if (APIRET rc = NewSortEntry(work, head)) {
        TracePrintf("Alloc error for memory: %d\n", static_cast<int>(rc));
        ResultNoMemory(retstr);
        return 0;
    }
    for (size_t i = 0; i < stemLength; ++i)
        head->name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(stem[i])));
    head->name[stemLength] = '\0';
    if (prefixLength > stemLength) head->name[stemLength] = '.';
    head->name[prefixLength] = '\0';
    head->prefixLength = static_cast<uint32_t>(prefixLength);
    head->workLength = static_cast<int32_t>(prefixLength);
    head->name[prefixLength] = '0';
    head->name[prefixLength + 1] = '\0';

    if (ULONG rc = FetchEntry(head)) {
        ResultCode(retstr, static_cast<long>(PoolFailureCode(rc)));
        return 0;
    }
    // The count is read from the text of the value, as a string of its own.
    char countText[kSortValueSize + 1];
    std::memcpy(countText, head->value, head->textLength);
    countText[head->textLength] = '\0';
    int32_t count = 0;
    if (!ParseNumber(countText, &count)) {
        TracePrintf("Invalid stem.0 value %s returned from Rexx Pool\n", countText);
        ResultWrongCall(retstr);
        return 0;
    }
    head->count = count;
    if (count < 2) {
        ResultZero(retstr);
        return 0;
    }
    if (prefixLength + DecimalDigits(static_cast<uint64_t>(count)) + 1 > kSortNameSize) {
        TracePrintf("Stem name %s is too long for %d elements\n", stem, count);
        ResultWrongCall(retstr);
        return 0;
    }
    // The item array: behind the head entry when it fits, else in its own
    // object, which then also holds the room that the sort works in.
    const size_t arrayBytes = static_cast<size_t>(count) * sizeof(SORTENTRY *);
    const bool ownObject = arrayBytes >= work.firstBlock->freeBytes;
    const size_t roomBytes = ownObject ? SortRoom(count) : 0;
    // A count the system cannot hold is refused before the first element,
    // instead of taking the machine's memory.
    if (!PrivateMemoryCanHold(SortStorageBytes(count, roomBytes))) {
        TracePrintf("Alloc error for memory: %d\n", static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
        ResultNoMemory(retstr);
        return 0;
    }
    SORTENTRY **items = nullptr;
    void *sortRoom = nullptr;
    if (!ownObject) {
        items = reinterpret_cast<SORTENTRY **>(work.firstBlock->nextFree);
        work.firstBlock->nextFree += arrayBytes;
        work.firstBlock->freeBytes -= static_cast<uint32_t>(arrayBytes);
    }
    void *array = nullptr;
    if (APIRET rc = ReserveSortStorage(work, count, ownObject ? arrayBytes : 0, roomBytes, &array)) {
        TracePrintf("Alloc error for memory: %d\n", static_cast<int>(rc));
        ResultNoMemory(retstr);
        return 0;
    }
    if (ownObject) {
        items = static_cast<SORTENTRY **>(array);
        sortRoom = items + count;
    }

    SORTENTRY *previous = head;
    for (int32_t i = 1; i <= count; ++i) {
        SORTENTRY *e = nullptr;
        if (APIRET rc = NewSortEntry(work, e)) {
            TracePrintf("Alloc error for memory: %d\n", static_cast<int>(rc));
            ResultNoMemory(retstr);
            return 0;
        }
        previous->shv.shvnext = &e->shv;
        items[i - 1] = e;
        e->prefixLength = head->prefixLength;
        std::memcpy(e->name, head->name, prefixLength);
        Rename(e, i);
        if (ULONG rc = FetchEntry(e)) {
            ResultCode(retstr, static_cast<long>(PoolFailureCode(rc)));
            return 0;
        }
        // While the entry is in the cache: its key for the sort, and the
        // set request of its whole value, as fetched, for the store.
        if (sortRoom) NoteSortKey(sortRoom, i - 1, e, first, length);
        PrepareStore(e);
        previous = e;
    }
    PrepareStore(head);

    if (sortRoom) SortNotedItems(items, sortRoom, count, first, order);
    else SortItems(items, count, first, length, order);

    // The entries are visited in sorted order, all over the blocks: each is
    // asked for a little ahead of its turn.
    constexpr int32_t kAhead = 8;
    head->shv.shvnext = &items[0]->shv;
    for (int32_t k = 0; k < count; ++k) {
        if (k + kAhead < count) __builtin_prefetch(items[k + kAhead], 1);
        items[k]->shv.shvnext = k + 1 < count ? &items[k + 1]->shv : nullptr;
        Rename(items[k], k + 1);
    }

    const ULONG rc = CallVariablePool(&head->shv);
    if (PoolRequestFailed(rc)) {
        AnswerPoolFailure(retstr, rc);
        return 0;
    }
    if (rc != 0) {
        if (head->shv.shvret != 0) TracePrintf("Var %s returned %d\n", head->name, head->shv.shvret);
        for (int32_t k = 0; k < count; ++k)
            if (items[k]->shv.shvret != 0)
                TracePrintf("Var %s returned %d\n", items[k]->name, items[k]->shv.shvret);
    }
    ResultZero(retstr);
    return 0;
}
