// When to send the next RTCP compound: the interval of RFC 3550 section 6.3 (computed as in A.7)
// with timer reconsideration, on the caller's clock.
#pragma once
#include <cstdint>

namespace ZVRTP {

// The deterministic part of A.7's rtcp_interval, in seconds, before randomisation.
double ZVRTCPBaseInterval(int members, int senders, double rtcpBandwidth, bool weSent, double avgRtcpSize,
                          bool initial);
// The randomised interval: base x (random in [0.5, 1.5)) / (e - 3/2).
double ZVRTCPRandomisedInterval(double baseSeconds, double random01);

class CRTCPScheduler {
public:
    // rtcpBandwidth in octets per second (5 % of the session bandwidth).
    void Start(uint64_t nowUs, double rtcpBandwidth, double firstPacketSize, uint64_t randomSeed);
    // At or after the due time: true when a compound is to be sent now (the caller then calls
    // OnSent); false when reconsideration moved the due time on.
    bool Check(uint64_t nowUs, int members, int senders, bool weSent);
    void OnSent(uint64_t nowUs, double packetSize, int members, int senders, bool weSent);
    // Received compounds count into the average size too.
    void OnReceived(double packetSize) { m_avgSize = packetSize / 16.0 + m_avgSize * 15.0 / 16.0; }
    uint64_t DueUs() const { return m_nextUs; }
    uint64_t LastSentUs() const { return m_lastUs; }
    double AverageSize() const { return m_avgSize; }
    bool Initial() const { return m_initial; }

private:
    uint64_t IntervalUs(int members, int senders, bool weSent);
    double NextRandom();

    double m_bandwidth = 500;
    double m_avgSize = 100;
    bool m_initial = true;
    uint64_t m_lastUs = 0;
    uint64_t m_nextUs = 0;
    uint64_t m_random = 1;
};

}  // namespace ZVRTP
