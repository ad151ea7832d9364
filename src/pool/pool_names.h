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

// The names of a load's list, read as its walk reads them: each word a
// simple name, or for a stem reference (a word with a period) its prefix
// "S.", which the walk asks the store for as S., as S.0 (or the first S.*)
// and for its elements. A word longer than any name in the pool ends the
// list (tooLong). The front hands the list to the store's beginLoad, so a
// store that reads ahead (a server's one round trip) reads exactly the
// names the walk will ask for.
struct ListedName {
    char word[pool::kNameBuffer];   // upper case; a stem reference's prefix
    size_t length = 0;              // the whole word's length in the list
    bool stem = false;
    bool tooLong = false;           // the list ends at this word
};

class ListNames {
public:
    explicit ListNames(const char *text) : text_(text) {}
    // The next name; false at the end of the list and after a word too long.
    bool Next(ListedName *n) {
        if (ended_ || !NextWord(text_, &pos_, n->word, &n->length)) return false;
        n->tooLong = n->length > pool::kMaxNameLength;
        n->stem = false;
        if (n->tooLong) {
            ended_ = true;
            return true;
        }
        for (char *c = n->word; *c; ++c)
            if (*c == '.') {
                c[1] = '\0';
                n->stem = true;
                break;
            }
        return true;
    }
    // The list is one word.
    bool OneWord() const {
        ListNames rest(text_);
        ListedName n;
        return rest.Next(&n) && !rest.Next(&n);
    }

private:
    const char *text_;
    size_t pos_ = 0;
    bool ended_ = false;
};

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
    explicit LoadWalk(const char *text) : names_(text) {}
    // The next word; false at the end of the list, or at a name longer than
    // any in the pool, which ends it like a missing name.
    bool Next(LoadWord *w);
    // After the count of a stem reference: read the reference again.
    void Again() { again_ = true; }
    // The word is not in the pool: traced. True when the walk goes on (a
    // stem reference still gets its second reading); false when the list
    // ends here.
    bool Missing(const LoadWord &w);

private:
    ListNames names_;
    ListedName current_;
    bool again_ = false;   // the stem reference read for its count is read again
};
