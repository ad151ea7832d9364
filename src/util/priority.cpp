// KvPriority: reports the calling thread's priority as "class,level" and,
// when asked, sets a new one. The answer is always the priority the thread
// had when the call began.
#include "frame/entry.h"
#include "frame/number.h"
#include "frame/results.h"
#include "frame/trace.h"
#include "platform/services.h"

#include <algorithm>
#include <cstddef>

namespace {

constexpr size_t kFieldChars = 5;

// Copies a field: up to five characters before a comma, a newline or the
// end. Returns how many were taken.
size_t ReadField(const char *text, char (&field)[kFieldChars + 1]) {
    size_t n = 0;
    while (n < kFieldChars && text[n] && text[n] != ',' && text[n] != '\n') {
        field[n] = text[n];
        ++n;
    }
    field[n] = '\0';
    return n;
}

// The system's class for a class number of the argument, or -1.
long SystemClass(int32_t number) {
    static const ULONG classes[] = {PRTYC_NOCHANGE, PRTYC_IDLETIME, PRTYC_REGULAR,
                                    PRTYC_TIMECRITICAL, PRTYC_FOREGROUNDSERVER};
    return number >= 0 && number <= 4 ? static_cast<long>(classes[number]) : -1;
}

}  // namespace

KV_ENTRY(KVPRIORITY) {
    if (argc >= 3) {
        TracePrintf("%s - Number parms: %d\n", name, static_cast<int>(argc));
        ResultWrongCall(retstr);
        return 0;
    }
    TracePrintf("====> KvPriority entered\n");

    PTIB tib = nullptr;
    ULONG word = PRTYC_REGULAR << 8;
    if (DosGetInfoBlocks(&tib, nullptr) == NO_ERROR && tib && tib->tib_ptib2) word = tib->tib_ptib2->tib2_ulpri;
    const int32_t currentClass = static_cast<int32_t>((word >> 8) & 0xFF);
    const int32_t currentLevel = static_cast<int32_t>(word & 0x1F);
    ResultPriority(retstr, currentClass, currentLevel);
    if (argc == 0) return 0;

    const char *first = ArgText(argc, argv, 0);
    if (!first) first = "";
    char classField[kFieldChars + 1];
    char levelField[kFieldChars + 1];
    const size_t taken = ReadField(first, classField);
    if (argc == 2) {
        const char *second = ArgText(argc, argv, 1);
        ReadField(second ? second : "", levelField);
    } else if (first[taken] == '\0') {
        levelField[0] = '\0';
    } else {
        ReadField(first + taken + 1, levelField);   // skips the comma, or a sixth character
    }

    int32_t newClass = currentClass;
    if (!ParseNumber(classField, &newClass)) {
        TracePrintf("Bad major priority %s\n", classField);
        newClass = currentClass;
    }
    int32_t newLevel = currentLevel;
    if (!ParseNumber(levelField, &newLevel)) {
        TracePrintf("Bad minor priority %s\n", levelField);
        newLevel = currentLevel;
    }

    const long systemClass = SystemClass(newClass);
    if (systemClass < 0) {
        ResultWrongCall(retstr);
        return 0;
    }
    // A level past 0 to 31 stays at the nearer end: with a class the level is
    // the change itself, with class 0 the change is added to the current
    // level, and a change of 31 either way reaches either end from any
    // level. (The system refuses a change beyond 31, which would leave the
    // thread as it was.)
    newLevel = std::clamp(newLevel, static_cast<int32_t>(PRTYD_MINIMUM), static_cast<int32_t>(PRTYD_MAXIMUM));
    // A refusal by the system is not reported: the answer stays the former priority.
    DosSetPriority(PRTYS_THREAD, static_cast<ULONG>(systemClass), newLevel, 0);
    return 0;
}
