// get, set and clear through the library's own entry points: a few lines of
// REXX, run in this process with RexxStart, call KvSave, KvLoad and
// KvClearVars as a script would, so that the pool holds exactly what a
// script would have saved and the tool reads exactly what a script loads.
//
// Two helper functions of this unit, known only to those programs, move the
// values between the tool and the program's variables: one sets them
// before KvSave, one fetches them after KvLoad. The programs use no
// variables of their own, so a saved name never meets one of theirs.
// Single-threaded: one call at a time.
#pragma once

#include "pool_entry.h"
#include "stem_value.h"

#include <string>
#include <vector>

enum class PoolAnswer {
    Done,        // saved, loaded or cleared
    NotInPool,   // the pool exists; the name is not in it
    NoPool,      // the library answered "2": there is no pool (or a segment was lost)
    Failed,      // the library answered another code (result), or REXX failed (problem)
};

struct PoolOutcome {
    PoolAnswer answer = PoolAnswer::Failed;
    std::string result;    // the library's result string
    std::string problem;   // when REXX itself could not run the call
};

PoolOutcome SaveScalar(const std::string &name, const std::string &value);
PoolOutcome SaveStem(const std::string &stem, const StemValue &value);
PoolOutcome LoadScalar(const std::string &name, std::string *value);
PoolOutcome LoadStem(const std::string &stem, StemValue *value);
// One element (or the count, tail 0) as a script that loaded the stem sees
// it: an element the pool does not hold is the stem's own value, when it
// has one. NotInPool when neither is there.
PoolOutcome LoadElement(const std::string &stem, const std::string &tail, std::string *value);
// KvSave of names that have no value: each leaves the pool (a stem with its
// count, its own value and its elements). names: blank-separated.
PoolOutcome RemoveNames(const std::string &names);
// The entries in one KvSave, in their order, each exactly as given: a
// stem's count keeps its text, and a stem without a count or without its
// own value saves none.
PoolOutcome SaveEntries(const std::vector<PoolEntry> &entries);
// Clears the pool, from whatever process hosts it.
PoolOutcome ClearPool();
