// What the session knows of each remote SSRC: RFC 3550 A.1 sequence tracking, A.3 loss and A.8
// jitter for its report blocks, and what the source told us in RTCP. The table is bounded: a
// flood of new SSRCs cannot grow it, and silent sources age out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ZVRTCPPacket.h"
#include "ZVRTPDefs.h"

namespace ZVRTP {

// RFC 3550 A.1 state of one source's sequence numbers.
struct CRTPSequenceState {
    static constexpr uint32_t kMaxDropout = 3000;
    static constexpr uint32_t kMaxMisorder = 100;
    static constexpr uint32_t kMinSequential = 2;
    static constexpr uint32_t kSeqMod = 1u << 16;

    uint16_t maxSeq = 0;
    uint32_t cycles = 0;  // shifted count of wraps
    uint32_t baseSeq = 0;
    uint32_t badSeq = kSeqMod + 1;
    uint32_t probation = kMinSequential;
    uint32_t received = 0;
    uint32_t expectedPrior = 0;
    uint32_t receivedPrior = 0;

    void Init(uint16_t seq);
    // false when the packet is not counted (probation not passed, or a jump being confirmed).
    bool Update(uint16_t seq);
    uint32_t ExtendedMax() const { return cycles + maxSeq; }
    uint32_t Expected() const { return ExtendedMax() - baseSeq + 1; }
    // Cumulative lost (may be negative with duplicates) and the fraction lost since the last
    // call, as a report block carries them; moves the prior counts on.
    void MakeReport(int32_t& cumulativeLost, uint8_t& fractionLost);
};

// RFC 3550 A.8 interarrival jitter in timestamp units, kept scaled by 16.
struct CRTPJitterState {
    bool started = false;
    uint32_t transit = 0;
    uint32_t jitterQ4 = 0;
    void Update(uint32_t arrivalUnits, uint32_t rtpTimestamp);
    uint32_t Jitter() const { return jitterQ4 >> 4; }
};

struct CRTPSourceInfo {
    uint32_t ssrc = 0;
    CRTPAddress rtpAddress;   // where its last RTP came from
    CRTPAddress rtcpAddress;  // where its last RTCP came from
    bool isSender = false;    // RTP seen since our last report
    uint64_t packetsReceived = 0;
    uint64_t lastHeardUs = 0;
    CRTPSequenceState sequence;
    CRTPJitterState jitter;

    bool hasSenderReport = false;
    CRTCPSenderInfo lastSenderReport;
    uint64_t lastSenderReportArrivalUs = 0;

    bool hasReportAboutUs = false;  // the last report block it sent about our SSRC
    CRTCPReportBlock reportAboutUs;

    char cname[ZV_RTP_CNAME_SIZE] = "";
    bool byeReceived = false;
};

class CRTPSourceTable {
public:
    explicit CRTPSourceTable(size_t capacity = 32) { Reset(capacity); }
    // Forgets every source and fixes the capacity (storage is taken here, never per packet).
    void Reset(size_t capacity);

    CRTPSourceInfo* Find(uint32_t ssrc);
    // The source, added when new; null when the table is full of validated sources (the caller
    // counts the refusal).
    CRTPSourceInfo* FindOrAdd(uint32_t ssrc, uint64_t nowUs);
    void Remove(uint32_t ssrc);
    // Removes sources silent for longer than timeoutUs; those that said BYE after byeTimeoutUs
    // (kept that long so their farewell can still be read).
    void Expire(uint64_t nowUs, uint64_t timeoutUs, uint64_t byeTimeoutUs);

    size_t Count() const { return m_count; }
    size_t Capacity() const { return m_sources.size(); }
    CRTPSourceInfo& At(size_t i) { return m_sources[i]; }
    const CRTPSourceInfo& At(size_t i) const { return m_sources[i]; }
    size_t SenderCount() const;

private:
    std::vector<CRTPSourceInfo> m_sources;  // the first m_count entries are live
    size_t m_count = 0;
};

}  // namespace ZVRTP
