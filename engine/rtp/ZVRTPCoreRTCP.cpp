// The RTCP side of the session: reading received compounds into the source table, and building
// and sending our reports on the scheduler's interval and at stop.
#include <cstring>

#include "ZVRTPCore.h"
#include "zvplatformlog.h"
#include "zvmediapath.h"

namespace ZVRTP {

// Works in two phases: the datagram is parsed into m_compound without the data lock, then the
// source table and statistics are updated in one hold of it. Every early return after the lock is
// taken has to release it by hand.
void CRTPSession::HandleRTCP(size_t length, const CRTPAddress& from, uint64_t arrivalUs)
{
    if (length > sizeof(m_rtcpBuffer)) {
        if (LockDataUnlessStopping()) {
            CountDrop("RTCP", "oversize", from, ++m_stats.oversize);
            m_dataLock.Unlock();
        }
        return;
    }
    int check = ZVRTCPParseCompound(m_rtcpBuffer, length, m_compound);
    if (!LockDataUnlessStopping())
        return;
    if (check != ZV_RTCP_CHECK_OK) {
        CountDrop("RTCP", ZVRTCPCheckName(check), from, ++m_stats.rtcpDropped[check]);
        m_dataLock.Unlock();
        return;
    }
    // The compound is identified by its sender report first, then its receiver report, then its
    // first BYE. 0 stands for none of these.
    uint32_t first = m_compound.senderInfoCount   ? m_compound.senderInfos[0].ssrc
                     : m_compound.receiverReportCount ? m_compound.receiverReportSsrc
                     : m_compound.byeCount            ? m_compound.byes[0]
                                                      : 0;
    // Our own SSRC alone is not enough to drop a compound: it must also come from our own address
    // and RTCP port. What passes still cannot make an entry for m_ssrc, since the loops below skip
    // it.
    if (first == m_ssrc && !m_params.acceptOwnPackets && IsOwnAddress(from, (uint16_t)(m_rtpPort + 1))) {
        ++m_stats.loops;
        m_dataLock.Unlock();
        return;
    }
    const uint64_t now = arrivalUs;
    ++m_stats.rtcpReceived;
    for (int i = 0; i < m_compound.senderInfoCount; ++i) {
        const CRTCPCompound::SenderInfo& si = m_compound.senderInfos[i];
        if (si.ssrc == m_ssrc)
            continue;
        CRTPSourceInfo* s = m_sources.FindOrAdd(si.ssrc, now);
        if (!s) {
            CountDrop("RTCP", "source table full, not tracked", from, ++m_stats.sourcesRefused);
            continue;
        }
        s->hasSenderReport = true;
        s->lastSenderReport = si.info;
        s->lastSenderReportArrivalUs = now;
        s->rtcpAddress = from;
        s->lastHeardUs = now;
    }
    if (m_compound.receiverReportCount && m_compound.receiverReportSsrc != m_ssrc) {
        if (CRTPSourceInfo* s = m_sources.FindOrAdd(m_compound.receiverReportSsrc, now)) {
            s->rtcpAddress = from;
            s->lastHeardUs = now;
        }
    }
    // Report blocks, CNAMEs and BYEs use Find, so they never create a source. They must come after
    // the sender and receiver report steps, which add a new peer in time for the rest of its first
    // compound.
    for (int i = 0; i < m_compound.reportCount; ++i) {
        const CRTCPCompound::Report& r = m_compound.reports[i];
        if (r.block.ssrc != m_ssrc || r.reporter == m_ssrc)
            continue;
        if (CRTPSourceInfo* s = m_sources.Find(r.reporter)) {
            s->hasReportAboutUs = true;
            s->reportAboutUs = r.block;
        }
    }
    for (int i = 0; i < m_compound.cnameCount; ++i) {
        const CRTCPCompound::Cname& c = m_compound.cnames[i];
        if (CRTPSourceInfo* s = m_sources.Find(c.ssrc))
            snprintf(s->cname, sizeof(s->cname), "%s", c.text);
    }
    // A BYE only marks the entry; Expire in MaybeSendRTCP removes it later. Clearing isSender
    // keeps it out of our next report blocks.
    for (int i = 0; i < m_compound.byeCount; ++i) {
        if (CRTPSourceInfo* s = m_sources.Find(m_compound.byes[i])) {
            s->byeReceived = true;
            s->isSender = false;
            s->lastHeardUs = now;
        }
        ++m_stats.byeReceived;
    }
    m_dataLock.Unlock();
    m_scheduler.OnReceived((double)length + 28.0);
    // The compound is the session's reused record, overwritten by the next parse, so a hook must
    // copy what it wants to keep.
    OnRTCPCompound(m_compound, from);
}

ZV_MEDIA_PATH void CRTPSession::MaybeSendRTCP(uint64_t nowUs)
{
    if (nowUs < m_scheduler.DueUs())
        return;
    m_dataLock.Lock();
    // Expiry comes before counting, so departed sources do not stretch the interval. With three
    // sources left, one of them sending, and us sending too, members is 4 and senders 2.
    m_sources.Expire(nowUs, (uint64_t)m_params.sourceTimeoutMs * 1000u, kByeKeepUs);
    int members = 1 + (int)m_sources.Count();
    int senders = (int)m_sources.SenderCount();
    m_dataLock.Unlock();
    bool weSent;
    {
        std::lock_guard<std::mutex> g(m_sendLock);
        // Read before BuildReport, which shifts both flags.
        weSent = m_sentSinceReport || m_sentBeforeLastReport;
    }
    senders += weSent ? 1 : 0;
    // Being due is not enough: Check decides again with the current counts and may hold the report
    // back.
    if (m_scheduler.Check(nowUs, members, senders, weSent)) {
        // The receive buffer is reused here, so no received compound may still be waiting in it.
        size_t n = BuildReport(m_rtcpBuffer, sizeof(m_rtcpBuffer), nowUs, false, nullptr);
        SendRTCP(m_rtcpBuffer, n);
        m_scheduler.OnSent(nowUs, (double)n + 28.0, members, senders, weSent);
    }
    m_rtcpDueUs.store(m_scheduler.DueUs(), std::memory_order_relaxed);
}

// Building has side effects: it shifts the sent flags and clears isSender on reported sources, so
// call it once per report that goes out. The send lock and the data lock are taken in turn, never
// nested.
size_t CRTPSession::BuildReport(uint8_t* buffer, size_t capacity, uint64_t nowUs, bool bye, const char* reason)
{
    CRTCPWriter w(buffer, capacity);
    CRTCPSenderInfo info;
    bool weSent;
    {
        std::lock_guard<std::mutex> g(m_sendLock);
        weSent = m_sentSinceReport || m_sentBeforeLastReport;
        // After our last packet, two more reports still go out as sender reports, then receiver
        // reports follow.
        m_sentBeforeLastReport = m_sentSinceReport;
        m_sentSinceReport = false;
        info.ntpTimestamp = m_clock->NtpTime();
        uint64_t since = nowUs > m_lastSentUs ? nowUs - m_lastSentUs : 0;
        uint64_t rate = m_params.timestampRate;
        // Carries the last sent timestamp forward to nowUs. At 8000 Hz and 1,250,000 us, that adds
        // 8000 + 2000 = 10000 units. Splitting off whole seconds keeps the product small, and the
        // 32-bit sum wraps as RTP timestamps do.
        info.rtpTimestamp =
            m_lastSentTimestamp + (uint32_t)((since / 1000000u) * rate + (since % 1000000u) * rate / 1000000u);
        info.packetCount = m_packetsSent;
        info.octetCount = m_octetsSent;
    }
    if (weSent)
        w.BeginSR(m_ssrc, info);
    else
        w.BeginRR(m_ssrc);

    m_dataLock.Lock();
    int blocks = 0;
    // 31 is the most blocks one report can hold, its count field being five bits. Sources not
    // reached keep isSender set.
    for (size_t i = 0; i < m_sources.Count() && blocks < 31; ++i) {
        CRTPSourceInfo& s = m_sources.At(i);
        if (!s.isSender || s.sequence.probation)
            continue;
        CRTCPReportBlock b;
        b.ssrc = s.ssrc;
        s.sequence.MakeReport(b.cumulativeLost, b.fractionLost);
        b.extendedHighestSeq = s.sequence.ExtendedMax();
        b.jitter = s.jitter.Jitter();
        if (s.hasSenderReport) {
            b.lastSR = ZVRTCPCompactNtp(s.lastSenderReport.ntpTimestamp);
            b.delaySinceLastSR =
                ZVRTPUsToDlsr(nowUs > s.lastSenderReportArrivalUs ? nowUs - s.lastSenderReportArrivalUs : 0);
        }
        // A source must be marked as sending again before it gets another block, so a silent one
        // drops out of the next report.
        s.isSender = false;
        if (w.AddReportBlock(b))
            ++blocks;
    }
    ++m_stats.rtcpSent;
    ++(weSent ? m_stats.srSent : m_stats.rrSent);
    m_dataLock.Unlock();

    w.AddSDESCname(m_ssrc, m_cname);
    if (bye)
        w.AddBYE(m_ssrc, reason);
    return w.Length();
}

// Destinations are copied under the send lock and the socket calls made after it, so a slow send
// does not hold up SendPacket. RTP port 5004 becomes 5005 here.
void CRTPSession::SendRTCP(const uint8_t* data, size_t length)
{
    if (!length)
        return;
    CRTPAddress targets[ZV_RTP_MAX_DESTINATIONS];
    size_t count;
    {
        std::lock_guard<std::mutex> g(m_sendLock);
        count = m_destinationCount;
        for (size_t i = 0; i < count; ++i) {
            targets[i] = m_destinations[i];
            targets[i].port = (uint16_t)(targets[i].port + 1);
        }
    }
    for (size_t i = 0; i < count; ++i) {
        // A failure is counted and the remaining destinations are still tried.
        if (m_rtcp.SendTo(data, length, targets[i]) != ZV_RTP_OK) {
            m_dataLock.Lock();
            CountDrop("RTCP", "send failed", targets[i], ++m_stats.socketErrors);
            m_dataLock.Unlock();
        }
    }
}

}  // namespace ZVRTP
