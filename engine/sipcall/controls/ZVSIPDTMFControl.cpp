/*
 * Sends and receives the DTMF digits of a SIP call. SendDTMF filters the string and picks a path:
 * telephone-event packets queued on the call, tones rendered at once and fed out tick by tick, or
 * INFO requests spaced by a timer. Received events, INFO signals and detected tones become
 * key-down and key-up reports, and a key-up also queues the digit for a linked peer channel, which
 * a second timer serves. The waiting INFO digits are guarded by the channel mutex; the tones, the
 * relay queue and the receive state each have a mutex of their own. Reports go out only after the
 * receive mutex is released.
 */
#include "ZVSIPDTMFControl.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ZVChannel.h"
#include "ZVConfig.h"
#include "ZVDSP.h"
#include "ZVDSPAudioApp.h"
#include "ZVDTMF.h"
#include "zvmediapath.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPAPICCSdpParts.h"
#include "ZVSIPServer.h"
#include "ZVSampleUtil.h"
#include "ZVTimer.h"
#include "zvtick.h"

namespace {

// Telephone-event codes 0-16 (RFC 2833) and the digits they stand for.
const char kEventDigits[] = "0123456789*#ABCDX";
// The last index of kEventDigits. Received codes are compared with it before they index the
// string.
constexpr int kMaxEventCode = 16;

// The detector's block: 20 ms at 8 kHz, whatever the frames that arrive.
constexpr int kDetectSamples = 160;
// RTP timestamp units of one millisecond of telephone events.
constexpr DWORD kEventUnitsPerMs = 8;

// The position in kEventDigits is the event code: '5' gives 5, '#' gives 11, and a lower-case 'a'
// gives -1. The test of c is needed because strchr also finds the terminating zero, which would
// pass as code 17.
int EventCode(char c)
{
    const char* at = strchr(kEventDigits, c);
    return c && at ? (int)(at - kEventDigits) : -1;
}

bool IsLinear(int coding) { return coding == ZV_CODING_LINEAR || coding == ZV_CODING_LINEAR_ALT; }

}  // namespace

void ZVSIPDTMFInfoTimerCallback(void* context, int32_t, DWORD)
{
    if (context)
        static_cast<CZVSIPDTMFControl*>(context)->OnInfoTimer();
}

void ZVSIPDTMFRelayTimerCallback(void* context, int32_t, DWORD)
{
    if (context)
        static_cast<CZVSIPDTMFControl*>(context)->OnRelayTimer();
}

CZVSIPDTMFControl::CZVSIPDTMFControl(CTimer* timerList) : CZVDTMFControl(timerList), m_timerList(timerList)
{
    // Where a timer comes from decides how it is started and deleted, so ArmTimer and the
    // destructor make the same choice on m_timerList.
    if (m_timerList) {
        m_infoTimer = m_timerList->CreateTimer(this, 1, &ZVSIPDTMFInfoTimerCallback);
        m_relayTimer = m_timerList->CreateTimer(this, 2, &ZVSIPDTMFRelayTimerCallback);
    } else {
        m_infoTimer = ZVTimerCreate(1, &ZVSIPDTMFInfoTimerCallback, this);
        m_relayTimer = ZVTimerCreate(2, &ZVSIPDTMFRelayTimerCallback, this);
    }
    if (!m_infoTimer || !m_relayTimer)
        Log(2, "SIP DTMF control has no timer: INFO digits after the first and relayed digits will not go out");
    // Room for a full block is taken here, and clear() keeps it, so collecting samples on the
    // media path does not allocate.
    m_detectBlock.reserve(kDetectSamples);
}

CZVSIPDTMFControl::~CZVSIPDTMFControl()
{
    // Leaving the DSP comes first, since OnTick and OnInputFrame use the tone buffer and the
    // detector that go away afterwards.
    if (CZVDSP* dsp = CZVSIPDSPApp::GetDSP())
        dsp->RemoveApp(this);
    for (ZVTimerRecord* timer : {m_infoTimer, m_relayTimer}) {
        if (!timer)
            continue;
        if (m_timerList)
            m_timerList->DeleteTimer(timer);
        else
            ZVTimerDelete(timer);
    }
    std::lock_guard<std::mutex> lock(m_receiveMutex);
    ZV_DTMF_Destroy(m_detector);
    m_detector = nullptr;
}

CZVSIPAPICC* CZVSIPDTMFControl::Call() const
{
    // Gives null without an owner channel and also when the channel's call control is not a SIP
    // one, so callers test the result.
    return m_ownerChannel ? dynamic_cast<CZVSIPAPICC*>(m_ownerChannel->GetCallControl()) : nullptr;
}

int CZVSIPDTMFControl::GetMethod() const
{
    CZVSIPAPICC* call = Call();
    return ZVSdp_Settings(call ? call->GetSIPServer() : nullptr).dtmfMethod;
}

// Reads the configured key length and clamps it to kMinKeyMs..kMaxKeyMs. Text after the number is
// ignored, so "120ms" gives 120 before the clamp, while an empty or non-numeric text gives
// defaultMs unclamped.
int CZVSIPDTMFControl::KeyDuration(int defaultMs)
{
    // A key that holds no number keeps the path's default.
    const char* text = CZVCfgInterface::GetString("zvsrv.sip.dtmf.key.duration", "");
    char* end = nullptr;
    const long value = text ? strtol(text, &end, 10) : 0;
    if (!text || end == text)
        return defaultMs;
    const int ms = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : (int)value;
    return ms < kMinKeyMs ? kMinKeyMs : ms > kMaxKeyMs ? kMaxKeyMs : ms;
}

void CZVSIPDTMFControl::ArmTimer(ZVTimerRecord* timer, int ms)
{
    if (!timer)
        return;
    if (m_timerList)
        m_timerList->StartTimer(timer, ms, 1);
    else
        ZVTimerStart(timer, ms, 1);
}

// --- sending ---

std::string CZVSIPDTMFControl::KeepDigits(const char* text)
{
    // Drops only the characters that are no digits and keeps the order: "12-3" becomes "123".
    // Lower-case letters are dropped too. SendDTMF treats an empty result as a failure.
    std::string keys;
    for (const char* c = text; *c; c++) {
        if (EventCode(*c) >= 0) {
            keys += *c;
            continue;
        }
        const unsigned char u = (unsigned char)*c;
        Log(2, "DTMF character 0x%02X ('%c') is not a DTMF digit: skipped", u, u >= 0x20 && u < 0x7F ? *c : '?');
    }
    return keys;
}

int CZVSIPDTMFControl::SendDTMF(const char* digits)
{
    CZVSIPAPICC* call = Call();
    if (!call || !digits)
        return 0;
    // Looking one character past the limit is enough to tell a string that is too long, without
    // reading an overlong one to its end.
    const size_t length = strnlen(digits, kMaxDigits + 1);
    if (length > kMaxDigits) {
        Log(1, "DTMF string longer than %zu characters: not sent", kMaxDigits);
        return 0;
    }
    // Held for the whole send. SendInfo relies on it for m_pendingInfo, which OnInfoTimer changes
    // under the same mutex.
    ZVAPI::CMutexLock lock(GetChannelMutex());
    const std::string keys = KeepDigits(digits);
    if (keys.empty())
        return 0;
    switch (GetMethod()) {
    case ZV_SIP_DTMF_INBAND:
        return SendInband(keys);
    case ZV_SIP_DTMF_INFO:
        return SendInfo(call, keys);
    case ZV_SIP_DTMF_RFC2833:
        // Events on the default number would reach a peer that bound it to another clock rate.
        if (call->GetDTMFPayload() < 0 && call->TelephoneEventsUnusable()) {
            Log(3, "DTMF %s goes in-band: the peer took no telephone events at 8000 Hz", keys.c_str());
            return SendInband(keys);
        }
        return SendRFC2833(call, keys);
    case ZV_SIP_DTMF_AUTO:
        // Automatic mode uses events only when the call has a payload number for them. The fixed
        // RFC 2833 method may instead fall back on the default number from the settings.
        return call->GetDTMFPayload() >= 0 ? SendRFC2833(call, keys) : SendInband(keys);
    default:
        return 0;
    }
}

// Queues each key as a run of event packets with growing durations. With keyMs 100 and frameMs 20
// there are 5 packets and a step of 160 units, so the durations are 160, 320, 480, 640 and 800,
// and the last packet moves the timestamp on by 800.
int CZVSIPDTMFControl::SendRFC2833(CZVSIPAPICC* call, const std::string& keys)
{
    if (!call->IsRTPSessionOpen()) {
        Log(2, "DTMF %s not sent: the call's RTP is not open", keys.c_str());
        return 0;
    }
    const int keyMs = KeyDuration(kRFC2833KeyMs);
    // One packet takes the place of one tick's audio frame: it lasts that frame's time.
    const int frameMs = call->GetMediaFrameMs() > 0 ? call->GetMediaFrameMs() : 20;
    // A key shorter than one frame still gets a packet, which is then both first and last: it
    // carries the marker and the end flag.
    const int packets = keyMs / frameMs > 0 ? keyMs / frameMs : 1;
    const DWORD step = (DWORD)frameMs * kEventUnitsPerMs;
    int payloadType = call->GetDTMFPayload();
    if (payloadType < 0 || payloadType > 127)
        payloadType = ZVSdp_Settings(call->GetSIPServer()).defaultDtmfPayload;
    int sent = 0;
    for (char key : keys) {
        const BYTE code = (BYTE)EventCode(key);
        for (int i = 0; i < packets; i++) {
            const bool first = i == 0, last = i == packets - 1;
            auto* p = new (std::nothrow) RTPDTMFPacket{};
            const DWORD duration = (DWORD)(i + 1) * step;
            if (p) {
                p->payload[0] = code;
                // The top bit marks the end of the event, which OnRTPEvent tests on the receiving
                // side; the low six bits are the volume, 10 in both values.
                p->payload[1] = last ? 0x8A : 0x0A;
                // The duration goes out high byte first: 800 is 0x0320 and becomes 0x03, 0x20.
                p->payload[2] = (BYTE)(duration >> 8);
                p->payload[3] = (BYTE)duration;
                p->length = 4;
                p->payloadType = (BYTE)payloadType;
                p->marker = first;
                // The event's packets share one timestamp; the audio after it resumes where the
                // frames it replaced would have left the clock.
                p->timestampIncrement = last ? (DWORD)packets * step : 0;
                p->repeat = first || last ? 3 : 1;
            }
            if (!p || !call->QueueRTPDTMFPacket(p)) {
                // sent counts the keys queued completely, so the logged rest starts at the failed
                // key. The result is still 1 if an earlier key was queued.
                Log(1, "DTMF '%c' could not be queued for RTP: %s not sent", key, keys.c_str() + sent);
                return sent ? 1 : 0;
            }
        }
        // Two packets left at zero, with length 0, separate this key from the next. Failing to
        // queue one does not fail the key.
        for (int pause = 0; pause < 2; pause++)
            if (auto* p = new (std::nothrow) RTPDTMFPacket{})
                call->QueueRTPDTMFPacket(p);
        sent++;
    }
    return 1;
}

int CZVSIPDTMFControl::SendInband(const std::string& keys)
{
    CZVDSP* dsp = GetDSP();
    if (!dsp || dsp->GetPeriod() == 0) {
        Log(2, "DTMF %s not sent: the channel's media clock is not running", keys.c_str());
        return 0;
    }
    const int keyMs = KeyDuration(kInbandKeyMs);
    const size_t stepMs = (size_t)(keyMs + kInbandGapMs);
    // One millisecond is 8 samples of 2 bytes. The buffer holds one step more than there are keys:
    // 2 keys at a step of 200 ms take 3 * 200 * 16 = 9600 bytes.
    const size_t bytes = (keys.size() + 1) * stepMs * 16;
    std::vector<int16_t> rendered;
    try {
        rendered.resize(bytes / 2);
    } catch (const std::bad_alloc&) {
        Log(1, "DTMF %s not sent: no memory for its tones", keys.c_str());
        return 0;
    }
    ZV_DTMF* generator = ZV_DTMF_Create(8000, 16, kDetectSamples);
    const int written = ZV_DTMF_Gen_String_Tone(generator, rendered.data(), (int)bytes, keys.c_str(), keyMs, kInbandGapMs);
    ZV_DTMF_Destroy(generator);
    if (written <= 0) {
        Log(4, "Didn't pass enougth buffer size to ZV_DTMF_Gen_String_Tone!");
        return 0;
    }
    const DWORD now = GetTickCount();
    {
        std::lock_guard<std::mutex> lock(m_inbandMutex);
        // Digits sent while earlier ones still play follow them.
        const size_t left = m_inbandActive ? m_inbandSamples.size() - m_inbandRead : 0;
        try {
            m_inbandSamples.erase(m_inbandSamples.begin(), m_inbandSamples.begin() + (long)(m_inbandSamples.size() - left));
            m_inbandSamples.insert(m_inbandSamples.end(), rendered.begin(), rendered.begin() + written / 2);
        } catch (const std::bad_alloc&) {
            Log(1, "DTMF %s not sent: no memory for its tones", keys.c_str());
            return 0;
        }
        m_inbandRead = 0;
        // The unplayed samples are counted at 8 per millisecond, then come the new keys and one
        // spare step. With 1600 samples left and 2 keys at 200 ms, the clear comes 200 + 600 = 800
        // ms from now.
        const DWORD clearAt = now + (DWORD)(left / 8) + (DWORD)(stepMs * (keys.size() + 1));
        // The signed difference keeps the comparison right when the tick counter wraps. A running
        // deadline is only ever moved later.
        if (!m_inbandActive || (int32_t)(clearAt - m_inbandClearAt) > 0)
            m_inbandClearAt = clearAt;
        m_inbandActive = true;
    }
    // The far end hears the tones alone until the clear.
    ListenToPipe(false, true);
    // Sends the first frame now instead of at the next tick. It has to come after the block above,
    // because FeedInband locks m_inbandMutex itself and a std::mutex cannot be locked twice by one
    // thread.
    FeedInband(dsp->GetPeriod());
    return 1;
}

// Puts out one frame of the waiting tones per call, period * 8 samples, so 160 for 20 ms. Once the
// samples are used up it puts nothing until the deadline, then drops the buffer and ends the
// exclusive output.
ZV_MEDIA_PATH void CZVSIPDTMFControl::FeedInband(DWORD period)
{
    // Nothing to send on almost every tick. Tones queued just after this look go out from the
    // next tick, as if queued a little later; the flag is looked at again under the mutex.
    if (!m_inbandActive.load(std::memory_order_acquire))
        return;
    bool clear = false;
    {
        std::lock_guard<std::mutex> lock(m_inbandMutex);
        if (!m_inbandActive)
            return;
        if ((int32_t)(GetTickCount() - m_inbandClearAt) >= 0) {
            m_inbandActive = false;
            m_inbandSamples.clear();
            m_inbandRead = 0;
            clear = true;
        } else if (m_inbandRead < m_inbandSamples.size()) {
            CZVDSP* dsp = GetDSP();
            CZVServer* server = dsp ? dsp->GetServer() : nullptr;
            const int coding = server ? server->m_mediaFormat[0] : ZV_CODING_LINEAR_ALT;
            // Zeroed, so a last piece shorter than the frame is filled up with silence.
            alignas(8) int16_t frame[CZVDSP::kFrameBufferBytes / 2] = {};
            BYTE coded[CZVDSP::kFrameBufferBytes];
            size_t samples = (size_t)period * 8;
            if (samples > sizeof(frame) / sizeof(frame[0]))
                samples = sizeof(frame) / sizeof(frame[0]);
            const size_t take = m_inbandSamples.size() - m_inbandRead < samples ? m_inbandSamples.size() - m_inbandRead : samples;
            memcpy(frame, m_inbandSamples.data() + m_inbandRead, take * 2);
            m_inbandRead += take;
            if (IsLinear(coding)) {
                PutOutputFrame(0, 0, frame, (int)(samples * 2));
            } else {
                const int n = ZVConvertAudio(ZV_CODING_LINEAR, (const BYTE*)frame, (int)(samples * 2), coding, coded,
                                             (int)sizeof(coded));
                if (n > 0)
                    PutOutputFrame(0, 0, coded, n);
            }
        }
    }
    if (clear)
        ListenToPipe(false, false);
}

int CZVSIPDTMFControl::GetInbandSamplesLeft()
{
    std::lock_guard<std::mutex> lock(m_inbandMutex);
    return m_inbandActive ? (int)(m_inbandSamples.size() - m_inbandRead) : 0;
}

ZV_MEDIA_PATH void CZVSIPDTMFControl::OnTick(DWORD period, const BYTE*, int) { FeedInband(period); }

int CZVSIPDTMFControl::SendInfo(CZVSIPAPICC* call, const std::string& keys)
{
    // Channel mutex held. Digits after the first go out on the timer, never sleeping here.
    std::string rest = keys;
    // Only an empty queue lets a digit go at once; otherwise all the new ones line up behind those
    // waiting. For "123" on an empty queue, '1' is sent here and "23" waits for the timer.
    if (m_pendingInfo.empty()) {
        const char first = rest[0];
        rest.erase(0, 1);
        if (!call->SendSIPInfo(first, kInfoKeyMs)) {
            Log(1, "DTMF '%c' not sent by INFO: %s dropped", first, keys.c_str());
            return 0;
        }
        // Remembered so that OnInfoTimer can drop digits that were meant for a call that has since
        // ended or been replaced.
        m_infoCallId = call->GetCallID();
        if (!rest.empty())
            ArmTimer(m_infoTimer, kInfoGapMs);
    }
    if (m_pendingInfo.size() + rest.size() > kMaxDigits) {
        Log(1, "DTMF %s not sent: %zu INFO digits wait already", rest.c_str(), m_pendingInfo.size());
        // The lengths differ only when the first digit has already gone out, which counts as
        // success even though the rest is refused.
        return keys.size() > rest.size() ? 1 : 0;
    }
    m_pendingInfo += rest;
    return 1;
}

// Sends one waiting digit per firing and arms the timer again while more remain. A digit that
// cannot be sent is dropped, and the ones after it still get their turn.
void CZVSIPDTMFControl::OnInfoTimer()
{
    CZVSIPAPICC* call = Call();
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (m_pendingInfo.empty())
        return;
    if (!call || call->GetCallStatus() != ZV_CALL_CONNECTED || call->GetCallID() != m_infoCallId) {
        Log(4, "DTMF %s not sent by INFO: the call ended", m_pendingInfo.c_str());
        m_pendingInfo.clear();
        return;
    }
    const char key = m_pendingInfo[0];
    m_pendingInfo.erase(0, 1);
    if (!call->SendSIPInfo(key, kInfoKeyMs))
        Log(1, "DTMF '%c' not sent by INFO", key);
    if (!m_pendingInfo.empty())
        ArmTimer(m_infoTimer, kInfoGapMs);
}

std::string CZVSIPDTMFControl::GetPendingInfo()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    return m_pendingInfo;
}

// --- the relay ---

void CZVSIPDTMFControl::OnDigit(int key, DWORD ticks)
{
    CZVDTMFControl::OnDigit(key, ticks);
    // The upper bound matters because of the cast: a key of 0x131 would be cut to 0x31 and pass as
    // '1'.
    if (key <= 0 || key > 0xFF || EventCode((char)key) < 0)
        return;
    const int method = GetMethod();
    if (method == ZV_SIP_DTMF_INBAND || !m_ownerChannel)
        return;
    {
        ZVAPI::CMutexLock lock(GetChannelMutex());
        // The peer counts only while the two-way link is up. OnRelayTimer looks it up again, since
        // the link can end before the timer fires.
        CZVChannel* peer = m_ownerChannel->m_twoWayLink ? m_ownerChannel->m_peerChannel : nullptr;
        if (!peer || !peer->GetDTMFControl())
            return;
        // Bridged through the UDP switch, the far ends exchange telephone events themselves.
        if (m_ownerChannel->m_switchGroup && method != ZV_SIP_DTMF_INFO)
            return;
    }
    // This thread may hold the channel mutex (the call hands events over under it): the digit
    // goes to the peer from the timer, so that two channels relaying to each other cannot each
    // hold one mutex and wait for the other.
    {
        std::lock_guard<std::mutex> lock(m_relayMutex);
        if (m_relay.size() >= kMaxDigits) {
            Log(1, "DTMF '%c' not relayed: %zu digits wait already", (char)key, m_relay.size());
            return;
        }
        m_relay += (char)key;
    }
    ArmTimer(m_relayTimer, 0);
}

void CZVSIPDTMFControl::OnRelayTimer()
{
    std::string keys;
    {
        std::lock_guard<std::mutex> lock(m_relayMutex);
        // Takes all the waiting digits in one step and leaves the queue empty; a digit that
        // arrives later arms the timer again.
        keys.swap(m_relay);
    }
    if (keys.empty() || !m_ownerChannel)
        return;
    CZVDTMFControl* peer = nullptr;
    {
        ZVAPI::CMutexLock lock(GetChannelMutex());
        if (m_ownerChannel->m_twoWayLink && m_ownerChannel->m_peerChannel)
            peer = m_ownerChannel->m_peerChannel->GetDTMFControl();
    }
    if (!peer) {
        Log(4, "DTMF %s not relayed: the link ended", keys.c_str());
        return;
    }
    // The own channel mutex is released by now, as a peer of this class takes its own channel's
    // mutex in SendDTMF. Sending the digits singly keeps one refused digit from holding back the
    // others.
    for (char key : keys) {
        const char one[2] = {key, 0};
        peer->SendDTMF(one);
    }
}

void CZVSIPDTMFControl::OnCollectDone(int reason, const char* digits)
{
    CZVDTMFControl::OnCollectDone(reason, digits);
    // Passes the end of the collection to the audio control, so that a play or record waiting on
    // it can stop.
    auto* audio = m_ownerChannel ? dynamic_cast<CZVDSPAudioApp*>(m_ownerChannel->GetAudioControl()) : nullptr;
    if (audio)
        audio->OnDTMFCollectDone(reason, digits);
}

// --- receiving ---

void CZVSIPDTMFControl::ResetReceiveState()
{
    // The caller holds m_receiveMutex, as StartDetect and StopDetect do.
    m_detectBlock.clear();
    m_inbandTone = -1;
    m_inbandToneStart = 0;
    m_inbandKeyDown = false;
    m_event = EventState{};
    m_haveInfoCSeq = false;
    m_lastInfoCSeq = 0;
    m_lastInfoCall = 0;
}

int CZVSIPDTMFControl::StartDetect()
{
    if (!Call()) {
        m_detecting.store(0);
        return 0;
    }
    ZV_DTMF* detector = ZV_DTMF_Create(8000, 16, kDetectSamples);
    // The old detector is destroyed and replaced under the mutex that OnInputFrame holds while
    // detecting, so a block in progress finishes with the old one first. Starting again also
    // forgets any key that was half received.
    std::lock_guard<std::mutex> lock(m_receiveMutex);
    ZV_DTMF_Destroy(m_detector);
    m_detector = detector;
    ResetReceiveState();
    m_detecting.store(detector ? 1 : 0);
    return detector ? 1 : 0;
}

int CZVSIPDTMFControl::StopDetect()
{
    std::lock_guard<std::mutex> lock(m_receiveMutex);
    m_detecting.store(0);
    ZV_DTMF_Destroy(m_detector);
    // A frame that passed the m_detecting test before the stop finds this null under the mutex and
    // returns.
    m_detector = nullptr;
    ResetReceiveState();
    return 1;
}

// Gate for events and INFO digits. A linked channel takes them even with detection off, because
// OnDigit has to relay them; otherwise detection must be on and the method must not be in-band.
bool CZVSIPDTMFControl::AcceptsReceived()
{
    if (m_ownerChannel) {
        ZVAPI::CMutexLock lock(GetChannelMutex());
        if (m_ownerChannel->m_twoWayLink)
            return true;
    }
    return m_detecting.load() && GetMethod() != ZV_SIP_DTMF_INBAND;
}

// Call it without m_receiveMutex: OnDigit goes on to take the channel and relay mutexes.
void CZVSIPDTMFControl::Report(CZVSIPDTMFControl* self, const std::vector<KeyEvent>& events)
{
    for (const KeyEvent& e : events) {
        if (e.down)
            self->PushDigit(e.key, e.tick);
        else
            self->OnDigit(e.key, e.tick);
    }
}

// Turns a stream of event packets into one key-down and one key-up. Packets with the same
// timestamp belong to one key; m_event.digit is nonzero while that key is held and 0 once its end
// was reported.
void CZVSIPDTMFControl::OnRTPEvent(const BYTE* payload, int length, WORD seq, DWORD timestamp, bool marker)
{
    (void)marker;
    if (!payload || length < 4) {
        Log(2, "RTP 2833 event of %d bytes is too short: dropped", length);
        return;
    }
    if (!AcceptsReceived())
        return;
    const int code = payload[0];
    const bool end = (payload[1] & 0x80) != 0;
    // High byte first, in units of 1/8000 s: 0x03, 0x20 is 800 units, or 100 ms.
    const DWORD duration = ((DWORD)payload[2] << 8) | payload[3];
    if (code > kMaxEventCode) {
        Log(4, "Ignoring RTP 2833 Event: %08x. Not a DTMF Digit.\n", (unsigned)code);
        return;
    }
    const int digit = kEventDigits[code];
    const DWORD now = GetTickCount();
    std::vector<KeyEvent> events;
    {
        std::lock_guard<std::mutex> lock(m_receiveMutex);
        EventState& s = m_event;
        // The first event counts as newer than nothing. The signed difference survives the
        // timestamp's wrap: 100 after 0xFFFFFFF0 gives 116, a new key.
        const int32_t age = s.have ? (int32_t)(timestamp - s.timestamp) : 1;
        // Packets of an older event, reordered, and packets of an ended event (its repeated end
        // packets) add nothing.
        if (age < 0 || (age == 0 && s.digit == 0))
            return;
        if (age == 0 && digit == s.digit) {
            // The duration only grows, so a packet that arrives out of order cannot shorten the
            // key.
            if (duration > s.duration)
                s.duration = duration;
            s.seq = seq;
            if (end) {
                // The release time comes from the sender's duration, not from the arrival: 1600
                // units put it 200 ms after the start.
                events.push_back({false, s.digit, s.start + s.duration / kEventUnitsPerMs});
                s.digit = 0;
            }
        } else {
            // A new timestamp is a new key: the open one ends where its last duration says,
            // also when its end packets were lost.
            if (s.digit)
                events.push_back({false, s.digit, s.start + s.duration / kEventUnitsPerMs});
            s.have = true;
            s.timestamp = timestamp;
            s.start = now;
            s.duration = duration;
            s.seq = seq;
            s.digit = digit;
            if (end) {
                // The end of an event none of whose other packets came: it was released now.
                events.push_back({true, digit, now - duration / kEventUnitsPerMs});
                events.push_back({false, digit, now});
                s.digit = 0;
            } else {
                events.push_back({true, digit, now});
            }
        }
    }
    Report(this, events);
}

// Handles a key that arrives whole in one INFO. The signal may be a character or an event number:
// "*" and "10" both give '*', "5" and "05" give '5', and "17" is refused.
void CZVSIPDTMFControl::OnInfoDigit(const char* signal, const char* duration, uint32_t cseq)
{
    if (!signal || !AcceptsReceived())
        return;
    // A CSeq repeats only within its dialog: the next call's first INFO may carry the number of
    // the last call's, while the collection runs on.
    CZVSIPAPICC* call = Call();
    const int callId = call ? call->GetCallID() : 0;
    {
        std::lock_guard<std::mutex> lock(m_receiveMutex);
        // A request repeated with the same CSeq in the same call must not count as a second key.
        if (m_haveInfoCSeq && m_lastInfoCSeq == cseq && m_lastInfoCall == callId)
            return;
        m_haveInfoCSeq = true;
        m_lastInfoCSeq = cseq;
        m_lastInfoCall = callId;
    }
    char text[16] = {};
    size_t n = 0;
    for (const char* c = signal; *c && n < sizeof(text) - 1; c++)
        if (*c != ' ' && *c != '\t')
            text[n++] = *c;
    int digit = 0;
    // The length test comes first because strchr would also match the terminating zero of an empty
    // text.
    if (n == 1 && strchr("*#ABCD", text[0])) {
        digit = text[0];
    } else if (n >= 1 && n <= 2 && strspn(text, "0123456789") == n) {
        const int code = atoi(text);
        digit = code <= kMaxEventCode ? kEventDigits[code] : 0;
    }
    if (!digit) {
        Log(2, "INFO DTMF signal \"%.32s\" is not a DTMF digit: ignored", signal);
        return;
    }
    // A missing, unreadable or negative duration counts as 0, and a long one is cut to kMaxKeyMs.
    long ms = duration ? strtol(duration, nullptr, 10) : 0;
    if (ms < 0)
        ms = 0;
    if (ms > kMaxKeyMs)
        ms = kMaxKeyMs;
    const DWORD now = GetTickCount();
    PushDigit(digit, now);
    // Down and up are reported together; the up is stamped ms ahead of now, so the key's length
    // survives although nothing is waited for.
    OnDigit(digit, now + (DWORD)ms);
}

bool CZVSIPDTMFControl::InbandDetectionOn()
{
    const int method = GetMethod();
    if (method == ZV_SIP_DTMF_INBAND)
        return true;
    if (method != ZV_SIP_DTMF_AUTO)
        return false;
    // Without a telephone-event payload the far end, like us, falls back to tones.
    CZVSIPAPICC* call = Call();
    if (!call)
        return false;
    ZVAPI::CMutexLock lock(GetChannelMutex());
    return call->GetDTMFPayload() < 0;
}

// Takes one block of kDetectSamples, with m_receiveMutex held; tick is the time the block ended.
// If kInbandMinToneMs were 40, a tone found at 1000, 1020 and 1040 would be reported down at the
// third block, stamped 1000, and silence at 1060 would report it up.
void CZVSIPDTMFControl::DetectBlock(const int16_t* samples, DWORD tick, std::vector<KeyEvent>& events)
{
    const int tone = ZV_DTMF_Detect(m_detector, samples);
    const bool lasted = m_inbandTone >= 0 && (int32_t)(tick - m_inbandToneStart) >= kInbandMinToneMs;
    const int key = m_inbandTone >= 0 ? ZV_DTMF_GetToneName(m_inbandTone)[0] : 0;
    if (tone >= 0 && tone == m_inbandTone) {
        if (lasted && !m_inbandKeyDown) {
            events.push_back({true, key, m_inbandToneStart});
            m_inbandKeyDown = true;
        }
        return;
    }
    // The tone in hand ended (silence or another tone): a key when it lasted long enough.
    if (lasted) {
        // A tone can reach the minimum length only with the block that ends it, so its down is
        // still due here and must go before the up.
        if (!m_inbandKeyDown)
            events.push_back({true, key, m_inbandToneStart});
        events.push_back({false, key, tick});
    }
    // Anything outside the digit tones is held as -1, so that it never becomes a key or an index
    // for ZV_DTMF_GetToneName.
    m_inbandTone = tone >= 0 && tone < ZV_DTMF_DIGIT_COUNT ? tone : -1;
    m_inbandToneStart = tick;
    m_inbandKeyDown = false;
}

ZV_MEDIA_PATH void CZVSIPDTMFControl::OnInputFrame(WORD, DWORD, const BYTE* data, int length)
{
    if (!data || length <= 0 || !m_detecting.load() || !InbandDetectionOn())
        return;
    CZVDSP* dsp = GetDSP();
    CZVServer* server = dsp ? dsp->GetServer() : nullptr;
    const int coding = server ? server->m_mediaFormat[0] : ZV_CODING_LINEAR_ALT;
    // One sample for each byte of a full frame buffer, as a coding with one byte per sample needs.
    alignas(8) int16_t samples[CZVDSP::kFrameBufferBytes];
    int count = 0;
    if (IsLinear(coding)) {
        count = length / 2 < (int)(sizeof(samples) / 2) ? length / 2 : (int)(sizeof(samples) / 2);
        memcpy(samples, data, (size_t)count * 2);
    } else {
        const int n = ZVConvertAudio(coding, data, length, ZV_CODING_LINEAR, (BYTE*)samples, (int)sizeof(samples));
        count = n > 0 ? n / 2 : 0;
    }
    if (count <= 0)
        return;
    const DWORD now = GetTickCount();
    std::vector<KeyEvent> events;
    {
        std::lock_guard<std::mutex> lock(m_receiveMutex);
        // Looked at again under the mutex, since StopDetect may have run after the first test.
        if (!m_detector)
            return;
        for (int i = 0; i < count; i++) {
            m_detectBlock.push_back(samples[i]);
            if ((int)m_detectBlock.size() < kDetectSamples)
                continue;
            // The block ended (count - 1 - i) samples before the frame's end.
            DetectBlock(m_detectBlock.data(), now - (DWORD)((count - 1 - i) / 8), events);
            m_detectBlock.clear();
        }
    }
    Report(this, events);
}
