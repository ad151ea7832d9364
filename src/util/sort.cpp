// KvSort: sorts the elements STEM.1 to STEM.n of the caller's stem by the
// text in a range of columns, and stores them back with one request.
#include "util/sort.h"

#include "bridge/variable_pool.h"
#include "frame/entry.h"
#include "frame/number.h"
#include "frame/results.h"
#include "frame/trace.h"
#include "platform/memory_limit.h"
#include "platform/services.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

constexpr int32_t kDefaultLength = 256;

size_t ValueLength(const SORTENTRY *e) { return strnlen(e->value, kSortValueSize); }

// The storage a sort of `count` elements needs: the blocks for the head and
// the elements, and the item array (in its own object, to count the worst).
uint64_t WorkingStorage(int32_t count) {
    const uint64_t entries = static_cast<uint64_t>(count) + 1;
    const uint64_t blocks = (entries + kSortEntriesPerBlock - 1) / kSortEntriesPerBlock;
    return blocks * kSortBlockSize + static_cast<uint64_t>(count) * sizeof(SORTENTRY *) +
           SortKeyedRoom(count) + sizeof(SORTBLOCK);
}

struct SortWork {
    SORTBLOCK *firstBlock = nullptr;
    SORTBLOCK *current = nullptr;
    SORTBLOCK *arrayObject = nullptr;   // the item array's own object, if any

    void Release() {
        if (arrayObject) {
            arrayObject->next = nullptr;
            ReleaseSortBlocks(arrayObject);
            arrayObject = nullptr;
        }
        if (firstBlock) ReleaseSortBlocks(firstBlock);
        firstBlock = current = nullptr;
    }
};

APIRET NewBlock(SortWork &w) {
    PVOID p = nullptr;
    APIRET rc = DosAllocMem(&p, kSortBlockSize, PAG_COMMIT | PAG_READ | PAG_WRITE);
    if (rc != NO_ERROR) return rc;
    auto *b = static_cast<SORTBLOCK *>(p);
    b->next = nullptr;
    b->freeBytes = static_cast<uint32_t>(kSortBlockSize - sizeof(SORTBLOCK));
    b->first = reinterpret_cast<SORTENTRY *>(b + 1);
    b->nextFree = reinterpret_cast<char *>(b + 1);
    if (w.current) w.current->next = b;
    else w.firstBlock = b;
    w.current = b;
    return NO_ERROR;
}

// A zeroed entry at the current block's next free, or a new block's.
APIRET NewEntry(SortWork &w, SORTENTRY *&entry) {
    if (!w.current || w.current->freeBytes < sizeof(SORTENTRY))
        if (APIRET rc = NewBlock(w)) return rc;
    entry = reinterpret_cast<SORTENTRY *>(w.current->nextFree);
    w.current->nextFree += sizeof(SORTENTRY);
    w.current->freeBytes -= static_cast<uint32_t>(sizeof(SORTENTRY));
    std::memset(entry, 0, offsetof(SORTENTRY, name) + 1);
    return NO_ERROR;
}

// Fetches one entry into its cleared value buffer; 0 or the failing code.
ULONG FetchEntry(SORTENTRY *e) {
    const size_t len = std::strlen(e->name);
    std::memset(e->value, 0, kSortValueSize);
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
    if (!PoolRequestFailed(rc)) return 0;
    TracePrintf("RexxVarPool Return: %x\n", static_cast<unsigned>(rc));
    if (rc & RXSHV_TRUNC)
        TracePrintf("Variable for %s is %d long, max is %d\n", e->name, static_cast<int>(e->shv.shvvaluelen),
                    static_cast<int>(e->shv.shvvalue.strlength));
    return rc;
}

// The name becomes the stem prefix and the index in decimal (the caller has
// checked that the largest index fits).
void Rename(SORTENTRY *e, int32_t index) {
    char *at = e->name + e->prefixLength;
    const size_t n = WriteDecimal(at, static_cast<uint64_t>(index));
    at[n] = '\0';
    e->shv.shvname.strlength = e->prefixLength + n;
}

template <bool Ascending>
int CompareKeys(const SORTENTRY *a, const SORTENTRY *b, int32_t first, int64_t last) {
    const int64_t la = static_cast<int64_t>(a->shv.shvvalue.strlength);
    const int64_t lb = static_cast<int64_t>(b->shv.shvvalue.strlength);
    int64_t end = last < la ? last : la;
    if (lb < end) end = lb;
    const int64_t n = end - first + 1;
    if (n <= 0) return 0;
    const int r = std::memcmp(a->value + first - 1, b->value + first - 1, static_cast<size_t>(n));
    return Ascending ? r : -r;
}

// The Shell sort with gaps that are powers of three, over any item type:
// Compare(a, b) decides as CompareItems does.
template <typename Item, typename Compare>
void ShellSort(Item *items, int64_t n, Compare compare) {
    int64_t h = 1;
    while (h <= n) h *= 3;
    h /= 3;
    for (; h > 0; h /= 3) {
        for (int64_t i = h; i < n; ++i) {
            for (int64_t j = i - h; j >= 0; j -= h) {
                if (compare(items[j], items[j + h]) <= 0) break;
                Item t = items[j];
                items[j] = items[j + h];
                items[j + h] = t;
            }
        }
    }
}

// A reference with the first eight bytes of its key beside it. Large sorts
// run the same passes over these, so that most comparisons read no entry
// (entries lie 592 bytes apart: two cache misses each); the order found is
// then written back into the item array.
struct KeyedItem {
    uint64_t prefix;      // the key's first bytes, big-endian, zero-padded
    int64_t keyLength;    // characters of the key the value has (may be <= 0)
    SORTENTRY *entry;
};

KeyedItem MakeKeyed(SORTENTRY *e, int32_t first, int64_t last) {
    const int64_t length = static_cast<int64_t>(e->shv.shvvalue.strlength);
    KeyedItem k{0, (last < length ? last : length) - first + 1, e};
    const int64_t take = k.keyLength < 8 ? k.keyLength : 8;
    for (int64_t i = 0; i < 8; ++i)
        k.prefix = k.prefix << 8 | (i < take ? static_cast<unsigned char>(e->value[first - 1 + i]) : 0u);
    return k;
}

// Decides exactly as CompareKeys<true>: characters inside a key are never
// NUL (a value ends at its first NUL), so a zero-padded prefix differs from
// a longer key's wherever the common part does not decide.
int CompareKeyed(const KeyedItem &a, const KeyedItem &b, int32_t first) {
    const int64_t n = a.keyLength < b.keyLength ? a.keyLength : b.keyLength;
    if (n <= 0) return 0;
    if (a.prefix != b.prefix) {
        if (n >= 8) return a.prefix < b.prefix ? -1 : 1;
        const int shift = static_cast<int>(64 - 8 * n);
        const uint64_t pa = a.prefix >> shift, pb = b.prefix >> shift;
        return pa == pb ? 0 : pa < pb ? -1 : 1;
    }
    if (n <= 8) return 0;
    return std::memcmp(a.entry->value + first - 1 + 8, b.entry->value + first - 1 + 8, static_cast<size_t>(n - 8));
}

template <bool Ascending>
void SortDirect(SORTENTRY **items, int32_t n, int32_t first, int64_t last) {
    ShellSort(items, n, [&](const SORTENTRY *a, const SORTENTRY *b) { return CompareKeys<Ascending>(a, b, first, last); });
}

template <bool Ascending>
void SortKeyed(SORTENTRY **items, KeyedItem *keyed, int32_t n, int32_t first, int64_t last) {
    for (int32_t i = 0; i < n; ++i) keyed[i] = MakeKeyed(items[i], first, last);
    ShellSort(keyed, n, [&](const KeyedItem &a, const KeyedItem &b) {
        const int r = CompareKeyed(a, b, first);
        return Ascending ? r : -r;
    });
    for (int32_t i = 0; i < n; ++i) items[i] = keyed[i].entry;
}

}  // namespace

// Values are compared by their lengths as the store will give them
// (shvvalue.strlength, set to the text length before sorting).
int CompareItems(const SORTENTRY *a, const SORTENTRY *b, int32_t first, int32_t length, char order) {
    const int64_t last = static_cast<int64_t>(first) + length - 1;
    return order == 'A' ? CompareKeys<true>(a, b, first, last) : CompareKeys<false>(a, b, first, last);
}

// A Shell sort whose gaps are the powers of three, largest first; equal keys
// are never swapped with each other, but the sort is not stable.
void SortItems(SORTENTRY **items, int32_t n, int32_t first, int32_t length, char order) {
    const int64_t last = static_cast<int64_t>(first) + length - 1;
    if (order == 'A') SortDirect<true>(items, n, first, last);
    else SortDirect<false>(items, n, first, last);
}

void SortItemsKeyed(SORTENTRY **items, void *keyedRoom, int32_t n, int32_t first, int32_t length, char order) {
    const int64_t last = static_cast<int64_t>(first) + length - 1;
    auto *keyed = static_cast<KeyedItem *>(keyedRoom);
    if (order == 'A') SortKeyed<true>(items, keyed, n, first, last);
    else SortKeyed<false>(items, keyed, n, first, last);
}

size_t SortKeyedRoom(int32_t n) { return static_cast<size_t>(n) * sizeof(KeyedItem); }

void ReleaseSortBlocks(SORTBLOCK *first) {
    for (SORTBLOCK *b = first; b;) {
        SORTBLOCK *next = b->next;
        if (APIRET rc = DosFreeMem(b))
            TracePrintf("Error return: %d from DosFreeMem to %lu\n", static_cast<int>(rc),
                        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(b)));
        b = next;
    }
}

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

    SortWork work;
    SORTENTRY *head = nullptr;
    if (APIRET rc = NewEntry(work, head)) {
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
        work.Release();
        ResultCode(retstr, static_cast<long>(PoolFailureCode(rc)));
        return 0;
    }
    int32_t count = 0;
    if (!ParseNumber(head->value, &count)) {
        TracePrintf("Invalid stem.0 value %s returned from Rexx Pool\n", head->value);
        work.Release();
        ResultWrongCall(retstr);
        return 0;
    }
    head->count = count;
    if (count < 2) {
        work.Release();
        ResultZero(retstr);
        return 0;
    }
    if (prefixLength + DecimalDigits(static_cast<uint64_t>(count)) + 1 > kSortNameSize) {
        TracePrintf("Stem name %s is too long for %d elements\n", stem, count);
        work.Release();
        ResultWrongCall(retstr);
        return 0;
    }
    // A count the system cannot hold is refused before the first element,
    // instead of taking the machine's memory block by block.
    if (!PrivateMemoryCanHold(WorkingStorage(count))) {
        TracePrintf("Alloc error for memory: %d\n", static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
        work.Release();
        ResultNoMemory(retstr);
        return 0;
    }

    // The item array: behind the head entry when it fits, else in its own
    // object, which then also holds the keyed copy that the sort runs over.
    const size_t arrayBytes = static_cast<size_t>(count) * sizeof(SORTENTRY *);
    SORTENTRY **items = nullptr;
    void *keyedRoom = nullptr;
    if (arrayBytes < work.firstBlock->freeBytes) {
        items = reinterpret_cast<SORTENTRY **>(work.firstBlock->nextFree);
        work.firstBlock->nextFree += arrayBytes;
        work.firstBlock->freeBytes -= static_cast<uint32_t>(arrayBytes);
    } else {
        PVOID p = nullptr;
        if (APIRET rc = DosAllocMem(&p, static_cast<ULONG>(sizeof(SORTBLOCK) + arrayBytes + SortKeyedRoom(count)),
                                    PAG_COMMIT | PAG_READ | PAG_WRITE)) {
            TracePrintf("Alloc error for memory: %d\n", static_cast<int>(rc));
            work.Release();
            ResultNoMemory(retstr);
            return 0;
        }
        work.arrayObject = static_cast<SORTBLOCK *>(p);
        *work.arrayObject = SORTBLOCK{};
        items = reinterpret_cast<SORTENTRY **>(work.arrayObject + 1);
        keyedRoom = items + count;
    }

    SORTENTRY *previous = head;
    for (int32_t i = 1; i <= count; ++i) {
        SORTENTRY *e = nullptr;
        if (APIRET rc = NewEntry(work, e)) {
            TracePrintf("Alloc error for memory: %d\n", static_cast<int>(rc));
            work.Release();
            ResultNoMemory(retstr);
            return 0;
        }
        previous->shv.shvnext = &e->shv;
        items[i - 1] = e;
        e->prefixLength = head->prefixLength;
        std::memcpy(e->name, head->name, prefixLength);
        Rename(e, i);
        if (ULONG rc = FetchEntry(e)) {
            work.Release();
            ResultCode(retstr, static_cast<long>(PoolFailureCode(rc)));
            return 0;
        }
        previous = e;
    }

    // Every entry becomes a set request of its text.
    auto prepare = [](SORTENTRY *e) {
        e->shv.shvvalue.strlength = ValueLength(e);
        e->shv.shvvaluelen = kSortValueSize;
        e->shv.shvcode = RXSHV_SET;
        e->shv.shvret = 0;
    };
    prepare(head);
    for (int32_t i = 0; i < count; ++i) prepare(items[i]);

    if (keyedRoom) SortItemsKeyed(items, keyedRoom, count, first, length, order);
    else SortItems(items, count, first, length, order);

    head->shv.shvnext = &items[0]->shv;
    for (int32_t k = 0; k < count; ++k) {
        items[k]->shv.shvnext = k + 1 < count ? &items[k + 1]->shv : nullptr;
        Rename(items[k], k + 1);
    }

    const ULONG rc = CallVariablePool(&head->shv);
    if (PoolRequestFailed(rc)) {
        work.Release();
        AnswerPoolFailure(retstr, rc);
        return 0;
    }
    if (rc != 0) {
        if (head->shv.shvret != 0) TracePrintf("Var %s returned %d\n", head->name, head->shv.shvret);
        for (int32_t k = 0; k < count; ++k)
            if (items[k]->shv.shvret != 0)
                TracePrintf("Var %s returned %d\n", items[k]->name, items[k]->shv.shvret);
    }
    work.Release();
    ResultZero(retstr);
    return 0;
}
