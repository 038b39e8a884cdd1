// G.726 packets: the coder run over a packet with the codes packed least significant bit first,
// a packet always ending on a byte boundary (padded with zero codes), and bits left over from a
// received payload kept for the next one.
#include "g726.h"

#include <cstring>

namespace ZVAUDIO {

namespace {

// The new code is placed above the waiting bits. With 3-bit codes 5, 2, 7 the buffer grows to 5,
// 21, 469; at 9 bits the byte 213 goes out and one bit, 1, stays. At most 7 bits wait on entry and
// a code has at most 5, so one call never fills two bytes.
int PackLsbFirst(g726_state* state, int code, int bits, BYTE* out)
{
    state->bitBuffer |= static_cast<uint32_t>(code) << state->bitCount;
    state->bitCount += bits;
    if (state->bitCount < 8)
        return 0;
    *out = static_cast<BYTE>(state->bitBuffer);
    state->bitBuffer >>= 8;
    state->bitCount -= 8;
    return 1;
}

// The reverse of the packer: bytes 213 and 1 at 3 bits give 5, then 2, then 2 bits remain and the
// next byte is added above them to give 7. One byte is enough because no code is wider than 5
// bits. On false the leftover bits stay in the state for the next payload.
bool UnpackLsbFirst(g726_state* state, int bits, const BYTE*& in, const BYTE* end, int* code)
{
    if (state->bitCount < static_cast<uint32_t>(bits)) {
        if (in >= end)
            return false;
        state->bitBuffer |= static_cast<uint32_t>(*in++) << state->bitCount;
        state->bitCount += 8;
    }
    *code = static_cast<int>(state->bitBuffer & ((1u << bits) - 1));
    state->bitBuffer >>= bits;
    state->bitCount -= bits;
    return true;
}

// The sample coder picks its rate table with bits - 2 and does no check itself, so the packet
// functions must reject other widths first.
bool ValidWidth(int bits)
{
    return bits >= 2 && bits <= 5;
}

int SampleAt(const BYTE* in, int i, int coding)
{
    if (coding != G726_CODING_LINEAR)
        return in[i];
    int16_t s;
    // Copied bytewise because the input may lie at an odd address.
    std::memcpy(&s, in + 2 * i, 2);
    return s;
}

}  // namespace

g726_BitPacker g726_GetBitPacker(const g726_state*)
{
    return PackLsbFirst;
}

g726_BitUnpacker g726_GetBitUnpacker(const g726_state*)
{
    return UnpackLsbFirst;
}

int g726_EncodedBytes(const g726_state* state, int bits, int count)
{
    if (state == nullptr || !ValidWidth(bits) || count < 0)
        return 0;
    // 64-bit arithmetic keeps a large count times the width from overflowing.
    int64_t total = static_cast<int64_t>(state->bitCount) + static_cast<int64_t>(count) * bits;
    // Mirrors the padding in g726_EncodePacket and must change with it. From an empty state, 160
    // codes of 3 bits are 480 bits, or 60 bytes with no padding; a single code needs seven zero
    // codes to reach 24 bits, or 3 bytes. Remainders modulo 8 repeat after eight steps, so more
    // would not help, and the division rounds a partial byte up.
    for (int i = 0; i < 8 && total % 8 != 0; i++)
        total += bits;
    return static_cast<int>((total + 7) / 8);
}

int g726_DecodedSamples(const g726_state* state, int bits, int n)
{
    if (state == nullptr || !ValidWidth(bits) || n < 0)
        return 0;
    // Rounded down, since an incomplete code waits for the next payload. At 3 bits, three 20-byte
    // payloads in a row give 53, 53 and 54 samples, as the leftover grows from 1 to 2 bits and
    // then completes a code.
    return static_cast<int>((static_cast<int64_t>(state->bitCount) + static_cast<int64_t>(n) * 8) / bits);
}

int g726_EncodePacket(g726_state* state, int bits, int coding, const BYTE* in, int count, BYTE* out)
{
    if (state == nullptr || !ValidWidth(bits) || count < 0)
        return 0;
    g726_BitPacker pack = g726_GetBitPacker(state);
    int written = 0;
    for (int i = 0; i < count; i++) {
        // Codes must go through in sample order, because each one adapts the state used for the
        // next.
        int code = g726_EncodeSample(state, bits, SampleAt(in, i, coding), coding);
        written += pack(state, code, bits, out + written);
    }
    // Zero codes up to the byte boundary; a bit count no whole code reaches (a state that was
    // used for decoding) ends with its partial byte instead of looping.
    for (int i = 0; i < 8 && state->bitCount != 0; i++)
        written += pack(state, 0, bits, out + written);
    if (state->bitCount != 0) {
        // Clearing the buffer here makes the next packet start on a fresh byte.
        out[written++] = static_cast<BYTE>(state->bitBuffer);
        state->bitBuffer = 0;
        state->bitCount = 0;
    }
    return written;
}

int g726_DecodePacket(g726_state* state, int bits, int coding, const BYTE* in, int n, BYTE* out)
{
    if (state == nullptr || !ValidWidth(bits) || n < 0)
        return 0;
    g726_BitUnpacker unpack = g726_GetBitUnpacker(state);
    const BYTE* end = in + n;
    int samples = 0;
    int code;
    // The unpacker advances in by reference and ends the loop when fewer bits than one code are
    // left. Those stay in the state, so a payload need not end on a code boundary.
    while (unpack(state, bits, in, end, &code)) {
        int v = g726_DecodeSample(state, bits, code, coding);
        if (coding == G726_CODING_LINEAR) {
            int16_t s = static_cast<int16_t>(v);
            std::memcpy(out + 2 * samples, &s, 2);
        } else {
            out[samples] = static_cast<BYTE>(v);
        }
        samples++;
    }
    return samples;
}

}  // namespace ZVAUDIO

using ZVAUDIO::g726_state;

// R only forms the function names, while BITS sets the width. The casts of linear buffers to bytes
// are fine because samples are moved with memcpy.
#define ZV_G726_DEFINE_RATE(R, BITS)                                                                  \
    int g726_##R##_EncodeLinear(g726_state* state, const int16_t* in, int count, BYTE* out)           \
    {                                                                                                 \
        return ZVAUDIO::g726_EncodePacket(state, BITS, ZVAUDIO::G726_CODING_LINEAR,                   \
                                          reinterpret_cast<const BYTE*>(in), count, out);              \
    }                                                                                                 \
    int g726_##R##_EncodeULaw(g726_state* state, const BYTE* in, int count, BYTE* out)                \
    {                                                                                                 \
        return ZVAUDIO::g726_EncodePacket(state, BITS, ZVAUDIO::G726_CODING_ULAW, in, count, out);    \
    }                                                                                                 \
    int g726_##R##_EncodeALaw(g726_state* state, const BYTE* in, int count, BYTE* out)                \
    {                                                                                                 \
        return ZVAUDIO::g726_EncodePacket(state, BITS, ZVAUDIO::G726_CODING_ALAW, in, count, out);    \
    }                                                                                                 \
    int g726_##R##_DecodeLinear(g726_state* state, const BYTE* in, int count, int16_t* out)           \
    {                                                                                                 \
        return ZVAUDIO::g726_DecodePacket(state, BITS, ZVAUDIO::G726_CODING_LINEAR, in, count,        \
                                          reinterpret_cast<BYTE*>(out));                               \
    }                                                                                                 \
    int g726_##R##_DecodeULaw(g726_state* state, const BYTE* in, int count, BYTE* out)                \
    {                                                                                                 \
        return ZVAUDIO::g726_DecodePacket(state, BITS, ZVAUDIO::G726_CODING_ULAW, in, count, out);    \
    }                                                                                                 \
    int g726_##R##_DecodeALaw(g726_state* state, const BYTE* in, int count, BYTE* out)                \
    {                                                                                                 \
        return ZVAUDIO::g726_DecodePacket(state, BITS, ZVAUDIO::G726_CODING_ALAW, in, count, out);    \
    }

// At 8000 samples per second the width is the rate divided by 8, so 24 kbit/s takes 3 bits.
// Encoding and decoding share one bit buffer in the state, so each direction needs a state of its
// own.
ZV_G726_DEFINE_RATE(16, 2)
ZV_G726_DEFINE_RATE(24, 3)
ZV_G726_DEFINE_RATE(32, 4)
ZV_G726_DEFINE_RATE(40, 5)
