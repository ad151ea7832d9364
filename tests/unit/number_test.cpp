/*
 * Runs ParseNumber over a table of accepted and rejected texts and checks both its return code and
 * what it leaves in the output.
 */
#include "frame/number.h"

#include <gtest/gtest.h>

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
    for (const Case &c : cases) {
        // No row expects -77, so it shows that a rejected text leaves the output unwritten.
        int32_t value = -77;
        EXPECT_EQ(ParseNumber(c.text, &value), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(value, c.ok ? c.value : -77) << "'" << c.text << "'";
    }
}
