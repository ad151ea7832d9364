// The name list of KvSave and KvLoad: the argument, or the caller's VYROVARS.
#pragma once

#include "pool/pool_limits.h"

#include <rexxsaa.h>

#include <cstddef>

struct NameList {
    const char *text = "";       // NUL-terminated, never null
    char *fetched = nullptr;     // the interpreter's storage when the list came from VYROVARS
};

// Takes the list from the single argument, or fetches VYROVARS into storage
// of the interpreter. An omitted argument, and a VYROVARS without a value,
// are an empty list. Returns false after answering a failed fetch.
bool GetNameList(ULONG argc, PRXSTRING argv, NameList *list, PRXSTRING retstr);

// Gives the fetched storage back; a failure is traced.
void ReleaseNameList(NameList *list);

// Reads the next blank-separated word from text at *pos into word (upper
// case, at most kMaxNameLength characters kept). Returns false at the end of
// the list. *fullLength receives the word's length in the list.
bool NextWord(const char *text, size_t *pos, char *word, size_t *fullLength);

// KvLoad's reading of its list, the same on every engine. A simple name is
// read once. A stem reference is read twice: first for its count S.0
// (LoadPass::Count), then again for its elements (LoadPass::Elements); the
// word is then the stem's prefix ("S."). The "getvar" trace lines, and the
// lines for names that are too long or not saved, are written here.
enum class LoadPass { Simple, Count, Elements };

struct LoadWord {
    char word[pool::kNameBuffer];
    LoadPass pass;
};

class LoadWalk {
public:
    explicit LoadWalk(const char *text) : text_(text) {}
    // The next word; false at the end of the list, or at a name longer than
    // any in the pool, which ends it like a missing name.
    bool Next(LoadWord *w);
    // After the count of a stem reference: read the reference again.
    void Again() { pos_ -= pending_; }
    // The word is not in the pool: traced. True when the walk goes on (a
    // stem reference still gets its second reading); false when the list
    // ends here.
    bool Missing(const LoadWord &w);

private:
    const char *text_;
    size_t pos_ = 0;
    size_t pending_ = 0;   // the length of a stem reference read for its count
};
