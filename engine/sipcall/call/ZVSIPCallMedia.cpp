// The RTP session of a call: open and close, the codec states and buffers it needs, the media
// setup of the channel's DSP, the receive hook that feeds the jitter buffer or the telephone-event
// intake, and the RTP DTMF queue.
#include <cstring>
#include <new>

#include "TCQueue.h"
#include "ZVAmrCodec.h"
#include "ZVCodec.h"
#include "ZVDSP.h"
#include "ZVG723Codec.h"
#include "ZVG729.h"
#include "ZVGsmCodec.h"
#include "ZVIlbcCodec.h"
#include "ZVJitterBuffer.h"
#include "ZVLog.h"
#include "zvmediapath.h"
#include "ZVRTMB.h"
#include "ZVRTPCore.h"
#include "ZVRTPSIPCCSession.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPAPICCSdpParts.h"
#include "ZVSIPServer.h"
#include "ZVSpeexCodec.h"
#include "ZVString.h"
#include "ZVUDPSwitch.h"
#include "g726.h"
#include "zvtick.h"

namespace {

constexpr int32_t kDTMFQueueCapacity = 1024;
// Encode and decode buffers per encoded frame of the codec, and their least sizes.
constexpr int kEncodeFrames = 25;
constexpr int kDecodeFrames = 200;
constexpr int kMinEncodeBytes = 2048;
constexpr int kMinDecodeBytes = 8192;

// The first of a kind and then every power of two: a stream of refused packets writes a few lines.
inline bool ShouldLogCount(uint64_t count) { return count != 0 && (count & (count - 1)) == 0; }

// The codec buffers of a session in one block, grown (never shrunk) to what the codec needs: the
// encoder's output first, written from its start every frame, then the decoder's, written only
// when audio arrives. Neither is cleared (each is written before it is read), so a call that
// sends voice and receives none leaves most of the block's pages untouched.
bool GrowCodecBuffers(BYTE*& encodeBuffer, int& encodeSize, BYTE*& decodeBuffer, int& decodeSize, int encode,
                      int decode)
{
    if (encodeBuffer && decodeBuffer && encode <= encodeSize && decode <= decodeSize)
        return true;
    const int e = encode > encodeSize ? encode : encodeSize;
    const int d = decode > decodeSize ? decode : decodeSize;
    auto* block = new (std::nothrow) BYTE[(size_t)e + (size_t)d];
    if (!block)
        return false;
    delete[] encodeBuffer;  // the block of both
    encodeBuffer = block;
    decodeBuffer = block + e;
    encodeSize = e;
    decodeSize = d;
    return true;
}

}  // namespace

// --- resources of the call's life ---

void CZVSIPAPICC::CreateMediaResources()
{
    m_rxJB = ZV_JB_Create();
    m_sendRing = ZV_RTMB_Create(true);
    m_receiveRing = ZV_RTMB_Create(true);
    m_dtmfQueue = new (std::nothrow) TCQueue<RTPDTMFPacket*>(kDTMFQueueCapacity, false, true);
    m_rtpPeer.codecPayload = m_rtpPeer.dtmfPayload = -1;
}

void CZVSIPAPICC::FreeMediaResources()
{
    if (m_rtpSession) {
        ZVRTP::ZVRTPSIPCCSession* session = m_rtpSession;
        m_rtpSession = nullptr;
        ZVRTP::ZVRTPSIPCCSession::Release(session);
    }
    m_rtpOpen = 0;
    FreeCodecStates();
    ClearRTPDTMFQueue();
    delete m_dtmfQueue;
    m_dtmfQueue = nullptr;
    ZV_JB_Destroy(m_rxJB);
    m_rxJB = nullptr;
    delete m_sendRing;
    delete m_receiveRing;
    m_sendRing = m_receiveRing = nullptr;
    delete[] m_encodeBuffer;  // the decoder's buffer lies in the same block
    m_encodeBuffer = m_decodeBuffer = nullptr;
    m_encodeSize = m_decodeSize = 0;
}

ZV_MEDIA_PATH int CZVSIPAPICC::GetLineCoding() const
{
    CZVServer* server = ZVGetServer();
    return server ? server->m_mediaFormat[0] : ZV_CODING_LINEAR_ALT;
}

ZV_MEDIA_PATH bool CZVSIPAPICC::FillSilence(BYTE* frame, int length) const { return FillSilence(frame, length, GetLineCoding()); }

ZV_MEDIA_PATH bool CZVSIPAPICC::FillSilence(BYTE* frame, int length, int coding)
{
    if (!frame || length <= 0)
        return false;
    switch (coding) {
    case ZV_CODING_ULAW:
        memset(frame, ZV_SILENCE_ULAW, (size_t)length);
        return true;
    case ZV_CODING_ALAW:
        memset(frame, ZV_SILENCE_ALAW, (size_t)length);
        return true;
    case ZV_CODING_LINEAR:
    case 6:
    case ZV_CODING_LINEAR_ALT:
        memset(frame, 0, (size_t)length);
        return true;
    default:
        return false;
    }
}

// --- the session ---

int CZVSIPAPICC::MediaFrameMs() const
{
    const int coding = GetLineCoding();
    const int bytesPerMs = coding == ZV_CODING_LINEAR || coding == ZV_CODING_LINEAR_ALT ? 16 : 8;
    const bool g729 = ZVCodec_GetCodecNumber(m_audioCodec) == (int)ZV_PT_G729;
    int frameMs = g729 && m_packetTime >= 40 ? m_packetTime : m_audioCodec.frameDuration;
    // Whole 10 ms units, and a frame of the line coding that fits the media clock's frame buffer.
    const int maxMs = CZVDSP::kFrameBufferBytes / bytesPerMs / 10 * 10;
    frameMs = frameMs / 10 * 10;
    if (frameMs < 10)
        frameMs = 20;
    return frameMs > maxMs ? maxMs : frameMs;
}

void CZVSIPAPICC::CodecBufferSizes(int* encode, int* decode) const
{
    const int codec = ZVCodec_GetCodecNumber(m_audioCodec);
    if (codec == (int)ZV_PT_PCMU || codec == (int)ZV_PT_PCMA) {
        // G.711 codes a sample a byte: one send frame encodes to at most its own length, and the
        // largest payload the jitter buffer gives decodes to two bytes a byte (linear line coding).
        // Sized to that, every call of the most common codec keeps a few KB rather than tens.
        *encode = (int)sizeof(m_sendFrame);
        *decode = 2 * (int)sizeof(m_rxPayload);
        return;
    }
    const int frameBytes = m_audioCodec.frameBytes > 0 ? m_audioCodec.frameBytes : 160;
    *encode = frameBytes * kEncodeFrames;
    *decode = frameBytes * kDecodeFrames;
    if (*encode < kMinEncodeBytes)
        *encode = kMinEncodeBytes;
    if (*decode < kMinDecodeBytes)
        *decode = kMinDecodeBytes;
}

bool CZVSIPAPICC::IsMediaFailing()
{
    const DWORD at = m_rtpPortFailedAt.load(std::memory_order_relaxed);
    return at != 0 && (DWORD)(GetTickCount() - at) < kMediaFailMs;
}

int CZVSIPAPICC::IsRTPSessionOpen()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    return m_rtpSession ? 1 : 0;
}

void CZVSIPAPICC::ResetRTPPeer()
{
    ZVAPI::CMutex* sessionMutex = m_rtpSession ? &m_rtpSession->Mutex() : nullptr;
    ZVAPI::CMutexLock lock(sessionMutex);
    ZVStrCopyN(m_rtpPeer.expectedAddress, sizeof(m_rtpPeer.expectedAddress), m_remoteRTPAddress);
    m_rtpPeer.expectedPort = m_remoteRTPPort;
    m_rtpPeer.switchPending = false;
    m_rtpPeer.senderConfirmed = false;
    m_rtpPeer.haveSSRC = false;
    m_rtpPeer.remoteSSRC = 0;
    m_rtpPeer.codecPayload = (int)(m_audioCodec.payloadType & 0x7F);
    m_rtpPeer.dtmfPayload = m_dtmfPayload;
}

int CZVSIPAPICC::OpenRTPSession()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (UDPItem_t* item = GetSwitchItem()) {
        ZVSwitchItemSetSource(item, m_remoteRTPAddress, m_remoteRTPPort);
        return 1;
    }
    if (m_rtpSession) {
        Log(2, "Trying to open RTP session when it is already opened!");
        return 1;
    }
    if (!m_remoteRTPAddress[0] || strcmp(m_remoteRTPAddress, "0.0.0.0") == 0 || m_remoteRTPPort == 0)
        return 1;
    // Each packet carries one tick's audio: its timestamp step is that audio's length.
    const DWORD increment = (m_audioCodec.clockRate ? m_audioCodec.clockRate : 8000) / 1000 * (DWORD)MediaFrameMs();
    if (m_localRTPPort == 0) {
        Log(1, "RTP session started failed! Payload:%d, StampInc:%u, %d = > %s:%d",
            (int)(m_audioCodec.payloadType & 0xFF), (unsigned)increment, (int)m_localRTPPort, m_remoteRTPAddress,
            (int)m_remoteRTPPort);
        return 0;
    }
    ZVSIPAPI::CZVSIPServer* server = GetSIPServer();
    const ZVSIPAPI::ZVSIPServerSettings& settings = ZVSdp_Settings(server);
    while (m_ssrc == 0)
        m_ssrc = ZVRTP::ZVRTPRandom32();

    // A session an ended call left behind when there is one: its buffers are ready.
    auto* session = ZVRTP::ZVRTPSIPCCSession::Acquire(m_localRTPPort);
    if (!session)
        return 0;
    // The hooks may run as soon as the session is created: what they read is set first.
    ResetRTPPeer();
    m_haveRxSSRC = false;
    m_rxRefused = m_rxWrongType = m_rxLooseDTMF = m_rxBadG729 = 0;
    session->Attach(this, server);
    session->SetPayloadType((int)(m_audioCodec.payloadType & 0xFF));
    session->SetMarker(false);
    session->SetTimestampIncrement(increment);
    session->SetLocalPort(m_localRTPPort);
    session->SetRemotePort(m_remoteRTPPort);
    session->SetRemoteAddress(m_remoteRTPAddress);
    session->SetUsePollThread(settings.rtpPoll != 0);
    session->SetKeepSSRC(0);
    session->SetSSRC(m_ssrc);
    const bool ok = session->Create();
    // 0 stays "no failure": a failure at tick 0 is noted as 1.
    const DWORD now = GetTickCount();
    m_rtpPortFailedAt.store(ok || !session->LocalPortFailed() ? 0 : (now ? now : 1), std::memory_order_relaxed);
    if (ok) {
        m_rtpSession = session;
        m_rtpOpen = 1;
        SetupMedia(true);
        int encode = 0, decode = 0;
        CodecBufferSizes(&encode, &decode);
        if (!GrowCodecBuffers(m_encodeBuffer, m_encodeSize, m_decodeBuffer, m_decodeSize, encode, decode))
            Log(1, "RTP session: no memory for the codec buffers");
        CreateCodecStates();
        Log(4, "RTP session started successfully!");
        OpenVADIn(m_mediaFrameMs * 8);
        OpenVADOut(m_mediaFrameMs * 8);
    } else {
        Log(1, "RTP session started failed! Payload:%d, StampInc:%u, %d = > %s:%d",
            (int)(m_audioCodec.payloadType & 0xFF), (unsigned)increment, (int)m_localRTPPort, m_remoteRTPAddress,
            (int)m_remoteRTPPort);
        // Nothing of a failed open stays: the next open tries again.
        ZVRTP::ZVRTPSIPCCSession::Release(session);
    }
    m_receivedCount = 0;
    m_haveReceived = false;
    m_lastReceive = 0;
    ClearRTPDTMFQueue();
    return ok ? 1 : 0;
}

int CZVSIPAPICC::CloseRTPSession()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (!m_rtpSession) {
        Log(2, "RTP session is already closed!");
        return 1;
    }
    m_rtpOpen = 0;
    CloseVADIn();
    CloseVADOut();
    ZVRTP::ZVRTPSIPCCSession* session = m_rtpSession;
    m_rtpSession = nullptr;
    // Detached first, so that the poll thread's hook, which may be waiting on the session mutex,
    // finds no call; Stop joins that thread without holding the session mutex. Then kept, reset,
    // for a later call (or deleted).
    ZVRTP::ZVRTPSIPCCSession::Release(session);
    SetupMedia(false);
    FreeCodecStates();
    Log(4, "RTP session stopped successfully!");
    m_haveReceived = false;
    m_lastReceive = 0;
    return 1;
}

void CZVSIPAPICC::SetupMedia(bool start)
{
    const int coding = GetLineCoding();
    const int unit = coding == ZV_CODING_LINEAR || coding == ZV_CODING_LINEAR_ALT ? 160 : 80;
    if (CZVMediaPipeEx* pipe = GetInputPipe())
        pipe->Reset();
    if (CZVMediaPipeEx* pipe = GetOutputPipe())
        pipe->Reset();
    const bool g729 = ZVCodec_GetCodecNumber(m_audioCodec) == (int)ZV_PT_G729;
    const int frameMs = MediaFrameMs();
    m_mediaFrameMs = frameMs;
    m_g729PayloadBytes = g729 ? frameMs : 0;
    const int codec = ZVCodec_GetCodecNumber(m_audioCodec);
    m_rxIlbcMode = codec == ZV_CODEC_ILBC_20 ? 20 : codec == ZV_CODEC_ILBC_30 ? 30 : 0;
    const ZVSIPAPI::ZVSIPServerSettings& settings = ZVSdp_Settings(GetSIPServer());
    ZV_JB_Reconfigure(m_rxJB, settings.jbMinDelay, settings.jbMaxDelay, (DWORD)(unit * (frameMs / 10)), (DWORD)frameMs,
                      settings.jbAdaptive);
    ZV_RTMB_Reset(m_sendRing);
    ZV_RTMB_Reset(m_receiveRing);
    m_keepAliveTicks = 0;
    if (CZVDSP* dsp = GetDSP()) {
        if (start)
            dsp->StartTick((DWORD)frameMs);
        else
            dsp->StopTick();
    }
}

void CZVSIPAPICC::CreateCodecStates()
{
    FreeCodecStates();
    const ZVSIPAPI::ZVSIPServerSettings& settings = ZVSdp_Settings(GetSIPServer());
    const int codec = ZVCodec_GetCodecNumber(m_audioCodec);
    switch (codec) {
    case ZV_PT_GSM:
        m_encoderState = ZVCodec_GSMCreate();
        m_decoderState = ZVCodec_GSMCreate();
        break;
    case ZV_CODEC_G726_16:
    case ZV_CODEC_G726_24:
    case ZV_CODEC_G726_32:
    case ZV_CODEC_G726_40:
        m_encoderState = new (std::nothrow) ZVAUDIO::g726_state();
        m_decoderState = new (std::nothrow) ZVAUDIO::g726_state();
        break;
    case ZV_PT_G723:
        m_encoderState = ZVCodec_G723CreateEncoder();
        m_decoderState = ZVCodec_G723CreateDecoder();
        break;
    case ZV_PT_G729:
        m_encoderState = ZVCodec_G729CreateEncoder(false);
        m_decoderState = ZVCodec_G729CreateDecoder();
        break;
    case ZV_CODEC_SPEEX:
        m_encoderState = speex_codec_create(settings.speexComplexity, settings.speexQuality);
        break;
    case ZV_CODEC_ILBC_20:
    case ZV_CODEC_ILBC_30: {
        const int mode = codec == ZV_CODEC_ILBC_20 ? 20 : 30;
        m_encoderState = ZVCodec_iLBCInit(mode);
        m_decoderState = ZVCodec_iLBCInit(mode);
        break;
    }
    case ZV_CODEC_AMR:
        m_encoderState = ZVCodec_AMRCreate(settings.amrMode, settings.amrDtx != 0);
        break;
    default:
        // G.711 needs no state.
        break;
    }
    // Speex and AMR: one state serves both directions.
    if (!m_decoderState)
        m_decoderState = m_encoderState;
}

void CZVSIPAPICC::FreeCodecStates()
{
    if (m_decoderState != m_encoderState)
        delete m_decoderState;
    delete m_encoderState;
    m_encoderState = m_decoderState = nullptr;
}

// --- receiving ---

ZV_MEDIA_PATH void CZVSIPAPICC::OnRTPPacketReceived(ZVRTP::ZVRTPPacket* packet)
{
    if (m_direction != ZV_DIR_SENDRECV && m_direction != ZV_DIR_RECVONLY)
        return;
    const int type = packet->GetPayloadType();
    const int payloadLength = packet->GetPayloadLength();
    if (m_dtmfPayload != -1 && type == m_dtmfPayload) {
        OnRTPTelephoneEvent(packet->GetPayloadData(), payloadLength, packet->GetSequenceNumber(),
                            packet->GetTimestamp(), packet->HasMarker(), type);
        return;
    }
    if (type == (int)(m_audioCodec.payloadType & 0x7F)) {
        // A new sender's stream starts its own numbering: frames of the old one must not make it
        // look late.
        const uint32_t ssrc = packet->GetSSRC();
        if (m_haveRxSSRC && ssrc != m_rxSSRC && m_rxJB)
            m_rxJB->Reconfigure(m_rxJB->GetMinFrames(), m_rxJB->GetMaxFrames(), m_rxJB->GetMaxFrameBytes(),
                                m_rxJB->GetFrameTime(), m_rxJB->GetWait());
        m_rxSSRC = ssrc;
        m_haveRxSSRC = true;
        PutRxFrame(packet->GetSequenceNumber(), packet->GetTimestamp(), packet->GetPayloadData(), payloadLength);
        return;
    }
    const int packetLength = packet->GetPacketLength();
    const int looseDTMF = ZVSdp_Settings(GetSIPServer()).defaultDtmfPayload;
    if ((packetLength == 16 || packetLength == 18) && (type == 101 || type == looseDTMF)) {
        if (ShouldLogCount(++m_rxLooseDTMF))
            Log(2, "Frame(%u, %u, %d, %d) is regarded as DTMF payload type", (unsigned)packet->GetSequenceNumber(),
                (unsigned)packet->GetTimestamp(), type, packetLength);
        OnRTPTelephoneEvent(packet->GetPayloadData(), payloadLength, packet->GetSequenceNumber(),
                            packet->GetTimestamp(), packet->HasMarker(), type);
        return;
    }
    if (ShouldLogCount(++m_rxWrongType))
        Log(1, "Frame(Seq:%u, TS:%u, Payload:%d, PacketLen:%d, PayloadLen:%d) cannot be added into RxJB becasue it is expecting %d payload type!",
            (unsigned)packet->GetSequenceNumber(), (unsigned)packet->GetTimestamp(), type, packetLength, payloadLength,
            (int)(m_audioCodec.payloadType & 0x7F));
}

ZV_MEDIA_PATH int CZVSIPAPICC::PutRxFrame(WORD seq, DWORD timestamp, const BYTE* payload, int length)
{
    m_receivedCount++;
    // Inside the tick's incoming pass the packet arrives at the tick's time.
    const DWORD now = m_inTick ? m_tickNow : GetTickCount();
    m_lastReceive = now;
    m_haveReceived = true;
    const int put = m_rxJB ? m_rxJB->Put(seq, timestamp, payload, length, now) : 0;
    if (put <= 0 && ShouldLogCount(++m_rxRefused))
        Log(1, "Frame(%u, %u, %d) cannot be added into RxJB!", (unsigned)seq, (unsigned)timestamp, length);
    return put > 0 ? put : 0;
}

// --- the RTP DTMF queue ---

bool CZVSIPAPICC::QueueRTPDTMFPacket(RTPDTMFPacket* packet)
{
    if (!packet)
        return false;
    if (!m_dtmfQueue || packet->length < 0 || packet->length > (int)sizeof(packet->payload) ||
        !m_dtmfQueue->Push(&packet)) {
        delete packet;
        return false;
    }
    m_dtmfQueued.fetch_add(1, std::memory_order_release);
    return true;
}

int CZVSIPAPICC::GetRTPDTMFQueueCount()
{
    if (!m_dtmfQueue)
        return 0;
    m_dtmfQueue->Lock();
    const int n = m_dtmfQueue->GetCount();
    m_dtmfQueue->Unlock();
    return n;
}

void CZVSIPAPICC::ClearRTPDTMFQueue()
{
    if (!m_dtmfQueue)
        return;
    RTPDTMFPacket* packet = nullptr;
    while (m_dtmfQueue->Pop(&packet, 10)) {
        m_dtmfQueued.fetch_sub(1, std::memory_order_relaxed);
        delete packet;
        packet = nullptr;
    }
}
