// Echo handling of the whole sound cycle: what the manual speaker plays goes through a simulated
// echo path into the manual microphone together with a near talker, and the frames the cycle
// sends are measured against the echo that reached the microphone. Mode 3 relies on the device's
// own effects, mode 4 on speexdsp; mode 0 sends the microphone exactly as captured.
#include "ZVEchoPath.h"
#include "dxsound_fixture.h"
#include "zvechosim.h"

using namespace dxsound_test;
using namespace ZVEchoSim;

namespace {

struct CEchoCase {
    int mode;
    const CEchoPath* path;
    double floor;  // ERLE in dB; < 0: the output must equal the microphone
};

std::ostream& operator<<(std::ostream& os, const CEchoCase& c) { return os << "mode" << c.mode << c.path->name; }

class DxEcho : public DxFixture, public ::testing::WithParamInterface<CEchoCase> {
protected:
    int EchoMode() const override { return GetParam().mode; }
};

TEST_P(DxEcho, SentFramesHaveTheEchoRemoved)
{
    const CEchoCase& c = GetParam();
    const CScenario sc = MakeScenario(*c.path, 1);
    const std::vector<double> h = MakeResponse(*c.path, 1 * 101 + 4);
    const int pathDelay = c.path->delayMs * kRate / 1000;
    ASSERT_NE(Device(), nullptr);
    ASSERT_EQ(server->StartDXAudio(0), 1);
    const int frames = (int)sc.far.size() / kS;

    // The device's own timeline: what it played, what reached the microphone.
    CScenario seen = sc;
    std::vector<short> played;
    played.reserve(sc.far.size());
    std::vector<double> noise(sc.far.size(), 0.0);
    AddNoise(noise, 7, 3.0);
    std::vector<short> out;
    out.reserve(sc.far.size());
    for (int i = 0; i < frames; i++) {
        PutFar(std::vector<short>(sc.far.begin() + (long)i * kS, sc.far.begin() + (long)(i + 1) * kS));
        ZVSoundManualAdvance(device.c_str(), kF, 0);
        const std::vector<short> r = TakeRendered();
        ASSERT_EQ(r.size(), (size_t)kS);
        played.insert(played.end(), r.begin(), r.end());
        std::vector<short> mic(kS);
        for (int n = 0; n < kS; n++) {
            const int t = i * kS + n;
            double acc = 0;
            for (int k = 0; k < (int)h.size(); k++) {
                const int j = t - pathDelay - k;
                if (j < 0)
                    break;
                acc += h[(size_t)k] * played[(size_t)j];
            }
            seen.echo[(size_t)t] = acc;
            seen.mic[(size_t)t] = ToSample(acc + sc.nearVoice[(size_t)t] + noise[(size_t)t]);
            mic[(size_t)n] = seen.mic[(size_t)t];
        }
        FeedMic(mic);
        ZVSoundManualAdvance(device.c_str(), 0, kF);
        Device()->Process(MediaTick());
    }
    Device()->Process(MediaTick());
    // Frame i of what was sent answers the microphone of tick i.
    for (const auto& f : probe.sent) {
        const std::vector<short> s = Samples(f);
        out.insert(out.end(), s.begin(), s.end());
    }
    ASSERT_EQ(out.size(), seen.mic.size());
    if (c.floor < 0) {
        EXPECT_TRUE(out == seen.mic);
        return;
    }
    CTally tally;
    tally.Add(seen, out);
    const CMeasures m = tally.Result();
    // A frame is played the playback delay after its tick; the reference is read a frame of
    // slack after it was written.
    const int delayMs = (App()->GetPlaybackDelay() - CZVSIPSoundApp::kReferenceSlackFrames) * 20 + c.path->delayMs;
    fprintf(stderr, "sound cycle echo mode %d path %s: reference leads the echo by %d ms; ERLE %.1f dB, after double talk %.1f dB, near-only loss %.2f dB, similarity %.3f\n",
            c.mode, c.path->name, delayMs, m.erle, m.erleAfterDt, m.nearLoss, m.similarity);
    RecordProperty("erle", std::to_string(m.erle));
    RecordProperty("reference_lead_ms", std::to_string(delayMs));
    EXPECT_GE(m.erle, c.floor);
    EXPECT_GE(m.erleAfterDt, c.floor);
}

// Floors: the cancellers' own floors on these paths (20 dB) less 6 dB for the device between.
INSTANTIATE_TEST_SUITE_P(Modes, DxEcho,
                         ::testing::Values(CEchoCase{0, &kPathR, -1}, CEchoCase{3, &kPathR, 14}, CEchoCase{3, &kPathF, 14},
                                           CEchoCase{4, &kPathR, 14}, CEchoCase{4, &kPathF, 14}),
                         [](const auto& info) {
                             return "Mode" + std::to_string(info.param.mode) + "Path" + info.param.path->name;
                         });

}  // namespace
