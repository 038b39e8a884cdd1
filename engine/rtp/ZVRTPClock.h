// The clock the library reads: a monotonic microsecond count for intervals and arrivals, and the
// wall clock as a 64-bit NTP timestamp for sender reports. Tests hand a session a manual clock.
#pragma once
#include <atomic>
#include <cstdint>

namespace ZVRTP {

class IRTPClock {
public:
    virtual ~IRTPClock() = default;
    virtual uint64_t MonotonicUs() = 0;
    virtual uint64_t NtpTime() = 0;
    // The monotonic time of a datagram the kernel stamped on arrival (nanoseconds of
    // CLOCK_REALTIME; 0: no stamp). A clock that cannot relate the two takes the present.
    virtual uint64_t ArrivalUs(int64_t /*stampNs*/) { return MonotonicUs(); }
};

class CRTPSystemClock : public IRTPClock {
public:
    uint64_t MonotonicUs() override;
    uint64_t NtpTime() override;
    uint64_t ArrivalUs(int64_t stampNs) override;
    static CRTPSystemClock& Instance();
};

// Time moves only when told; the NTP reading follows the monotonic one from a fixed base.
class CRTPManualClock : public IRTPClock {
public:
    explicit CRTPManualClock(uint64_t startUs = 1000000, uint64_t ntpBase = 0xE5000000ull << 32)
        : m_us(startUs), m_ntpBase(ntpBase)
    {
    }
    uint64_t MonotonicUs() override { return m_us.load(); }
    uint64_t NtpTime() override;
    void Advance(uint64_t us) { m_us.fetch_add(us); }
    void Set(uint64_t us) { m_us.store(us); }

private:
    std::atomic<uint64_t> m_us;
    uint64_t m_ntpBase;
};

// Microseconds as an NTP fraction count (2^32 per second).
uint64_t ZVRTPUsToNtp(uint64_t us);
// A 1/65536-second count (as DLSR carries) from microseconds.
inline uint32_t ZVRTPUsToDlsr(uint64_t us) { return (uint32_t)((us << 16) / 1000000u); }

}  // namespace ZVRTP
