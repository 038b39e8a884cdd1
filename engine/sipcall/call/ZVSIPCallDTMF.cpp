// DTMF within a connected call: digits sent and taken by SIP INFO dtmf-relay requests, and
// received RFC 2833 telephone events, from the call's own RTP session or from the UDP switch that
// bridges the channel, handed to the channel's DTMF control.
//
// The receive hook runs with the session mutex held (on the poll thread), while the tick takes the
// session mutex under the channel mutex: the hook therefore only queues what it took, and the tick
// hands it to the DTMF control under the channel mutex.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "ZVChannel.h"
#include "ZVLog.h"
#include "ZVRTPEvent.h"
#include "ZVRTPHeader.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPAPICCSdpParts.h"
#include "ZVSIPDTMFControl.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "ZVSIPServer.h"
#include "zvtick.h"

namespace {

inline bool ShouldLogCount(uint64_t count) { return count != 0 && (count & (count - 1)) == 0; }

// A Signal the DTMF control can read is a digit, a key character or an event number: longer texts
// are no key at all.
constexpr size_t kMaxInfoSignal = 2;
// A key held longer than a minute is no key press.
constexpr long kMaxInfoDurationMs = 60000;

bool AllDigits(const char* text)
{
    if (!text || !*text)
        return false;
    for (const char* c = text; *c; c++)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

}  // namespace

// --- sending by INFO ---

int CZVSIPAPICC::SendSIPInfo(char digit, int durationMs)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    // The character becomes one line of the body: a control character would end it early.
    if (digit <= 0x20 || digit >= 0x7F || durationMs < 0) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 2, "DTMF INFO of character %d (%d ms) not sent: no key", (int)(BYTE)digit,
              durationMs);
        return 0;
    }
    if (!m_sipCallId[0]) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 2, "DTMF INFO '%c' not sent: the call has no dialog", digit);
        return 0;
    }
    char uri[kTextLen];
    if (!GetInDialogURI(uri, sizeof(uri))) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "DTMF INFO '%c' of CALL ID:%d not sent: no request URI", digit, GetCallID());
        return 0;
    }
    char signal[4];
    char duration[16];
    snprintf(signal, sizeof(signal), "%c", digit);
    snprintf(duration, sizeof(duration), "%d", durationMs);
    const InDialogElement extra[] = {{ZV_IE_DTMF_RELAY_SIGNAL, signal}, {ZV_IE_DTMF_RELAY_DURATION, duration}};
    const int r = SendInDialogRequest("INFO", uri, extra, 2);
    if (r != 0) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: Failed to send INFO, connection ID is %d (%d)", GetCallID(), r);
        return 0;
    }
    return 1;
}

// --- receiving by INFO ---

int CZVSIPAPICC::OnInfoDTMF()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    sip_msg* m = m_pending;
    if (!m)
        return 0;
    const char* signal = m->FindIEValue(ZV_IE_DTMF_RELAY_SIGNAL, 0);
    const char* duration = m->FindIEValue(ZV_IE_DTMF_RELAY_DURATION, 0);
    const char* cseq = m->FindIEValue(ZV_IE_SIP_CSEQ_NUMBER, 0);
    auto* control = m_ownerChannel ? dynamic_cast<CZVSIPDTMFControl*>(m_ownerChannel->GetDTMFControl()) : nullptr;
    if (!signal || !*signal || !cseq || !control)
        return 0;
    if (strlen(signal) > kMaxInfoSignal) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 2, "INFO DTMF of CALL ID:%d dropped: Signal \"%.16s\" is longer than %zu",
              GetCallID(), signal, kMaxInfoSignal);
        return 0;
    }
    if (duration && *duration &&
        (!AllDigits(duration) || strlen(duration) > 5 || strtol(duration, nullptr, 10) > kMaxInfoDurationMs)) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 2, "INFO DTMF of CALL ID:%d dropped: Duration \"%.16s\" is not 0-%ld",
              GetCallID(), duration, kMaxInfoDurationMs);
        return 0;
    }
    if (!AllDigits(cseq) || strlen(cseq) > 10 || strtoul(cseq, nullptr, 10) > 0xFFFFFFFFul) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 2, "INFO DTMF of CALL ID:%d dropped: CSeq \"%.16s\" is no number", GetCallID(),
              cseq);
        return 0;
    }
    control->OnInfoDigit(signal, duration ? duration : "", (uint32_t)strtoul(cseq, nullptr, 10));
    return 1;
}

// --- telephone events ---

void CZVSIPAPICC::OnRTPTelephoneEvent(const BYTE* payload, int payloadLength, WORD seq, DWORD timestamp, bool marker,
                                      int payloadType)
{
    std::lock_guard<std::mutex> g(m_pendingEventLock);
    if (m_pendingEventCount >= kMaxPendingEvents) {
        if (ShouldLogCount(++m_pendingEventsDropped))
            Log(2, "Telephone event (seq %u) dropped: %d events wait for the tick", (unsigned)seq, m_pendingEventCount);
        return;
    }
    PendingTelephoneEvent& e = m_pendingEvents[m_pendingEventCount++];
    e.length = payload && payloadLength > 0 ? payloadLength : 0;
    memset(e.payload, 0, sizeof(e.payload));
    if (e.length > 0)
        memcpy(e.payload, payload, (size_t)(e.length < (int)sizeof(e.payload) ? e.length : (int)sizeof(e.payload)));
    e.seq = seq;
    e.timestamp = timestamp;
    e.marker = marker;
    e.payloadType = payloadType;
    m_pendingEventsWaiting.store(m_pendingEventCount, std::memory_order_release);
}

void CZVSIPAPICC::DeliverTelephoneEvents()
{
    PendingTelephoneEvent events[kMaxPendingEvents];
    int count = 0;
    if (m_pendingEventsWaiting.load(std::memory_order_acquire) == 0)
        return;
    {
        std::lock_guard<std::mutex> g(m_pendingEventLock);
        count = m_pendingEventCount;
        for (int i = 0; i < count; i++)
            events[i] = m_pendingEvents[i];
        m_pendingEventCount = 0;
        m_pendingEventsWaiting.store(0, std::memory_order_relaxed);
    }
    for (int i = 0; i < count; i++) {
        const PendingTelephoneEvent& e = events[i];
        HandTelephoneEvent(e.payload, e.length, e.seq, e.timestamp, e.marker, e.payloadType);
    }
}

int CZVSIPAPICC::GetPendingTelephoneEvents()
{
    std::lock_guard<std::mutex> g(m_pendingEventLock);
    return m_pendingEventCount;
}

void CZVSIPAPICC::OnSwitchTelephoneEvent(const BYTE* packet, int length)
{
    ZVRTP::CRTPHeader header;
    const int check = packet && length > 0 ? ZVRTP::ZVRTPParseHeader(packet, (size_t)length, header)
                                           : (int)ZVRTP::ZV_RTP_CHECK_SHORT;
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (check != ZVRTP::ZV_RTP_CHECK_OK) {
        if (ShouldLogCount(++m_telephoneEventsRefused))
            Log(2, "Telephone event of %d bytes from the switch refused: %s", length, ZVRTP::ZVRTPCheckName(check));
        return;
    }
    // The switch raises the item's DTMF type only; the call's type may have moved on since.
    if (m_dtmfPayload < 0 || header.payloadType != m_dtmfPayload)
        return;
    HandTelephoneEvent(packet + header.payloadOffset, (int)header.payloadLength, header.sequenceNumber,
                       header.timestamp, header.marker, header.payloadType);
}

void CZVSIPAPICC::HandTelephoneEvent(const BYTE* payload, int length, WORD seq, DWORD timestamp, bool marker,
                                     int payloadType)
{
    // Held by us (sendonly) or on hold both ways: what the peer sends is not ours to take.
    if (m_direction != ZV_DIR_SENDRECV && m_direction != ZV_DIR_RECVONLY)
        return;
    const int audioType = (int)(m_audioCodec.payloadType & 0x7F);
    const int looseType = ZVSdp_Settings(GetSIPServer()).defaultDtmfPayload;
    // Besides the negotiated type, the short packets of type 101 (or the default type) that the
    // receive hook takes for telephone events while the call negotiated another or none.
    const bool negotiated = m_dtmfPayload >= 0 && payloadType == m_dtmfPayload;
    const bool loose = (payloadType == 101 || payloadType == looseType) && payloadType != audioType;
    if (!negotiated && !loose)
        return;
    ZVRTP::CRTPEventPayload event;
    if (!payload || length < 0 || !ZVRTP::ZVRTPParseEvent(payload, (size_t)length, event)) {
        if (ShouldLogCount(++m_telephoneEventsRefused))
            Log(2, "Telephone event (seq %u) of %d payload bytes dropped", (unsigned)seq, length);
        return;
    }
    m_telephoneEvents++;
    m_lastTelephoneEvent = GetTickCount();
    auto* control = m_ownerChannel ? dynamic_cast<CZVSIPDTMFControl*>(m_ownerChannel->GetDTMFControl()) : nullptr;
    if (control)
        control->OnRTPEvent(payload, (int)ZVRTP::ZV_RTP_EVENT_PAYLOAD_SIZE, seq, timestamp, marker);
}

// --- SDP readers ---

int CZVSIPAPICC::ReadRemoteVAD(const sip_msg* m)
{
    for (int i = 0; m && i < ZV_SIP_IE_MAX_VALUES && m->HasIEValue(ZV_IE_SDP_MEDIA_ATTR_RTPMAP, i); i++) {
        const char* line = m->GetIEValue(ZV_IE_SDP_MEDIA_ATTR_RTPMAP, i);
        if (strcasestr(line, "silenceSupp:off"))
            return 0;
        if (strcasestr(line, "silenceSupp:on"))
            return 1;
    }
    return 0;
}

void CZVSIPAPICC::SetRemoteVAD(int on)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    m_remoteVAD = on ? 1 : 0;
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "Remote VAD Enabled : %d", m_remoteVAD);
}
