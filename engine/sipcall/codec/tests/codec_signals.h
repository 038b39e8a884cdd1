// Test signals and measures shared by the codec tests: a tone, a speech-like signal (a pitch pulse
// train through three drifting formant resonators, with syllable envelope and pauses), SNR and
// best-lag correlation.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zvtest {

constexpr double kPi = 3.14159265358979323846;

inline std::vector<int16_t> MakeTone(double hz, double amplitude, int samples)
{
    std::vector<int16_t> v(samples);
    for (int i = 0; i < samples; i++)
        v[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * kPi * hz * i / 8000.0)));
    return v;
}

inline std::vector<int16_t> MakeSpeechLike(int samples, unsigned seed = 1)
{
    std::vector<double> out(samples);
    double y[3][2] = {};
    double phase = 0;
    for (int i = 0; i < samples; i++) {
        double t = i / 8000.0;
        double f0 = 120 + 30 * std::sin(2 * kPi * 0.7 * t);
        phase += f0 / 8000.0;
        double source = 0;
        if (phase >= 1) {
            phase -= 1;
            source = 1;
        }
        seed = seed * 1103515245u + 12345u;
        source += 0.02 * (static_cast<int>((seed >> 16) & 0x7FFF) / 16384.0 - 1);
        const double formants[3] = {650 + 150 * std::sin(2 * kPi * 1.3 * t), 1200 + 300 * std::sin(2 * kPi * 0.9 * t),
                                    2500 + 200 * std::sin(2 * kPi * 0.5 * t)};
        const double bandwidths[3] = {80, 110, 160};
        double x = source;
        for (int k = 0; k < 3; k++) {
            double r = std::exp(-kPi * bandwidths[k] / 8000.0);
            double c = 2 * r * std::cos(2 * kPi * formants[k] / 8000.0);
            double v = (1 - r) * x + c * y[k][0] - r * r * y[k][1];
            y[k][1] = y[k][0];
            y[k][0] = v;
            x = v;
        }
        // Syllables of 250 ms with a short pause between them.
        double s = std::fmod(t, 0.3);
        double envelope = s < 0.25 ? std::sin(kPi * s / 0.25) : 0;
        out[i] = x * envelope;
    }
    double peak = 1e-9;
    for (double v : out)
        peak = std::max(peak, std::fabs(v));
    std::vector<int16_t> v(samples);
    for (int i = 0; i < samples; i++)
        v[i] = static_cast<int16_t>(std::lround(out[i] / peak * 14000));
    return v;
}

// SNR in dB of test against ref, test delayed by lag samples, over the overlap after skip.
inline double SnrDb(const std::vector<int16_t>& ref, const std::vector<int16_t>& test, int lag = 0, int skip = 0)
{
    double signal = 0, noise = 0;
    for (size_t i = skip; i < ref.size() && i + lag < test.size(); i++) {
        double r = ref[i], d = test[i + lag] - r;
        signal += r * r;
        noise += d * d;
    }
    return noise == 0 ? 200 : 10 * std::log10(signal / noise);
}

inline double Correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int lag, int skip)
{
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = skip; i < a.size() && i + lag < b.size(); i++) {
        ab += double(a[i]) * b[i + lag];
        aa += double(a[i]) * a[i];
        bb += double(b[i + lag]) * b[i + lag];
    }
    return aa == 0 || bb == 0 ? 0 : ab / std::sqrt(aa * bb);
}

struct Match {
    int lag;
    double correlation;
    double snr;
};

// The delay of test against ref (0..maxLag samples) where they correlate best.
inline Match BestMatch(const std::vector<int16_t>& ref, const std::vector<int16_t>& test, int maxLag, int skip = 800)
{
    Match best{0, -2, 0};
    for (int lag = 0; lag <= maxLag; lag++) {
        double c = Correlation(ref, test, lag, skip);
        if (c > best.correlation)
            best = {lag, c, 0};
    }
    best.snr = SnrDb(ref, test, best.lag, skip);
    return best;
}

inline std::vector<uint8_t> Bytes(const std::vector<int16_t>& v)
{
    std::vector<uint8_t> b(v.size() * 2);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

inline std::vector<int16_t> Samples(const uint8_t* p, size_t bytes)
{
    std::vector<int16_t> v(bytes / 2);
    std::memcpy(v.data(), p, v.size() * 2);
    return v;
}

}  // namespace zvtest
