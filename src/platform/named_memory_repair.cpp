// Putting the segment table right after a process died inside its lock, and
// removing the session's objects that no record names.
//
// The table's lock is a flock, which the kernel drops when its holder dies,
// so a holder killed halfway through a change leaves the table as it was at
// that instant. Every locked stretch marks the table busy first and clears
// the mark last; the next holder that finds the mark rebuilds every derived
// record from the few facts that each step writes before it relies on them:
//
// - A segment is live when its slot has a hash, a valid name, size and
//   generation, is not marked as in the making, and its object exists under
//   its name with the slot's header (an object that a rename left under its
//   new name is found by its header and the slot takes that name).
// - Its references are the sum of its holders' (a holder of an empty process
//   slot, a count of 0 or less, a link out of range or one seen before ends
//   the list or is dropped). A segment with no reference left is destroyed,
//   as its last give-back meant to.
// - The free holder list and the count of live segments are computed again
//   from the live segments.
// - A spare record whose object is missing is cleared; a spare object that
//   no record names, and every segment object that no live segment names,
//   is removed.
// - Only what lies below the marks of backed entries is read or written
//   (a mark is raised after its pages are backed, so it never covers a
//   hole): a hash beyond the segments' mark is cleared, the holders ever
//   used are cut to theirs, and no loop goes further.
//
// The repair reads the table, the live objects' headers and /dev/shm, in
// time bounded by the marks and the number of objects.
#include "platform/named_memory_internal.h"

#include "platform/names.h"
#include "platform/syscalls.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace namedmem {

namespace {

bool NameValid(const SegSlot &s) {
    const void *end = std::memchr(s.name, '\0', kNameMax);
    return end && s.name[0] != '\0';
}

bool SizeValid(const SegSlot &s) { return s.mapLen >= 2 * kPage && s.mapLen % kPage == 0; }

void DropSlot(uint32_t slot) {
    g_table->hashes[slot] = 0;
    g_table->segs[slot] = SegSlot{};
}

// Drops a slot whose holders were counted: they become free, its object goes.
void ForgetSlot(uint32_t slot, uint8_t *kept, bool removeObject) {
    char path[512];
    if (removeObject && SegmentPath(slot, path, sizeof path)) sys_unlink(path);
    const uint32_t high = g_table->h.holderHigh;
    for (uint32_t i = g_table->segs[slot].holders; i && i <= high && kept[i - 1]; i = HolderAt(i).next)
        kept[i - 1] = 0;
    DropSlot(slot);
}

// Walks the holder list of a slot, dropping what cannot be a holder; marks
// the holders kept in `kept` and answers their references together.
int64_t CheckHolders(uint32_t slot, uint8_t *kept) {
    SegSlot &s = g_table->segs[slot];
    const uint32_t high = std::min(g_table->h.holderHigh, BackedHolders());
    int64_t sum = 0;
    bool creator = false;
    uint32_t prev = 0;
    for (uint32_t i = s.holders; i;) {
        if (i > high || kept[i - 1]) {   // a broken link: the list ends here
            if (prev) HolderAt(prev).next = 0;
            else s.holders = 0;
            break;
        }
        Holder &h = HolderAt(i);
        const uint32_t next = h.next;
        bool keep = (h.proc == kGroupProc || (h.proc < kMaxProcesses && g_table->procs[h.proc].pid != 0)) &&
                    h.refs > 0;
        for (uint32_t j = s.holders; keep && j != i; j = HolderAt(j).next)
            if (HolderAt(j).proc == h.proc) {   // one record per process: merge
                HolderAt(j).refs += h.refs;
                keep = false;
            }
        if (!keep) {
            if (prev) HolderAt(prev).next = next;
            else s.holders = next;
            i = next;
            continue;
        }
        if (h.creator && creator) h.creator = 0;
        creator = creator || h.creator;
        kept[i - 1] = 1;
        sum += h.refs;
        prev = i;
        i = next;
    }
    return sum;
}

bool ReadHeader(const char *path, SegHeader *hdr, uint64_t *size) {
    int fd = sys_open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) return false;
    struct stat st;
    bool ok = sys_fstat(fd, &st) == 0 && OwnPrivateObject(st) &&
              static_cast<uint64_t>(st.st_size) >= sizeof(SegHeader) &&
              sys_pread(fd, hdr, sizeof *hdr, 0) == static_cast<ssize_t>(sizeof *hdr);
    if (ok) *size = static_cast<uint64_t>(st.st_size);
    sys_close(fd);
    return ok;
}

bool HeaderMatches(uint32_t slot, const SegHeader &hdr, uint64_t size) {
    const SegSlot &s = g_table->segs[slot];
    return hdr.magic == kSegMagic && hdr.format == kSegFormat && hdr.slot == slot && hdr.gen == s.gen &&
           hdr.mapLen == s.mapLen && size == s.mapLen;
}

// Calls each(path, name) for every entry of the session's folder in /dev/shm
// whose name begins with `kind`.
template <typename F>
void ForEachObject(const char *kind, F each) {
    const char *folder = ShmFolder();
    if (!folder) return;
    int dir = sys_open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dir < 0) return;
    const size_t kn = std::strlen(kind);
    alignas(8) char buf[8192];
    for (;;) {
        const ssize_t n = sys_getdents64(dir, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            struct Entry {
                uint64_t ino;
                int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto *e = reinterpret_cast<const Entry *>(buf + off);
            off += e->reclen;
            if (std::strncmp(e->name, kind, kn) != 0) continue;
            char path[512];
            if (std::snprintf(path, sizeof path, "%s/%s", folder, e->name) < static_cast<int>(sizeof path))
                each(path, e->name);
        }
    }
    sys_close(dir);
}

// Matches the segment objects in /dev/shm with the live slots: found[slot]
// is set for a slot whose object exists; objects that no slot owns go.
void MatchObjects(uint8_t *found) {
    ForEachObject("SHAREMEM.", [&](const char *path, const char *mapped) {
        SegHeader hdr{};
        uint64_t size = 0;
        if (!ReadHeader(path, &hdr, &size)) {
            struct stat st;   // another user's object is not ours to remove
            if (sys_lstat(path, &st) == 0 && OwnPrivateObject(st)) sys_unlink(path);
            return;
        }
        const int byName = FindSegment(mapped);
        if (byName >= 0 && HeaderMatches(static_cast<uint32_t>(byName), hdr, size)) {
            found[byName] = 1;
            return;
        }
        // Left under another name by a rename that died halfway: the slot
        // its header names takes the object's name, if it has no object.
        const uint32_t slot = hdr.slot;
        if (byName < 0 && slot < BackedSegs() && g_table->hashes[slot] != 0 && !found[slot] &&
            HeaderMatches(slot, hdr, size) && std::strlen(mapped) < kNameMax) {
            char own[512];
            struct stat st;
            if (!SegmentPath(slot, own, sizeof own) || sys_lstat(own, &st) != 0) {
                std::strcpy(g_table->segs[slot].name, mapped);
                g_table->hashes[slot] = HashName(mapped);
                found[slot] = 1;
                return;
            }
        }
        sys_unlink(path);
    });
}

bool SparePathOf(uint32_t i, char *path, size_t size) {
    char name[32];
    std::snprintf(name, sizeof name, "~SPARE.%u", i);
    return ShmObjectPath(name, path, size);
}

void CheckSpares() {
    for (uint32_t i = 0; i < kMaxSpares; ++i) {
        char path[512];
        if (!SparePathOf(i, path, sizeof path)) continue;
        Spare &sp = g_table->spares[i];
        struct stat st;
        const bool exists = sys_lstat(path, &st) == 0;
        if (sp.size != 0 && !(exists && OwnPrivateObject(st) && static_cast<uint64_t>(st.st_size) == sp.size))
            sp = Spare{};
        if (sp.size == 0 && exists && OwnPrivateObject(st)) sys_unlink(path);
    }
}

}  // namespace

void RepairTable() {
    Table &t = *g_table;
    auto *kept = static_cast<uint8_t *>(sys_calloc(kMaxHolders + kMaxSegments, 1));
    if (!kept) return;   // no memory for the repair: it is tried again next time
    uint8_t *found = kept + kMaxHolders;
    // The marks as the loops below read them; each is one store, raised only
    // over backed pages, so it is sound up to its array's end.
    t.h.segsBacked = BackedSegs();
    t.h.holdersBacked = BackedHolders();
    const uint32_t backed = t.h.segsBacked;
    for (uint32_t slot = backed; slot < kMaxSegments; ++slot) t.hashes[slot] = 0;
    if (t.h.holderHigh > t.h.holdersBacked) t.h.holderHigh = t.h.holdersBacked;
    for (uint32_t i = 0; i < kMaxProcesses; ++i)
        if (t.procs[i].pid < 0) t.procs[i] = ProcSlot{};
    t.procs[kGroupProc] = ProcSlot{};

    // Slots that cannot be a live segment go first, so that names and
    // headers are matched against sound records only.
    for (uint32_t slot = 0; slot < backed; ++slot) {
        if (t.hashes[slot] == 0) continue;
        const SegSlot &s = t.segs[slot];
        if (s.creating || s.gen == 0 || !NameValid(s) || HashName(s.name) != t.hashes[slot] || !SizeValid(s)) {
            DropSlot(slot);
            continue;
        }
        for (uint32_t other = 0; other < slot; ++other)
            if (t.hashes[other] == t.hashes[slot] && std::strcmp(t.segs[other].name, s.name) == 0) {
                DropSlot(slot);
                break;
            }
    }
    MatchObjects(found);

    uint64_t maxGen = 0;
    for (uint32_t slot = 0; slot < backed; ++slot) {
        if (t.hashes[slot] == 0) continue;
        const int64_t refs = found[slot] ? CheckHolders(slot, kept) : 0;
        if (refs <= 0) {   // its object is gone, or its last reference was given back
            ForgetSlot(slot, kept, found[slot] != 0);
            continue;
        }
        t.segs[slot].refs = refs;
        maxGen = std::max(maxGen, t.segs[slot].gen);
    }
    t.h.liveSegments = 0;
    for (uint32_t slot = 0; slot < backed; ++slot)
        if (t.hashes[slot] != 0) ++t.h.liveSegments;
    if (t.h.nextGen <= maxGen) t.h.nextGen = maxGen + 1;

    // Every holder that no live segment keeps is free.
    t.h.holderFree = 0;
    for (uint32_t i = t.h.holderHigh; i >= 1; --i) {
        if (kept[i - 1]) continue;
        HolderAt(i) = Holder{t.h.holderFree, 0, 0, 0};
        t.h.holderFree = i;
    }
    CheckSpares();
    ++t.h.epoch;   // mappings of dropped segments are stale everywhere
    sys_free(kept);
}

void RemoveOrphans() {
    ForEachObject("SHAREMEM.", [](const char *path, const char *) {
        struct stat st;
        if (sys_lstat(path, &st) == 0 && OwnPrivateObject(st)) sys_unlink(path);
    });
    CheckSpares();
}

}  // namespace namedmem
