/*
 * Fits speexdsp's separate playback and capture calls to the sound path, checking pointers and
 * sizes before the library sees them. A state from Init is given the played frame, then the
 * captured one, and must end in Destroy. With a null state only Capture has an effect: it copies
 * input to output.
 */
#include "ZVSpeexEcho.h"

#include <speex/speex_echo.h>

#include <cstring>

#include "ZVLog.h"

namespace {
constexpr int kMaxFrame = 4096;
constexpr int kMaxTail = 65536;
}  // namespace

SpeexEchoState_* ZV_SpeexEchoInit(int frameSamples, int tailSamples)
{
    // A tail shorter than one frame is refused too.
    if (frameSamples < 1 || frameSamples > kMaxFrame || tailSamples < frameSamples || tailSamples > kMaxTail) {
        CZVLogInterface::Log(1, "speexdsp echo canceller: frame %d, tail %d refused; the microphone passes unchanged",
                             frameSamples, tailSamples);
        return nullptr;
    }
    SpeexEchoState* st = speex_echo_state_init(frameSamples, tailSamples);
    if (!st) {
        CZVLogInterface::Log(1, "speexdsp echo canceller cannot be created; the microphone passes unchanged");
        return nullptr;
    }
    int rate = 8000;
    speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    return st;
}

void ZV_SpeexEchoPlayback(SpeexEchoState_* st, const short* farFrame)
{
    if (st && farFrame)
        speex_echo_playback(st, farFrame);
}

void ZV_SpeexEchoCapture(SpeexEchoState_* st, const short* nearFrame, short* out, int samples)
{
    if (!nearFrame || !out || samples <= 0)
        return;
    int frame = 0;
    if (st)
        speex_echo_ctl(st, SPEEX_ECHO_GET_FRAME_SIZE, &frame);
    // speexdsp works on its own frame size whatever the buffers hold, so a mismatch must not reach
    // it. With equal pointers the frame already is its own output and stays as it is.
    if (!st || frame != samples || nearFrame == out) {
        if (out != nearFrame)
            memcpy(out, nearFrame, (size_t)samples * sizeof(short));
        return;
    }
    speex_echo_capture(st, nearFrame, out);
}

void ZV_SpeexEchoReset(SpeexEchoState_* st)
{
    if (st)
        speex_echo_state_reset(st);
}

void ZV_SpeexEchoDestroy(SpeexEchoState_* st)
{
    if (st)
        speex_echo_state_destroy(st);
}
