// Waits for another thread to make cond true; a bound only against a hang, never a measurement.
#pragma once
#include <cstdint>

#include "zvtick.h"

template <class F>
bool WaitFor(F cond, int ms = 10000)
{
    const uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
    while (!cond()) {
        if (ZVMonotonicMs() > end)
            return false;
        ZVSleep(1);
    }
    return true;
}
