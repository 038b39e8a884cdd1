// A call on the sound device with baresip over PCMU: the device is the WAV backend, a 1 kHz file
// as our microphone and a WAV file as our speaker, the call recorded. Baresip answers by itself,
// plays its 440 Hz file and hangs up when the file ends. Our 1 kHz reaches baresip's decoder;
// baresip's 440 Hz reaches our speaker file and the recording.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVSIPSoundApp.h"
#include "ZVSocketUtil.h"
#include "baresip_peer.h"
#include "call_peer_fixture.h"
#include "zvsound.h"

using namespace callpeer_test;

namespace {

const char* const kBaresip = "/usr/bin/baresip";
constexpr double kPeerToneSeconds = 5.0;
// Our microphone plays its tone for this long and then falls silent, so that the recording
// (both directions mixed) holds baresip's tone alone afterwards.
constexpr double kMicSeconds = 2.0;

// What the device rendered or recorded of a tone: its pitch and level over its longest steady
// part, and the share of the 20 ms blocks from its first to its last within 3 dB of dBFS. A
// frame that comes after the device's tick waits for the next one, so an idle machine plays all
// of them; on a machine loaded to twice its cores the span's and the device's threads now and
// then stall for 50-200 ms, and the frames of such a stall never reach the device (seen: 95-100 %
// of the blocks), so the share asked is 92 %.
void CheckDeviceTone(const std::vector<int16_t>& samples, double hz, double dBFS, double seconds,
                     const std::string& what, const std::string& logs)
{
    SCOPED_TRACE(what);
    const CToneMeasure m = MeasureTone(samples);
    ASSERT_TRUE(m.ok) << samples.size() << " samples" << logs;
    size_t first = SIZE_MAX, last = 0, near = 0;
    std::vector<bool> within;
    for (size_t b = 0; b + 160 <= samples.size(); b += 160) {
        double e = 0;
        for (size_t i = b; i < b + 160; i++)
            e += (double)samples[i] * samples[i];
        within.push_back(std::fabs(10.0 * std::log10(e / 160.0 / (32768.0 * 32768.0) + 1e-12) - dBFS) <= 3.0);
        if (within.back()) {
            first = std::min(first, within.size() - 1);
            last = within.size() - 1;
        }
    }
    ASSERT_NE(first, SIZE_MAX) << logs;
    for (size_t b = first; b <= last; b++)
        near += within[b] ? 1 : 0;
    const double span = (double)(last - first + 1) / 50.0, share = (double)near / (double)(last - first + 1);
    printf("%s: %.2f Hz %.2f dBFS, longest steady %.2f s; %.2f s of tone, %.1f %% of its blocks at level\n",
           what.c_str(), m.frequency, m.rmsDbfs, (double)m.samples / 8000.0, span, 100.0 * share);
    EXPECT_NEAR(m.frequency, hz, 1.0) << logs;
    EXPECT_NEAR(m.rmsDbfs, dBFS, 0.3) << logs;
    EXPECT_GT((double)m.samples / 8000.0, 0.3) << logs;
    EXPECT_GE(span, 0.9 * seconds) << logs;
    EXPECT_GE(share, 0.92) << logs;
}

class DxSoundBaresip : public CallPeerFixture {
protected:
    void SetUp() override
    {
        if (!HaveProgram(kBaresip))
            GTEST_SKIP() << "baresip is not installed";
        CallPeerFixture::SetUp();
    }
    std::string Logs()
    {
        return "\nlines:\n" + lines.All() + "\nbaresip:\n" + ReadFile(dir.File("baresip.log")) + EngineLog();
    }

    CTempDir dir;
    CPeerProcess baresip;
};

// Channel 0 calls baresip and joins the sound device once connected, as the phone does for the
// call it shows.
TEST_F(DxSoundBaresip, MicrophoneReachesBaresipAndItsToneOurSpeakerAndRecording)
{
    OnlyCodec(0);
    ASSERT_EQ(mkdir(dir.File("rec").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.File("snd").c_str(), 0755), 0);
    ASSERT_TRUE(WriteWav(dir.File("mic.wav"), MakeTone(kOurHz, kOurDbfs, kMicSeconds)));
    Key("zvsrv.sip.dxsound.device", "", "");
    Key("zvsrv.sip.dxsound.device.playback", "wav:" + dir.File("speaker.wav"), "");
    Key("zvsrv.sip.dxsound.device.capture", "wav:" + dir.File("mic.wav"), "");
    // Nothing couples the speaker file to the microphone file: the canceller would only blur
    // the levels measured.
    Key("zvsrv.sip.echo.can.enabled", "0", "3");
    Key("zvphone.audio.record.enabled", "1", "0");
    Key("zvphone.audio.record.rootdir", dir.File("rec"), "");
    // The channel sends nothing but what the sound device gives it.
    ASSERT_NO_FATAL_FAILURE(StartPhone(0.0));
    ASSERT_TRUE(WriteWav(dir.File("tone.wav"), MakeTone(kPeerHz, kPeerDbfs, kPeerToneSeconds)));
    const uint16_t bareSip = FreeUdpPort(), bareRtp = FreeEvenUdpRun(4), control = FreeTcpPort();
    ASSERT_TRUE(bareSip && bareRtp && control);
    ASSERT_TRUE(WriteFile(dir.File("config"),
                          BaresipConfig(bareSip, bareRtp, control, dir.File("tone.wav"), dir.File("snd"))));
    ASSERT_TRUE(WriteFile(dir.File("accounts"), "<sip:peer@127.0.0.1>;regint=0;audio_codecs=PCMU/8000/1;answermode=auto\n"));
    ASSERT_TRUE(baresip.Start({kBaresip, "-f", dir.Path(), "-t", "60"}, dir.File("baresip.log"), dir.Path()));
    const uint64_t begin = ZVMonotonicMs();
    while (ZVIsUdpPortFree(bareSip, "127.0.0.1") && ZVMonotonicMs() - begin < 20000)
        ZVSleep(20);
    {
        ZVAPI::CMutexLock lock(Call(0)->GetChannelMutex());
        ASSERT_EQ(Call(0)->MakeCall("", ("sip:peer@127.0.0.1:" + std::to_string(bareSip)).c_str()), 1) << Logs();
    }
    ASSERT_FALSE(WaitLine(Line("Connected", 0), 30000).empty()) << Logs();
    ASSERT_EQ(server->StartDXAudio(0), 1) << Logs();
    ASSERT_NE(server->GetDxSoundApp(), nullptr);
    EXPECT_STREQ(server->GetDxSoundApp()->GetRenderBuffer()->Backend(), "wav");
    const std::string recording = server->GetDxSoundApp()->GetRecordPath(Channel(0));
    ASSERT_FALSE(recording.empty()) << Logs();
    ASSERT_FALSE(WaitLine(Line("Idle", 0), 40000).empty()) << Logs();
    ASSERT_TRUE(WaitStatus(0, ZV_CALL_IDLE, 10000)) << Logs();
    const double callSeconds = ConnectedSeconds(0);
    server->StopDXAudio(0);
    // The WAV files are complete once the device is gone.
    server->DestroyDxDSP();
    baresip.Wait(3000);  // let it close its files
    baresip.Stop();

    // Our microphone at baresip's decoder.
    const std::vector<std::string> dec = FindFiles(dir.File("snd"), "-dec.wav");
    ASSERT_EQ(dec.size(), 1u) << Logs();
    std::vector<int16_t> decoded;
    int rate = 0;
    ASSERT_TRUE(ReadWav(dec[0], decoded, rate));
    ASSERT_EQ(rate, 8000);
    CheckTone(decoded, kOurHz, kOurDbfs, LimitsFor(0), kMicSeconds, "our microphone at baresip", Logs());

    // Baresip's tone in our speaker file: the whole of its file, less the call's set-up.
    std::vector<int16_t> speaker;
    ASSERT_TRUE(ReadWav(dir.File("speaker.wav"), speaker, rate)) << Logs();
    ASSERT_EQ(rate, 8000);
    CheckDeviceTone(speaker, kPeerHz, kPeerDbfs, callSeconds - 0.5, "baresip at our speaker", Logs());
    EXPECT_GT(callSeconds, kPeerToneSeconds - 1.0) << Logs();

    // The recording mixes both directions: past the microphone's tone it holds baresip's alone.
    std::vector<int16_t> recorded;
    ASSERT_TRUE(ReadWav(recording, recorded, rate)) << Logs();
    ASSERT_EQ(rate, 8000);
    const size_t skip = (size_t)((kMicSeconds + 0.5) * 8000);
    ASSERT_GT(recorded.size(), skip + 8000) << Logs();
    const std::vector<int16_t> tail(recorded.begin() + (long)skip, recorded.end());
    CheckDeviceTone(tail, kPeerHz, kPeerDbfs, callSeconds - kMicSeconds - 1.0, "baresip in the recording", Logs());
    printf("recording %.2f s, call %.2f s\n", (double)recorded.size() / 8000.0, callSeconds);
}

}  // namespace
