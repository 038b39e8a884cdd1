/*
 * Keeps per-SSRC reception state in an array whose first m_count entries are live, and derives
 * loss and jitter from it. Sequence updates feed the counts that MakeReport turns into loss
 * figures. Removal moves the last live entry into the gap, so a pointer or index may name another
 * source after Remove or Expire. Nothing here locks, so callers must serialise access.
 */
#include "ZVRTPSource.h"
#include "zvmediapath.h"

namespace ZVRTP {

void CRTPSequenceState::Init(uint16_t seq)
{
    baseSeq = seq;
    maxSeq = seq;
    // Above every 16-bit number, so no packet matches until a jump is recorded.
    badSeq = kSeqMod + 1;
    cycles = 0;
    received = 0;
    receivedPrior = 0;
    expectedPrior = 0;
}

ZV_MEDIA_PATH bool CRTPSequenceState::Update(uint16_t seq)
{
    uint16_t udelta = (uint16_t)(seq - maxSeq);
    if (probation) {
        // A new source must show two numbers in a row: 500 leaves probation at 1, then 501 ends it
        // and becomes the base, with received at 1.
        if (seq == (uint16_t)(maxSeq + 1)) {
            --probation;
            maxSeq = seq;
            if (probation == 0) {
                Init(seq);
                ++received;
                return true;
            }
        } else {
            probation = kMinSequential - 1;
            maxSeq = seq;
        }
        return false;
    }
    if (udelta < kMaxDropout) {
        // A small step forward to a lower number is a wrap: 65535 then 2 gives a udelta of 3 and
        // an extended maximum of 65538.
        if (seq < maxSeq)
            cycles += kSeqMod;
        maxSeq = seq;
    } else if (udelta <= kSeqMod - kMaxMisorder) {
        // A very large jump: restart once two sequential packets confirm it.
        if (seq == badSeq) {
            Init(seq);
        } else {
            // After a jump from 100 to 10000 this holds 10001. Only that number restarts the
            // count, and the jumping packet itself is not counted.
            badSeq = (uint32_t)((seq + 1) & (kSeqMod - 1));
            return false;
        }
    }
    // else a duplicate or reordered packet
    ++received;
    return true;
}

void CRTPSequenceState::MakeReport(int32_t& cumulativeLost, uint8_t& fractionLost)
{
    uint32_t expected = Expected();
    // Signed, because duplicates can push received above expected; the limits are those of the
    // report block's 24-bit field.
    int64_t lost = (int64_t)expected - (int64_t)received;
    if (lost > 0x7FFFFF)
        lost = 0x7FFFFF;
    else if (lost < -0x800000)
        lost = -0x800000;
    cumulativeLost = (int32_t)lost;
    uint32_t expectedInterval = expected - expectedPrior;
    expectedPrior = expected;
    uint32_t receivedInterval = received - receivedPrior;
    receivedPrior = received;
    int64_t lostInterval = (int64_t)expectedInterval - (int64_t)receivedInterval;
    if (expectedInterval == 0 || lostInterval <= 0)
        fractionLost = 0;
    else
        fractionLost = (uint8_t)((lostInterval << 8) / expectedInterval);
}

ZV_MEDIA_PATH void CRTPJitterState::Update(uint32_t arrivalUnits, uint32_t rtpTimestamp)
{
    // Both values must be in the same timestamp units. Their unknown constant offset cancels out
    // once two transits are subtracted.
    uint32_t t = arrivalUnits - rtpTimestamp;
    if (!started) {
        started = true;
        transit = t;
        return;
    }
    int32_t d = (int32_t)(t - transit);
    transit = t;
    uint32_t ad = d < 0 ? (uint32_t)(-(int64_t)d) : (uint32_t)d;
    // Moves the estimate a sixteenth of the way, with rounding: from 160 (jitter 10), a difference
    // of 26 gives 160 + 26 - 10 = 176, jitter 11.
    jitterQ4 += ad - ((jitterQ4 + 8) >> 4);
}

void CRTPSourceTable::Reset(size_t capacity)
{
    if (capacity == 0)
        capacity = 1;
    m_sources.assign(capacity, CRTPSourceInfo());
    m_count = 0;
}

ZV_MEDIA_PATH CRTPSourceInfo* CRTPSourceTable::Find(uint32_t ssrc)
{
    for (size_t i = 0; i < m_count; ++i)
        if (m_sources[i].ssrc == ssrc)
            return &m_sources[i];
    return nullptr;
}

ZV_MEDIA_PATH CRTPSourceInfo* CRTPSourceTable::FindOrAdd(uint32_t ssrc, uint64_t nowUs)
{
    if (CRTPSourceInfo* s = Find(ssrc))
        return s;
    CRTPSourceInfo* slot = nullptr;
    if (m_count < m_sources.size()) {
        slot = &m_sources[m_count++];
    } else {
        // Full: give the place of the stalest source that never passed probation, so a flood of
        // one-packet SSRCs churns among themselves and never pushes out a validated source.
        for (size_t i = 0; i < m_count; ++i) {
            CRTPSourceInfo& c = m_sources[i];
            if (c.sequence.probation && !c.hasSenderReport && (!slot || c.lastHeardUs < slot->lastHeardUs))
                slot = &c;
        }
        if (!slot)
            return nullptr;
    }
    CRTPSourceInfo& s = *slot;
    // Clears a reused slot completely, so the new source starts in probation with none of the old
    // one's reports or name.
    s = CRTPSourceInfo();
    s.ssrc = ssrc;
    s.lastHeardUs = nowUs;
    return &s;
}

void CRTPSourceTable::Remove(uint32_t ssrc)
{
    for (size_t i = 0; i < m_count; ++i) {
        if (m_sources[i].ssrc == ssrc) {
            m_sources[i] = m_sources[m_count - 1];
            --m_count;
            return;
        }
    }
}

void CRTPSourceTable::Expire(uint64_t nowUs, uint64_t timeoutUs, uint64_t byeTimeoutUs)
{
    for (size_t i = 0; i < m_count;) {
        const CRTPSourceInfo& s = m_sources[i];
        uint64_t limit = s.byeReceived ? byeTimeoutUs : timeoutUs;
        // The first test stops the unsigned age from wrapping when lastHeardUs is ahead of nowUs.
        if (nowUs > s.lastHeardUs && nowUs - s.lastHeardUs > limit) {
            // i stays put, because the entry moved here has not been checked yet.
            m_sources[i] = m_sources[m_count - 1];
            --m_count;
        } else {
            ++i;
        }
    }
}

size_t CRTPSourceTable::SenderCount() const
{
    size_t n = 0;
    for (size_t i = 0; i < m_count; ++i)
        n += m_sources[i].isSender ? 1 : 0;
    return n;
}

}  // namespace ZVRTP
