// The deadline of a due millisecond and the note of a late wake-up.
#include <gtest/gtest.h>

#include "ZVDueWait.h"

namespace {

TEST(DueWait, DeadlineLiesJustPastTheDueMillisecondsStart)
{
    struct Case {
        uint64_t fromUs;
        DWORD ms;
        uint64_t deadlineUs;
    } cases[] = {
        {1234567, 0, 1234567},  // due now: no wait
        {1234567, 1, 1235020},  // the next millisecond, whatever part of this one is left
        {1234000, 1, 1235020},
        {1234999, 5, 1239020},
        {0, 1000, 1000020},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZVDueDeadlineUs(c.fromUs, c.ms), c.deadlineUs) << c.fromUs << " + " << c.ms;
}

TEST(DueWait, OnlyAWakeUpLaterThanAMillisecondIsAMiss)
{
    CZVLateWake late("a test thread");
    EXPECT_FALSE(late.Check(5000, 4000)) << "early";
    EXPECT_FALSE(late.Check(5000, 6000)) << "within the tolerance";
    EXPECT_TRUE(late.Check(5000, 6001));
    // Misses inside a second of the logged one are counted, not logged again.
    EXPECT_TRUE(late.Check(7000, 20000));
    EXPECT_TRUE(late.Check(2000000, 2500000));
    EXPECT_EQ(late.GetMissCount(), 3u);
}

}  // namespace
