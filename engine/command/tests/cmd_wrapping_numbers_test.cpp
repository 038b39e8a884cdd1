// Numbers of more digits than 64 bits hold saturate as strtoll does; before, the step past 64 bits
// wrapped, so "18446744073709551617" read as 1 and addressed channel 1.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "ZVNetCmd.h"

TEST(CommandNumbers, DigitsPast64BitsSaturateInsteadOfWrapping)
{
    const char* const texts[] = {
        "18446744073709551617", "-18446744073709551617", "18446744073709551616", "92233720368547758080",
        "1844674407370955161700", "-92233720368547758089",
    };
    for (const char* t : texts) {
        errno = 0;
        const long long reference = strtoll(t, nullptr, 10);
        EXPECT_EQ(ZVNetCmd::ToLong(t), reference) << t;
        EXPECT_EQ(ZVNetCmd::ToInt(t), reference < 0 ? INT32_MIN : INT32_MAX) << t;
    }
}
