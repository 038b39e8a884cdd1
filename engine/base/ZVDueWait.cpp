#include "ZVDueWait.h"

namespace {
// Past the millisecond's start by this much, so that a reading of the tick count taken at once
// shows the new millisecond.
constexpr uint64_t kBoundarySlackUs = 20;
}  // namespace

uint64_t ZVDueDeadlineUs(uint64_t fromUs, DWORD ms)
{
    if (ms == 0)
        return fromUs;
    return (fromUs / 1000 + (uint64_t)ms) * 1000 + kBoundarySlackUs;
}
