// The name list of KvSave and KvLoad: the argument, or the caller's VYROVARS.
#pragma once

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
