// What the pool takes, checked before anything reaches the library, so that
// a refusal names its reason instead of a bare result code.
//
// - A name is a REXX variable symbol: the characters A-Z a-z 0-9 . ! ? _ @ # $
//   (Regina's symbol set), not starting with a digit or a period. The pool
//   keeps simple variables (no period) and whole stems (one period, at the
//   end: CFG.); a compound name such as CFG.3 is refused, since a stem is
//   saved and loaded as a whole, except where one element is read (get
//   CFG.3). Names are kept in upper case; a tail is taken as it stands
//   (upper-cased, with no variable put in place of its parts).
// - At most 255 characters per name; a stem's count variable CFG.0 and its
//   element names CFG.n must fit that too.
// - A value, of a simple variable or of a stem's element, may be as long as
//   the store keeps (under 4 GiB in shared memory), and a stem has at most
//   999,999,999 elements (the count is read as a number of at most nine digits).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class NameKind { Scalar, Stem, Element };

enum class NameProblem { None, NotASymbol, TooLong };

struct PoolName {
    NameKind kind = NameKind::Scalar;
    std::string upper;        // the name as the pool keeps it
    std::string stem;         // an element: its stem (CFG.) and its tail (3)
    std::string tail;
};

// Checks a name given on the command line; an element of a stem only with
// elements. On a refusal, problem says why in words that name the name.
NameProblem CheckPoolName(const std::string &name, PoolName *out, std::string *problem, bool elements = false);

// The longest value the store keeps.
uint64_t MaxScalarValue();
constexpr uint64_t kMaxStemElements = 999999999;

// True when the value fits; else problem says by how much it does not.
bool ScalarValueFits(uint64_t length, std::string *problem);
bool StemValuesFit(const std::string &stem, const std::vector<std::string> &elements,
                   std::string *problem);
