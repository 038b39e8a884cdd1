// Helpers for threads that wait on a wake-up line (ZVWaker) until their next due time instead of
// passing on a short period: the absolute deadline of a due millisecond, and the note of a
// wake-up that came late.
#pragma once
#include <cstdint>

#include "ZVThread.h"
#include "zvtypes.h"

// Monotonic microseconds (ZVMonotonicUs) just past the start of the millisecond that lies ms
// milliseconds after the one that holds fromUs: the deadline for a timer due in ms milliseconds,
// so that its tick count has turned when the wait ends. ms 0 gives fromUs (nothing to wait for).
uint64_t ZVDueDeadlineUs(uint64_t fromUs, DWORD ms);

// Notes how late a waiting thread woke for its due time (one per thread): the threads' own note.
using CZVLateWake = ZVAPI::CZVLateness;
