#include "ZVRTCPScheduler.h"

namespace ZVRTP {

double ZVRTCPBaseInterval(int members, int senders, double rtcpBandwidth, bool weSent, double avgRtcpSize,
                          bool initial)
{
    const double kMinTime = 5.0;
    const double kSenderFraction = 0.25;
    double minTime = initial ? kMinTime / 2 : kMinTime;
    if (members < 1)
        members = 1;
    int n = members;
    double bandwidth = rtcpBandwidth > 0 ? rtcpBandwidth : 1;
    if (senders <= members * kSenderFraction) {
        if (weSent) {
            bandwidth *= kSenderFraction;
            n = senders > 0 ? senders : 1;
        } else {
            bandwidth *= 1 - kSenderFraction;
            n -= senders;
        }
    }
    double t = avgRtcpSize * n / bandwidth;
    return t < minTime ? minTime : t;
}

double ZVRTCPRandomisedInterval(double baseSeconds, double random01)
{
    const double kCompensation = 2.71828 - 1.5;
    return baseSeconds * (random01 + 0.5) / kCompensation;
}

double CRTCPScheduler::NextRandom()
{
    // xorshift64*: cheap, and good enough to spread report times
    m_random ^= m_random >> 12;
    m_random ^= m_random << 25;
    m_random ^= m_random >> 27;
    return (double)((m_random * 2685821657736338717ull) >> 11) / 9007199254740992.0;
}

uint64_t CRTCPScheduler::IntervalUs(int members, int senders, bool weSent)
{
    double t = ZVRTCPRandomisedInterval(
        ZVRTCPBaseInterval(members, senders, m_bandwidth, weSent, m_avgSize, m_initial), NextRandom());
    return (uint64_t)(t * 1e6);
}

void CRTCPScheduler::Start(uint64_t nowUs, double rtcpBandwidth, double firstPacketSize, uint64_t randomSeed)
{
    m_bandwidth = rtcpBandwidth;
    m_avgSize = firstPacketSize;
    m_initial = true;
    m_random = randomSeed ? randomSeed : 0x9E3779B97F4A7C15ull;
    m_lastUs = nowUs;
    m_nextUs = nowUs + IntervalUs(1, 0, false);
}

bool CRTCPScheduler::Check(uint64_t nowUs, int members, int senders, bool weSent)
{
    if (nowUs < m_nextUs)
        return false;
    uint64_t next = m_lastUs + IntervalUs(members, senders, weSent);
    if (next <= nowUs)
        return true;
    m_nextUs = next;
    return false;
}

void CRTCPScheduler::OnSent(uint64_t nowUs, double packetSize, int members, int senders, bool weSent)
{
    m_avgSize = packetSize / 16.0 + m_avgSize * 15.0 / 16.0;
    m_lastUs = nowUs;
    m_initial = false;
    m_nextUs = nowUs + IntervalUs(members, senders, weSent);
}

}  // namespace ZVRTP
