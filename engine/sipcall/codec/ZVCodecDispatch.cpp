// ZVCodec_Decode and ZVCodec_Encode: the call's format picks the codec, the line coding picks the
// conversion around it. Fixed-frame codecs take exactly one packet of their frame; every decoder
// writes whole frames only as far as the output holds them. Nothing here allocates: frames pass
// through stack buffers of one packet (libavcodec, which decodes iLBC, allocates in its own calls).
// Those buffers are read only as far as a decoder or a conversion wrote them, so the release
// build's clearing of locals is left out for them: it would write each again every frame (an AMR
// payload's buffer is 5 KB).
#include <cstdint>
#include <cstring>

#include "ZVAmrCodec.h"
#include "ZVCodec.h"
#include "ZVG711.h"
#include "ZVG723Codec.h"
#include "ZVG729.h"
#include "ZVGsmCodec.h"
#include "ZVIlbcCodec.h"
#include "zvmediapath.h"
#include "ZVSpeexCodec.h"
#include "g726.h"

using namespace ZVAUDIO;

namespace {

enum class Codec { None, PCMU, PCMA, GSM, G723, G729, G726, Speex, ILBC, AMR };

Codec CodecOf(const ZVCodecInfo* info, int* g726Bits)
{
    if (info == nullptr || info->mediaKind != ZV_MEDIA_AUDIO)
        return Codec::None;
    switch (info->codecType) {
    case 0:
        switch (info->payloadType) {
        case ZV_PT_PCMU: return Codec::PCMU;
        case ZV_PT_PCMA: return Codec::PCMA;
        case ZV_PT_GSM: return Codec::GSM;
        case ZV_PT_G723: return Codec::G723;
        case ZV_PT_G729: return Codec::G729;
        case ZV_PT_G726_32: *g726Bits = 4; return Codec::G726;
        default: return Codec::None;
        }
    case ZV_CODEC_G726_16: *g726Bits = 2; return Codec::G726;
    case ZV_CODEC_G726_24: *g726Bits = 3; return Codec::G726;
    case ZV_CODEC_G726_32: *g726Bits = 4; return Codec::G726;
    case ZV_CODEC_G726_40: *g726Bits = 5; return Codec::G726;
    case ZV_CODEC_SPEEX: return Codec::Speex;
    case ZV_CODEC_ILBC_20:
    case ZV_CODEC_ILBC_30: return Codec::ILBC;
    case ZV_CODEC_AMR: return Codec::AMR;
    default: return Codec::None;
    }
}

bool IsLinear(int coding)
{
    return coding == ZV_CODING_LINEAR || coding == ZV_CODING_LINEAR_ALT;
}

bool IsLaw(int coding)
{
    return coding == ZV_CODING_ULAW || coding == ZV_CODING_ALAW;
}

// Bytes one sample takes in a G.711 or linear coding, 0 for the others.
int SampleBytes(int coding)
{
    return IsLaw(coding) ? 1 : IsLinear(coding) ? 2 : 0;
}

// Samples of a law or linear coding into an aligned buffer.
void ToLinear(int coding, const BYTE* in, int samples, int16_t* pcm)
{
    if (coding == ZV_CODING_ULAW)
        ulaw2linear(in, samples, pcm);
    else if (coding == ZV_CODING_ALAW)
        alaw2linear(in, samples, pcm);
    else
        std::memcpy(pcm, in, 2 * static_cast<size_t>(samples));
}

// Aligned samples out in a law or linear coding; returns the bytes written.
int FromLinear(int coding, const int16_t* pcm, int samples, BYTE* out)
{
    if (coding == ZV_CODING_ULAW) {
        linear2ulaw(pcm, samples, out);
        return samples;
    }
    if (coding == ZV_CODING_ALAW) {
        linear2alaw(pcm, samples, out);
        return samples;
    }
    std::memcpy(out, pcm, 2 * static_cast<size_t>(samples));
    return 2 * samples;
}

int G726Coding(int coding)
{
    return coding == ZV_CODING_ULAW ? G726_CODING_ULAW : coding == ZV_CODING_ALAW ? G726_CODING_ALAW : G726_CODING_LINEAR;
}

// G.711 payload (PCMU or PCMA) to a line coding.
ZV_MEDIA_PATH int DecodeG711(bool ulaw, CZVCodecState* state, const BYTE* payload, int n, int target, BYTE* out, int capacity)
{
    BYTE own = ulaw ? ZV_CODING_ULAW : ZV_CODING_ALAW;
    if (target == own) {
        if (n > capacity)
            return 0;
        std::memcpy(out, payload, n);
        return n;
    }
    if (IsLaw(target)) {
        if (n > capacity)
            return 0;
        (ulaw ? ulaw2alaw : alaw2ulaw)(payload, n, out);
        return n;
    }
    if (IsLinear(target)) {
        if (2 * n > capacity)
            return 0;
        (ulaw ? ZVULawToLinearBytes : ZVALawToLinearBytes)(payload, n, out);
        return 2 * n;
    }
    if (target == ZV_CODING_GSM) {
        // The GSM line coding needs a GSM encoder of the caller's, passed as the state.
        auto* gsm = ZVCodecStateAs<CZVGsmCodec>(state, ZV_STATE_GSM);
        if (gsm == nullptr || n != ZV_GSM_FRAME_SAMPLES || capacity < ZV_GSM_FRAME_BYTES)
            return 0;
        [[gnu::uninitialized]] int16_t pcm[ZV_GSM_FRAME_SAMPLES];
        ToLinear(own, payload, ZV_GSM_FRAME_SAMPLES, pcm);
        return ZVCodec_GSMEncodeScratch(gsm, pcm, out);
    }
    return 0;
}

int DecodeGsm(CZVCodecState* state, const BYTE* payload, int n, int target, BYTE* out, int capacity)
{
    int frames = n / ZV_GSM_FRAME_BYTES;
    if (frames == 0)
        return 0;
    if (target == ZV_CODING_GSM) {
        int fit = capacity / ZV_GSM_FRAME_BYTES;
        int copy = (frames < fit ? frames : fit) * ZV_GSM_FRAME_BYTES;
        std::memcpy(out, payload, copy);
        return copy;
    }
    int sampleBytes = SampleBytes(target);
    auto* gsm = ZVCodecStateAs<CZVGsmCodec>(state, ZV_STATE_GSM);
    if (sampleBytes == 0 || gsm == nullptr)
        return 0;
    int frameOut = ZV_GSM_FRAME_SAMPLES * sampleBytes;
    // Linear output at an even address takes the decoder's samples as they come; any other goes
    // through one frame on the stack.
    const bool direct = IsLinear(target) && reinterpret_cast<uintptr_t>(out) % alignof(int16_t) == 0;
    int written = 0;
    for (int f = 0; f < frames && written + frameOut <= capacity; f++) {
        const BYTE* frame = payload + f * ZV_GSM_FRAME_BYTES;
        if (direct) {
            if (ZVCodec_GSMDecode(gsm, frame, reinterpret_cast<int16_t*>(out + written)) == 0)
                break;
            written += frameOut;
            continue;
        }
        [[gnu::uninitialized]] int16_t pcm[ZV_GSM_FRAME_SAMPLES];
        if (ZVCodec_GSMDecode(gsm, frame, pcm) == 0)
            break;
        written += FromLinear(target, pcm, ZV_GSM_FRAME_SAMPLES, out + written);
    }
    return written;
}

// Whole 10-byte frames in order, then a 2-byte silence descriptor when the payload ends with one;
// any other remainder is not G.729 and is left unread.
int DecodeG729(CZVCodecState* state, const BYTE* payload, int n, int target, BYTE* out, int capacity)
{
    int sampleBytes = SampleBytes(target);
    auto* g729 = ZVCodecStateAs<CZVG729>(state, ZV_STATE_G729_DECODER);
    if (sampleBytes == 0 || g729 == nullptr || n <= 0 || capacity < 2 * ZV_G729_FRAME_SAMPLES * sampleBytes)
        return 0;
    int frames = n / ZV_G729_FRAME_BYTES;
    bool sid = n % ZV_G729_FRAME_BYTES == ZV_G729_SID_BYTES;
    int frameOut = ZV_G729_FRAME_SAMPLES * sampleBytes;
    int written = 0;
    for (int f = 0; f < frames + (sid ? 1 : 0) && written + frameOut <= capacity; f++) {
        int length = f < frames ? ZV_G729_FRAME_BYTES : ZV_G729_SID_BYTES;
        [[gnu::uninitialized]] int16_t pcm[ZV_G729_FRAME_SAMPLES];
        if (ZVCodec_G729Decode(g729, payload + f * ZV_G729_FRAME_BYTES, length, pcm) == 0)
            break;
        written += FromLinear(target, pcm, ZV_G729_FRAME_SAMPLES, out + written);
    }
    return written;
}

int DecodeG726(int bits, CZVCodecState* state, const BYTE* payload, int n, int target, BYTE* out, int capacity)
{
    if (target == ZV_CODING_G726_16 + (bits - 2)) {
        if (n > capacity)
            return 0;
        std::memcpy(out, payload, n);
        return n;
    }
    int sampleBytes = SampleBytes(target);
    auto* g726 = ZVCodecStateAs<g726_state>(state, ZV_STATE_G726);
    if (sampleBytes == 0 || g726 == nullptr || n <= 0)
        return 0;
    int64_t needed = static_cast<int64_t>(g726_DecodedSamples(g726, bits, n)) * sampleBytes;
    if (needed > capacity)
        return 0;
    return g726_DecodePacket(g726, bits, G726Coding(target), payload, n, out) * sampleBytes;
}

int DecodeSpeex(CZVCodecState* state, const BYTE* payload, int n, int target, BYTE* out, int capacity)
{
    int sampleBytes = SampleBytes(target);
    auto* speex = ZVCodecStateAs<CZVSpeexCodec>(state, ZV_STATE_SPEEX);
    if (sampleBytes == 0 || speex == nullptr || n < 0 || capacity < ZV_SPEEX_FRAME_SAMPLES * sampleBytes)
        return 0;
    [[gnu::uninitialized]] int16_t pcm[ZV_SPEEX_FRAME_SAMPLES];
    if (speex_codec_decode(speex, payload, n, pcm) == 0)
        return 0;
    return FromLinear(target, pcm, ZV_SPEEX_FRAME_SAMPLES, out);
}

int DecodeAmr(CZVCodecState* state, const BYTE* payload, int n, int target, BYTE* out, int capacity)
{
    int sampleBytes = SampleBytes(target);
    auto* amr = ZVCodecStateAs<CZVAmrCodec>(state, ZV_STATE_AMR);
    if (sampleBytes == 0 || amr == nullptr)
        return 0;
    int maxFrames = capacity / (ZV_AMR_FRAME_SAMPLES * sampleBytes);
    if (maxFrames > ZV_AMR_MAX_FRAMES)
        maxFrames = ZV_AMR_MAX_FRAMES;
    if (maxFrames == 0)
        return 0;
    [[gnu::uninitialized]] int16_t pcm[ZV_AMR_MAX_FRAMES * ZV_AMR_FRAME_SAMPLES];
    int samples = ZVCodec_AMRDecode(amr, payload, n, pcm, maxFrames * ZV_AMR_FRAME_SAMPLES);
    if (samples == 0)
        return 0;
    return FromLinear(target, pcm, samples, out);
}

// Every frame of the payload in order (each frame's length by its first byte: 6.3 or 5.3 kbit/s,
// a silence descriptor, an untransmitted frame), each to 240 samples, as far as whole blocks fit
// the output. A payload that ends inside a frame gives what came before that frame; a frame
// libavcodec refuses ends the payload.
int DecodeG723(CZVCodecState* state, const BYTE* payload, int n, int target, BYTE* out, int capacity)
{
    int sampleBytes = SampleBytes(target);
    auto* g723 = ZVCodecStateAs<CZVG723Codec>(state, ZV_STATE_G723);
    int frameOut = ZV_G723_FRAME_SAMPLES * sampleBytes;
    if (sampleBytes == 0 || g723 == nullptr || n <= 0 || capacity < frameOut)
        return 0;
    int written = 0;
    for (int pos = 0; pos < n && written + frameOut <= capacity;) {
        int length = ZVCodec_G723FrameBytes(payload[pos]);
        if (pos + length > n)
            break;
        [[gnu::uninitialized]] int16_t pcm[ZV_G723_FRAME_SAMPLES];
        if (ZVCodec_G723Decode(g723, payload + pos, length, pcm) == 0)
            break;
        written += FromLinear(target, pcm, ZV_G723_FRAME_SAMPLES, out + written);
        pos += length;
    }
    return written;
}

// The iLBC state of the record's mode (103 is 20 ms, 104 30 ms), null for any other.
CZVIlbcCodec* IlbcState(const ZVCodecInfo* info, CZVCodecState* state)
{
    auto* ilbc = ZVCodecStateAs<CZVIlbcCodec>(state, ZV_STATE_ILBC);
    int mode = info->codecType == ZV_CODEC_ILBC_20 ? 20 : 30;
    return ilbc != nullptr && ilbc->mode == mode ? ilbc : nullptr;
}

// Every whole frame of the payload in order, as far as whole blocks fit the output. Frames of
// either mode are taken (the decoder follows them); a payload that is whole frames of neither is
// refused, since libavcodec would turn it into noise without a word.
int DecodeIlbc(const ZVCodecInfo* info, CZVCodecState* state, const BYTE* payload, int n, int target, BYTE* out,
               int capacity)
{
    int sampleBytes = SampleBytes(target);
    CZVIlbcCodec* ilbc = IlbcState(info, state);
    if (sampleBytes == 0 || ilbc == nullptr)
        return 0;
    int frames = ZVCodec_iLBCFrameCount(ilbc, n);
    int frameOut = ilbc->decodeBlock * sampleBytes;
    if (frames == 0 || capacity < frameOut)
        return 0;
    int written = 0;
    for (int f = 0; f < frames && written + frameOut <= capacity; f++) {
        [[gnu::uninitialized]] int16_t pcm[ZV_ILBC_MAX_BLOCK];
        if (ZVCodec_iLBCDecode(ilbc, payload + f * ilbc->decodeBytes, pcm) == 0)
            return 0;
        written += FromLinear(target, pcm, ilbc->decodeBlock, out + written);
    }
    return written;
}

// A line-coded packet of exactly one frame of `samples` samples into an aligned buffer; false when
// the length or coding is not that.
bool TakeFrame(int source, const BYTE* audio, int n, int samples, int16_t* pcm)
{
    int sampleBytes = SampleBytes(source);
    if (sampleBytes == 0 || n != samples * sampleBytes)
        return false;
    ToLinear(source, audio, samples, pcm);
    return true;
}

ZV_MEDIA_PATH int EncodeG711(bool ulaw, int source, const BYTE* audio, int n, CZVCodecState* state, BYTE* out, int capacity)
{
    BYTE own = ulaw ? ZV_CODING_ULAW : ZV_CODING_ALAW;
    if (source == own) {
        if (n > capacity)
            return 0;
        std::memcpy(out, audio, n);
        return n;
    }
    if (IsLaw(source)) {
        if (n > capacity)
            return 0;
        (ulaw ? alaw2ulaw : ulaw2alaw)(audio, n, out);
        return n;
    }
    if (IsLinear(source)) {
        int samples = n / 2;
        if (samples > capacity)
            return 0;
        (ulaw ? ZVLinearBytesToULaw : ZVLinearBytesToALaw)(audio, samples, out);
        return samples;
    }
    if (source == ZV_CODING_GSM) {
        // A GSM line frame needs a GSM decoder of the caller's, passed as the state.
        auto* gsm = ZVCodecStateAs<CZVGsmCodec>(state, ZV_STATE_GSM);
        if (gsm == nullptr || n < ZV_GSM_FRAME_BYTES || capacity < ZV_GSM_FRAME_SAMPLES)
            return 0;
        [[gnu::uninitialized]] int16_t pcm[ZV_GSM_FRAME_SAMPLES];
        if (ZVCodec_GSMDecode(gsm, audio, pcm) == 0)
            return 0;
        return FromLinear(own, pcm, ZV_GSM_FRAME_SAMPLES, out);
    }
    return 0;
}

int EncodeGsm(int source, const BYTE* audio, int n, CZVCodecState* state, BYTE* out, int capacity)
{
    if (source == ZV_CODING_GSM) {
        if (n > capacity)
            return 0;
        std::memcpy(out, audio, n);
        return n;
    }
    auto* gsm = ZVCodecStateAs<CZVGsmCodec>(state, ZV_STATE_GSM);
    [[gnu::uninitialized]] int16_t pcm[ZV_GSM_FRAME_SAMPLES];
    if (gsm == nullptr || capacity < ZV_GSM_FRAME_BYTES || !TakeFrame(source, audio, n, ZV_GSM_FRAME_SAMPLES, pcm))
        return 0;
    return ZVCodec_GSMEncodeScratch(gsm, pcm, out);
}

int EncodeG729(int source, const BYTE* audio, int n, CZVCodecState* state, BYTE* out, int capacity)
{
    auto* g729 = ZVCodecStateAs<CZVG729>(state, ZV_STATE_G729_ENCODER);
    [[gnu::uninitialized]] int16_t pcm[2 * ZV_G729_FRAME_SAMPLES];
    if (g729 == nullptr || capacity < 2 * ZV_G729_FRAME_BYTES ||
        !TakeFrame(source, audio, n, 2 * ZV_G729_FRAME_SAMPLES, pcm))
        return 0;
    int written = ZVCodec_G729Encode(g729, pcm, out);
    written += ZVCodec_G729Encode(g729, pcm + ZV_G729_FRAME_SAMPLES, out + written);
    return written;
}

int EncodeG726(int bits, int source, const BYTE* audio, int n, CZVCodecState* state, BYTE* out, int capacity)
{
    int sampleBytes = SampleBytes(source);
    auto* g726 = ZVCodecStateAs<g726_state>(state, ZV_STATE_G726);
    if (sampleBytes == 0 || g726 == nullptr || n <= 0)
        return 0;
    int samples = n / sampleBytes;
    if (g726_EncodedBytes(g726, bits, samples) > capacity)
        return 0;
    return g726_EncodePacket(g726, bits, G726Coding(source), audio, samples, out);
}

int EncodeSpeex(int source, const BYTE* audio, int n, CZVCodecState* state, BYTE* out, int capacity)
{
    auto* speex = ZVCodecStateAs<CZVSpeexCodec>(state, ZV_STATE_SPEEX);
    [[gnu::uninitialized]] int16_t pcm[ZV_SPEEX_FRAME_SAMPLES];
    if (speex == nullptr || !TakeFrame(source, audio, n, ZV_SPEEX_FRAME_SAMPLES, pcm))
        return 0;
    return speex_codec_encode(speex, pcm, out, capacity);
}

int EncodeIlbc(const ZVCodecInfo* info, int source, const BYTE* audio, int n, CZVCodecState* state, BYTE* out,
               int capacity)
{
    CZVIlbcCodec* ilbc = IlbcState(info, state);
    [[gnu::uninitialized]] int16_t pcm[ZV_ILBC_MAX_BLOCK];
    if (ilbc == nullptr || capacity < ilbc->frameBytes || !TakeFrame(source, audio, n, ilbc->blockSamples, pcm))
        return 0;
    return ZVCodec_iLBCEncode(ilbc, pcm, out, capacity);
}

int EncodeG723(int source, const BYTE* audio, int n, CZVCodecState* state, BYTE* out, int capacity)
{
    auto* g723 = ZVCodecStateAs<CZVG723Codec>(state, ZV_STATE_G723);
    [[gnu::uninitialized]] int16_t pcm[ZV_G723_FRAME_SAMPLES];
    if (g723 == nullptr || capacity < ZV_G723_FRAME_BYTES_63 || !TakeFrame(source, audio, n, ZV_G723_FRAME_SAMPLES, pcm))
        return 0;
    return ZVCodec_G723Encode(g723, pcm, out, capacity);
}

int EncodeAmr(int source, const BYTE* audio, int n, CZVCodecState* state, BYTE* out, int capacity)
{
    auto* amr = ZVCodecStateAs<CZVAmrCodec>(state, ZV_STATE_AMR);
    [[gnu::uninitialized]] int16_t pcm[ZV_AMR_FRAME_SAMPLES];
    if (amr == nullptr || !TakeFrame(source, audio, n, ZV_AMR_FRAME_SAMPLES, pcm))
        return 0;
    return ZVCodec_AMREncode(amr, pcm, out, capacity);
}

}  // namespace

ZV_MEDIA_PATH int ZVCodec_Decode(const ZVCodecInfo* info, CZVCodecState* state, const BYTE* payload, int n, int target, BYTE* out,
                   int capacity)
{
    if (payload == nullptr || out == nullptr || n < 0 || capacity <= 0)
        return 0;
    int bits = 0;
    switch (CodecOf(info, &bits)) {
    case Codec::PCMU: return DecodeG711(true, state, payload, n, target, out, capacity);
    case Codec::PCMA: return DecodeG711(false, state, payload, n, target, out, capacity);
    case Codec::GSM: return DecodeGsm(state, payload, n, target, out, capacity);
    case Codec::G729: return DecodeG729(state, payload, n, target, out, capacity);
    case Codec::G726: return DecodeG726(bits, state, payload, n, target, out, capacity);
    case Codec::Speex: return DecodeSpeex(state, payload, n, target, out, capacity);
    case Codec::AMR: return DecodeAmr(state, payload, n, target, out, capacity);
    case Codec::ILBC: return DecodeIlbc(info, state, payload, n, target, out, capacity);
    case Codec::G723: return DecodeG723(state, payload, n, target, out, capacity);
    case Codec::None: return 0;
    }
    return 0;
}

ZV_MEDIA_PATH int ZVCodec_Encode(int source, const BYTE* audio, int n, const ZVCodecInfo* info, CZVCodecState* state, BYTE* out,
                   int capacity)
{
    if (audio == nullptr || out == nullptr || n <= 0 || capacity <= 0)
        return 0;
    int bits = 0;
    switch (CodecOf(info, &bits)) {
    case Codec::PCMU: return EncodeG711(true, source, audio, n, state, out, capacity);
    case Codec::PCMA: return EncodeG711(false, source, audio, n, state, out, capacity);
    case Codec::GSM: return EncodeGsm(source, audio, n, state, out, capacity);
    case Codec::G729: return EncodeG729(source, audio, n, state, out, capacity);
    case Codec::G726: return EncodeG726(bits, source, audio, n, state, out, capacity);
    case Codec::Speex: return EncodeSpeex(source, audio, n, state, out, capacity);
    case Codec::AMR: return EncodeAmr(source, audio, n, state, out, capacity);
    case Codec::ILBC: return EncodeIlbc(info, source, audio, n, state, out, capacity);
    case Codec::G723: return EncodeG723(source, audio, n, state, out, capacity);
    case Codec::None: return 0;
    }
    return 0;
}
