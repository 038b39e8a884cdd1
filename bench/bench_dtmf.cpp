// Cost of DTMF detection on one 20 ms frame (160 samples), beside a plain sum of squares over the
// same frame (the detector's eight Goertzel filters and its energy sum run in that one pass over
// the samples). The frames alternate between digits and noise so that both outcomes are
// timed. The tone control's single-frequency test (level and
// energy share) is timed on the same frames.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "ZVDTMF.h"

namespace {

constexpr int kFrame = 160;
constexpr int kFrames = 64;

struct CFrames {
    std::vector<short> samples;
    CFrames() : samples((size_t)kFrame * kFrames)
    {
        ZV_DTMF* g = ZV_DTMF_Create(8000, 16, kFrame);
        std::mt19937 rng(7);
        std::normal_distribution<double> noise(0.0, 1500.0);
        for (int f = 0; f < kFrames; f++) {
            short* frame = &samples[(size_t)f * kFrame];
            if (f % 2 == 0)
                ZV_DTMF_GenDigit(g, frame, kFrame * 2, f / 2 % 16, 20);
            for (int i = 0; i < kFrame; i++) {
                double v = frame[i] + noise(rng);
                frame[i] = (short)std::lround(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
            }
        }
        ZV_DTMF_Destroy(g);
    }
    const short* At(int i) const { return &samples[(size_t)(i % kFrames) * kFrame]; }
};

const CFrames& Frames()
{
    static CFrames frames;
    return frames;
}

void BM_DTMFDetect(benchmark::State& state)
{
    ZV_DTMF* d = ZV_DTMF_Create(8000, 16, kFrame);
    const CFrames& f = Frames();
    int i = 0, found = 0;
    for (auto _ : state) {
        int digit = ZV_DTMF_Detect(d, f.At(i++));
        found += digit >= 0;
        benchmark::DoNotOptimize(digit);
    }
    state.counters["digit_share"] = (double)found / (double)state.iterations();
    ZV_DTMF_Destroy(d);
}
BENCHMARK(BM_DTMFDetect);

// The reference: the frame's energy, the least any level test must do.
void BM_SumOfSquaresReference(benchmark::State& state)
{
    const CFrames& f = Frames();
    int i = 0;
    for (auto _ : state) {
        const short* s = f.At(i++);
        double e = 0;
        for (int k = 0; k < kFrame; k++)
            e += (double)s[k] * s[k];
        benchmark::DoNotOptimize(e);
    }
}
BENCHMARK(BM_SumOfSquaresReference);

void BM_ToneTestOneFrequency(benchmark::State& state)
{
    const CFrames& f = Frames();
    int i = 0;
    for (auto _ : state) {
        const short* s = f.At(i++);
        float level, share;
        ZVGoertzelMeasure(s, kFrame, 1000.0f, 8000, &level, &share);
        bool present = level >= 0.0219f && share >= 0.35f;
        benchmark::DoNotOptimize(present);
    }
}
BENCHMARK(BM_ToneTestOneFrequency);

}  // namespace

BENCHMARK_MAIN();
