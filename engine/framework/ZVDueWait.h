// Helpers for threads that wait on a wake-up line (ZVWaker) until their next due time instead of
// passing on a short period: the absolute deadline of a due millisecond, and the note of a
// wake-up that came late.
#pragma once
#include <cstdint>

#include "zvtypes.h"

// Monotonic microseconds (ZVMonotonicUs) just past the start of the millisecond that lies ms
// milliseconds after the one that holds fromUs: the deadline for a timer due in ms milliseconds,
// so that its tick count has turned when the wait ends. ms 0 gives fromUs (nothing to wait for).
uint64_t ZVDueDeadlineUs(uint64_t fromUs, DWORD ms);

// Notes how late a waiting thread woke for its due time: a miss of more than a millisecond is
// logged (level 2) at most once a second, with the count and the worst miss since the last line.
// One per thread (not shared between threads).
class CZVLateWake {
public:
    static constexpr uint64_t kToleranceUs = 1000;
    static constexpr uint64_t kLogIntervalUs = 1000000;

    explicit CZVLateWake(const char* who) : m_who(who) {}
    // dueUs and nowUs: ZVMonotonicUs times. true when the wake-up was a miss.
    bool Check(uint64_t dueUs, uint64_t nowUs);
    uint64_t GetMissCount() const { return m_total; }

private:
    const char* m_who;
    uint64_t m_lastLogUs = 0;
    uint64_t m_missed = 0;  // since the last line
    uint64_t m_worstUs = 0;
    uint64_t m_total = 0;
};
