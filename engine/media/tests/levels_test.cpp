#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ZVAgcWraper.h"
#include "ZVPcmAnalyzer.h"
#include "audio_signals.h"

namespace {

using namespace zvtest;

// A frame of n samples whose mean absolute value is level (a square wave of that amplitude).
std::vector<BYTE> FrameOfLevel(int level, int n = 160)
{
    std::vector<BYTE> f((size_t)n * 2);
    for (int i = 0; i < n; i++) {
        int16_t v = (int16_t)(i % 2 ? level : -level);
        memcpy(&f[(size_t)i * 2], &v, 2);
    }
    return f;
}

void Put(pcm_analyzer* a, int level) { pcm_analyzer_put(a, FrameOfLevel(level).data(), 320); }

int Get(pcm_analyzer* a, int* length = nullptr)
{
    BYTE out[640];
    int len = sizeof(out);
    int r = pcm_analyzer_get(a, out, &len);
    if (length)
        *length = len;
    return r;
}

TEST(PcmAnalyzer, AnswersForTheMiddleFrameOnlyOnceThreeFramesCame)
{
    pcm_analyzer* a = pcm_analyzer_new(20, 500);
    ASSERT_NE(a, nullptr);
    int len = -1;
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(Get(a, &len), 0);
        EXPECT_EQ(len, 0);
        Put(a, 1000);
    }
    EXPECT_EQ(Get(a, &len), 0);
    EXPECT_EQ(len, 0);
    Put(a, 1000);
    // The first frame is the middle one now, with two loud frames after it.
    EXPECT_EQ(Get(a, &len), 1);
    EXPECT_EQ(len, 320);
    pcm_analyzer_delete(a);

    len = 99;
    EXPECT_EQ(pcm_analyzer_get(nullptr, nullptr, &len), 0);
    EXPECT_EQ(len, 0);
    pcm_analyzer_put(nullptr, nullptr, 10);
}

TEST(PcmAnalyzer, ActivityAndSteadinessFollowTheLoudFramesAroundTheMiddle)
{
    // Loud flags of five frames, oldest first, and the answer for the middle one.
    struct Case {
        const char* loud;
        int want;
    } cases[] = {
        {"LLLLL", 2}, {"QLLQQ", 0}, {"QLLLQ", 1}, {"LLLQQ", 1}, {"QQLLL", 1}, {"QLQLQ", 0},
        {"LLQLQ", 1}, {"QLQLL", 1}, {"QQLQQ", 0}, {"LQQLL", 0}, {"QLQQL", 0},
    };
    for (const Case& c : cases) {
        pcm_analyzer* a = pcm_analyzer_new(20, 500);
        for (int i = 0; i < 5; i++)
            Put(a, c.loud[i] == 'L' ? 600 + i : 100);
        EXPECT_EQ(Get(a), c.want) << c.loud;
        pcm_analyzer_delete(a);
    }
}

TEST(PcmAnalyzer, FiveLoudFramesOfOneLevelAreSteadyAndAnOddOneClearsOnlyItself)
{
    pcm_analyzer* a = pcm_analyzer_new(20, 500);
    for (int level : {600, 610, 590, 605, 598})
        Put(a, level);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(a->GetSlot(i).steady, 1) << i;
    Put(a, 700);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(a->GetSlot(i).steady, 1) << i;
    EXPECT_EQ(a->GetSlot(4).steady, 0);
    EXPECT_EQ(Get(a), 2);
    pcm_analyzer_delete(a);
}

TEST(PcmAnalyzer, ClampsFramesLengthsAndThresholds)
{
    pcm_analyzer* a = pcm_analyzer_new(-5, 1000000);
    EXPECT_EQ(a->GetFirstThreshold(), 0.0);
    EXPECT_EQ(a->GetSecondThreshold(), pcm_analyzer::kMaxThreshold);
    // A frame longer than a slot is cut, an odd byte dropped, a negative length taken as empty.
    std::vector<BYTE> big = FrameOfLevel(30000, 1000);
    pcm_analyzer_put(a, big.data(), 2000);
    EXPECT_EQ(a->GetSlot(4).length, 640);
    EXPECT_EQ(a->GetSlot(4).loud, 0);
    pcm_analyzer_put(a, big.data(), 7);
    EXPECT_EQ(a->GetSlot(4).length, 6);
    pcm_analyzer_put(a, big.data(), -40);
    EXPECT_EQ(a->GetSlot(4).length, 0);
    EXPECT_EQ(a->GetSlot(4).level, 0.0);
    // The middle frame (640 bytes) into a smaller buffer: only its room is written.
    BYTE out[100];
    int len = sizeof(out);
    pcm_analyzer_get(a, out, &len);
    EXPECT_EQ(len, 100);
    pcm_analyzer_delete(a);

    a = pcm_analyzer_new(20, -3);  // every frame with any sound is loud
    Put(a, 1);
    EXPECT_EQ(a->GetSlot(4).loud, 1);
    pcm_analyzer_delete(a);
}

// Syllables of a voice: a 150 Hz buzz with falling harmonics, 160 ms on and 90 ms off under a
// smooth envelope, peaking at peak.
std::vector<short> Voice(double peak, int seconds)
{
    std::vector<double> x((size_t)seconds * 8000, 0.0);
    for (size_t i = 0; i < x.size(); i++) {
        const double t = (double)(i % 2000) / 8000.0;  // 250 ms per syllable
        if (t >= 0.160)
            continue;
        const double envelope = std::sin(M_PI * t / 0.160);
        double v = 0;
        for (int h = 1; h <= 12; h++)
            v += std::sin(2 * M_PI * 150 * h * (double)i / 8000 + h) / h;
        x[i] = peak / 2.0 * envelope * v;
    }
    return Quantise(x);
}

double Rms(const std::vector<short>& s, size_t from, size_t to)
{
    double e = 0;
    for (size_t i = from; i < to; i++)
        e += (double)s[i] * s[i];
    return std::sqrt(e / (double)(to - from));
}

std::vector<short> RunAgc(std::vector<short> s)
{
    agc_wraper* agc = agc_wraper_new(160, 8000, 8000.0f);
    EXPECT_NE(agc, nullptr);
    for (size_t at = 0; at + 160 <= s.size(); at += 160)
        agc_wraper_process(agc, s.data() + at);
    agc_wraper_delete(agc);
    return s;
}

TEST(AgcWraper, RaisesAQuietVoiceAndLowersALoudOne)
{
    const int seconds = 12;
    const size_t from = 8000 * 8, to = 8000 * seconds;  // once the gain has settled
    std::vector<short> quiet = Voice(600, seconds);
    std::vector<short> quietOut = RunAgc(quiet);
    std::vector<short> loud = Voice(30000, seconds);
    std::vector<short> loudOut = RunAgc(loud);
    const double qin = Rms(quiet, from, to), qout = Rms(quietOut, from, to);
    const double lin = Rms(loud, from, to), lout = Rms(loudOut, from, to);
    RecordProperty("quiet", std::to_string(qin) + " -> " + std::to_string(qout));
    RecordProperty("loud", std::to_string(lin) + " -> " + std::to_string(lout));
    EXPECT_GT(qout, qin * 2.0);
    EXPECT_LT(lout, lin * 0.7);
    EXPECT_GT(lout, qin);
    short peak = 0;
    for (short v : loudOut)
        peak = std::max<short>(peak, (short)std::abs(v));
    EXPECT_LT(peak, 32000);
}

TEST(AgcWraper, RefusesBadArgumentsAndIgnoresNull)
{
    EXPECT_EQ(agc_wraper_new(0, 8000, 8000.0f), nullptr);
    EXPECT_EQ(agc_wraper_new(160, 0, 8000.0f), nullptr);
    EXPECT_EQ(agc_wraper_new(160, 8000, 0.0f), nullptr);
    EXPECT_EQ(agc_wraper_new(160, 8000, NAN), nullptr);
    agc_wraper_process(nullptr, nullptr);
    agc_wraper* agc = agc_wraper_new(160, 8000, 8000.0f);
    ASSERT_NE(agc, nullptr);
    agc_wraper_process(agc, nullptr);
    agc_wraper_delete(agc);
    agc_wraper_delete(nullptr);
}

}  // namespace
