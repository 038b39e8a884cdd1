/*
 * Feeds synthetic 8000 Hz audio through CZVToneControl::DetectTones and compares the text lines
 * that come out of the event receiver. The fixture ties one channel, one control and one receiver
 * together. Tone builds the samples and Feed cuts them into frames, so each test only chooses
 * level, length and noise. Detector state and the collected lines live on between Feed calls
 * within a test, and the expected numbers depend on that order.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ZVChannel.h"
#include "ZVChannelControls.h"
#include "ZVDTMF.h"
#include "ZVEventLines.h"
#include "ZVServer.h"
#include "audio_signals.h"

namespace {

using namespace zvtest;

struct Reported {
    std::mutex mutex;
    std::vector<std::string> lines;
    static void Receive(void* ctx, int, const char* line)
    {
        auto* r = static_cast<Reported*>(ctx);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->lines.emplace_back(line);
    }
};

class ToneDetect : public ::testing::Test {
protected:
    // The receiver is set before anything is fed, or the first lines would be lost. Index 2 is
    // where the "CH 2" in the expected lines comes from.
    void SetUp() override
    {
        ZV_EVT_SetReceiver(&Reported::Receive, &reported);
        ZVSetNetCmdServer("127.0.0.1", 0, 0);
        channel.SetGlobalIndex(2);
        control.SetOwnerChannel(&channel);
    }
    // Runs before the fixture's members are destroyed, so the receiver never holds the address of
    // a dead reported.
    void TearDown() override
    {
        ZV_EVT_SetReceiver(nullptr, nullptr);
        ZVClearNetCmdServer();
    }
    // Feeds s in frames of frameMs; the number of tone lines reported.
    size_t Feed(const std::vector<short>& s, int frameMs)
    {
        const int n = frameMs * 8;
        // A rest shorter than one frame is not fed: 500 samples in 20 ms frames give three calls
        // of 160.
        for (size_t at = 0; at + (size_t)n <= s.size(); at += (size_t)n)
            control.DetectTones(s.data() + at, n, 8000, frameMs);
        // Counts all lines since they were last cleared, not just those of this call.
        return reported.lines.size();
    }

    Reported reported;
    // Declared before control, so it outlives the object that was given its address.
    CZVChannel channel;
    CZVToneControl control;
};

std::vector<short> Tone(double f, double dbm0, int ms, double snrDb = 0)
{
    std::vector<double> x((size_t)ms * 8, 0.0);
    AddSine(x, f, PeakOfDbm0(dbm0));
    std::vector<short> s = Quantise(x);
    // An snrDb of 0 stands for no noise at all, not for noise as loud as the tone.
    if (snrDb > 0)
        AddWhiteNoise(s, snrDb, 77);
    return s;
}

TEST_F(ToneDetect, FindsTonesAtThePhonesLevelsWhateverTheFrameLength)
{
    // The filter's amplitude reads the tone's own level for every frame length.
    for (int frameMs : {10, 20, 30, 40})
        for (double dbm0 : {-3.0, -25.0}) {
            std::vector<short> s = Tone(1000, dbm0, frameMs);
            // The expected value is the peak as a fraction of full scale, and the 5 % tolerance
            // scales with it, so the quiet tone is checked as strictly as the loud one.
            EXPECT_NEAR(ZVGoertzelMagnitude(s.data(), (int)s.size(), 1000, 8000), PeakOfDbm0(dbm0) / 32767.0,
                        PeakOfDbm0(dbm0) / 32767.0 * 0.05)
                << frameMs << " ms at " << dbm0;
        }

    struct Case {
        float frequency;
        double dbm0;
        int frameMs;
        double snrDb;
    } cases[] = {{1000, -3, 20, 0},  {1000, -25, 20, 0},  {425, -3, 20, 0},   {425, -25, 20, 0},
                 {1000, -25, 10, 0}, {425, -25, 30, 0},   {1000, -25, 20, 15}, {425, -25, 20, 15},
                 {425, -3, 40, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string((int)c.frequency) + " Hz at " + std::to_string((int)c.dbm0) + " dBm0, " +
                     std::to_string(c.frameMs) + " ms frames, SNR " + std::to_string((int)c.snrDb));
        // Drops the tone of the previous case, which would otherwise still be followed and could
        // add lines.
        control.ClearTones();
        reported.lines.clear();
        ASSERT_TRUE(control.AddTone(c.frequency, 1000));
        // The frames that first reach 1000 ms report once, at the last of them.
        const int ms = (1000 + c.frameMs - 1) / c.frameMs * c.frameMs;
        // The length is rounded up to whole frames: 30 ms frames need 34 of them, 1020 ms, while
        // 20 ms frames need 50, exactly 1000 ms.
        std::vector<short> s = Tone(c.frequency, c.dbm0, ms, c.snrDb);
        // All frames but the last stay below the limit (990 ms for 30 ms frames), so a report here
        // would be early.
        EXPECT_EQ(Feed(std::vector<short>(s.begin(), s.end() - c.frameMs * 8), c.frameMs), 0u);
        EXPECT_EQ(Feed(std::vector<short>(s.end() - c.frameMs * 8, s.end()), c.frameMs), 1u);
        ASSERT_EQ(reported.lines.size(), 1u);
        EXPECT_EQ(reported.lines[0], "ToneDetected CH 2|Freq " + std::to_string((int)c.frequency) + "\n");
    }
}

TEST_F(ToneDetect, OneMissingFrameRestartsTheCountAndOtherSoundsAreNoTone)
{
    ASSERT_TRUE(control.AddTone(1000, 1000));
    std::vector<short> tone = Tone(1000, -10, 980);  // 49 frames
    std::vector<short> gap(160, 0);
    EXPECT_EQ(Feed(tone, 20), 0u);
    EXPECT_EQ(Feed(gap, 20), 0u);
    EXPECT_EQ(Feed(tone, 20), 0u);
    // The gap threw away the first 980 ms. The second 980 ms and this frame make 1000 ms, hence
    // the first line.
    EXPECT_EQ(Feed(Tone(1000, -10, 20), 20), 1u);

    // A neighbouring tone, a quieter than -30 dBm0 one, white noise, and a louder other tone over
    // a weak 1000 Hz: none holds 1000 Hz for a second.
    std::vector<double> mixed(8000, 0.0);
    AddSine(mixed, 1000, PeakOfDbm0(-20));
    AddSine(mixed, 425, PeakOfDbm0(-5));
    std::vector<short> noise(8000, 0);
    // Alternating signs at 8000 samples a second make a 4000 Hz signal, far from the tone listened
    // for, before noise is added at 0 dB.
    for (size_t i = 0; i < noise.size(); i++)
        noise[i] = (short)(i % 2 ? 3000 : -3000);
    AddWhiteNoise(noise, 0.0, 5);
    // The expected 1 is the line from above; none of these adds another.
    for (const std::vector<short>& other : {Tone(1100, -3, 1000), Tone(1000, -35, 1000), noise, Quantise(mixed)})
        EXPECT_EQ(Feed(other, 20), 1u);
}

TEST_F(ToneDetect, SeveralTonesAreFollowedApartAndTheListIsKeptSafe)
{
    ASSERT_TRUE(control.AddTone(425, 200));
    ASSERT_TRUE(control.AddTone(1000, 100));
    EXPECT_FALSE(control.AddTone(0, 100));
    EXPECT_FALSE(control.AddTone(-425, 100));
    EXPECT_FALSE(control.AddTone(425, -1));
    EXPECT_EQ(control.GetToneCount(), 2);
    // A tone that goes on is reported again after each full duration: 200 ms holds 100 ms twice.
    Feed(Tone(1000, -10, 200), 20);  // 1000 Hz twice, 425 Hz never
    Feed(Tone(425, -10, 200), 20);   // 425 Hz once
    EXPECT_EQ(reported.lines, (std::vector<std::string>{"ToneDetected CH 2|Freq 1000\n", "ToneDetected CH 2|Freq 1000\n",
                                                        "ToneDetected CH 2|Freq 425\n"}));
    // Null samples and a zero sample rate are both refused with 0.
    EXPECT_EQ(control.DetectTones(nullptr, 160, 8000, 20), 0);
    EXPECT_EQ(control.DetectTones(Tone(425, -10, 20).data(), 160, 0, 20), 0);
    control.ClearTones();
    EXPECT_EQ(control.GetToneCount(), 0);

    // The feeds above reported tones without EnableDetect, so direct DetectTones calls do not
    // depend on this flag.
    EXPECT_EQ(control.IsDetecting(), 0);
    control.EnableDetect();
    EXPECT_EQ(control.IsDetecting(), 1);
    control.DisableDetect();
    EXPECT_EQ(control.IsDetecting(), 0);
}

}  // namespace
