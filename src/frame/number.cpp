#include "frame/number.h"

#include <charconv>
#include <cstring>

int ParseNumberOf(const char *text, size_t length, int32_t *value) {
    int32_t sign = 1;
    if (length && *text == '-') {
        sign = -1;
        ++text;
        --length;
    }
    if (length == 0 || length > 9) return 0;
    int32_t accumulated = 0;   // nine digits always fit
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        accumulated = accumulated * 10 + (text[i] - '0');
    }
    *value = sign * accumulated;
    return 1;
}

int ParseNumber(const char *text, int32_t *value) { return ParseNumberOf(text, std::strlen(text), value); }

size_t DecimalDigits(uint64_t n) {
    size_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

size_t WriteDecimal(char *out, uint64_t n) {
    // The digits go to a local buffer first: the caller guarantees room for
    // the digits only, not for the widest number.
    char digits[20];
    const auto written = std::to_chars(digits, digits + sizeof digits, n);
    const size_t k = static_cast<size_t>(written.ptr - digits);
    std::memcpy(out, digits, k);
    return k;
}
