// The capture effects (echo mode 3) on the simulated echo paths, told the true delay and told
// nothing; and how they treat frames they cannot take.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "zvcapturefx.h"
#include "zvechosim.h"

namespace {

using namespace ZVEchoSim;

struct CFxCase {
    const CEchoPath* path;
    bool tellDelay;
};

class CaptureEffectsSim : public ::testing::TestWithParam<CFxCase> {};

TEST_P(CaptureEffectsSim, RemovesEchoAndKeepsTheLocalTalker)
{
    const CFxCase& c = GetParam();
    const CMeasures m = MeasureConversations(*c.path, 3, [&]() -> FrameCanceller {
        auto fx = std::make_shared<CZVCaptureEffects>();
        EXPECT_TRUE(fx->Open());
        fx->SetStreamDelayMs(c.tellDelay ? c.path->delayMs : 0);
        return [fx](short* far, short* mic, int n) {
            fx->ProcessFrame(far, mic, n);
            EXPECT_EQ(fx->Failures(), 0);
        };
    });
    fprintf(stderr, "echo mode 3 path %s delay %d: ERLE %.1f dB, after double talk %.1f dB, near-only loss %.2f dB, similarity %.3f\n",
            c.path->name, c.tellDelay ? c.path->delayMs : 0, m.erle, m.erleAfterDt, m.nearLoss, m.similarity);
    EXPECT_GE(m.erle, 20.0);
    EXPECT_GE(m.erleAfterDt, 20.0);
    EXPECT_LE(m.nearLoss, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Paths, CaptureEffectsSim,
                         ::testing::Values(CFxCase{&kPathL, true}, CFxCase{&kPathR, true}, CFxCase{&kPathF, true},
                                           CFxCase{&kPathL, false}, CFxCase{&kPathR, false}, CFxCase{&kPathF, false}),
                         [](const auto& info) {
                             return std::string("Path") + info.param.path->name + (info.param.tellDelay ? "TrueDelay" : "DelayZero");
                         });

TEST(CaptureEffects, FramesTheyCannotTakePassUnchanged)
{
    short played[240], captured[240], copy[240];
    for (int i = 0; i < 240; i++)
        played[i] = captured[i] = copy[i] = (short)(1000 * ((i % 16) - 8));

    CZVCaptureEffects closed;
    closed.ProcessFrame(played, captured, 160);
    EXPECT_EQ(0, memcmp(captured, copy, sizeof(copy)));

    CZVCaptureEffects fx;
    ASSERT_TRUE(fx.Open());
    fx.ProcessFrame(played, captured, 100);  // not a whole number of 10 ms steps
    EXPECT_EQ(0, memcmp(captured, copy, sizeof(copy)));
    EXPECT_EQ(fx.Failures(), 1);
    fx.ProcessFrame(nullptr, captured, 160);
    EXPECT_EQ(0, memcmp(captured, copy, sizeof(copy)));
    // A 30 ms frame is three steps and is taken.
    fx.ProcessFrame(played, captured, 240);
    EXPECT_EQ(fx.Failures(), 1);
}

}  // namespace
