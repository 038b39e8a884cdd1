/*
 * Works on 16-bit samples and G.711 bytes in buffers the caller owns, keeping no state between
 * calls. Mixing sums in 32 bits and narrows once through one saturating helper, either over an
 * array of inputs or through an accumulator that the caller zeroes, fills frame by frame and then
 * writes out. Conversion chooses a branch by the pair of codings and checks the output size before
 * writing, so a result of 0 leaves the output untouched.
 */
#include "ZVSampleUtil.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ZVG711.h"
#include "zvmediapath.h"

namespace {

inline int16_t Saturate(int32_t v)
{
    return (int16_t)(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

bool IsLinear(int coding) { return coding == ZV_CODING_LINEAR || coding == ZV_CODING_LINEAR_ALT; }
bool IsLaw(int coding) { return coding == ZV_CODING_ULAW || coding == ZV_CODING_ALAW; }

}  // namespace

void ZVMixSamples(int16_t* out, const int16_t* const* inputs, int count, int samples)
{
    if (!out || !inputs || count <= 0 || count >= ZV_MIX_MAX_INPUTS || samples <= 0)
        return;
    if (count == 1) {
        if (inputs[0] && inputs[0] != out)
            memmove(out, inputs[0], (size_t)samples * sizeof(int16_t));
        return;
    }
    for (int i = 0; i < samples; i++) {
        // At most 127 inputs of 16 bits: the sum fits in 32 bits, saturated once at the end.
        int32_t sum = 0;
        for (int k = 0; k < count; k++)
            if (inputs[k])
                sum += inputs[k][i];
        // Stored only after sample i of every input has been read, which is what lets out be one
        // of the inputs. A sum of 30000 + 10000 is stored as 32767.
        out[i] = Saturate(sum);
    }
}

// acc must start at zero. It has room for 65536 full-scale frames before 32 bits could overflow.
void ZVMixAccumulate(int32_t* acc, const int16_t* in, int samples)
{
    for (int i = 0; i < samples; i++)
        acc[i] += in[i];
}

void ZVMixSaturate(int16_t* out, const int32_t* acc, int samples)
{
    for (int i = 0; i < samples; i++)
        out[i] = Saturate(acc[i]);
}

ZVGain* ZVGainCreate(float factor) { return new (std::nothrow) ZVGain{factor}; }

void ZVGainFree(ZVGain* gain) { delete gain; }

void ZVApplyGain(const ZVGain* gain, int16_t* samples, int count)
{
    if (!gain || !samples)
        return;
    const float factor = gain->factor;
    for (int i = 0; i < count; i++) {
        // Limited while still a float: a product outside the 16-bit range never reaches the
        // conversion.
        float v = (float)samples[i] * factor;
        // NaN fails both comparisons below, so it has to be caught first; converting it to an
        // integer is undefined.
        if (std::isnan(v))
            v = 0.0f;
        else if (v > 32000.0f)
            v = 32000.0f;
        else if (v < -32000.0f)
            v = -32000.0f;
        samples[i] = (int16_t)v;
    }
}

double ZVMeanAbsLevel(const int16_t* samples, int count)
{
    if (!samples || count <= 0)
        return 0.0;
    int64_t sum = 0;
    // Widened before abs because 32768, the magnitude of -32768, does not fit in 16 bits.
    for (int i = 0; i < count; i++)
        sum += std::abs((int32_t)samples[i]);
    return (double)sum / (double)count;
}

ZV_MEDIA_PATH int ZVConvertAudio(int srcCoding, const BYTE* data, int length, int dstCoding, BYTE* out, int outSize)
{
    if (!data || !out || length <= 0 || outSize <= 0)
        return 0;
    if (srcCoding == dstCoding || (IsLinear(srcCoding) && IsLinear(dstCoding))) {
        // Equal codings alone are not enough: an unknown coding paired with itself is refused.
        if (!IsLinear(srcCoding) && !IsLaw(srcCoding))
            return 0;
        if (outSize < length)
            return 0;
        memmove(out, data, (size_t)length);
        return length;
    }
    if (IsLaw(srcCoding) && IsLaw(dstCoding)) {
        if (outSize < length)
            return 0;
        (srcCoding == ZV_CODING_ULAW ? ulaw2alaw : alaw2ulaw)(data, length, out);
        return length;
    }
    if (IsLaw(srcCoding) && IsLinear(dstCoding)) {
        // Each law byte becomes two. Halving outSize, not doubling length, avoids overflow: 160
        // bytes are refused at outSize 319 and accepted at 320.
        if (length > outSize / 2)
            return 0;
        (srcCoding == ZV_CODING_ULAW ? ZVULawToLinearBytes : ZVALawToLinearBytes)(data, length, out);
        return length * 2;
    }
    if (IsLinear(srcCoding) && IsLaw(dstCoding)) {
        // An odd last byte is dropped: 321 bytes give 160 samples.
        const int samples = length / 2;
        if (outSize < samples)
            return 0;
        (dstCoding == ZV_CODING_ULAW ? ZVLinearBytesToULaw : ZVLinearBytesToALaw)(data, samples, out);
        return samples;
    }
    return 0;
}

int ZVFrameBytes(int coding, int ms)
{
    if (ms <= 0)
        return 0;
    if (IsLaw(coding))
        return ms * 8;
    if (IsLinear(coding))
        return ms * 16;
    return 0;
}
