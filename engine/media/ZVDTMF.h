// DTMF detection and generation on blocks of linear samples, and the single-frequency filter of
// the tone control. Detection runs eight Goertzel filters over one frame of 16-bit samples and
// decides by power, twist and the energy of the frame; generation renders digit strings as
// two-tone samples from 16-bit phase accumulators.
#pragma once
#include <cstddef>

#include "zvtypes.h"

struct ZV_DTMF {
    unsigned int rate;     // samples per second
    WORD bits;             // 8, 16 or 32
    int samplesPerFrame;   // frame handed to ZV_DTMF_Detect
    int reserved1;
    BYTE* buffer;          // samplesPerFrame * bits / 8 bytes
    int reserved2;
    double dtmfCoef[8];    // 2 cos(2 pi f / rate): 697 770 852 941 1209 1336 1477 1633 Hz
    double progressCoef[18];
};

// Digit indexes: 0-9 "0"-"9", 10 "*", 11 "#", 12-15 "A"-"D".
constexpr int ZV_DTMF_DIGIT_COUNT = 16;

// A detector/generator for rate, bits per sample (8, 16 or 32) and frame size in samples; null
// for a zero rate, another sample width, a frame outside 1..8192 samples, or memory short.
ZV_DTMF* ZV_DTMF_Create(unsigned int rate, int bitsPerSample, int samplesPerFrame);
void ZV_DTMF_Destroy(ZV_DTMF* dtmf);

// The digit index found in one frame of samplesPerFrame 16-bit samples, or -1.
int ZV_DTMF_Detect(ZV_DTMF* dtmf, const short* samples);

// Names of tone indexes 0-27 ("0".."9", "*", "#", "A".."D" and the call-progress names);
// "Invalid" for any other index.
const char* ZV_DTMF_GetToneName(int index);
// Digit index of a keypad character, or -1.
int ZV_DTMF_DigitIndex(char c);

// Renders text as digit tones of toneMs each followed by gapMs of silence (other characters: the
// silence only) into buffer; bytes written. Stops at the first step that does not fit. A null
// object or buffer writes nothing and gives 0.
int ZV_DTMF_Gen_String_Tone(ZV_DTMF* dtmf, void* buffer, int bufferBytes, const char* text, int toneMs, int gapMs);
// One digit tone, or ms of silence: bytes written, 0 for a zero duration, -1 when the room is
// too small for the whole duration (nothing is written then) or the arguments are bad.
int ZV_DTMF_GenDigit(ZV_DTMF* dtmf, void* buffer, int bufferBytes, int digit, int ms);
int ZV_DTMF_GenSilence(ZV_DTMF* dtmf, void* buffer, int bufferBytes, int ms);

// Sine of a 16-bit phase (a full turn is 65536) by the fifth-order polynomial of the generator.
float ZV_DTMF_SinQ15(WORD phase);

// Amplitude of the component at frequency f in count samples (at most 1024 are used), as a
// fraction of full scale: a sine of peak A * 32767 at f gives about A whatever the frame length.
float ZVGoertzelMagnitude(const short* samples, int count, float f, unsigned int rate);
// Share of the block's energy that lies at f (0..1 up to leakage): 1 for a pure tone at f, about
// 2 / count for white noise.
float ZVGoertzelEnergyShare(const short* samples, int count, float f, unsigned int rate);
// Both in one pass (either out may be null).
void ZVGoertzelMeasure(const short* samples, int count, float f, unsigned int rate, float* level, float* share);

// Peak of a 0 dBm0 sine in 16-bit samples (a G.711 full-scale sine is +3.17 dBm0).
constexpr double ZV_DBM0_PEAK = 22654.0;
