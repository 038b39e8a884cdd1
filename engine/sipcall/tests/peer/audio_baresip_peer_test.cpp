// The SIP channel's audio control in a call with baresip over PCMU: we call it, it answers by
// itself, plays its 440 Hz file and hangs up when the file ends. A µ-law WAV made by sox and
// played into the call reaches baresip's decoder at its pitch; a recording of the call keeps
// baresip's tone and lasts as long as the call.
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVAudioControl.h"
#include "ZVDSP.h"
#include "ZVSocketUtil.h"
#include "baresip_peer.h"
#include "call_peer_fixture.h"

using namespace callpeer_test;

namespace {

const char* const kBaresip = "/usr/bin/baresip";
const char* const kSox = "/usr/bin/sox";
constexpr double kPeerToneSeconds = 5.0;

// The samples of a µ-law WAV (format tag 7) as 16-bit linear; false for anything else.
bool ReadULawWav(const std::string& path, std::vector<int16_t>& samples)
{
    const std::string s = ReadFile(path);
    auto get16 = [&](size_t at) { return (unsigned)(uint8_t)s[at] | (unsigned)(uint8_t)s[at + 1] << 8; };
    auto get32 = [&](size_t at) { return get16(at) | get16(at + 2) << 16; };
    if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0)
        return false;
    bool ulaw = false;
    for (size_t o = 12; o + 8 <= s.size();) {
        const std::string id = s.substr(o, 4);
        const size_t size = get32(o + 4), body = o + 8;
        if (id == "fmt " && body + 16 <= s.size()) {
            ulaw = get16(body) == 7 && get16(body + 2) == 1 && get32(body + 4) == 8000;
        } else if (id == "data") {
            if (!ulaw)
                return false;
            const size_t n = std::min(size, s.size() - body);
            samples.clear();
            for (size_t i = 0; i < n; ++i)
                samples.push_back(UlawToLinear((uint8_t)s[body + i]));
            return true;
        }
        o = body + size + (size & 1);
    }
    return false;
}

// Frames of 160 samples whose mean absolute level is above loud.
int LoudFrames(const std::vector<int16_t>& samples, double loud)
{
    int n = 0;
    for (size_t at = 0; at + 160 <= samples.size(); at += 160) {
        double sum = 0;
        for (size_t i = at; i < at + 160; i++)
            sum += std::abs((int)samples[i]);
        n += sum / 160 > loud ? 1 : 0;
    }
    return n;
}

// A channel's recording as its media clock sees it: the ticks the recording ran (and those of them
// while the call was connected), those that brought the recorder no frame, the frames it was
// given, and the ticks the call was still connected after the recording ended.
class RecordWatch : public CZVDSPApp {
public:
    RecordWatch(CZVAudioControl* audio, CZVSIPAPICC* call) : m_audio(audio), m_call(call) {}
    void OnInputFrame(WORD, DWORD, const BYTE* data, int length) override
    {
        if (m_audio->GetRecordState() != ZV_AUDIO_RECORDING)
            return;
        std::lock_guard<std::mutex> g(m_lock);
        const size_t n = (size_t)length / 2, at = m_given.size();
        m_given.resize(at + n);
        memcpy(m_given.data() + at, data, n * 2);
        m_frameThisTick = true;
    }
    void OnTick(DWORD, const BYTE*, int) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_audio->GetRecordState() == ZV_AUDIO_RECORDING) {
            m_began = true;
            ticks++;
            connectedTicks += m_call->GetCallStatus() == ZV_CALL_CONNECTED ? 1 : 0;
            emptyTicks += m_frameThisTick ? 0 : 1;
        } else if (m_call->GetCallStatus() == ZV_CALL_CONNECTED) {
            connectedAfter += m_began ? 1 : 0;
        }
        m_frameThisTick = false;
    }
    std::vector<int16_t> Given()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_given;
    }

    // Read once the call is over.
    int ticks = 0, connectedTicks = 0, emptyTicks = 0, connectedAfter = 0;

private:
    CZVAudioControl* m_audio;
    CZVSIPAPICC* m_call;
    std::mutex m_lock;
    std::vector<int16_t> m_given;
    bool m_frameThisTick = false, m_began = false;
};

class AudioBaresip : public CallPeerFixture {
protected:
    void SetUp() override
    {
        if (!HaveProgram(kBaresip) || !HaveProgram(kSox))
            GTEST_SKIP() << "baresip or sox is not installed";
        CallPeerFixture::SetUp();
    }
    std::string Logs()
    {
        return "\nlines:\n" + lines.All() + "\nbaresip:\n" + ReadFile(dir.File("baresip.log")) + EngineLog();
    }
    CZVAudioControl* Audio() { return Channel(0)->GetAudioControl(); }

    // Channel 0 calls baresip, which plays its tone and hangs up at its end; atConnect runs as
    // soon as the call is connected. Returns when channel 0 is idle again and baresip is gone.
    void CallBaresip(const std::function<void()>& atConnect)
    {
        OnlyCodec(0);
        // Channel 0 sends nothing but what its audio control plays.
        ASSERT_NO_FATAL_FAILURE(StartPhone(0.0));
        ASSERT_TRUE(WriteWav(dir.File("tone.wav"), MakeTone(kPeerHz, kPeerDbfs, kPeerToneSeconds)));
        ASSERT_EQ(mkdir(dir.File("snd").c_str(), 0755), 0);
        const uint16_t bareSip = FreeBaresipSipPort(), bareRtp = FreeEvenUdpRun(4), control = FreeTcpPort();
        ASSERT_TRUE(bareSip && bareRtp && control);
        ASSERT_TRUE(WriteFile(dir.File("config"), BaresipConfig(bareSip, bareRtp, control, dir.File("tone.wav"),
                                                                 dir.File("snd"))));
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
        atConnect();
        ASSERT_FALSE(WaitLine(Line("Idle", 0), 40000).empty()) << Logs();
        ASSERT_TRUE(WaitStatus(0, ZV_CALL_IDLE, 10000)) << Logs();
        baresip.Wait(3000);  // let it close its files
        baresip.Stop();
    }

    CTempDir dir;
    CPeerProcess baresip;
    std::unique_ptr<RecordWatch> watch;
};

// PlayFile of a 1 kHz µ-law WAV made by sox: baresip decodes 1 kHz, and the play ends at the end
// of the file with reason 3.
TEST_F(AudioBaresip, PlayedSoxFileReachesItsDecoder)
{
    CPeerProcess sox;
    ASSERT_TRUE(sox.Start({kSox, "-n", "-r", "8000", "-c", "1", "-e", "u-law", dir.File("prompt.wav"), "synth", "3",
                           "sine", "1000", "vol", "0.3"},
                          dir.File("sox.log"), dir.Path()));
    ASSERT_EQ(sox.Wait(10000), 0) << ReadFile(dir.File("sox.log"));
    ASSERT_NO_FATAL_FAILURE(CallBaresip([&] {
        ASSERT_GE(Audio()->AddAudioFile(dir.File("prompt.wav").c_str(), 0), 0);
        ASSERT_EQ(Audio()->PlayFile(0, 0), 1) << Logs();
    }));
    EXPECT_EQ(WaitLine("AudioPlayDone DSP 0|CH " + std::to_string(Call(0)->GetChannelIndex()), 1000),
              "AudioPlayDone DSP 0|CH " + std::to_string(Call(0)->GetChannelIndex()) + "|Reason 3\n")
        << Logs();
    const std::vector<std::string> dec = FindFiles(dir.File("snd"), "-dec.wav");
    ASSERT_EQ(dec.size(), 1u) << Logs();
    std::vector<int16_t> decoded;
    int rate = 0;
    ASSERT_TRUE(ReadWav(dec[0], decoded, rate));
    ASSERT_EQ(rate, 8000);
    const CToneMeasure m = MeasureTone(decoded);
    ASSERT_TRUE(m.ok) << decoded.size() << " samples" << Logs();
    printf("played file at baresip: %.2f Hz %.2f dBFS steady over %.2f s\n", m.frequency, m.rmsDbfs,
           (double)m.samples / 8000.0);
    EXPECT_NEAR(m.frequency, 1000.0, 20.0) << Logs();
    EXPECT_GT((double)m.samples / 8000.0, 2.0) << "most of the 3 s file" << Logs();
}

// RecordFile of the call: baresip's 440 Hz, every tone frame the recorder was given, and a file
// of one frame for every tick of the media clock it ran (and for a frame that came after its tick
// had written silence); the hang-up finishes the recording. The wall clock of a busy machine
// plays no part: the ticks are counted inside the channel's media clock.
TEST_F(AudioBaresip, RecordingKeepsItsToneForTheCallsLength)
{
    ASSERT_NO_FATAL_FAILURE(CallBaresip([&] {
        watch = std::make_unique<RecordWatch>(Audio(), Call(0));
        ASSERT_TRUE(Channel(0)->GetDSP()->AddApp(watch.get()));
        ASSERT_EQ(Audio()->RecordFile(dir.File("call.wav").c_str(), 0), 1) << Logs();
    }));
    EXPECT_FALSE(WaitLine("AudioRecordDone DSP 0|CH " + std::to_string(Call(0)->GetChannelIndex()), 1000).empty())
        << Logs();
    ASSERT_TRUE(watch);
    Channel(0)->GetDSP()->RemoveApp(watch.get());
    std::vector<int16_t> recorded;
    ASSERT_TRUE(ReadULawWav(dir.File("call.wav"), recorded)) << Logs();
    const CToneMeasure m = MeasureTone(recorded);
    ASSERT_TRUE(m.ok) << recorded.size() << " samples" << Logs();
    const int fileFrames = (int)(recorded.size() / 160);
    const double fileSeconds = (double)recorded.size() / 8000.0, callSeconds = ConnectedSeconds(0);
    printf("recorded call: %.2f Hz %.2f dBFS steady over %.2f s; file %.3f s (%d frames), call %.3f s; "
           "recording ticks %d (%d connected, %d without a frame), connected ticks after it %d\n",
           m.frequency, m.rmsDbfs, (double)m.samples / 8000.0, fileSeconds, fileFrames, callSeconds, watch->ticks,
           watch->connectedTicks, watch->emptyTicks, watch->connectedAfter);
    EXPECT_NEAR(m.frequency, kPeerHz, 10.0) << Logs();
    // The recording ran until the hang-up ended it.
    EXPECT_EQ(watch->connectedAfter, 0) << Logs();
    // One frame a tick of the connected call: every frame the recorder was given, and silence for
    // a tick that found its queue empty; a frame that came after its tick had written silence is
    // written too. The call's first frames queue up while the recording warms up, so a tick that
    // brings no frame later (one lost on the way, on a busy machine) writes the next one waiting
    // and the file is a frame shorter than the ticks: at least the ticks that brought a frame. The
    // watch runs after the recorder in a tick: a start or a stop between the two moves its count by
    // one tick at either end.
    EXPECT_GE(fileFrames, watch->connectedTicks - watch->emptyTicks - 2) << Logs();
    EXPECT_LE(fileFrames, watch->ticks + watch->emptyTicks + 2) << Logs();
    // No frame of the tone the recorder was given is lost from the file: over a second of it.
    constexpr double kLoud = 1000;  // mean absolute level; the tone's is about 2090
    const int givenTone = LoudFrames(watch->Given(), kLoud), fileTone = LoudFrames(recorded, kLoud);
    EXPECT_GT(givenTone, 50) << Logs();
    EXPECT_GE(fileTone, givenTone - 1) << Logs();
    EXPECT_LE(fileTone, givenTone + 1) << Logs();
}

}  // namespace
