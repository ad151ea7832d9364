/*
 * Reduces a script's result or its REXX error number to an exit code from 0 to 255. A result is
 * read in one pass over its text (blanks, sign, mantissa, exponent) and kept as a digit string
 * with a power of ten, so that the tests for a whole number and for its length come before any
 * arithmetic. Text that fails a test gives 0.
 */
#include "exit_code.h"

#include <cctype>
#include <cstdint>

namespace {

constexpr int kDigits = 9;   // NUMERIC DIGITS of a fresh script

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int ExitCodeOfResult(const std::string &result) {
    size_t i = 0, end = result.size();
    while (i < end && IsBlank(result[i])) ++i;
    while (end > i && IsBlank(result[end - 1])) --end;
    bool negative = false;
    if (i < end && (result[i] == '+' || result[i] == '-')) negative = result[i++] == '-';
    // Mantissa digits with the position of the decimal point.
    std::string digits;
    // "0.05e2" leaves digits "5" and pointShift 2, so scale is 0 and the value 5; "1.50" ends as
    // "15" with scale -1, a fraction.
    long pointShift = 0;   // digits after the point
    bool seenPoint = false, anyDigit = false;
    for (; i < end; ++i) {
        const char c = result[i];
        if (std::isdigit(static_cast<unsigned char>(c))) {
            anyDigit = true;
            if (digits.empty() && c == '0') {
                if (seenPoint) ++pointShift;
                continue;   // leading zeros carry no value
            }
            digits += c;
            if (seenPoint) ++pointShift;
        } else if (c == '.' && !seenPoint) {
            seenPoint = true;
        } else {
            break;
        }
    }
    if (!anyDigit) return 0;
    long exponent = 0;
    if (i < end && (result[i] == 'e' || result[i] == 'E')) {
        ++i;
        bool negExp = false;
        if (i < end && (result[i] == '+' || result[i] == '-')) negExp = result[i++] == '-';
        if (i == end) return 0;
        for (; i < end; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(result[i]))) return 0;
            // No longer grows once it has six digits, so a long exponent cannot overflow; the
            // digits after that are still checked.
            if (exponent < 100000) exponent = exponent * 10 + (result[i] - '0');
        }
        if (negExp) exponent = -exponent;
    }
    if (i != end) return 0;
    // Trailing zeros of the mantissa move into the exponent.
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    if (digits.empty()) return 0;                      // the value zero
    if (static_cast<long>(digits.size()) > kDigits) return 0;
    const long scale = exponent - pointShift;          // value = digits * 10^scale
    if (scale < 0) return 0;                           // a fraction remains
    // "12e7" has nine digits and passes, "12e8" has ten and gives 0. The value thus stays below
    // 10^9 and the loops below cannot overflow.
    if (static_cast<long>(digits.size()) + scale > kDigits) return 0;
    int64_t value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    for (long s = 0; s < scale; ++s) value *= 10;
    if (negative) value = -value;
    // The low byte of a negative value is its modulo: -1 gives 255, -300 gives 212.
    return static_cast<int>(static_cast<uint8_t>(value & 0xFF));
}

int ExitCodeOfRexxError(long rexxStartReturn) {
    return static_cast<int>(static_cast<uint8_t>(rexxStartReturn & 0xFF));
}
