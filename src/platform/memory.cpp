// Private memory and unnamed giveable shared memory, and the one DosFreeMem
// for every kind of object.
//
// Private and giveable objects are heap blocks behind a small header that
// marks them as ours, so a give-back of anything else is refused with
// ERROR_INVALID_ADDRESS instead of corrupting the heap. Giving an object to
// another process needs no work here: the queue copies an element's bytes
// into its datagram, so the reader never touches the sender's memory.
#include "platform/named_memory.h"
#include "platform/process_info.h"
#include "platform/services.h"
#include "platform/syscalls.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint64_t kPrivateMagic = 0x4b56505256304d31ull;   // "KVPRV0M1"
constexpr uint64_t kGiveableMagic = 0x4b56474956304d31ull;  // "KVGIV0M1"

struct alignas(16) HeapHeader {
    uint64_t magic;
    uint64_t size;
};

APIRET AllocHeap(PVOID *ppb, ULONG cb, uint64_t magic) {
    if (!ppb) return ERROR_INVALID_PARAMETER;
    *ppb = nullptr;
    if (cb == 0) return ERROR_INVALID_PARAMETER;
    auto *h = static_cast<HeapHeader *>(sys_calloc(1, sizeof(HeapHeader) + cb));
    if (!h) return ERROR_NOT_ENOUGH_MEMORY;
    h->magic = magic;
    h->size = cb;
    *ppb = h + 1;
    return NO_ERROR;
}

// Whether the bytes at p can be read. A failure other than EFAULT (a
// sandbox that refuses the call) says nothing, and the bytes are read as
// before.
bool Readable(const void *p, size_t n) {
    alignas(HeapHeader) char copy[sizeof(HeapHeader)];
    const struct iovec local{copy, n < sizeof copy ? n : sizeof copy};
    const struct iovec remote{const_cast<void *>(p), local.iov_len};
    return sys_process_vm_readv(static_cast<pid_t>(CurrentProcessId()), &local, 1, &remote, 1, 0) >= 0 ||
           errno != EFAULT;
}

HeapHeader *HeaderOf(PVOID pb) {
    if (!pb || reinterpret_cast<uintptr_t>(pb) % alignof(HeapHeader) != 0) return nullptr;
    auto *h = static_cast<HeapHeader *>(pb) - 1;
    // At the start of a page the header would lie on the page before, which
    // may not be mapped: the memory of a named segment that went, or an
    // address another process got for one. Read only when it can be.
    if (reinterpret_cast<uintptr_t>(pb) % 4096 == 0 && !Readable(h, sizeof *h)) return nullptr;
    return h->magic == kPrivateMagic || h->magic == kGiveableMagic ? h : nullptr;
}

}  // namespace

APIRET DosAllocMem(PVOID *ppb, ULONG cb, ULONG) { return AllocHeap(ppb, cb, kPrivateMagic); }

APIRET DosAllocSharedMem(PVOID *ppb, PCSZ name, ULONG cb, ULONG flag) {
    if (name) return NamedMemoryAlloc(ppb, name, cb, flag);
    if (!(flag & OBJ_GIVEABLE)) return ERROR_INVALID_PARAMETER;
    return AllocHeap(ppb, cb, kGiveableMagic);
}

APIRET DosGiveSharedMem(PVOID pb, PID, ULONG flag) {
    HeapHeader *h = HeaderOf(pb);
    if (!h || h->magic != kGiveableMagic) return ERROR_INVALID_ADDRESS;
    if (!(flag & (PAG_READ | PAG_WRITE))) return ERROR_INVALID_PARAMETER;
    return NO_ERROR;
}

// The heap is asked first: named memory's lookup takes its process mutex,
// under which it may trace, and a trace line's memory is freed here. A
// named segment never passes for a heap block: the bytes before its memory
// are the end of its header page, zeros.
APIRET DosFreeMem(PVOID pb) {
    if (HeapHeader *h = HeaderOf(pb)) {
        h->magic = 0;
        sys_free(h);
        return NO_ERROR;
    }
    return NamedMemoryFree(pb);
}
