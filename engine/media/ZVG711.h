// ITU-T G.711 conversions between 16-bit linear samples and 8-bit µ-law or A-law codes, by the
// rules of the ITU's reference software: a linear sample is taken at the law's resolution (14 bits
// for µ-law, 13 for A-law, the lower bits dropped), negative values by their one's complement, and
// every code expands to the middle of its quantization step.
#pragma once
#include <array>
#include <cstdint>

#include "zvtypes.h"

namespace ZVG711 {
extern const std::array<int16_t, 256> kULawToLinear;
extern const std::array<int16_t, 256> kALawToLinear;
extern const std::array<BYTE, 16384> kLinearToULaw;  // by the sample as unsigned 16 bits >> 2
extern const std::array<BYTE, 4096> kLinearToALaw;   // by the sample as unsigned 16 bits >> 4
extern const std::array<BYTE, 256> kULawToALaw;
extern const std::array<BYTE, 256> kALawToULaw;
}  // namespace ZVG711

inline BYTE ZVLinearToULaw(int16_t sample) { return ZVG711::kLinearToULaw[static_cast<uint16_t>(sample) >> 2]; }
inline BYTE ZVLinearToALaw(int16_t sample) { return ZVG711::kLinearToALaw[static_cast<uint16_t>(sample) >> 4]; }
inline int16_t ZVULawToLinear(BYTE code) { return ZVG711::kULawToLinear[code]; }
inline int16_t ZVALawToLinear(BYTE code) { return ZVG711::kALawToLinear[code]; }

// n samples in, n samples out. The law-to-law forms may work in place.
void linear2ulaw(const int16_t* in, int n, BYTE* out);
void linear2alaw(const int16_t* in, int n, BYTE* out);
void ulaw2linear(const BYTE* in, int n, int16_t* out);
void alaw2linear(const BYTE* in, int n, int16_t* out);
void ulaw2alaw(const BYTE* in, int n, BYTE* out);
void alaw2ulaw(const BYTE* in, int n, BYTE* out);

// The same with the linear side as bytes in host order at any alignment (RTP and pipe buffers).
void ZVLinearBytesToULaw(const BYTE* in, int samples, BYTE* out);
void ZVLinearBytesToALaw(const BYTE* in, int samples, BYTE* out);
void ZVULawToLinearBytes(const BYTE* in, int samples, BYTE* out);
void ZVALawToLinearBytes(const BYTE* in, int samples, BYTE* out);
