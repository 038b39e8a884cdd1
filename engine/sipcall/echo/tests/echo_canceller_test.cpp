// Echo mode 2 (ZVEchoCanceller): the behaviours its design fixes, on small hand-made signals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "ZVConfig.h"
#include "ZVEchoCanceller.h"

namespace {

struct CCancellerDeleter {
    void operator()(ZVEchoCanceller* c) const { ZVEchoCanceller::Destroy(c); }
};
using CancellerPtr = std::unique_ptr<ZVEchoCanceller, CCancellerDeleter>;

short Tone(int n, double freq, double amp) { return (short)std::lround(amp * std::sin(2 * M_PI * freq * n / 8000.0)); }

// A far-end tone and its echo (10 samples later, -10 dB) with nobody talking locally.
struct CToneEcho {
    // One second at 8000 samples per second: 500 Hz makes 500 whole periods, so the wrap at the
    // end has no jump.
    std::vector<short> far;
    int pos = 0;
    // Looks at the next far sample without advancing; a caller that feeds it must step pos itself.
    short NextFar() { return far[pos % far.size()]; }
    CToneEcho() : far(8000)
    {
        for (int i = 0; i < 8000; i++)
            far[i] = Tone(i, 500, 8000);
    }
    // 0.316 is -10 dB, a peak near 2528 against the far end's 8000, which stays under the
    // double-talk limit of 4000.
    short Echo(int n) const { return n < 10 ? 0 : (short)std::lround(0.316 * far[(n - 10) % far.size()]); }
    short Step(ZVEchoCanceller& c)
    {
        const short out = c.ProcessSample(Echo(pos), far[pos % far.size()]);
        pos++;
        return out;
    }
};

// With the far end at 0 every sample counts as double talk, so the weights stay zero and the
// high-passed microphone comes out at full gain. The test repeats the DC tracker and the 13 taps
// to predict it; the tolerance covers rounding to short.
TEST(EchoCanceller, SilentFarEndPassesTheFilteredMicrophoneUntouched)
{
    static const float kHp[13] = {-0.043183226f, -0.046636667f, -0.049576525f, -0.051936015f, -0.053661242f,
                                  -0.054712527f, 0.825985134f,  -0.054712527f, -0.053661242f, -0.051936015f,
                                  -0.049576525f, -0.046636667f, -0.043183226f};
    ZVEchoCanceller c;
    float dc = 0, hist[13] = {};
    for (int n = 0; n < 4000; n++) {
        const short d = (short)(Tone(n, 700, 5000) + Tone(n, 1900, 2000));
        dc += 0.01f * (d - dc);
        memmove(hist + 1, hist, 12 * sizeof(float));
        hist[0] = d - dc;
        float expected = 0;
        for (int k = 0; k < 13; k++)
            expected += kHp[k] * hist[k];
        const short out = c.ProcessSample(d, 0);
        ASSERT_NEAR(out, expected, 1.0) << n;
        ASSERT_GT(c.Hangover(), 0) << n;
    }
    for (int i = 0; i < ZVEchoCanceller::kTaps; i++)
        ASSERT_EQ(c.Weights()[i], 0.0f);
}

TEST(EchoCanceller, FarEndToneAdaptsAndTheResidualIsSuppressed)
{
    ZVEchoCanceller c;
    CToneEcho t;
    double in = 0, out = 0;
    for (int n = 0; n < 16000; n++) {
        const short echo = t.Echo(t.pos);
        const short o = t.Step(c);
        // Only the last 4000 samples are measured, after 12000 in which the weights converge.
        if (n >= 12000) {
            in += (double)echo * echo;
            out += (double)o * o;
        }
    }
    EXPECT_EQ(c.Hangover(), 0);
    float weight = 0;
    for (int i = 0; i < ZVEchoCanceller::kTaps; i++)
        weight += std::fabs(c.Weights()[i]);
    EXPECT_GT(weight, 0.1f);
    // Beyond the 12 dB of the suppression alone: the filter has learnt the echo.
    EXPECT_GT(10 * std::log10(in / (out + 1e-9)), 25.0);
}

// 3000 constant samples settle the DC tracker, so the jump to the other extreme is about 65535
// high. When it reaches the centre tap the filter gives roughly 34800, beyond the range of short;
// the mirrored jump ends at -32767, not -32768.
TEST(EchoCanceller, OutputSaturatesSymmetrically)
{
    ZVEchoCanceller c;
    short high = 0, low = 0;
    for (int n = 0; n < 3000; n++)
        c.ProcessSample(-32768, 0);
    for (int n = 0; n < 20; n++)
        high = std::max(high, c.ProcessSample(32767, 0));
    for (int n = 0; n < 3000; n++)
        c.ProcessSample(32767, 0);
    for (int n = 0; n < 20; n++)
        low = std::min(low, c.ProcessSample(-32768, 0));
    EXPECT_EQ(high, 32767);
    EXPECT_EQ(low, -32767);
}

TEST(EchoCanceller, LoudNearBurstFreezesTheWeightsFor240Samples)
{
    ZVEchoCanceller c;
    CToneEcho t;
    for (int n = 0; n < 8000; n++)
        t.Step(c);
    ASSERT_EQ(c.Hangover(), 0);

    // The burst reaches the detector when it passes the high-pass filter's centre tap.
    c.ProcessSample(30000, t.NextFar());
    t.pos++;
    int frozen = 0;
    std::vector<float> before(c.Weights(), c.Weights() + ZVEchoCanceller::kTaps);
    // The copy is taken before each step, so on exit it holds the weights from just before the
    // sample that set the hangover. 13 steps take the burst through the whole filter.
    while (c.Hangover() == 0 && frozen < 13) {
        before.assign(c.Weights(), c.Weights() + ZVEchoCanceller::kTaps);
        t.Step(c);
        frozen++;
    }
    // The hangover is set to 240 and decremented in the same call, so 239 is the first value seen.
    ASSERT_EQ(c.Hangover(), ZVEchoCanceller::kHangover - 1);
    int samples = 1;  // the sample that set the hangover adapted nothing either
    // 239 passes take samples from 1 to 240. The last step brings the count to 0 and adapts again,
    // so the weights differ only after the loop.
    while (c.Hangover() > 0) {
        ASSERT_EQ(0, memcmp(before.data(), c.Weights(), before.size() * sizeof(float))) << samples;
        t.Step(c);
        samples++;
    }
    EXPECT_EQ(samples, ZVEchoCanceller::kHangover);
    EXPECT_NE(0, memcmp(before.data(), c.Weights(), before.size() * sizeof(float)));
}

TEST(EchoCanceller, AmbientLevelFromConfiguration)
{
    // Text that does not parse whole or is not finite gives 6; numbers outside 1..32767 go to the
    // nearer limit.
    struct Case {
        const char* text;
        float level;
    } cases[] = {
        {"6.0", 6.0f},     {"12.5", 12.5f},  {" 3 ", 3.0f},  {"abc", 6.0f},      {"", 6.0f},         {"7x", 6.0f},
        {"nan", 6.0f},     {"inf", 6.0f},    {"0", 1.0f},    {"-4", 1.0f},       {"1e9", 32767.0f},  {"0.5", 1.0f},
    };
    for (const Case& c : cases) {
        CZVCfgInterface::SetString("zvsrv.sip.echo.can.ambient", c.text);
        EXPECT_EQ(ZVEchoCanceller::AmbientFromConfig(), c.level) << '"' << c.text << '"';
    }
    // Puts the default text back for later readers of the key; a failed EXPECT above does not end
    // the test, so this line is still reached.
    CZVCfgInterface::SetString("zvsrv.sip.echo.can.ambient", "6.0");
}

TEST(EchoCanceller, ResetKeepsTheConfiguredAmbientLevel)
{
    CancellerPtr c(ZVEchoCanceller::Create());
    ASSERT_TRUE(c);
    ZVEchoCanceller::SetAmbient(c.get(), 20.0f);
    EXPECT_DOUBLE_EQ(c->EnergySum(), 640.0 * 400.0);
    CToneEcho t;
    for (int n = 0; n < 2000; n++)
        t.Step(*c);
    // Reset returns the same pointer for a live canceller, so release() comes first; otherwise the
    // smart pointer would delete the object it had just been given.
    c.reset(ZVEchoCanceller::Reset(c.release()));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Ambient(), 20.0f);
    EXPECT_DOUBLE_EQ(c->EnergySum(), 640.0 * 400.0);
    for (int i = 0; i < ZVEchoCanceller::kTaps; i++)
        ASSERT_EQ(c->Weights()[i], 0.0f);
}

TEST(EchoCanceller, SettingTheLevelWhileRunningKeepsTheWindowCounted)
{
    ZVEchoCanceller a, b;
    CToneEcho ta, tb;
    for (int n = 0; n < 1000; n++) {
        ta.Step(a);
        tb.Step(b);
    }
    // Both ran the same signal, so the sums differ just by the floors: 64000 - 23040 = 40960.
    b.SetAmbient(10.0f);
    EXPECT_NEAR(b.EnergySum() - a.EnergySum(), 640.0 * (100.0 - 36.0), 1.0);
}

TEST(EchoCanceller, NonFiniteStateResetsAndPassesTheMicrophone)
{
    ZVEchoCanceller c;
    c.SetAmbient(9.0f);
    CToneEcho t;
    for (int n = 0; n < 100; n++)
        t.Step(c);
    // One NaN weight makes the whole dot product NaN, so the next call resets and returns its raw
    // input, 1234.
    c.MutableWeights()[3] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(c.ProcessSample(1234, 5000), 1234);
    EXPECT_EQ(c.Ambient(), 9.0f);
    for (int i = 0; i < ZVEchoCanceller::kTaps; i++)
        ASSERT_EQ(c.Weights()[i], 0.0f);
    // Runs on normally afterwards.
    for (int n = 0; n < 100; n++)
        EXPECT_LE(std::abs(t.Step(c)), 32767);
}

TEST(EchoCanceller, NullCancellerPassesTheMicrophone)
{
    EXPECT_EQ(ZVEchoCanceller::Process(nullptr, 1234, 5000), 1234);
    // -32768 shows that the bypass is exact: ProcessSample limits its filtered output to -32767.
    EXPECT_EQ(ZVEchoCanceller::Process(nullptr, -32768, 5000), -32768);
    ZVEchoCanceller::SetAmbient(nullptr, 3.0f);
    ZVEchoCanceller::Destroy(nullptr);
    CancellerPtr fresh(ZVEchoCanceller::Reset(nullptr));
    EXPECT_TRUE(fresh);
}

}  // namespace
