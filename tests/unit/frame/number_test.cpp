/*
 * Runs number parsing and decimal writing through tables of inputs and expected results, with
 * marker values that reveal a write where none is due.
 */
#include "frame/number.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

TEST(ParseNumber, AcceptsAndRejectsByTable) {
    struct Case {
        const char *text;
        int ok;
        int32_t value;
    } cases[] = {
        {"0", 1, 0},          {"007", 1, 7},          {"123456789", 1, 123456789},
        {"-123456789", 1, -123456789}, {"-000", 1, 0}, {"-5", 1, -5},
        {"", 0, 0},           {"-", 0, 0},            {"1234567890", 0, 0},
        {"-1234567890", 0, 0}, {"+5", 0, 0},          {" 5", 0, 0},
        {"5 ", 0, 0},         {"1a", 0, 0},           {"1.5", 0, 0},
        {"--5", 0, 0},
    };
    // Nine digits pass and ten do not, even 1234567890, which would fit an int32_t.
    for (const Case &c : cases) {
        // No row expects -77, so a refused text that still stored a value is noticed.
        int32_t value = -77;
        EXPECT_EQ(ParseNumber(c.text, &value), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(value, c.ok ? c.value : -77) << "'" << c.text << "'";
    }
}

TEST(Decimal, WritesDigitsWithoutNul) {
    struct Case {
        uint64_t n;
        const char *text;
    } cases[] = {{0, "0"}, {9, "9"}, {10, "10"}, {999999999, "999999999"},
                 {4294967296ull, "4294967296"}, {18446744073709551615ull, "18446744073709551615"}};
    for (const Case &c : cases) {
        // The largest 64-bit value has 20 digits, which leaves room for the marker checked at
        // out[n].
        char out[24];
        std::memset(out, '#', sizeof out);
        const size_t n = WriteDecimal(out, c.n);
        EXPECT_EQ(n, DecimalDigits(c.n));
        EXPECT_EQ(std::string(out, n), c.text);
        EXPECT_EQ(out[n], '#');   // nothing written behind the digits
    }
}
