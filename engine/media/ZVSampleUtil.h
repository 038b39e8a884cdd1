// Small sample routines shared by the media path: mixing, gain, level and conversion between the
// engine's codings (ZVMediaCoding.h).
#pragma once
#include <cstdint>

#include "ZVMediaCoding.h"
#include "zvtypes.h"

// Most inputs one mix takes; ZVMixSamples writes nothing for this many or more.
constexpr int ZV_MIX_MAX_INPUTS = 128;

// out[i] = the sum of inputs[k][i], saturated to 16 bits. count 0 or ZV_MIX_MAX_INPUTS and more:
// nothing is written. out may be one of the inputs.
void ZVMixSamples(int16_t* out, const int16_t* const* inputs, int count, int samples);

// The same in two steps, for mixes that read their inputs one at a time: add a frame into a wide
// accumulator, then write the accumulator saturated.
void ZVMixAccumulate(int32_t* acc, const int16_t* in, int samples);
void ZVMixSaturate(int16_t* out, const int32_t* acc, int samples);

struct ZVGain {
    float factor;
};
ZVGain* ZVGainCreate(float factor);
void ZVGainFree(ZVGain* gain);
// Scales in place: each sample times the factor, limited to -32000..32000, truncated toward zero.
// Nothing for a null gain.
void ZVApplyGain(const ZVGain* gain, int16_t* samples, int count);

// Mean of the absolute sample values; 0 for no samples.
double ZVMeanAbsLevel(const int16_t* samples, int count);

// Bytes written into out, 0 when the pair of codings is not supported or out is too small.
int ZVConvertAudio(int srcCoding, const BYTE* data, int length, int dstCoding, BYTE* out, int outSize);

// Frame bytes for ms milliseconds of 8 kHz audio in a coding: 8 a ms for the laws, 16 for linear,
// 0 for anything else.
int ZVFrameBytes(int coding, int ms);
