// The sound cycle's echo step (CZVEchoPath) and the speexdsp wrappers: modes that do nothing,
// modes or frames it cannot serve, and a mode-4 state that is missing.
#include <gtest/gtest.h>

#include <vector>

#include "ZVEchoPath.h"
#include "ZVSpeexEcho.h"

namespace {

// Builds a repeatable test signal between -9000 and 9000, which fits a short. With seed 1 the
// first sample is (101 - 1000) * 9 = -8091 and the second (138 - 1000) * 9 = -7758; another seed
// shifts the sequence, so far and mic differ.
std::vector<short> Frame(int n, int seed)
{
    std::vector<short> f(n);
    for (int i = 0; i < n; i++)
        f[i] = (short)(((i * 37 + seed * 101) % 2001 - 1000) * 9);
    return f;
}

TEST(EchoPath, ModesWithoutWorkOrWithoutCancellerLeaveTheMicrophone)
{
    // opens separates modes that are accepted but have nothing to do (0 and 3) from modes or frame
    // sizes that Open refuses. Neither kind may leave a canceller behind.
    struct Case {
        int mode, frame;
        bool opens;
    } cases[] = {{0, 160, true}, {3, 160, true}, {7, 160, false}, {-1, 160, false}, {1, 0, false}, {2, 5000, false}};
    for (const Case& c : cases) {
        CZVEchoPath path;
        EXPECT_EQ(path.Open(c.mode, c.frame), c.opens) << c.mode << " " << c.frame;
        EXPECT_FALSE(path.HasCanceller());
        path.Reset();
        std::vector<short> far = Frame(160, 1), mic = Frame(160, 2);
        // ProcessFrame works in place, so copies are needed to see a change.
        const std::vector<short> farBefore = far, micBefore = mic;
        for (int k = 0; k < 10; k++)
            path.ProcessFrame(far.data(), mic.data(), 160);
        EXPECT_EQ(mic, micBefore) << c.mode;
        EXPECT_EQ(far, farBefore) << c.mode;
    }
}

TEST(EchoPath, EveryCancellingModeOpensAndReopens)
{
    for (int mode : {1, 2, 4}) {
        CZVEchoPath path;
        ASSERT_TRUE(path.Open(mode, 160)) << mode;
        EXPECT_TRUE(path.HasCanceller());
        std::vector<short> far = Frame(160, 3), mic = Frame(160, 4);
        // Runs a frame first, so that the second Open replaces a canceller already in use.
        path.ProcessFrame(far.data(), mic.data(), 160);
        ASSERT_TRUE(path.Open(mode, 160)) << mode;  // replaces the canceller without a leak
        path.Close();
        EXPECT_FALSE(path.HasCanceller());
    }
}

TEST(EchoPath, SpeexFrameOfAnotherSizePassesUnchanged)
{
    CZVEchoPath path;
    ASSERT_TRUE(path.Open(4, 160));
    std::vector<short> far = Frame(80, 5), mic = Frame(80, 6);
    const std::vector<short> before = mic;
    path.ProcessFrame(far.data(), mic.data(), 80);
    // The second call would reveal a path that collects two 80-sample frames into one of 160.
    path.ProcessFrame(far.data(), mic.data(), 80);
    EXPECT_EQ(mic, before);
}

TEST(SpeexEcho, MissingStatePassesTheMicrophone)
{
    EXPECT_EQ(ZV_SpeexEchoInit(0, 2560), nullptr);
    EXPECT_EQ(ZV_SpeexEchoInit(160, 80), nullptr);
    const std::vector<short> near = Frame(160, 7);
    // The filler lies outside Frame's range of 9000, so a capture that writes nothing cannot pass
    // as a copy.
    std::vector<short> out(160, 12345);
    ZV_SpeexEchoPlayback(nullptr, near.data());
    ZV_SpeexEchoCapture(nullptr, near.data(), out.data(), 160);
    EXPECT_EQ(out, near);
    ZV_SpeexEchoReset(nullptr);
    ZV_SpeexEchoDestroy(nullptr);

    SpeexEchoState_* st = ZV_SpeexEchoInit(160, 2560);
    ASSERT_TRUE(st);
    std::vector<short> out2(160, 12345);
    ZV_SpeexEchoCapture(st, near.data(), out2.data(), 100);  // not the state's frame size
    EXPECT_TRUE(std::equal(out2.begin(), out2.begin() + 100, near.begin()));
    ZV_SpeexEchoDestroy(st);
}

}  // namespace
