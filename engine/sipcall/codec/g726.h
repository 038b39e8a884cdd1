// G.726 ADPCM at 16, 24, 32 and 40 kbit/s: the per-direction state, and the packet entry points
// that run the coder over a packet and pack the codes least significant bit first (the order RTP
// uses for G.726).
#pragma once
#include <cstdint>

#include "ZVCodecState.h"
#include "zvtypes.h"

namespace ZVAUDIO {

class g726_state : public CZVCodecState {
public:
    g726_state() : CZVCodecState(ZV_STATE_G726) { Create(); }
    ~g726_state() override = default;

    // Back to the initial state of G.726, with an empty bit buffer.
    void Create();

    // ADPCM state variables, in the fixed-point formats of G.726.
    int32_t yl;        // locked quantizer scale factor (19 bits)
    int16_t yu;        // unlocked quantizer scale factor
    int16_t dms, dml;  // short- and long-term averages of F(I)
    int16_t ap;        // speed control
    int16_t a[2];      // pole predictor coefficients
    int16_t b[6];      // zero predictor coefficients
    int16_t pk[2];     // signs of the last two partial reconstructed signals
    int16_t dq[6];     // last quantized differences, floating format (sign, 4-bit exponent, 6-bit mantissa)
    int16_t sr[2];     // last reconstructed signals, floating format
    int8_t td;         // tone detected

    uint32_t bitBuffer;     // bits not yet written or not yet consumed, lowest first
    uint32_t bitCount;
    uint32_t packingOrder;  // always 0: least significant bit first
};

// Code widths and the coders' sample codings.
constexpr int G726_CODING_ULAW = 1;
constexpr int G726_CODING_ALAW = 2;
constexpr int G726_CODING_LINEAR = 3;

// One sample through the coder of the given code width (2 to 5 bits). The encoder takes a µ-law or
// A-law code or a 16-bit linear sample and returns the ADPCM code; the decoder takes a code and
// returns a µ-law or A-law code (with the synchronous coding adjustment) or a 16-bit sample.
int g726_EncodeSample(g726_state* state, int bits, int sample, int coding);
int g726_DecodeSample(g726_state* state, int bits, int code, int coding);

// Packing of one code into the state's bit buffer (bytes out as they fill) and unpacking of the
// next code (false when the input is spent).
typedef int (*g726_BitPacker)(g726_state* state, int code, int bits, BYTE* out);
typedef bool (*g726_BitUnpacker)(g726_state* state, int bits, const BYTE*& in, const BYTE* end, int* code);
g726_BitPacker g726_GetBitPacker(const g726_state* state);
g726_BitUnpacker g726_GetBitUnpacker(const g726_state* state);

// Bytes an encode of count samples writes (including the zero codes that end it on a byte), and
// samples a decode of n payload bytes writes, given what the state holds.
int g726_EncodedBytes(const g726_state* state, int bits, int count);
int g726_DecodedSamples(const g726_state* state, int bits, int n);

// Generic packet forms: encoders return bytes written, decoders samples written; 0 for a null
// state or a width outside 2..5. Linear data is host-order 16-bit at any alignment.
int g726_EncodePacket(g726_state* state, int bits, int coding, const BYTE* in, int count, BYTE* out);
int g726_DecodePacket(g726_state* state, int bits, int coding, const BYTE* in, int n, BYTE* out);

}  // namespace ZVAUDIO

// Per-rate entry points: (state, input, count, output). Encoders: count samples in, bytes out.
// Decoders: count payload bytes in, samples out. The output must hold what g726_EncodedBytes or
// g726_DecodedSamples give.
#define ZV_G726_DECLARE_RATE(R)                                                                   \
    int g726_##R##_EncodeLinear(ZVAUDIO::g726_state* state, const int16_t* in, int count, BYTE* out); \
    int g726_##R##_EncodeULaw(ZVAUDIO::g726_state* state, const BYTE* in, int count, BYTE* out);     \
    int g726_##R##_EncodeALaw(ZVAUDIO::g726_state* state, const BYTE* in, int count, BYTE* out);     \
    int g726_##R##_DecodeLinear(ZVAUDIO::g726_state* state, const BYTE* in, int count, int16_t* out); \
    int g726_##R##_DecodeULaw(ZVAUDIO::g726_state* state, const BYTE* in, int count, BYTE* out);     \
    int g726_##R##_DecodeALaw(ZVAUDIO::g726_state* state, const BYTE* in, int count, BYTE* out);
ZV_G726_DECLARE_RATE(16)
ZV_G726_DECLARE_RATE(24)
ZV_G726_DECLARE_RATE(32)
ZV_G726_DECLARE_RATE(40)
#undef ZV_G726_DECLARE_RATE
