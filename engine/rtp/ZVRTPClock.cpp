#include "ZVRTPClock.h"

#include <ctime>

#include "zvmediapath.h"

namespace ZVRTP {

namespace {
constexpr uint64_t kNtpUnixOffset = 2208988800ull;  // seconds from 1900 to 1970
}

uint64_t ZVRTPUsToNtp(uint64_t us)
{
    uint64_t seconds = us / 1000000u;
    uint64_t fraction = ((us % 1000000u) << 32) / 1000000u;
    return (seconds << 32) | fraction;
}

// Read at each send and receive pass of a frame.
ZV_MEDIA_PATH uint64_t CRTPSystemClock::MonotonicUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

uint64_t CRTPSystemClock::NtpTime()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t fraction = ((uint64_t)ts.tv_nsec << 32) / 1000000000u;
    return (((uint64_t)ts.tv_sec + kNtpUnixOffset) << 32) | fraction;
}

uint64_t CRTPSystemClock::ArrivalUs(int64_t stampNs)
{
    const uint64_t now = MonotonicUs();
    if (stampNs <= 0)
        return now;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t ageNs = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec - stampNs;
    // A wall clock stepped back since the arrival would place it in the future: it came now.
    if (ageNs <= 0)
        return now;
    const uint64_t ageUs = (uint64_t)ageNs / 1000u;
    return ageUs < now ? now - ageUs : 0;
}

CRTPSystemClock& CRTPSystemClock::Instance()
{
    // Never destroyed: a session still open when the process exits (a host that exits during a
    // call) is closed by an exit handler, which may run after this file's statics are gone.
    static CRTPSystemClock* clock = new CRTPSystemClock();
    return *clock;
}

uint64_t CRTPManualClock::NtpTime() { return m_ntpBase + ZVRTPUsToNtp(m_us.load()); }

}  // namespace ZVRTP
