// A pool with every kind of entry that korvane-pool's dump must carry, for
// the tool's tests on both engines: what a script saves, what a later
// script checks, and the stem the listing once showed wrongly.
#pragma once

namespace pooltest {

// Simple variables (every byte value, an empty one, a long one); a stem
// saved with two elements and then again with none (T.0 = 0); a stem with
// its own value ending in NUL and elements of every byte; a stem with only
// its own value (no count); a count whose text is more than its number.
inline const char *kEveryKindOfEntry =
    "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\n"
    "call KvLoadFuncs\n"
    "all = xrange('00'x, 'ff'x); empty = ''; big = copies('ab', 40000)\n"
    "t.1 = 'a'; t.2 = 'b'; t.0 = 2; if KvSave('t.') \\= '0' then exit 1\n"
    "drop t.; t.0 = 0\n"
    "u. = 'dflt' || '00'x; u.1 = xrange('00'x, 'ff'x); u.2 = ''; u.0 = 2\n"
    "d. = 'only its own value'; drop d.0\n"
    "n.0 = '02'; n.1 = 'x'; n.2 = 'y' || '0a'x\n"
    "exit KvSave('all empty big t. u. d. n.')\n";

// Exits 0 when the pool holds exactly what kEveryKindOfEntry saved.
inline const char *kCheckEveryKindOfEntry =
    "call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'\n"
    "call KvLoadFuncs\n"
    "if KvLoad('all empty big t. u. d. n.') \\= '0' then exit 100\n"
    "bad = 0\n"
    "if all \\== xrange('00'x, 'ff'x) then bad = bad + 1\n"
    "if empty \\== '' | symbol('EMPTY') \\= 'VAR' then bad = bad + 1\n"
    "if big \\== copies('ab', 40000) then bad = bad + 1\n"
    "if t.0 \\== 0 | symbol('T.1') \\= 'LIT' then bad = bad + 1\n"
    "if u.0 \\== 2 | u.1 \\== xrange('00'x, 'ff'x) | u.2 \\== '' | u.7 \\== 'dflt' || '00'x then bad = bad + 1\n"
    "if d.5 \\== 'only its own value' then bad = bad + 1\n"
    "if n.0 \\== '02' | n.1 \\== 'x' | n.2 \\== 'y' || '0a'x then bad = bad + 1\n"
    "say 'differences:' bad\n"
    "exit bad\n";

// The listing's row of the stem saved again with no elements: no old
// element, no preview of them.
inline const char *kStemSavedEmptyRow = "{\"name\":\"T.\",\"kind\":\"stem\",\"elements\":0,\"count\":\"0\",\"preview\":[]}";

}  // namespace pooltest
