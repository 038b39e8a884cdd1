// The audio hooks of a call: each received and each sent frame is handed to the environment in
// the coding "zvsrv.sip.on.rtp.packet" names (1 µ-law, 2 A-law, 3 linear, 4 GSM frames); a sent
// frame takes back what the environment left in the buffer. The buffers and codec states are made
// once for the call, on its first hooked frame; nothing is allocated per frame.
#include <cstring>
#include <ctime>
#include <new>

#include "ZVCodecInfo.h"
#include "ZVGsmCodec.h"
#include "ZVLog.h"
#include "zvmediapath.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPAPICCSdpParts.h"
#include "ZVSIPMediaHooks.h"
#include "ZVSIPServer.h"
#include "ZVSampleUtil.h"

namespace {

constexpr int kModeGSM = 4;

// The coding a hook mode hands over; 0 for a mode that hands over empty frames.
int ModeCoding(int mode)
{
    switch (mode) {
    case 1:
        return ZV_CODING_ULAW;
    case 2:
        return ZV_CODING_ALAW;
    case 3:
        return ZV_CODING_LINEAR;
    case kModeGSM:
        return ZV_CODING_GSM;
    default:
        return 0;
    }
}

ZVAUDIO::CZVGsmCodec* GsmState(ZVAUDIO::CZVGsmCodec*& state)
{
    if (!state)
        state = ZVCodec_GSMCreate();
    return state;
}

// Linear samples to whole GSM frames: the bytes written, 0 for a count that is no whole number of
// frames, no state, or too little room.
int EncodeGSM(ZVAUDIO::CZVGsmCodec*& state, const int16_t* samples, int count, BYTE* out, int room)
{
    if (count <= 0 || count % ZV_GSM_FRAME_SAMPLES != 0)
        return 0;
    const int frames = count / ZV_GSM_FRAME_SAMPLES;
    if (frames * ZV_GSM_FRAME_BYTES > room || !GsmState(state))
        return 0;
    for (int i = 0; i < frames; i++)
        if (ZVCodec_GSMEncode(state, samples + i * ZV_GSM_FRAME_SAMPLES, out + i * ZV_GSM_FRAME_BYTES) <= 0)
            return 0;
    return frames * ZV_GSM_FRAME_BYTES;
}

// Whole GSM frames to linear samples: the samples written, 0 on any refusal.
int DecodeGSM(ZVAUDIO::CZVGsmCodec*& state, const BYTE* in, int length, int16_t* out, int room)
{
    if (length <= 0 || length % ZV_GSM_FRAME_BYTES != 0)
        return 0;
    const int frames = length / ZV_GSM_FRAME_BYTES;
    if (frames * ZV_GSM_FRAME_SAMPLES > room || !GsmState(state))
        return 0;
    for (int i = 0; i < frames; i++)
        if (ZVCodec_GSMDecode(state, in + i * ZV_GSM_FRAME_BYTES, out + i * ZV_GSM_FRAME_SAMPLES) <= 0)
            return 0;
    return frames * ZV_GSM_FRAME_SAMPLES;
}

}  // namespace

struct CZVSIPAPICC::AudioHookState {
    BYTE received[kAudioHookBytes];
    BYTE sent[kAudioHookBytes];
    // A sent frame converted back: copied over the frame only when it came out whole.
    BYTE back[kAudioHookBytes];
    int16_t samples[kAudioHookBytes];
    ZVAUDIO::CZVGsmCodec* gsmReceived = nullptr;
    ZVAUDIO::CZVGsmCodec* gsmSent = nullptr;
    ZVAUDIO::CZVGsmCodec* gsmSentBack = nullptr;
};

void CZVSIPAPICC::FreeAudioHooks()
{
    if (!m_audioHooks)
        return;
    ZVCodec_GSMDestroy(m_audioHooks->gsmReceived);
    ZVCodec_GSMDestroy(m_audioHooks->gsmSent);
    ZVCodec_GSMDestroy(m_audioHooks->gsmSentBack);
    delete m_audioHooks;
    m_audioHooks = nullptr;
}

ZV_MEDIA_PATH void CZVSIPAPICC::OnIncomingAudioData(const BYTE* frame, int length)
{
    HandAudioToHook(0, frame, length, nullptr);
}

ZV_MEDIA_PATH void CZVSIPAPICC::OnOutgoingAudioData(BYTE* frame, int length)
{
    HandAudioToHook(1, frame, length, frame);
}

ZV_MEDIA_PATH void CZVSIPAPICC::HandAudioToHook(int direction, const BYTE* frame, int length, BYTE* writeBack)
{
    const int mode = MediaSettings().onRtpPacket;
    if (mode == 0)
        return;
    const ZVSIPCallAudioHook hook = ZVSIPGetCallAudioHook(direction);
    if (!hook)
        return;
    if (!m_audioHooks) {
        m_audioHooks = new (std::nothrow) AudioHookState();
        if (!m_audioHooks)
            return;
    }
    AudioHookState& st = *m_audioHooks;
    BYTE* buffer = direction == 0 ? st.received : st.sent;
    const int lineCoding = GetLineCoding();
    const int modeCoding = ModeCoding(mode);
    int n = 0;
    bool refused = false;
    if (modeCoding != 0 && frame && length > 0) {
        if (modeCoding != ZV_CODING_GSM) {
            n = ZVConvertAudio(lineCoding, frame, length, modeCoding, buffer, kAudioHookBytes);
        } else {
            // The framework converts between the laws and linear only: GSM goes through the codec
            // layer's adapter, from linear samples.
            const int bytes = ZVConvertAudio(lineCoding, frame, length, ZV_CODING_LINEAR, (BYTE*)st.samples,
                                             (int)sizeof(st.samples));
            if (bytes > 0)
                n = EncodeGSM(direction == 0 ? st.gsmReceived : st.gsmSent, st.samples, bytes / 2, buffer,
                              kAudioHookBytes);
        }
        refused = n <= 0;
        if (refused)
            n = 0;
    }
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    hook(GetChannelIndex(), mode, buffer, n, 0, 0, &now);
    if (writeBack && n > 0) {
        int back = 0;
        if (modeCoding != ZV_CODING_GSM) {
            back = ZVConvertAudio(modeCoding, buffer, n, lineCoding, st.back, kAudioHookBytes);
        } else {
            const int samples = DecodeGSM(st.gsmSentBack, buffer, n, st.samples, kAudioHookBytes);
            if (samples > 0)
                back = ZVConvertAudio(ZV_CODING_LINEAR, (const BYTE*)st.samples, samples * 2, lineCoding, st.back,
                                      kAudioHookBytes);
        }
        if (back == length)
            memcpy(writeBack, st.back, (size_t)length);
        else
            refused = true;
    }
    if (refused && !m_audioHookRefusalLogged) {
        m_audioHookRefusalLogged = true;
        Log(2, "Audio hook: a %d-byte frame of coding %d could not be converted for mode %d; it stays as it was",
            length, lineCoding, mode);
    }
}
