// Echo mode 4: speexdsp's acoustic echo canceller behind null-safe calls. Without a state the
// capture passes the microphone frame unchanged, so the far end never hears silence or an
// unwritten buffer because the canceller could not be made.
#pragma once

struct SpeexEchoState_;

// frameSamples per call (the sound path: 160) and a tail of tailSamples (2560, 320 ms); null
// (logged) when either is out of range or speexdsp refuses.
SpeexEchoState_* ZV_SpeexEchoInit(int frameSamples, int tailSamples);
// One frame of what was played.
void ZV_SpeexEchoPlayback(SpeexEchoState_* st, const short* farFrame);
// One frame of what was captured; out (not the input) receives the cleaned frame. samples must be
// the state's frame size; otherwise, or without a state, out receives the input unchanged.
void ZV_SpeexEchoCapture(SpeexEchoState_* st, const short* nearFrame, short* out, int samples);
void ZV_SpeexEchoReset(SpeexEchoState_* st);
void ZV_SpeexEchoDestroy(SpeexEchoState_* st);
