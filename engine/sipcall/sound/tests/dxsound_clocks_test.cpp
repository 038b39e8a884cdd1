// The sound device between three clocks: the channels put far-end frames on their span's clock,
// the device's DSP draws them on its own, and the card plays and captures on a third. Frames
// that come a few ms after a tick are played on the next one, never lost; a channel running ahead
// loses only its oldest frames, keeping the slack; every captured frame finds its far frame even
// when a late tick finds two captured where one was played.
#include <algorithm>
#include <vector>

#include "dxsound_fixture.h"

using namespace dxsound_test;

namespace {

class DxSoundClocks : public DxFixture {};

// A frame whose every sample is j + 1: played frames are told apart by their first sample.
std::vector<short> NumberedFrame(int j) { return std::vector<short>(kS, (short)(j % 30000 + 1)); }

struct ClockCase {
    const char* name;
    // How much faster than the device's the channel's clock runs (negative: slower).
    double drift;
    // Every this many frames one comes 3 ms after the tick it was meant for.
    int lateEvery;
    // Silent frames allowed between the first frame played and the last.
    int maxSilent;
    bool drops;
};

struct RawCount {
    std::vector<int> far;  // first sample of each far frame
    int nearFrames = 0;
    static void Hook(void* context, int slot, int, int, BYTE* data, int length, WORD, DWORD, int64_t)
    {
        auto* self = static_cast<RawCount*>(context);
        if (slot == ZV_RAW_AUDIO_FAR && length >= 2)
            self->far.push_back(*reinterpret_cast<short*>(data));
        else if (slot == ZV_RAW_AUDIO_NEAR)
            self->nearFrames++;
    }
};

}  // namespace

// A minute of far-end audio, its frames put on a clock of their own just before the device's
// ticks, every seventh 3 ms after. Every frame is played once and in order but those dropped to
// win latency back from a fast clock, which leave the slack behind: no frame comes too late
// after that. A slow clock costs one silent frame per frame it lacks. Memory stays flat.
TEST_F(DxSoundClocks, FarFramesOnASkewedClockArePlayedInOrderWithinTheBound)
{
    constexpr int kTicks = 3000;
    const int lack = (int)(kTicks * 0.005) + 2;
    for (const ClockCase& c : {ClockCase{"on time but jittered", 0.0, 7, 1, false},
                               ClockCase{"0.5 % ahead", 0.005, 7, 1, true},
                               ClockCase{"0.5 % behind", -0.005, 7, lack, false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(Device(), nullptr);
        ASSERT_EQ(server->StartDXAudio(0), 1);
        TakeRendered();
        sdp_test::LogCapture log;
        const DWORD dropsBefore = App()->GetRenderDrops();
        const uint32_t capacity = App()->GetRenderRing()->GetCapacity();
        std::vector<short> out;
        int j = 0;
        size_t mostQueued = 0;
        for (int k = 0; k < kTicks; k++) {
            const double tickAt = 20.0 * (k + 1);
            for (;;) {
                double at = 19.0 + j * 20.0 * (1.0 - c.drift);
                if (j % c.lateEvery == c.lateEvery - 1)
                    at += 3.0;
                if (at > tickAt)
                    break;
                PutFar(NumberedFrame(j++));
            }
            Tick();
            mostQueued = std::max(mostQueued, (size_t)App()->GetRenderRing()->GetDataLen() +
                                                  (size_t)std::max(0, Device()->GetInputPipe()->GetQueuedBytes(&probe)));
            if (k % 100 == 99) {
                const std::vector<short> part = TakeRendered();
                out.insert(out.end(), part.begin(), part.end());
            }
        }
        EXPECT_LE(mostQueued, (size_t)(CZVSIPSoundApp::kMaxRenderFrames + 1) * kF);
        EXPECT_EQ(App()->GetRenderRing()->GetCapacity(), capacity);

        std::vector<int> played;
        int silent = 0, silentRun = 0;
        for (size_t b = 0; b + kS <= out.size(); b += kS) {
            const short v = out[b];
            for (size_t i = b; i < b + kS; i++)
                ASSERT_EQ(out[i], v) << "a frame split at sample " << i;
            if (v == 0) {
                silentRun += played.empty() ? 0 : 1;
                continue;
            }
            silent += silentRun;
            silentRun = 0;
            played.push_back(v - 1);
        }
        ASSERT_GT(played.size(), (size_t)kTicks * 9 / 10);
        int gaps = 0;
        for (size_t i = 1; i < played.size(); i++) {
            ASSERT_GT(played[i], played[i - 1]) << i;
            gaps += played[i] - played[i - 1] - 1;
        }
        EXPECT_EQ((DWORD)gaps, App()->GetRenderDrops() - dropsBefore);
        EXPECT_LE(silent, c.maxSilent);
        if (c.drops) {
            EXPECT_GT(gaps, 0);
            EXPECT_GE(log.Count("ms are dropped"), 1);
        } else {
            EXPECT_EQ(gaps, 0);
        }
        server->StopDXAudio(0);
        // The frames still queued were put by this case's channel, which a call's end takes away.
        Device()->GetInputPipe()->RemoveSource(&probe);
    }
}

// Now and then a tick comes late: the card has captured two frames where the tick rendered one,
// and the tick that catches up finds none. Each captured frame is still paired with its own far
// frame, in order, for the echo path, the raw-audio events and the recording.
TEST_F(DxSoundClocks, EveryCapturedFrameFindsItsFarFrameAcrossLateTicks)
{
    RawCount raw;
    ZVSetRawAudioHook(&RawCount::Hook, &raw);
    ASSERT_NE(Device(), nullptr);
    ZVSoundSettings linear = App()->Settings();
    linear.onDxAudio = 3;
    App()->SetSettings(linear);
    ASSERT_EQ(server->StartDXAudio(0), 1);
    std::vector<short> mic;
    for (int k = 0; k < 400; k++) {
        const std::vector<short> f = SequenceFrame(k);
        mic.insert(mic.end(), f.begin(), f.end());
    }
    FeedMic(mic);
    for (int k = 0; k < 300; k++) {
        PutFar(NumberedFrame(k));
        if (k % 10 == 5)
            Tick(2 * kF, 2 * kF);
        else if (k % 10 == 6)
            Tick(0, 0);
        else
            Tick();
    }
    ASSERT_GT(raw.nearFrames, 250);
    // Before the far audio reaches the device the reference holds silence, which raises no event.
    size_t first = 0;
    while (first < raw.far.size() && raw.far[first] == 0)
        first++;
    ASSERT_LT(first, raw.far.size());
    EXPECT_EQ(raw.far.size(), (size_t)raw.nearFrames);
    for (size_t i = first + 1; i < raw.far.size(); i++)
        ASSERT_EQ(raw.far[i], raw.far[i - 1] + 1) << i;
}
