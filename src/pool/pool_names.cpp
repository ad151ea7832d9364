/*
 * Gets a call's list of names and cuts it into upper-cased words for the save and load walks. The
 * list is the argument or, without one, the value of VYROVARS, and ReleaseNameList gives back only
 * what was fetched. LoadWalk hands out a stem for its count first, then again for its elements.
 */
#include "pool/pool_names.h"

#include "bridge/variable_pool.h"
#include "frame/results.h"
#include "frame/trace.h"
#include "frame/trace_texts.h"
#include "pool/pool_limits.h"

#include <cctype>
#include <cstring>

bool GetNameList(ULONG argc, PRXSTRING argv, NameList *list, PRXSTRING retstr) {
    list->text = "";
    // Null marks a list that is not ours to free, so releasing is harmless after an early return.
    list->fetched = nullptr;
    if (argc == 1) {
        if (argv[0].strptr) list->text = argv[0].strptr;
        return true;
    }
    SHVBLOCK block;
    static char kName[] = "VYROVARS";
    VariableRequest(&block, RXSHV_FETCH, kName, 8, nullptr, 0);
    const ULONG rc = CallVariablePool(&block);
    if (PoolRequestFailed(rc)) {
        FreeInterpreterValue(block.shvvalue.strptr);
        AnswerPoolFailure(retstr, rc);
        return false;
    }
    char *value = block.shvvalue.strptr;
    if (!value) return true;
    if (rc & RXSHV_NEWV) {
        // No value: the interpreter hands back the variable's own name.
        FreeInterpreterValue(value);
        return true;
    }
    // The interpreter's value is counted, not terminated: cut it at its length.
    char *text = static_cast<char *>(RexxAllocateMemory(block.shvvalue.strlength + 1));
    if (text) {
        std::memcpy(text, value, block.shvvalue.strlength);
        text[block.shvvalue.strlength] = '\0';
    }
    // Freed before the copy is checked, so a failed allocation does not leak the interpreter's
    // value.
    FreeInterpreterValue(value);
    if (!text) {
        ResultNoMemory(retstr);
        return false;
    }
    list->fetched = text;
    list->text = text;
    return true;
}

void ReleaseNameList(NameList *list) {
    if (!list->fetched) return;
    const ULONG rc = FreeInterpreterValue(list->fetched);
    if (rc != 0)
        TraceFreeError(static_cast<long>(rc), list->fetched);
    list->fetched = nullptr;
    list->text = "";
}

// Only blanks separate words. A word of 300 characters leaves its first 255 in the buffer and
// reports 300, which lets the caller refuse it instead of using a cut name.
bool NextWord(const char *text, size_t *pos, char *word, size_t *fullLength) {
    size_t p = *pos;
    while (text[p] == ' ') ++p;
    if (text[p] == '\0') {
        *pos = p;
        return false;
    }
    size_t n = 0;
    while (text[p + n] != '\0' && text[p + n] != ' ') {
        if (n < pool::kMaxNameLength)
            word[n] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[p + n])));
        ++n;
    }
    word[n < pool::kMaxNameLength ? n : pool::kMaxNameLength] = '\0';
    *fullLength = n;
    *pos = p + n;
    return true;
}

bool LoadWalk::Next(LoadWord *w) {
    if (again_) {
        again_ = false;
        w->pass = LoadPass::Elements;
        // The name list has not moved since the count pass, so current_ still holds the same stem.
        std::memcpy(w->word, current_.word, sizeof w->word);
        const size_t prefixLength = std::strlen(w->word);
        TracePrintf("getvar: %s, length: %zu, stemlen: %zu\n", w->word, prefixLength, prefixLength);
        return true;
    }
    if (!names_.Next(&current_)) return false;
    std::memcpy(w->word, current_.word, sizeof w->word);
    // An overlong name ends the walk as the end of the list does: later names are not reached.
    if (current_.tooLong) {
        TraceNotSaved(w->word);
        return false;
    }
    w->pass = current_.stem ? LoadPass::Count : LoadPass::Simple;
    if (current_.stem)
        TracePrintf("getvar: %s, length: %zu, stem0: %zu\n", w->word, std::strlen(w->word), current_.length);
    return true;
}

// True lets the load go on: a stem without a count still gets its elements pass. Any other missing
// name ends the walk.
bool LoadWalk::Missing(const LoadWord &w) {
    if (w.pass == LoadPass::Count) {
        TraceNotSaved(w.word);
        Again();
        return true;
    }
    TracePrintf(w.pass == LoadPass::Elements ? "Variable %s0 not saved\n" : "Variable %s not saved\n", w.word);
    return false;
}
