// Echo mode 1 (ZVEchoFilter over the line echo canceller): silent on standard output, never cuts
// a local talker when the far end is silent, honours its mode bits, and a filter that could not
// be made passes the microphone unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ZVEchoFilter.h"
#include "zvechosim.h"

namespace {

using namespace ZVEchoSim;

// Takes both signals by value, so the callers' recordings stay intact for later comparison. Each
// far sample goes through ProcessFar first, and its result, not the raw sample, is the reference
// for ProcessNear. far must be at least as long as mic, because the loop runs over mic's length.
std::vector<short> RunFilter(ZVEchoFilter* f, std::vector<short> far, std::vector<short> mic)
{
    for (size_t i = 0; i < mic.size(); i++) {
        far[i] = ZVEchoFilter::ProcessFar(f, far[i]);
        mic[i] = ZVEchoFilter::ProcessNear(f, far[i], mic[i]);
    }
    return mic;
}

TEST(EchoFilter, WritesNothingToStandardOutput)
{
    const CScenario sc = MakeScenario(kPathL);
    ZVEchoFilter* f = ZVEchoFilter::Create(160, 0);
    ASSERT_TRUE(f);
    ::testing::internal::CaptureStdout();
    RunFilter(f, sc.far, sc.mic);
    ZVEchoFilter::Reset(f);
    ZVEchoFilter::Destroy(f);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// With the far end silent the suppressor must stay off, whatever the local talker's level.
TEST(EchoFilter, QuietTalkerWithSilentFarEndPasses)
{
    for (double level : {-20.0, -35.0, -50.0}) {
        std::vector<double> voice = MakeVoice(7, 4.0, {{0.5, 4.0}}, level);
        AddNoise(voice, 8, 3.0);
        std::vector<short> mic(voice.size()), far(voice.size(), 0);
        for (size_t i = 0; i < voice.size(); i++)
            mic[i] = ToSample(voice[i]);
        ZVEchoFilter* f = ZVEchoFilter::Create(160, 0);
        ASSERT_TRUE(f);
        bool suppressed = false;
        std::vector<short> out(mic);
        for (size_t i = 0; i < mic.size(); i++) {
            out[i] = ZVEchoFilter::ProcessNear(f, ZVEchoFilter::ProcessFar(f, far[i]), mic[i]);
            // Latches over the whole run, so suppression on a single sample is enough to fail the
            // level.
            suppressed |= echo_can_probe(f->State()).nlpActive;
        }
        ZVEchoFilter::Destroy(f);
        EXPECT_FALSE(suppressed) << level;
        // The bound is one-sided: it limits what the filter takes from the voice, not what it
        // might add. Measuring starts at 1.0, after the first half second of the talker.
        EXPECT_LT(RatioDb(SumSquares(mic, {1.0, 4.0}), SumSquares(out, {1.0, 4.0})), 0.5) << level;
    }
}

TEST(EchoFilter, SuppressesOnlyWhileTheFarEndTalksAlone)
{
    const CScenario sc = MakeScenario(kPathL);
    ZVEchoFilter* f = ZVEchoFilter::Create(160, 0);
    ASSERT_TRUE(f);
    int farOnly = 0, doubleTalk = 0, nearOnly = 0;
    std::vector<short> far(sc.far);
    for (size_t i = 0; i < far.size(); i++) {
        far[i] = ZVEchoFilter::ProcessFar(f, far[i]);
        ZVEchoFilter::ProcessNear(f, far[i], sc.mic[i]);
        const ZVLineEchoProbe p = echo_can_probe(f->State());
        const double t = (double)i / kRate;
        // Samples that were not suppressed are skipped, so the three counters below count
        // suppressed samples only.
        if (!p.nlpActive)
            continue;
        EXPECT_TRUE(p.farActive);
        EXPECT_FALSE(p.doubleTalk);
        farOnly += t >= sc.farOnly.from && t < sc.farOnly.to;
        // Only loud samples of the local talker count. Suppression in the talker's pauses within
        // the double-talk stretch is therefore no failure.
        doubleTalk += t >= sc.doubleTalk.from && t < sc.doubleTalk.to && std::fabs(sc.nearVoice[i]) > 3000;
        // There is no upper bound, so this stretch runs to the end of the recording.
        nearOnly += t >= sc.nearOnly.from;
    }
    ZVEchoFilter::Destroy(f);
    EXPECT_GT(farOnly, 8000);  // the suppressor does act on echo alone
    EXPECT_EQ(doubleTalk, 0);
    EXPECT_EQ(nearOnly, 0);
}

TEST(EchoFilter, ModeBits)
{
    // A constant offset: the transmit DC block removes it only when asked to.
    ZVEchoFilter* blocking = ZVEchoFilter::Create(160, ZV_ECHO_CAN_USE_TX_HPF);
    ZVEchoFilter* plain = ZVEchoFilter::Create(160, ZV_ECHO_CAN_USE_ADAPTION);
    ASSERT_TRUE(blocking && plain);
    short a = 0, b = 0;
    // The offset is fed long enough for the DC block to settle; just the last output of each
    // filter is checked below.
    for (int i = 0; i < 4000; i++) {
        a = ZVEchoFilter::ProcessFar(blocking, 10000);
        b = ZVEchoFilter::ProcessFar(plain, 10000);
    }
    EXPECT_LT(std::abs(a), 10);
    EXPECT_EQ(b, 10000);
    ZVEchoFilter::Destroy(blocking);
    ZVEchoFilter::Destroy(plain);

    // Without adaption or suppression, nothing is taken from the microphone; with adaption alone,
    // the echo shrinks but the residual is never clipped to silence.
    const CScenario sc = MakeScenario(kPathL);
    ZVEchoFilter* none = ZVEchoFilter::Create(160, ZV_ECHO_CAN_USE_TX_HPF);
    // The match must be exact to the sample: the far-end filter may change the reference but must
    // not touch the microphone.
    EXPECT_EQ(RunFilter(none, sc.far, sc.mic), sc.mic);
    ZVEchoFilter::Destroy(none);
    // The suppression bit is left out here, whereas the tests that pass mode 0 expect the
    // suppressor to act.
    ZVEchoFilter* linear = ZVEchoFilter::Create(160, ZV_ECHO_CAN_USE_ADAPTION | ZV_ECHO_CAN_USE_TX_HPF | ZV_ECHO_CAN_USE_RX_HPF);
    std::vector<short> far(sc.far), out(sc.mic);
    bool suppressed = false;
    for (size_t i = 0; i < out.size(); i++) {
        far[i] = ZVEchoFilter::ProcessFar(linear, far[i]);
        out[i] = ZVEchoFilter::ProcessNear(linear, far[i], out[i]);
        suppressed |= echo_can_probe(linear->State()).nlpActive;
    }
    ZVEchoFilter::Destroy(linear);
    // The pure echo of the scenario is compared with what is left in the output while the far end
    // talks alone, so the adaptive part has to gain more than 20 dB by itself.
    EXPECT_GT(RatioDb(SumSquares(sc.echo, sc.farOnly), SumSquares(out, sc.farOnly)), 20.0);
    EXPECT_FALSE(suppressed);
}

TEST(EchoFilter, ResetForgetsEverything)
{
    // After a reset the filter answers exactly as a new one does.
    const CScenario sc = MakeScenario(kPathL);
    ZVEchoFilter* used = ZVEchoFilter::Create(160, 0);
    ZVEchoFilter* fresh = ZVEchoFilter::Create(160, 0);
    ASSERT_TRUE(used && fresh);
    // The scenario must hold at least 12 * kRate samples: 10 to train the used filter and 2 for
    // the comparison.
    const size_t learnt = 10 * kRate, more = 2 * kRate;
    RunFilter(used, std::vector<short>(sc.far.begin(), sc.far.begin() + learnt),
              std::vector<short>(sc.mic.begin(), sc.mic.begin() + learnt));
    ZVEchoFilter::Reset(used);
    const std::vector<short> far(sc.far.begin() + learnt, sc.far.begin() + learnt + more),
        mic(sc.mic.begin() + learnt, sc.mic.begin() + learnt + more);
    // RunFilter works on copies, so both filters get identical input, and any state surviving the
    // reset shows as a differing sample.
    EXPECT_EQ(RunFilter(used, far, mic), RunFilter(fresh, far, mic));
    ZVEchoFilter::Destroy(used);
    ZVEchoFilter::Destroy(fresh);
}

TEST(EchoFilter, FilterThatCannotBeMadePassesSamplesUnchanged)
{
    for (int taps : {0, -1, ZV_ECHO_CAN_MAX_TAPS + 1})
        EXPECT_EQ(ZVEchoFilter::Create(taps, 0), nullptr) << taps;
    EXPECT_EQ(ZVEchoFilter::ProcessFar(nullptr, -1234), -1234);
    // The two arguments differ so that returning the reference (999) instead of the microphone
    // sample would be noticed.
    EXPECT_EQ(ZVEchoFilter::ProcessNear(nullptr, 999, -32768), -32768);
    ZVEchoFilter::Reset(nullptr);
    ZVEchoFilter::Destroy(nullptr);
    EXPECT_EQ(echo_can_update(nullptr, 5, 7), 7);
    EXPECT_EQ(echo_can_hpf_tx(nullptr, 5), 5);
    echo_can_flush(nullptr);
    echo_can_free(nullptr);
}

TEST(EchoFilter, FullScaleInputStaysInRange)
{
    ZVEchoFilter* f = ZVEchoFilter::Create(160, 0);
    ASSERT_TRUE(f);
    for (int i = 0; i < 16000; i++) {
        // Two full-scale square waves, flipping every 7 and every 5 samples, so their relation
        // keeps changing: at i = 0 they are opposite (-32768 and 32767), at i = 5 both are -32768.
        // The pattern repeats after 70 samples.
        const short far = (i / 7) % 2 ? 32767 : -32768;
        const short mic = (i / 5) % 2 ? -32768 : 32767;
        const short out = ZVEchoFilter::ProcessNear(f, ZVEchoFilter::ProcessFar(f, far), mic);
        // A short cannot exceed 32767, so only the lower end needs a check. It is -32767 although
        // the microphone itself reaches -32768.
        ASSERT_GE(out, -32767);
    }
    ZVEchoFilter::Destroy(f);
}

}  // namespace
