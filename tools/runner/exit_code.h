// How `regina` turns the end of a script into its exit code, so that the
// runner answers the same.
#pragma once

#include <string>

// A result that is a whole number (blanks around, a sign, a fraction of
// zeros and an exponent allowed, at most nine significant digits) exits
// with that number modulo 256 (300 gives 44, -1 gives 255); any other
// result, and no result, exits with 0.
int ExitCodeOfResult(const std::string &result);

// RexxStart's negative return is the REXX error number: regina exits with
// it modulo 256 (error 64 gives 192).
int ExitCodeOfRexxError(long rexxStartReturn);
