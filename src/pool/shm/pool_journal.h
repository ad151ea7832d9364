// The pool's undo journal: what makes every change of the pool whole or
// absent, after a failure and after a kill alike.
//
// One named segment, \SHAREMEM\KVJOURNAL, belongs to the pool (its
// holders keep it like every segment). A pool function changes the pool in units:
// one request of KvSave for a simple name, one whole stem reference (its
// count entry, its elements and its default value) for a stem. Before any
// byte of a segment that a chain reaches is written, the journal records
// its old contents; before a segment is created, the journal records its
// name. A unit ends in one of two ways:
//
// - Commit: the journal's length word (one aligned 8-byte store) goes to 0.
//   A unit that also gives segments back (the old segment of a re-saved
//   stem) or renames one (the new stem segment takes the old one's number)
//   first records those actions and sets its state word to Committed; the
//   actions are done after that, and each can be done again.
// - Rollback: the records are applied newest first (old bytes written back,
//   created segments destroyed), which leaves the pool as the unit found it.
//
// Invariant: whenever no unit runs (the pool lock is free, or its holder is
// between units), the length word is 0 and the state is Idle; the chains
// then hold every variable whole. A holder that dies inside a unit leaves
// the journal dirty. Recovery, by every holder of the pool lock that finds
// it dirty, before it reads any chain: a Committed state redoes its
// actions; any other dirty journal is rolled back. Both are bounded by the journal's size. A
// record is appended by writing its body and then its length word, so a
// kill while appending loses only a record whose write had not begun.
//
// Records too large to journal are never written in place: their new value
// goes into another record, and the old one becomes free only when the new
// one is in place (the unit's last writes).
#pragma once

#include "pool/shm/pool_layout.h"

#include <cstddef>
#include <cstdint>

namespace pool {

constexpr const char *kJournalName = "\\SHAREMEM\\KVJOURNAL";
constexpr uint32_t kJournalSize = 64 * 1024;
// The name a new stem segment has until the old one whose number it takes is gone.
constexpr const char *kStemNewName = "\\SHAREMEM\\STEMMEM.NEW";
// Records (header, name and value) up to this size are saved in place.
constexpr uint32_t kJournalInPlaceMax = 16 * 1024;

}  // namespace pool

struct JournalHead;

// The journal as one call uses it: attached to the pool's journal segment
// by Attach, then every change of a unit goes through it.
class UndoJournal {
public:
    // Maps the journal (creating it, the pool's holders', when `create` and
    // it is missing). False when it cannot be had.
    bool Attach(bool create);
    // Puts right what a dead holder left: true when there was something to
    // do. Runs before any chain is read.
    bool Recover();

    // Records the old bytes at p, which lie in a pool segment mapped here
    // (kept as the segment's chain, number and offset); false when the
    // journal is full or p is in no known segment (the unit must then be
    // rolled back).
    bool Save(const void *p, size_t n);
    // Records that a segment of this name is about to be created.
    bool NoteCreate(const char *name);
    // Actions done at commit, in order: the segment of this name is
    // destroyed; the new stem segment (pool::kStemNewName) takes this name,
    // the name of one destroyed before it.
    bool DeferDestroy(const char *name);
    bool DeferRename(const char *name);

    size_t Mark() const;
    void RollbackTo(size_t mark);
    // Ends the unit: commits, then runs the deferred actions.
    void Commit();
    // True while a unit has records.
    bool Dirty() const;

private:
    JournalHead *j_ = nullptr;
};

namespace journal {

// Destroys the journal segment (clear).
void Destroy();

}  // namespace journal
