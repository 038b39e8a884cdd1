#include "zvtick.h"

#include "zvwaker.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {
std::atomic<DWORD> g_tickOffset{0};

struct timespec MonotonicNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}
}  // namespace

namespace {
thread_local bool t_held = false;
thread_local DWORD t_heldTicks = 0;
}  // namespace

void ZVHoldThreadTicks(DWORD now)
{
    t_heldTicks = now;
    t_held = true;
}

void ZVReleaseThreadTicks() { t_held = false; }

DWORD GetTickCount()
{
    if (t_held)
        return t_heldTicks;
    struct timespec ts = MonotonicNow();
    uint64_t ms = (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
    return (DWORD)ms + g_tickOffset.load(std::memory_order_relaxed);
}

// Threads waiting for a due tick compute their wait again on the moved clock.
void ZVSetTickOffset(DWORD offset)
{
    g_tickOffset.store(offset);
    ZVWakeAllWakers();
}
DWORD ZVGetTickOffset() { return g_tickOffset.load(); }
void ZVAdvanceTicks(DWORD ms)
{
    g_tickOffset.fetch_add(ms);
    ZVWakeAllWakers();
}

uint64_t ZVMonotonicMs()
{
    struct timespec ts = MonotonicNow();
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

uint64_t ZVMonotonicUs()
{
    struct timespec ts = MonotonicNow();
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

void ZVSleep(DWORD ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
