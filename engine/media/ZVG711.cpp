#include "ZVG711.h"

#include <array>
#include <bit>
#include <cstring>

#include "zvmediapath.h"

namespace {

constexpr int BitLength(int v)
{
    int n = 0;
    while (v != 0) {
        n++;
        v >>= 1;
    }
    return n;
}

// 14-bit signed sample to µ-law: biased magnitude (bias 33) cut to 13 bits, segment by its
// leading one, four mantissa bits below it, all bits inverted on the wire.
constexpr BYTE ULawFrom14(int x14)
{
    int mag = x14 < 0 ? ~x14 : x14;
    int biased = mag + 33;
    if (biased > 8191)
        biased = 8191;
    int seg = BitLength(biased >> 6);
    int mant = (biased >> (seg + 1)) & 15;
    int code = ((7 - seg) << 4) | (15 - mant);
    return static_cast<BYTE>(x14 >= 0 ? code | 0x80 : code);
}

// 12-bit magnitude (13-bit sample without its lowest bit) to A-law, even bits inverted.
constexpr BYTE ALawFrom12(int x12)
{
    int mag = x12 < 0 ? ~x12 : x12;
    int code;
    if (mag < 16) {
        code = mag;
    } else {
        int seg = BitLength(mag) - 4;
        code = (seg << 4) | ((mag >> (seg - 1)) & 15);
    }
    if (x12 >= 0)
        code |= 0x80;
    return static_cast<BYTE>(code ^ 0x55);
}

constexpr int16_t ULawExpand(BYTE code)
{
    int v = ~code & 0xFF;
    int seg = (v >> 4) & 7;
    int mant = v & 15;
    int mag = (((2 * mant + 33) << seg) - 33) * 4;
    return static_cast<int16_t>((code & 0x80) ? mag : -mag);
}

constexpr int16_t ALawExpand(BYTE code)
{
    int v = code ^ 0x55;
    int seg = (v >> 4) & 7;
    int mant = v & 15;
    int mag = (seg == 0 ? 2 * mant + 1 : (2 * mant + 33) << (seg - 1)) * 8;
    return static_cast<int16_t>((v & 0x80) ? mag : -mag);
}

constexpr auto MakeULawEncode()
{
    std::array<BYTE, 16384> t{};
    for (int i = 0; i < 16384; i++)
        t[i] = ULawFrom14(i < 8192 ? i : i - 16384);
    return t;
}

constexpr auto MakeALawEncode()
{
    std::array<BYTE, 4096> t{};
    for (int i = 0; i < 4096; i++)
        t[i] = ALawFrom12(i < 2048 ? i : i - 4096);
    return t;
}

template <class F>
constexpr auto MakeByCode(F f)
{
    std::array<decltype(f(BYTE{})), 256> t{};
    for (int c = 0; c < 256; c++)
        t[c] = f(static_cast<BYTE>(c));
    return t;
}

}  // namespace

namespace ZVG711 {
extern const std::array<BYTE, 16384> kLinearToULaw = MakeULawEncode();
extern const std::array<BYTE, 4096> kLinearToALaw = MakeALawEncode();
extern const std::array<int16_t, 256> kULawToLinear = MakeByCode(ULawExpand);
extern const std::array<int16_t, 256> kALawToLinear = MakeByCode(ALawExpand);
// Law to law through the linear value, as two table look-ups folded into one.
extern const std::array<BYTE, 256> kULawToALaw =
    MakeByCode([](BYTE c) { return ALawFrom12(ULawExpand(c) >> 4); });
extern const std::array<BYTE, 256> kALawToULaw =
    MakeByCode([](BYTE c) { return ULawFrom14(ALawExpand(c) >> 2); });
}  // namespace ZVG711

// The buffer forms compute each code instead of reading kLinearToULaw/kLinearToALaw: the 16 KB
// µ-law table is mostly out of cache when a call's frame comes round, and the computation, which
// the compiler vectorizes, costs less than the misses. The segment and the four mantissa bits below
// the leading one are the exponent and the top mantissa bits of the magnitude as a float (exact up
// to 2^24), so one conversion replaces the search for the leading one. Same codes as the tables.
namespace {

inline uint32_t FloatBits(int32_t v)
{
    return std::bit_cast<uint32_t>(static_cast<float>(v));
}

inline BYTE ULawCode(int32_t sample)
{
    const int32_t x14 = sample >> 2;
    const int32_t sign = x14 >> 31;  // 0 or -1
    int32_t biased = (x14 ^ sign) + 33;
    biased = biased < 8191 ? biased : 8191;
    // Exponent 132 + segment and the mantissa's top four bits: (segment << 4) | mantissa.
    const uint32_t segMant = (FloatBits(biased) >> 19) - (132u << 4);
    return static_cast<BYTE>((segMant ^ 0x7F) | (~static_cast<uint32_t>(sign) & 0x80));
}

inline BYTE ALawCode(int32_t sample)
{
    const int32_t x12 = sample >> 4;
    const int32_t sign = x12 >> 31;
    const int32_t mag = x12 ^ sign;
    // Above 15: exponent 130 + segment and the top four mantissa bits; below, the magnitude. The
    // choice is by a mask, not a branch, so that the loop vectorizes.
    const uint32_t segMant = (FloatBits(mag) >> 19) - (130u << 4);
    const uint32_t small = static_cast<uint32_t>((mag - 16) >> 31);  // all ones below 16
    const uint32_t code = (segMant & ~small) | (static_cast<uint32_t>(mag) & small);
    return static_cast<BYTE>((code | (~static_cast<uint32_t>(sign) & 0x80)) ^ 0x55);
}

}  // namespace

void linear2ulaw(const int16_t* in, int n, BYTE* out)
{
    for (int i = 0; i < n; i++)
        out[i] = ULawCode(in[i]);
}

void linear2alaw(const int16_t* in, int n, BYTE* out)
{
    for (int i = 0; i < n; i++)
        out[i] = ALawCode(in[i]);
}

void ulaw2linear(const BYTE* in, int n, int16_t* out)
{
    for (int i = 0; i < n; i++)
        out[i] = ZVULawToLinear(in[i]);
}

void alaw2linear(const BYTE* in, int n, int16_t* out)
{
    for (int i = 0; i < n; i++)
        out[i] = ZVALawToLinear(in[i]);
}

void ulaw2alaw(const BYTE* in, int n, BYTE* out)
{
    for (int i = 0; i < n; i++)
        out[i] = ZVG711::kULawToALaw[in[i]];
}

void alaw2ulaw(const BYTE* in, int n, BYTE* out)
{
    for (int i = 0; i < n; i++)
        out[i] = ZVG711::kALawToULaw[in[i]];
}

// memcpy of two bytes compiles to a plain load or store; it keeps unaligned buffers defined.
ZV_MEDIA_PATH void ZVLinearBytesToULaw(const BYTE* in, int samples, BYTE* out)
{
    for (int i = 0; i < samples; i++) {
        int16_t s;
        std::memcpy(&s, in + 2 * i, 2);
        out[i] = ULawCode(s);
    }
}

ZV_MEDIA_PATH void ZVLinearBytesToALaw(const BYTE* in, int samples, BYTE* out)
{
    for (int i = 0; i < samples; i++) {
        int16_t s;
        std::memcpy(&s, in + 2 * i, 2);
        out[i] = ALawCode(s);
    }
}

ZV_MEDIA_PATH void ZVULawToLinearBytes(const BYTE* in, int samples, BYTE* out)
{
    for (int i = 0; i < samples; i++) {
        int16_t s = ZVULawToLinear(in[i]);
        std::memcpy(out + 2 * i, &s, 2);
    }
}

ZV_MEDIA_PATH void ZVALawToLinearBytes(const BYTE* in, int samples, BYTE* out)
{
    for (int i = 0; i < samples; i++) {
        int16_t s = ZVALawToLinear(in[i]);
        std::memcpy(out + 2 * i, &s, 2);
    }
}
