/*
 * Decides whether names and values can go into the pool, and puts the reason into words when they
 * cannot. A name passes through its tests in a fixed order, and the first one that fails gives the
 * answer. Value lengths are measured against the limit of the current store, so those checks
 * depend on which store is chosen.
 */
#include "rexx_name.h"

#include "pool/pool_engine.h"
#include "pool/pool_limits.h"

#include <cctype>
#include <cstring>

namespace {

// Bytes from 128 up are refused whatever the locale calls a letter. NUL is excluded by hand
// because strchr would find the string's own terminator.
bool SymbolCharacter(unsigned char c) {
    return (c < 128 && std::isalnum(c)) || (c != 0 && std::strchr(".!?_@#$", c) != nullptr);
}

// Decimal digits of n: 0 gives 1, 999 gives 3 and 1000 gives 4.
size_t Digits(uint64_t n) {
    size_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

}  // namespace

// The tests for a symbol come before out is written, so NotASymbol leaves it untouched, while
// TooLong comes after it has been filled.
NameProblem CheckPoolName(const std::string &name, PoolName *out, std::string *problem, bool elements) {
    if (name.empty()) {
        *problem = "an empty name is no REXX symbol";
        return NameProblem::NotASymbol;
    }
    for (unsigned char c : name) {
        if (!SymbolCharacter(c)) {
            *problem = "\"" + name + "\" is no REXX symbol (a name holds only letters, digits and . ! ? _ @ # $)";
            return NameProblem::NotASymbol;
        }
    }
    const unsigned char first = static_cast<unsigned char>(name[0]);
    if (std::isdigit(first) || first == '.') {
        *problem = "\"" + name + "\" is a constant, not a variable name (it starts with a digit or a period)";
        return NameProblem::NotASymbol;
    }
    const size_t period = name.find('.');
    // The first period divides the name. CFG. ends there and is a stem, CFG.3 has a tail and is an
    // element, and CFG.3.X has the stem CFG. and the tail 3.X.
    const bool element = period != std::string::npos && period + 1 != name.size();
    if (element && !elements) {
        *problem = "\"" + name + "\" names one element; the pool keeps whole stems: use " +
                   name.substr(0, period + 1);
        return NameProblem::NotASymbol;
    }
    out->kind = period == std::string::npos ? NameKind::Scalar : element ? NameKind::Element : NameKind::Stem;
    out->upper = name;
    for (char &c : out->upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (element) {
        out->stem = out->upper.substr(0, period + 1);
        out->tail = out->upper.substr(period + 1);
    }
    // A stem is kept under its count variable CFG.0 as well, one character more.
    const size_t longest = out->kind == NameKind::Stem ? name.size() + 1 : name.size();
    // With a limit of 255, a simple name of 255 characters passes, but a stem of that length
    // counts as 256 and is refused.
    if (longest > pool::kMaxNameLength) {
        *problem = "the name is " + std::to_string(name.size()) + " characters long; the pool keeps names of at most " +
                   std::to_string(out->kind == NameKind::Stem ? pool::kMaxNameLength - 1 : pool::kMaxNameLength) +
                   (out->kind == NameKind::Stem ? " for a stem (its count variable adds a 0)" : "");
        return NameProblem::TooLong;
    }
    return NameProblem::None;
}

uint64_t MaxScalarValue() {
    const PoolStore *s = CurrentStore();
    // Without a store the limit is 0, so only empty values fit.
    return s ? s->largestValue() : 0;
}

bool ScalarValueFits(uint64_t length, std::string *problem) {
    const uint64_t max = MaxScalarValue();
    if (length <= max) return true;
    *problem = "the value is " + std::to_string(length) + " bytes long; the pool keeps values of at most " +
               std::to_string(max) + " bytes";
    return false;
}

bool StemValuesFit(const std::string &stem, const std::vector<std::string> &elements,
                   std::string *problem) {
    if (elements.size() > kMaxStemElements) {
        *problem = "the stem has " + std::to_string(elements.size()) + " elements; the pool keeps at most " +
                   std::to_string(kMaxStemElements);
        return false;
    }
    // The last element has the longest name, so testing it covers the others: CFG. with 1000
    // elements needs 4 + 4 = 8 characters.
    if (!elements.empty() && stem.size() + Digits(elements.size()) > pool::kMaxNameLength) {
        *problem = "the element name " + stem + std::to_string(elements.size()) + " is longer than " +
                   std::to_string(pool::kMaxNameLength) + " characters";
        return false;
    }
    const uint64_t max = MaxScalarValue();
    // Stops at the first element that is too long. Elements count from 1 in REXX, so index 0 is
    // reported as element 1.
    for (size_t i = 0; i < elements.size(); ++i) {
        if (elements[i].size() > max) {
            *problem = "element " + std::to_string(i + 1) + " (" + stem + std::to_string(i + 1) + ") is " +
                       std::to_string(elements[i].size()) + " bytes long; the pool keeps values of at most " +
                       std::to_string(max) + " bytes";
            return false;
        }
    }
    return true;
}
