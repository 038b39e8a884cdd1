// Voice activity of a connected call in both directions. Each direction has an analyser that
// answers for the frame two behind the newest; a verdict starts a hang-over of five frames, a frame
// without one ends it at once, and ticks without audio wear it down. Starts and ends are reported
// to the environment and logged. The analysers read 16-bit samples: frames of the laws are
// converted first.
#include <cstring>
#include <new>

#include "ZVLog.h"
#include "zvmediapath.h"
#include "ZVPcmAnalyzer.h"
#include "ZVRTMB.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPAPICCSdpParts.h"
#include "ZVSIPMediaHooks.h"
#include "ZVSIPServer.h"
#include "ZVSampleUtil.h"

namespace {

inline bool IsEightBit(int coding) { return coding == ZV_CODING_ULAW || coding == ZV_CODING_ALAW; }
inline bool IsLinear(int coding) { return coding == ZV_CODING_LINEAR || coding == ZV_CODING_LINEAR_ALT; }

const ZVSIPAPI::ZVSIPServerSettings& SettingsOf(const CZVSIPAPICC* call)
{
    return ZVSdp_Settings(call->GetSIPServer());
}

}  // namespace

const ZVSIPAPI::ZVSIPServerSettings& CZVSIPAPICC::LookUpMediaSettings() const { return SettingsOf(this); }

struct CZVSIPAPICC::VADDirection {
    pcm_analyzer* analyzer = nullptr;  // the block's own analyser
    int frameSamples = 0;
    int hangover = 0;
    bool beep = false;
    uint32_t ms = 0;
    // Room of packet: one packet of the session's frame at two bytes a sample.
    int packetBytes = 0;
    // One packet read from the incoming ring (it follows the record in the same block, sized to
    // the session's frame), and a frame of the laws as the analyser reads it (it reads no more
    // than this). Each is written before it is read, so left unset: a held call that receives
    // nothing never touches them.
    BYTE* packet = nullptr;
    BYTE linear[pcm_analyzer::kFrameBytes];
    // The analyser lives in the block: a direction is one allocation, kept for the channel's next
    // call when this one closes.
    pcm_analyzer analyzerStore;
};

CZVSIPAPICC::VADDirection* CZVSIPAPICC::OpenVAD(int frameSamples)
{
    const ZVSIPAPI::ZVSIPServerSettings& settings = SettingsOf(this);
    // Room for a packet of the frame asked and of the session's frame, 16-bit samples either way
    // (the line coding may change during the call); never more than the hooks take at a time.
    int packetBytes = 2 * (frameSamples > 0 ? frameSamples : 0);
    if (packetBytes < m_mediaFrameMs * 16)
        packetBytes = m_mediaFrameMs * 16;
    if (packetBytes > kAudioHookBytes)
        packetBytes = kAudioHookBytes;
    if (packetBytes < 2)
        packetBytes = 2;
    // A block an earlier call of this channel closed is made new in place when its packet room
    // suffices: short calls then allocate nothing (a block this size would also make the heap
    // gather its small free chunks on every call).
    void* block = nullptr;
    {
        ZVAPI::CMutexLock lock(m_vadLock);
        for (VADDirection*& spare : m_vadSpare) {
            if (spare && spare->packetBytes >= packetBytes) {
                packetBytes = spare->packetBytes;
                spare->~VADDirection();
                block = spare;
                spare = nullptr;
                break;
            }
        }
    }
    if (!block)
        block = ::operator new(sizeof(VADDirection) + (size_t)packetBytes, std::nothrow);
    if (!block) {
        Log(1, "Voice activity: no memory for the analyser");
        return nullptr;
    }
    // Not value-initialised: the buffers stay unset.
    VADDirection* vad = new (block) VADDirection;
    vad->packetBytes = packetBytes;
    vad->packet = reinterpret_cast<BYTE*>(vad + 1);
    vad->analyzer = &vad->analyzerStore;
    vad->analyzer->SetThresholds(settings.humanDetectMaxDb, settings.humanDetectMaxSound);
    vad->frameSamples = frameSamples;
    return vad;
}

void CZVSIPAPICC::DeleteVAD(VADDirection* vad)
{
    if (!vad)
        return;
    vad->~VADDirection();
    ::operator delete(vad);
}

void CZVSIPAPICC::KeepVAD(VADDirection* vad)
{
    if (!vad)
        return;
    for (VADDirection*& spare : m_vadSpare) {
        if (!spare) {
            spare = vad;
            return;
        }
    }
    DeleteVAD(vad);
}

void CZVSIPAPICC::OpenVADIn(int frameSamples)
{
    // A new session may log the audio hooks' refusal once again.
    m_audioHookRefusalLogged = false;
    VADDirection* vad = OpenVAD(frameSamples);
    VADDirection* old = nullptr;
    {
        ZVAPI::CMutexLock lock(m_vadLock);
        old = m_vadIn;
        m_vadIn = vad;
        KeepVAD(old);
    }
}

void CZVSIPAPICC::OpenVADOut(int frameSamples)
{
    m_mediaSettings.store(&SettingsOf(this), std::memory_order_release);
    VADDirection* vad = OpenVAD(frameSamples);
    VADDirection* old = nullptr;
    {
        ZVAPI::CMutexLock lock(m_vadLock);
        old = m_vadOut;
        m_vadOut = vad;
        KeepVAD(old);
    }
}

void CZVSIPAPICC::CloseVADIn()
{
    ZVAPI::CMutexLock lock(m_vadLock);
    KeepVAD(m_vadIn);
    m_vadIn = nullptr;
}

void CZVSIPAPICC::CloseVADOut()
{
    m_mediaSettings.store(nullptr, std::memory_order_release);
    ZVAPI::CMutexLock lock(m_vadLock);
    KeepVAD(m_vadOut);
    m_vadOut = nullptr;
}

int CZVSIPAPICC::GetVADHangover(int direction)
{
    ZVAPI::CMutexLock lock(m_vadLock);
    const VADDirection* vad = direction == 0 ? m_vadOut : m_vadIn;
    return vad ? vad->hangover : -1;
}

uint32_t CZVSIPAPICC::GetIncomingVADMs()
{
    ZVAPI::CMutexLock lock(m_vadLock);
    return m_vadIn ? m_vadIn->ms : 0;
}

int CZVSIPAPICC::IncomingVADPacketBytes() const
{
    const int coding = GetLineCoding();
    const int bytes = m_mediaFrameMs * (IsEightBit(coding) ? 8 : 16);
    return bytes > kAudioHookBytes ? kAudioHookBytes : bytes;
}

int CZVSIPAPICC::AnalyseFrame(VADDirection* vad, const BYTE* frame, int length, int coding)
{
    if (IsEightBit(coding)) {
        // The analyser reads the first kFrameBytes of a frame: only those samples are converted.
        const int samples = length < (int)sizeof(vad->linear) / 2 ? length : (int)sizeof(vad->linear) / 2;
        const int n = ZVConvertAudio(coding, frame, samples, ZV_CODING_LINEAR, vad->linear, (int)sizeof(vad->linear));
        if (n <= 0)
            return 0;
        pcm_analyzer_put(vad->analyzer, vad->linear, n);
    } else if (IsLinear(coding)) {
        pcm_analyzer_put(vad->analyzer, frame, length);
    } else {
        return 0;
    }
    int room = 0;
    return pcm_analyzer_get(vad->analyzer, nullptr, &room);
}

void CZVSIPAPICC::ReportVADOff(VADDirection* vad, int direction)
{
    const int ch = GetChannelIndex();
    ZVSIPPostVoiceActivity(ch, direction, 0, 0, nullptr);
    if (direction == 0)
        Log(4, "Chan(%d) detected outgoing voice activity off!", ch);
    else
        Log(4, "Chan(%d) detected incoming voice activity off! %u ms", ch, (unsigned)vad->ms);
}

ZV_MEDIA_PATH int CZVSIPAPICC::OnOutgoingVAD(const BYTE* frame, int length)
{
    const ZVSIPAPI::ZVSIPServerSettings& settings = MediaSettings();
    if (!settings.onOutVad && !(settings.vadEnabled && settings.serverModel == 0))
        return length;
    ZVAPI::CMutexLock lock(m_vadLock);
    VADDirection* vad = m_vadOut;
    // Without an analyser (none could be made) nothing is held back.
    if (!vad)
        return length;
    if (frame && length > 0) {
        const int verdict = AnalyseFrame(vad, frame, length, GetLineCoding());
        if (verdict != 0) {
            if (vad->hangover == 0) {
                const int ch = GetChannelIndex();
                ZVSIPPostVoiceActivity(ch, 0, verdict, 0, nullptr);
                Log(4, "Chan(%d) detected outgoing voice activity on!", ch);
            }
            vad->hangover = kVADHangover;
        } else if (vad->hangover != 0) {
            vad->hangover = 0;
            ReportVADOff(vad, 0);
        }
    } else if (vad->hangover != 0 && --vad->hangover == 0) {
        ReportVADOff(vad, 0);
    }
    return vad->hangover != 0 ? length : 0;
}

ZV_MEDIA_PATH void CZVSIPAPICC::OnIncomingVAD()
{
    if (!MediaSettings().onInVad || GetCallStatus() != ZV_CALL_CONNECTED || !m_receiveRing)
        return;
    ZVAPI::CMutexLock lock(m_vadLock);
    VADDirection* vad = m_vadIn;
    if (!vad)
        return;
    const int coding = GetLineCoding();
    const int bytesPerMs = IsEightBit(coding) ? 8 : 16;
    const int bytes = IncomingVADPacketBytes();
    const uint32_t packet = (uint32_t)(bytes < vad->packetBytes ? bytes : vad->packetBytes);
    const int ch = GetChannelIndex();
    int packets = 0;
    // Every whole packet queued, oldest first: a burst from the jitter buffer is analysed in the
    // tick it arrives, so no backlog delays the reports after it.
    while (packet > 0 && m_receiveRing->GetDataLen() >= packet) {
        if (m_receiveRing->Read(vad->packet, packet) != packet)
            break;
        packets++;
        vad->ms += packet / (uint32_t)bytesPerMs;
        const int verdict = AnalyseFrame(vad, vad->packet, (int)packet, coding);
        if (verdict != 0) {
            if (vad->hangover == 0) {
                ZVSIPPostVoiceActivity(ch, 1, verdict, 0, nullptr);
                Log(4, "Chan(%d) detected incoming voice activity on! %u ms %d", ch, (unsigned)vad->ms, verdict);
            }
            vad->hangover = kVADHangover;
            if (verdict == 2 && !vad->beep) {
                vad->beep = true;
                ZVSIPPostVoiceActivity(ch, 1, 2, 0, nullptr);
                Log(4, "Chan(%d) detected incoming beep on! %u ms %d", ch, (unsigned)vad->ms, verdict);
            }
        } else {
            vad->beep = false;
            if (vad->hangover != 0) {
                vad->hangover = 0;
                ReportVADOff(vad, 1);
            }
        }
    }
    if (packets == 0 && vad->hangover != 0 && --vad->hangover == 0) {
        vad->beep = false;
        ReportVADOff(vad, 1);
    }
}

void CZVSIPAPICC::FreeAudioServices()
{
    CZVSIPAPICC::CloseVADIn();
    CZVSIPAPICC::CloseVADOut();
    {
        ZVAPI::CMutexLock lock(m_vadLock);
        for (VADDirection*& spare : m_vadSpare) {
            DeleteVAD(spare);
            spare = nullptr;
        }
    }
    FreeAudioHooks();
}
