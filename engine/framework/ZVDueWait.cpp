#include "ZVDueWait.h"

#include "ZVLog.h"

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

bool CZVLateWake::Check(uint64_t dueUs, uint64_t nowUs)
{
    if (nowUs <= dueUs + kToleranceUs)
        return false;
    const uint64_t late = nowUs - dueUs;
    m_total++;
    m_missed++;
    if (late > m_worstUs)
        m_worstUs = late;
    if (m_lastLogUs != 0 && nowUs - m_lastLogUs < kLogIntervalUs)
        return true;
    CZVLogInterface::Log(2, "%s woke late for its due time %llu times, by up to %llu us", m_who ? m_who : "a thread",
                         (unsigned long long)m_missed, (unsigned long long)m_worstUs);
    m_lastLogUs = nowUs;
    m_missed = 0;
    m_worstUs = 0;
    return true;
}
