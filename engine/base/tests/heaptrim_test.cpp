#include <gtest/gtest.h>

#include "ZVMemory.h"

// The sweeps of a flood and its end: nothing goes back while the table grows or holds steady,
// and free pages go back each time it has shrunk to half of its peak after enough records went.
TEST(HeapTrim, FreePagesGoBackOnlyWhenTheTableHasShrunk)
{
    struct Sweep {
        size_t freed, live;
        bool due;
    };
    const Sweep sweeps[] = {
        {0, 1000, false},    {0, 5000, false},                       // the flood comes
        {300, 5000, false},  {300, 5000, false}, {900, 5000, false},  // steady: as many go as come
        {2000, 3000, false},                                          // shrinking, still above half
        {1000, 2000, true},                                           // half of the peak (5900)
        {400, 1600, false},                                           // too few freed since
        {600, 900, true},                                             // half of 2000, 1000 freed
        {100, 800, false},   {800, 0, true},                          // the last of it went
        {0, 0, false},       {0, 0, false},                           // idle: nothing to give back
        {0, 300, false},     {0, 600, false},  {200, 400, false},     // a smaller wave
        {100, 300, false},   {200, 0, true},                          // emptied after it held 600
        {0, 3, false},       {3, 0, false},    {0, 5, false}, {5, 0, false},  // light load: never
    };
    CZVHeapTrim trim;
    int row = 0;
    for (const Sweep& s : sweeps) {
        SCOPED_TRACE(row++);
        EXPECT_EQ(trim.Due(s.freed, s.live), s.due);
    }
}
