#include "ZVDTMF.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

constexpr double kTwoPi = 6.283185308;
constexpr double kDtmfFreq[8] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
constexpr double kProgressFreq[18] = {350, 440, 480, 620, 697, 700, 770, 852, 900,
                                      941, 1100, 1209, 1300, 1336, 1500, 1633, 1700, 2400};

const char* const kToneNames[28] = {"0",      "1",      "2",      "3",       "4",         "5",
                                    "6",      "7",      "8",      "9",       "*",         "#",
                                    "A",      "B",      "C",      "D",       "+C11 ",     "+C12 ",
                                    " KP1+",  " KP2+",  "+ST ",   " 2400 ",  " 2600 ",    " 2400+2600 ",
                                    " DIALTONE ", " RING ", " BUSY ", ""};

// Keypad by low-group row and high-group column.
constexpr int kKeypad[4][4] = {{1, 2, 3, 12}, {4, 5, 6, 13}, {7, 8, 9, 14}, {10, 0, 11, 15}};

// Low and high frequency (indexes into kDtmfFreq) of each digit index.
constexpr int kDigitRow[16] = {3, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 0, 1, 2, 3};
constexpr int kDigitCol[16] = {1, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 2, 3, 3, 3, 3};

// Both chosen powers must reach this (raw 16-bit sample units, squared).
constexpr double kMinPower = 400000.0;
// Twist: the high tone may lie up to 4 dB above the low one (power ratio 0.398), the low tone up to
// 8 dB above the high one (0.158), since lines lose more of the high group.
constexpr double kHighAboveLow = 0.398;
constexpr double kLowAboveHigh = 0.158;
// The two tones must carry this share of the frame's energy: a frame of broadband noise or speech
// has its energy spread, a digit (even at 15 dB SNR) has nearly all of it in the two tones.
constexpr double kMinToneShare = 0.55;

int BytesPerSample(const ZV_DTMF* d) { return d->bits <= 8 ? 1 : d->bits <= 16 ? 2 : 4; }

void WriteSample(const ZV_DTMF* d, BYTE* out, int i, float v)
{
    const double scale = (double)((1u << (d->bits - 1)) - 1);
    const double value = (double)v * scale;
    if (d->bits <= 8) {
        out[i] = (BYTE)(int8_t)value;
    } else if (d->bits <= 16) {
        int16_t s = (int16_t)value;
        memcpy(out + (size_t)i * 2, &s, 2);
    } else {
        int32_t s = (int32_t)value;
        memcpy(out + (size_t)i * 4, &s, 4);
    }
}

// Samples for ms at the object's rate, or -1 for a negative duration.
int64_t SamplesFor(const ZV_DTMF* d, int ms)
{
    if (ms < 0)
        return -1;
    return (int64_t)ms * d->rate / 1000;
}

}  // namespace

ZV_DTMF* ZV_DTMF_Create(unsigned int rate, int bitsPerSample, int samplesPerFrame)
{
    if (rate == 0 || (bitsPerSample != 8 && bitsPerSample != 16 && bitsPerSample != 32) || samplesPerFrame <= 0 ||
        samplesPerFrame > 8192)
        return nullptr;
    auto* d = new (std::nothrow) ZV_DTMF();
    if (!d)
        return nullptr;
    d->rate = rate;
    d->bits = (WORD)bitsPerSample;
    d->samplesPerFrame = samplesPerFrame;
    d->buffer = new (std::nothrow) BYTE[(size_t)samplesPerFrame * (size_t)(bitsPerSample / 8)]();
    if (!d->buffer) {
        delete d;
        return nullptr;
    }
    for (int i = 0; i < 8; i++)
        d->dtmfCoef[i] = 2.0 * cos(kTwoPi * kDtmfFreq[i] / (double)rate);
    for (int i = 0; i < 18; i++)
        d->progressCoef[i] = 2.0 * cos(kTwoPi * kProgressFreq[i] / (double)rate);
    return d;
}

void ZV_DTMF_Destroy(ZV_DTMF* dtmf)
{
    if (!dtmf)
        return;
    delete[] dtmf->buffer;
    delete dtmf;
}

int ZV_DTMF_Detect(ZV_DTMF* dtmf, const short* samples)
{
    if (!dtmf || !samples)
        return -1;
    const int n = dtmf->samplesPerFrame;
    // The eight filters run side by side in one pass: each recurrence is a chain of dependent
    // steps, and eight independent chains keep the processor busy where one would leave it idle.
    double s1[8] = {}, s2[8] = {};
    double energy = 0;
    for (int k = 0; k < n; k++) {
        const double x = samples[k];
        energy += x * x;
        for (int i = 0; i < 8; i++) {
            const double v = x + dtmf->dtmfCoef[i] * s1[i] - s2[i];
            s2[i] = s1[i];
            s1[i] = v;
        }
    }
    double p[8];
    for (int i = 0; i < 8; i++) {
        p[i] = s1[i] * s1[i] + s2[i] * s2[i] - dtmf->dtmfCoef[i] * s1[i] * s2[i];
        if (p[i] < 0)
            p[i] = 0;
    }

    int row = 0;
    double low = p[0] > 0 ? p[0] : 0;
    for (int i = 1; i < 4; i++)
        if (p[i] > low) {
            low = p[i];
            row = i;
        }
    int col = 0;
    double high = p[4] > 0 ? p[4] : 0;
    for (int i = 1; i < 4; i++)
        if (p[4 + i] > high) {
            high = p[4 + i];
            col = i;
        }
    if (low < kMinPower || high < kMinPower)
        return -1;

    if (high > low) {
        if (kHighAboveLow * high > low)
            return -1;
    } else if (kLowAboveHigh * low > high) {
        return -1;
    }

    const double strongest = high > low ? high : low;
    const double threshold = strongest > 1000000000.0 ? 0.158 * strongest : 0.01 * strongest;
    int above = 0;
    for (double v : p)
        above += v > threshold ? 1 : 0;
    if (above > 2)
        return -1;

    // |X|^2 of a tone is (A n / 2)^2 and its energy n A^2 / 2: the two tones' energy is 2 (low +
    // high) / n.
    if (2.0 * (low + high) / n < kMinToneShare * energy)
        return -1;

    return kKeypad[row][col];
}

const char* ZV_DTMF_GetToneName(int index)
{
    if (index < 0 || index > 27)
        return "Invalid";
    return kToneNames[index];
}

int ZV_DTMF_DigitIndex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    switch (c) {
    case '*':
        return 10;
    case '#':
        return 11;
    case 'A':
        return 12;
    case 'B':
        return 13;
    case 'C':
        return 14;
    case 'D':
        return 15;
    default:
        return -1;
    }
}

float ZV_DTMF_SinQ15(WORD phase)
{
    float sign = 1.0f;
    WORD p = phase;
    if (p & 0x8000) {
        sign = -1.0f;
        p = (WORD)(0 - p);
    }
    if (p >= 0x4000)
        p = (WORD)(0x8000 - p);
    const float x = (float)p / 32768.0f;
    const float x2 = x * x, x3 = x2 * x, x4 = x3 * x, x5 = x4 * x;
    return sign * (3.140625f * x + 0.02026367f * x2 - 5.32519579f * x3 + 0.544677794f * x4 + 1.80029297f * x5);
}

int ZV_DTMF_GenDigit(ZV_DTMF* dtmf, void* buffer, int bufferBytes, int digit, int ms)
{
    if (!dtmf || !buffer || digit < 0 || digit >= ZV_DTMF_DIGIT_COUNT || bufferBytes < 0)
        return -1;
    const int64_t n = SamplesFor(dtmf, ms);
    if (n < 0 || n * BytesPerSample(dtmf) > bufferBytes)
        return -1;
    const WORD step1 = (WORD)(uint32_t)(kDtmfFreq[kDigitRow[digit]] * 65536.0 / dtmf->rate);
    const WORD step2 = (WORD)(uint32_t)(kDtmfFreq[4 + kDigitCol[digit]] * 65536.0 / dtmf->rate);
    WORD phase1 = 0, phase2 = 0;
    auto* out = static_cast<BYTE*>(buffer);
    for (int64_t i = 0; i < n; i++) {
        WriteSample(dtmf, out, (int)i, (ZV_DTMF_SinQ15(phase1) + ZV_DTMF_SinQ15(phase2)) * 0.5f);
        phase1 = (WORD)(phase1 + step1);
        phase2 = (WORD)(phase2 + step2);
    }
    return (int)(n * BytesPerSample(dtmf));
}

int ZV_DTMF_GenSilence(ZV_DTMF* dtmf, void* buffer, int bufferBytes, int ms)
{
    if (!dtmf || !buffer || bufferBytes < 0)
        return -1;
    const int64_t n = SamplesFor(dtmf, ms);
    if (n < 0 || n * BytesPerSample(dtmf) > bufferBytes)
        return -1;
    memset(buffer, 0, (size_t)(n * BytesPerSample(dtmf)));
    return (int)(n * BytesPerSample(dtmf));
}

int ZV_DTMF_Gen_String_Tone(ZV_DTMF* dtmf, void* buffer, int bufferBytes, const char* text, int toneMs, int gapMs)
{
    if (!dtmf || !buffer || !text || bufferBytes <= 0)
        return 0;
    auto* out = static_cast<BYTE*>(buffer);
    int done = 0;
    // A step of zero duration (a gap of 0 ms, say) writes nothing and the walk goes on; only a
    // step that does not fit ends it.
    for (const char* c = text; *c; c++) {
        const int digit = ZV_DTMF_DigitIndex(*c);
        if (digit >= 0) {
            int w = ZV_DTMF_GenDigit(dtmf, out + done, bufferBytes - done, digit, toneMs);
            if (w < 0)
                break;
            done += w;
        }
        int w = ZV_DTMF_GenSilence(dtmf, out + done, bufferBytes - done, gapMs);
        if (w < 0)
            break;
        done += w;
    }
    return done;
}

float ZVGoertzelMagnitude(const short* samples, int count, float f, unsigned int rate)
{
    float level = 0.0f;
    ZVGoertzelMeasure(samples, count, f, rate, &level, nullptr);
    return level;
}

float ZVGoertzelEnergyShare(const short* samples, int count, float f, unsigned int rate)
{
    float share = 0.0f;
    ZVGoertzelMeasure(samples, count, f, rate, nullptr, &share);
    return share;
}

void ZVGoertzelMeasure(const short* samples, int count, float f, unsigned int rate, float* level, float* share)
{
    if (level)
        *level = 0.0f;
    if (share)
        *share = 0.0f;
    if (!samples || count <= 0 || rate == 0)
        return;
    if (count > 1024)
        count = 1024;
    const double coef = 2.0 * cos(6.283185307179586 * (double)f / (double)rate);
    double s1 = 0, s2 = 0, energy = 0;
    for (int i = 0; i < count; i++) {
        const double x = samples[i];
        energy += x * x;
        const double v = x + coef * s1 - s2;
        s2 = s1;
        s1 = v;
    }
    double p = s1 * s1 + s2 * s2 - coef * s1 * s2;
    if (p < 0)
        p = 0;
    if (level)
        *level = (float)(2.0 * sqrt(p) / count / 32767.0);
    if (share && energy > 0)
        *share = (float)(2.0 * p / count / energy);
}
