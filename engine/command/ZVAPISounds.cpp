#include "ZVAPISounds.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// One stretch of a sound. Silence when f1 is 0; the sum of f1 and f2 (0: none) when alternateMs
// is 0; else one tone that changes between f1 and f2 every alternateMs (a ringer's trill).
struct Stretch {
    int ms;
    double f1;
    double f2;
    int alternateMs;
};

// Samples in [-1, 1] of the stretches one after the other, silence after the last, count samples
// in all. Tones fade in and out over 5 ms so that no stretch starts or ends with a click; the
// phases run on through frequency changes for the same reason.
std::vector<double> Synthesize(int rate, size_t count, const std::vector<Stretch>& stretches, double amplitude)
{
    std::vector<double> out(count, 0.0);
    const double fadeStep = 1.0 / (rate * 0.005);
    double phase1 = 0, phase2 = 0, envelope = 0;
    Stretch sounding{0, 0, 0, 0};
    size_t at = 0;
    size_t index = 0;
    size_t stretchStart = 0;
    size_t stretchEnd = stretches.empty() ? count : (size_t)stretches[0].ms * rate / 1000;
    for (; at < count; at++) {
        while (index < stretches.size() && at >= stretchEnd) {
            index++;
            stretchStart = stretchEnd;
            stretchEnd = index < stretches.size() ? stretchStart + (size_t)stretches[index].ms * rate / 1000 : count;
        }
        const bool on = index < stretches.size() && stretches[index].f1 > 0;
        if (on)
            sounding = stretches[index];
        envelope = on ? std::min(1.0, envelope + fadeStep) : std::max(0.0, envelope - fadeStep);
        if (sounding.f1 <= 0)
            continue;
        double f1 = sounding.f1, f2 = sounding.f2;
        if (sounding.alternateMs > 0) {
            const size_t period = (size_t)sounding.alternateMs * rate / 1000;
            if (((at - stretchStart) / period) & 1)
                f1 = sounding.f2;
            f2 = 0;
        }
        double v = std::sin(phase1);
        phase1 = std::fmod(phase1 + 2 * M_PI * f1 / rate, 2 * M_PI);
        if (f2 > 0) {
            v += std::sin(phase2);
            phase2 = std::fmod(phase2 + 2 * M_PI * f2 / rate, 2 * M_PI);
            v *= 0.5;
        }
        out[at] = amplitude * envelope * v;
    }
    return out;
}

void Put16(BYTE* p, unsigned v)
{
    p[0] = (BYTE)(v & 0xFF);
    p[1] = (BYTE)((v >> 8) & 0xFF);
}
void Put32(BYTE* p, DWORD v)
{
    Put16(p, v & 0xFFFF);
    Put16(p + 2, v >> 16);
}

// A mono PCM WAV image: unsigned bytes about 128 for 8 bits, signed little-endian words for 16.
std::vector<BYTE> WaveImage(int rate, int bits, const std::vector<double>& samples)
{
    const int bytesPerSample = bits / 8;
    const DWORD dataBytes = (DWORD)(samples.size() * bytesPerSample);
    std::vector<BYTE> w(ZV_SOUND_HEADER_BYTES + dataBytes);
    memcpy(&w[0], "RIFF", 4);
    Put32(&w[4], 36 + dataBytes);
    memcpy(&w[8], "WAVEfmt ", 8);
    Put32(&w[16], 16);
    Put16(&w[20], 1);
    Put16(&w[22], 1);
    Put32(&w[24], (DWORD)rate);
    Put32(&w[28], (DWORD)(rate * bytesPerSample));
    Put16(&w[32], (unsigned)bytesPerSample);
    Put16(&w[34], (unsigned)bits);
    memcpy(&w[36], "data", 4);
    Put32(&w[40], dataBytes);
    BYTE* p = &w[ZV_SOUND_HEADER_BYTES];
    for (double x : samples) {
        x = std::clamp(x, -1.0, 1.0);
        if (bits == 8) {
            *p++ = (BYTE)(128 + std::lround(x * 127));
        } else {
            Put16(p, (unsigned)(uint16_t)(int16_t)std::lround(x * 32767));
            p += 2;
        }
    }
    return w;
}

constexpr char kKeys[] = "0123456789*#";
// The keypad's row and column tones (Hz), in the order of kKeys.
constexpr double kKeyLow[12] = {941, 697, 697, 697, 770, 770, 770, 852, 852, 852, 941, 941};
constexpr double kKeyHigh[12] = {1336, 1209, 1336, 1477, 1209, 1336, 1477, 1209, 1336, 1477, 1209, 1477};
// The ring-back and busy tones of ITU-T E.180's recommended frequency.
constexpr double kCallProgressHz = 425;

struct Sounds {
    std::vector<BYTE> keys[12];
    std::vector<BYTE> ring;
    std::vector<BYTE> ringBack;
    std::vector<BYTE> busy;

    Sounds()
    {
        // Each key sounds for 370 ms and fades out in the last 10 ms, loud enough for a detector
        // on the far side to read it as its digit if it leaks into a call.
        for (int k = 0; k < 12; k++)
            keys[k] = WaveImage(8000, 16,
                                Synthesize(8000, ZV_SOUND_KEY_BYTES / 2, {{370, kKeyLow[k], kKeyHigh[k], 0}}, 0.6));
        // A 2 s trill of 1000 and 1250 Hz changing every 25 ms, then silence until the loop starts
        // again.
        ring = WaveImage(16000, 8, Synthesize(16000, ZV_SOUND_RING_BYTES, {{2000, 1000, 1250, 25}}, 0.5));
        ringBack = WaveImage(16000, 8,
                             Synthesize(16000, ZV_SOUND_RINGBACK_BYTES, {{1000, kCallProgressHz, 0, 0}}, 0.35));
        busy = WaveImage(44100, 16,
                         Synthesize(44100, ZV_SOUND_BUSY_BYTES / 2,
                                    {{500, kCallProgressHz, 0, 0}, {500, 0, 0, 0}, {500, kCallProgressHz, 0, 0}},
                                    0.35));
    }
};

const Sounds& TheSounds()
{
    // Never destroyed: a call still up when the process exits is ended by an exit handler that
    // may run after this file's statics are gone, and its end plays the busy sound.
    static const Sounds* sounds = new Sounds();
    return *sounds;
}

ZVAPISoundImage ImageOf(const std::vector<BYTE>& w) { return ZVAPISoundImage{w.data(), w.size()}; }

}  // namespace

ZVAPISoundImage ZVAPIGetKeySound(char key)
{
    const char* at = key ? strchr(kKeys, key) : nullptr;
    if (!at)
        return ZVAPISoundImage{};
    return ImageOf(TheSounds().keys[at - kKeys]);
}

ZVAPISoundImage ZVAPIGetRingSound() { return ImageOf(TheSounds().ring); }
ZVAPISoundImage ZVAPIGetRingBackSound() { return ImageOf(TheSounds().ringBack); }
ZVAPISoundImage ZVAPIGetBusySound() { return ImageOf(TheSounds().busy); }
