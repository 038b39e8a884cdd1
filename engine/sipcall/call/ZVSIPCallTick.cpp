// The call's work on every tick of its channel's media clock: the symmetric-RTP switch, the
// incoming pass with the no-audio check, decoding what the jitter buffer gives, encoding and
// sending one tick's audio (or a queued telephone event in its place), and the in-call keep-alive.
// The tick takes the channel mutex once and holds it throughout; it allocates nothing.
#include <cstring>

#include "TCQueue.h"
#include "ZVCodec.h"
#include "ZVDSP.h"
#include "ZVIlbcCodec.h"
#include "ZVJitterBuffer.h"
#include "ZVLog.h"
#include "zvmediapath.h"
#include "ZVRTMB.h"
#include "ZVRTPSIPCCSession.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPAPICCSdpParts.h"
#include "ZVSIPChannel.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMediaHooks.h"
#include "ZVSIPServer.h"
#include "ZVSampleUtil.h"
#include "ZVString.h"
#include "zvtick.h"

namespace {

// Ticks between two in-call keep-alives, and the keep-alive itself.
constexpr int kKeepAliveTicks = 500;
const char kKeepAliveText[] = "  \r\n";
// A sound-device send ring this many frames deep is cut back to its newest kSoundKeepFrames.
constexpr uint32_t kSoundTrimFrames = 10;
constexpr uint32_t kSoundKeepFrames = 2;
// Rings the tick reads hold at most this much audio; older bytes go (nobody may be reading).
constexpr uint32_t kRingLimitMs = 1000;
// G.729 payloads: whole 10-byte frames, at most 120 ms of them, optionally ending in a 2-byte
// silence descriptor.
constexpr int kG729FrameBytes = 10;
constexpr int kG729MaxFrames = 12;

inline bool ShouldLogCount(uint64_t count) { return count != 0 && (count & (count - 1)) == 0; }

inline bool IsEightBit(int coding) { return coding == ZV_CODING_ULAW || coding == ZV_CODING_ALAW; }

ZV_MEDIA_PATH void WriteBounded(ZV_RTMB_Manager* ring, const BYTE* data, int length, int coding)
{
    if (!ring || !data || length <= 0)
        return;
    const uint32_t limit = kRingLimitMs * (IsEightBit(coding) ? 8u : 16u);
    const uint32_t queued = ring->GetDataLen();
    if (queued + (uint32_t)length > limit)
        ring->Skip(queued + (uint32_t)length - limit);
    ring->Write(data, (uint32_t)length);
}

}  // namespace

ZV_MEDIA_PATH void CZVSIPAPICC::OnOutputFrame(WORD, DWORD, const BYTE* data, int length)
{
    WriteBounded(m_sendRing, data, length, GetLineCoding());
}

ZV_MEDIA_PATH void CZVSIPAPICC::OnInputFrame(WORD, DWORD, const BYTE* data, int length)
{
    if (!data || length <= 0)
        return;
    OnIncomingAudioData(data, length);
    if (GetCallStatus() == ZV_CALL_CONNECTED && MediaSettings().onInVad)
        WriteBounded(m_receiveRing, data, length, GetLineCoding());
}

ZV_MEDIA_PATH void CZVSIPAPICC::OnTick(DWORD, const BYTE*, int)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (!m_rtpSession)
        return;
    // One reading of the clock serves the whole tick (its steps are microseconds apart): a
    // reading costs about as much as a lock pair.
    const DWORD now = GetTickCount();
    if (m_tickOwner != m_ownerChannel) {
        m_tickOwner = m_ownerChannel;
        m_tickChannel = dynamic_cast<CZVSIPAPIChan*>(m_ownerChannel);
    }
    CZVSIPAPIChan* const channel = m_tickChannel;
    // What the tick reads of the settings, the line coding and the channel, all at once: the
    // socket calls in between would leave each to be fetched again, one after the other. The
    // gains are atomic (a retired one lives as long as the DSP), the link fields change only
    // under the channel mutex held here.
    const ZVSIPAPI::ZVSIPServerSettings& settings = MediaSettings();
    TickInputs tick;
    tick.settings = &settings;
    tick.coding = GetLineCoding();
    tick.keepAlive = settings.keepAliveMsg != 0;
    if (channel) {
        tick.receiveGain = channel->GetReceiveGain();
        tick.sendGain = channel->GetSendGain();
        tick.soundDevice = channel->IsSoundDeviceAttached() != 0;
        tick.linked = channel->m_twoWayLink || channel->m_oneWayLink || channel->m_conferenceRoom;
    } else {
        tick.receiveGain = tick.sendGain = nullptr;
        tick.soundDevice = tick.linked = false;
    }
    m_tickNow = now;
    m_inTick = true;
    ApplySenderSwitch();
    CheckNoAudio(now, settings);
    m_inTick = false;
    if (m_pendingEventsWaiting.load(std::memory_order_acquire) != 0)
        DeliverTelephoneEvents();
    DecodeReceived(now, tick);
    OnIncomingVAD();
    SendFrames(tick);
    if (tick.keepAlive)
        SendKeepAlive();
}

ZV_MEDIA_PATH void CZVSIPAPICC::ApplySenderSwitch()
{
    // Declared after the check: the release build clears locals, and most ticks return here.
    if (!m_rtpPeer.switchPending.load(std::memory_order_acquire))
        return;
    char address[kHostLen];
    WORD port = 0;
    bool apply = false;
    {
        // The poll thread writes these; the library is not called with the session mutex held.
        ZVAPI::CMutexLock lock(m_rtpSession->Mutex());
        if (m_rtpPeer.switchPending) {
            m_rtpPeer.switchPending = false;
            if (!m_rtpPeer.senderConfirmed) {
                ZVStrCopyN(address, sizeof(address), m_rtpPeer.expectedAddress);
                port = m_rtpPeer.expectedPort;
                apply = true;
            }
        }
    }
    if (!apply)
        return;
    m_rtpSession->ClearDestinations();
    const int r = m_rtpSession->SetDestination(address, port);
    if (r != 0)
        Log(1, "RTP destination %s:%d refused (%d)", address, (int)port, r);
}

ZV_MEDIA_PATH void CZVSIPAPICC::CheckNoAudio(DWORD now, const ZVSIPAPI::ZVSIPServerSettings& settings)
{
    const int passes = 1 + (m_extraPolls > 0 ? m_extraPolls : 0);
    m_extraPolls = 0;
    m_tickPassUs = 0;
    for (int i = 0; i < passes && m_rtpSession; i++)
        m_rtpSession->ProcessIncoming(&m_tickPassUs);
    if (!m_haveReceived || m_noAudioSuppressed || GetCallStatus() != ZV_CALL_CONNECTED ||
        m_subState == ZV_SIPSUB_HELD_BY_US || m_subState == ZV_SIPSUB_HELD_BY_PEER)
        return;
    const int duration = settings.noAudioDuration;
    if (duration <= 0)
        return;
    if (now - m_lastReceive < (DWORD)duration)
        return;
    const int ch = GetChannelIndex();
    Log(4, "On_RecvNoAudio(%d)", ch);
    ZVSIPPostNoAudio(ch, nullptr);
    m_lastReceive = now;
}

ZV_MEDIA_PATH void CZVSIPAPICC::DecodeReceived(DWORD now, const TickInputs& tick)
{
    const ZVSIPAPI::ZVSIPServerSettings& settings = *tick.settings;
    const int coding = tick.coding;
    const int unit = IsEightBit(coding) ? 80 : 160;
    const bool g729 = ZVCodec_GetCodecNumber(m_audioCodec) == (int)ZV_PT_G729 && m_packetTime >= 40;
    WORD seq = 0;
    DWORD timestamp = 0;
    int n;
    if (!m_rxJB)
        return;
    // One lock of the buffer a tick when one frame is due: the buffer says whether another is.
    // Not for G.729 by the packet: a frame of a new length sets the buffer up afresh, and the
    // next get must count in its new statistics.
    bool more = true;
    bool* const moreOut = g729 ? nullptr : &more;
    while (more && (n = m_rxJB->GetFrame(&seq, &timestamp, m_rxPayload, (int)sizeof(m_rxPayload),
                                         settings.jbGetAllData != 0, now, moreOut)) > 0) {
        if (g729 && n != m_g729PayloadBytes) {
            const int frames = n / kG729FrameBytes, rest = n % kG729FrameBytes;
            if (rest == 0 && frames >= 1 && frames <= kG729MaxFrames) {
                // The peer changed its packet time: the buffer times frames of the new length.
                ZV_JB_Reconfigure(m_rxJB, settings.jbMinDelay, settings.jbMaxDelay, (DWORD)(frames * unit),
                                  (DWORD)(frames * 10), settings.jbAdaptive);
                m_g729PayloadBytes = n;
            } else if (rest != 2 || frames > kG729MaxFrames) {
                if (ShouldLogCount(++m_rxBadG729))
                    Log(1, "Frame(%u, %u, %d) is no G.729 payload and is dropped", (unsigned)seq,
                        (unsigned)timestamp, n);
                continue;
            }
        }
        if (!m_rtpOpen || !m_decodeBuffer)
            continue;
        const int d =
            ZVCodec_Decode(&m_audioCodec, m_decoderState, m_rxPayload, n, coding, m_decodeBuffer, m_decodeSize);
        if (d <= 0)
            continue;
        if (m_rxIlbcMode != 0) {
            // The peer's iLBC frames are of the other mode: the buffer times frames of their length.
            const int mode = ZVCodec_iLBCDecodeMode(m_decoderState);
            if (mode != 0 && mode != m_rxIlbcMode) {
                ZV_JB_Reconfigure(m_rxJB, settings.jbMinDelay, settings.jbMaxDelay, (DWORD)(unit * (mode / 10)),
                                  (DWORD)mode, settings.jbAdaptive);
                m_rxIlbcMode = mode;
            }
        }
        if (tick.receiveGain)
            ApplyGain(tick.receiveGain, m_decodeBuffer, d, coding);
        PutInputFrame(seq, timestamp, m_decodeBuffer, d);
    }
}

ZV_MEDIA_PATH void CZVSIPAPICC::ApplyGain(const void* gainObject, BYTE* frame, int length, int coding)
{
    const auto* gain = static_cast<const ZVGain*>(gainObject);
    const bool eightBit = IsEightBit(coding);
    const int samplesMax = (int)(sizeof(m_gainScratch) / sizeof(m_gainScratch[0]));
    // Through the scratch in pieces: frames may be odd-aligned, and longer than the scratch.
    for (int pos = 0; pos < length;) {
        if (eightBit) {
            const int n = length - pos < samplesMax ? length - pos : samplesMax;
            const int bytes = ZVConvertAudio(coding, frame + pos, n, ZV_CODING_LINEAR, (BYTE*)m_gainScratch,
                                             (int)sizeof(m_gainScratch));
            if (bytes <= 0)
                return;
            ZVApplyGain(gain, m_gainScratch, bytes / 2);
            ZVConvertAudio(ZV_CODING_LINEAR, (const BYTE*)m_gainScratch, bytes, coding, frame + pos, n);
            pos += n;
        } else {
            const int samples = (length - pos) / 2 < samplesMax ? (length - pos) / 2 : samplesMax;
            if (samples <= 0)
                return;
            memcpy(m_gainScratch, frame + pos, (size_t)samples * 2);
            ZVApplyGain(gain, m_gainScratch, samples);
            memcpy(frame + pos, m_gainScratch, (size_t)samples * 2);
            pos += samples * 2;
        }
    }
}

ZV_MEDIA_PATH void CZVSIPAPICC::SendFrames(const TickInputs& tick)
{
    if (!m_encodeBuffer || !m_rtpSession || !m_decodeBuffer || !m_sendRing)
        return;
    const ZVSIPAPI::ZVSIPServerSettings& settings = *tick.settings;
    const int coding = tick.coding;
    int frameBytes = m_mediaFrameMs * (IsEightBit(coding) ? 8 : 16);
    if (frameBytes > (int)sizeof(m_sendFrame))
        frameBytes = (int)sizeof(m_sendFrame);
    // Silence of the line coding, never the media clock's zeroed frame: 0x00 is a loud µ-law sample.
    FillSilence(m_sendFrame, frameBytes, coding);
    const bool sending = m_direction == ZV_DIR_SENDRECV || m_direction == ZV_DIR_SENDONLY;
    const void* gain = tick.sendGain;
    const uint32_t frame = (uint32_t)frameBytes;

    if (tick.soundDevice) {
        const uint32_t queued = m_sendRing->GetDataLen();
        if (queued >= kSoundTrimFrames * frame)
            m_sendRing->Skip((queued / frame - kSoundKeepFrames) * frame);
        while (m_sendRing->Read(m_sendFrame, frame) == frame) {
            const int length = OnOutgoingVAD(m_sendFrame, frameBytes);
            if (length <= 0 || !sending)
                continue;
            if (gain)
                ApplyGain(gain, m_sendFrame, length, coding);
            OnOutgoingAudioData(m_sendFrame, length);
            EncodeAndSend(length, coding);
        }
        return;
    }
    if (tick.linked) {
        while (m_sendRing->Read(m_sendFrame, frame) == frame) {
            if (gain)
                ApplyGain(gain, m_sendFrame, frameBytes, coding);
            if (!sending)
                continue;
            OnOutgoingAudioData(m_sendFrame, frameBytes);
            EncodeAndSend(frameBytes, coding);
        }
        return;
    }
    int length = m_sendRing->Read(m_sendFrame, frame) == frame ? frameBytes : 0;
    length = OnOutgoingVAD(m_sendFrame, length);
    const bool vadOn = settings.onOutVad || (settings.vadEnabled && settings.serverModel == 0);
    if (length <= 0 && !vadOn)
        length = frameBytes;
    if (length > frameBytes)
        length = frameBytes;
    if (gain && length > 0)
        ApplyGain(gain, m_sendFrame, length, coding);
    if (length <= 0 || !sending)
        return;
    OnOutgoingAudioData(m_sendFrame, length);
    EncodeAndSend(length, coding);
}

ZV_MEDIA_PATH void CZVSIPAPICC::EncodeAndSend(int length, int coding)
{
    if (!m_rtpOpen)
        return;
    // A packet time above the codec's frame (G.729 at 40 ms and more): the codec's frames one
    // after another in one payload.
    const int piece = (m_audioCodec.frameDuration > 0 ? m_audioCodec.frameDuration : m_mediaFrameMs) *
                      (IsEightBit(coding) ? 8 : 16);
    const int pieces = piece > 0 && length > piece && length % piece == 0 ? length / piece : 1;
    const int pieceBytes = pieces > 1 ? piece : length;
    int n = 0;
    for (int i = 0; i < pieces; i++) {
        const int k = ZVCodec_Encode(coding, m_sendFrame + i * pieceBytes, pieceBytes, &m_audioCodec, m_encoderState,
                                     m_encodeBuffer + n, m_encodeSize - n);
        if (k <= 0)
            return;
        n += k;
    }
    if (n <= 0)
        return;
    RTPDTMFPacket* packet = nullptr;
    if (m_dtmfQueue && m_dtmfQueued.load(std::memory_order_acquire) > 0 && m_dtmfQueue->Pop(&packet, 0))
        m_dtmfQueued.fetch_sub(1, std::memory_order_relaxed);
    if (packet) {
        const bool event = packet->length > 0;
        if (event)
            m_rtpSession->SendEx(packet->payload, packet->length, packet->payloadType, packet->marker,
                                 packet->timestampIncrement, packet->repeat > 0 ? packet->repeat : 1);
        delete packet;
        if (event)
            return;
    }
    m_rtpSession->Send(m_encodeBuffer, n, 1, m_tickPassUs);
}

ZV_MEDIA_PATH void CZVSIPAPICC::SendKeepAlive()
{
    if (++m_keepAliveTicks < kKeepAliveTicks)
        return;
    m_keepAliveTicks = 0;
    char host[kHostLen];
    WORD port = 0;
    if (!GetNextHop(host, sizeof(host), &port))
        return;
    if (ZVSIPAPI::CZVSIPGroup* group = GetGroup())
        group->SendText(kKeepAliveText, (uint32_t)(sizeof(kKeepAliveText) - 1), host, port);
}
