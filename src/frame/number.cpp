#include "frame/number.h"

#include <cstring>

int ParseNumber(const char *text, int32_t *value) {
    int32_t sign = 1;
    if (*text == '-') {
        sign = -1;
        ++text;
    }
    const size_t n = std::strlen(text);
    if (n == 0 || n > 9) return 0;
    int32_t accumulated = 0;   // nine digits always fit
    for (size_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        accumulated = accumulated * 10 + (text[i] - '0');
    }
    *value = sign * accumulated;
    return 1;
}
