// Voice activity and the audio hooks of our calls with baresip on loopback: bursts of a 1 kHz tone
// (made by sox) and a spoken phrase (espeak-ng) that baresip plays are reported on and off within
// 100 ms of the edges our side hears (a burst cut where its packets stopped for the detector's
// hang-over is heard as two), also with the server's media coding µ-law; our own tone is
// reported as it goes out, and a sent-audio hook that silences frames silences what baresip hears.
#include <sys/stat.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVSIPMediaHooks.h"
#include "ZVSocketUtil.h"
#include "baresip_peer.h"
#include "call_peer_fixture.h"
#include "sip_peer_procs.h"

using namespace callpeer_test;

namespace {

const char* const kBaresip = "/usr/bin/baresip";
const char* const kSox = "/usr/bin/sox";
const char* const kEspeak = "/usr/bin/espeak-ng";

// What the environment's hooks saw, in the order the media thread handed it over: each received
// frame's level and each voice-activity report with the number of received frames before it; and
// at the end of each tick of channel 0's media clock, the number of frames received so far.
struct Seen {
    struct Report {
        int direction, verdict;
        size_t framesBefore;
    };
    std::mutex lock;
    std::vector<double> levels;
    std::vector<Report> reports;
    std::vector<size_t> ticks;
    int sentFrames = 0;
    double sentPeak = 0;
    bool silenceSent = false;

    static Seen& Get()
    {
        static Seen s;
        return s;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(lock);
        levels.clear();
        reports.clear();
        ticks.clear();
        sentFrames = 0;
        sentPeak = 0;
        silenceSent = false;
    }
    static double Level(const unsigned char* buffer, int length)
    {
        double sum = 0;
        const int n = length / 2;
        for (int i = 0; i < n; i++) {
            int16_t v;
            memcpy(&v, buffer + 2 * i, 2);
            sum += std::abs((int)v);
        }
        return n > 0 ? sum / n : 0;
    }
    static void Voice(int, int direction, int verdict, int, void*)
    {
        Seen& s = Get();
        std::lock_guard<std::mutex> g(s.lock);
        s.reports.push_back({direction, verdict, s.levels.size()});
    }
    static void Received(int, int, unsigned char* buffer, int length, int, int, const struct timespec*)
    {
        Seen& s = Get();
        std::lock_guard<std::mutex> g(s.lock);
        s.levels.push_back(Level(buffer, length));
    }
    void Tick()
    {
        std::lock_guard<std::mutex> g(lock);
        ticks.push_back(levels.size());
    }
    static void Sent(int, int, unsigned char* buffer, int length, int, int, const struct timespec*)
    {
        Seen& s = Get();
        std::lock_guard<std::mutex> g(s.lock);
        s.sentFrames++;
        const double level = Level(buffer, length);
        s.sentPeak = level > s.sentPeak ? level : s.sentPeak;
        if (s.silenceSent)
            memset(buffer, 0, (size_t)(length > 0 ? length : 0));
    }
};

// Marks the end of every tick of the channel's media clock in what the hooks saw.
class TickMarker : public CZVDSPApp {
public:
    void OnTick(DWORD, const BYTE*, int) override { Seen::Get().Tick(); }
};

constexpr double kLoud = 1000, kQuiet = 200;

// Frames where the received level crosses from quiet to loud (rising) or back (falling): the
// bursts the peer played.
std::vector<size_t> Edges(const std::vector<double>& levels, bool rising)
{
    std::vector<size_t> out;
    bool loud = false;
    for (size_t i = 0; i < levels.size(); i++) {
        if (!loud && levels[i] > kLoud) {
            loud = true;
            if (rising)
                out.push_back(i);
        } else if (loud && levels[i] < kQuiet) {
            loud = false;
            if (!rising)
                out.push_back(i);
        }
    }
    return out;
}

// The edges our side heard, tick by tick of its media clock: the levels of the frames each tick
// brought, and as silence a run of ticks without a frame as long as the voice detector's hang-over
// (the peer's packets held back, on a busy machine). Such a run inside a burst is heard as the
// burst ending, and its next frame as a new one starting.
struct HeardEdges {
    std::vector<size_t> rising, falling;
    int gaps = 0;  // bursts cut by a run of ticks without audio
};
HeardEdges EdgesHeard(const std::vector<double>& levels, const std::vector<size_t>& ticks)
{
    HeardEdges out;
    bool loud = false;
    size_t next = 0;
    int empty = 0;
    auto frames = [&](size_t upTo) {
        for (; next < upTo && next < levels.size(); next++) {
            if (!loud && levels[next] > kLoud) {
                loud = true;
                out.rising.push_back(next);
            } else if (loud && levels[next] < kQuiet) {
                loud = false;
                out.falling.push_back(next);
            }
        }
    };
    for (size_t received : ticks) {
        if (received == next) {
            if (++empty == CZVSIPAPICC::kVADHangover && loud) {
                loud = false;
                out.falling.push_back(next);
                out.gaps++;
            }
            continue;
        }
        empty = 0;
        frames(received);
    }
    frames(levels.size());
    return out;
}

class VADBaresip : public CallPeerFixture, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        if (!HaveProgram(kBaresip) || !HaveProgram(kSox))
            GTEST_SKIP() << "baresip or sox is not installed";
        Seen::Get().Clear();
        const ZVSIPMediaHooks hooks{nullptr, Seen::Voice, Seen::Received, Seen::Sent};
        ZVSIPSetMediaHooks(&hooks);
        CallPeerFixture::SetUp();
    }
    void TearDown() override
    {
        baresip.Stop();
        events.Stop();
        if (server)
            server->m_mediaFormat[0] = ZV_CODING_LINEAR_ALT;
        CallPeerFixture::TearDown();
        ZVSIPSetMediaHooks(nullptr);
    }
    std::string Logs() { return "\nbaresip:\n" + ReadFile(dir.File("baresip.log")) + EngineLog(); }
    bool Sox(std::vector<std::string> args, const std::string& tag)
    {
        args.insert(args.begin(), kSox);
        CPeerProcess p;
        return p.Start(args, dir.File("sox_" + tag + ".log"), dir.Path()) && p.Wait(20000) == 0;
    }
    // Three 1 s bursts of 1 kHz (whole cycles in every 20 ms frame) with 1 s gaps, after 0.5 s of
    // silence.
    std::string Bursts()
    {
        const std::vector<std::string> fmt = {"-r", "8000", "-b", "16", "-c", "1"};
        auto make = [&](const std::string& name, std::vector<std::string> effect) {
            std::vector<std::string> args = {"-n"};
            args.insert(args.end(), fmt.begin(), fmt.end());
            args.push_back(dir.File(name));
            args.insert(args.end(), effect.begin(), effect.end());
            return Sox(args, name);
        };
        if (!make("lead.wav", {"trim", "0.0", "0.5"}) || !make("gap.wav", {"trim", "0.0", "1.0"}) ||
            !make("burst.wav", {"synth", "1.0", "sine", "1000", "vol", "0.25"}))
            return "";
        std::vector<std::string> join = {"--combine", "concatenate", dir.File("lead.wav")};
        for (int i = 0; i < 3; i++) {
            join.push_back(dir.File("burst.wav"));
            join.push_back(dir.File("gap.wav"));
        }
        join.push_back(dir.File("bursts.wav"));
        return Sox(join, "join") ? dir.File("bursts.wav") : "";
    }
    // Our channel 0 calls baresip, which answers and plays source (hanging up when it ends).
    void CallBaresip(const std::string& source, int coding, double ourToneSeconds)
    {
        OnlyCodec(0);
        ASSERT_NO_FATAL_FAILURE(StartPhone(ourToneSeconds));
        ASSERT_TRUE(Channel(0)->GetDSP()->AddApp(&ticks));
        server->m_mediaFormat[0] = coding;
        ASSERT_EQ(mkdir(dir.File("snd").c_str(), 0755), 0);
        const uint16_t sip = FreeBaresipSipPort(), rtp = FreeEvenUdpRun(4), control = FreeTcpPort();
        ASSERT_TRUE(sip && rtp && control);
        ASSERT_TRUE(WriteFile(dir.File("config"), BaresipConfig(sip, rtp, control, source, dir.File("snd"))));
        ASSERT_TRUE(WriteFile(dir.File("accounts"),
                              "<sip:peer@127.0.0.1>;regint=0;audio_codecs=PCMU/8000/1;answermode=auto\n"));
        ASSERT_TRUE(baresip.Start({kBaresip, "-f", dir.Path(), "-t", "60"}, dir.File("baresip.log"), dir.Path()));
        events.Start(control);
        const uint64_t begin = ZVMonotonicMs();
        while (ZVIsUdpPortFree(sip, "127.0.0.1") && ZVMonotonicMs() - begin < 20000)
            ZVSleep(20);
        {
            ZVAPI::CMutexLock lock(Call(0)->GetChannelMutex());
            ASSERT_EQ(Call(0)->MakeCall("", ("sip:peer@127.0.0.1:" + std::to_string(sip)).c_str()), 1) << Logs();
        }
        ASSERT_FALSE(WaitLine("Connected CH ", 30000).empty()) << Logs();
    }
    void WaitIdle()
    {
        EXPECT_FALSE(WaitLine(Line("Idle", 0), 30000).empty()) << Logs();
        baresip.Wait(3000);
        baresip.Stop();
        events.Stop();
    }

    CTempDir dir;
    CPeerProcess baresip;
    CControlListener events;
    TickMarker ticks;
};

TEST_P(VADBaresip, ItsBurstsAreReportedAtTheEdgesWeHear)
{
    Key("zvsrv.sip.on.in.vad", "1", "0");
    Key("zvsrv.sip.on.rtp.packet", "3", "0");
    const std::string bursts = Bursts();
    ASSERT_FALSE(bursts.empty());
    ASSERT_NO_FATAL_FAILURE(CallBaresip(bursts, GetParam(), 0.0));
    WaitIdle();
    Seen& s = Seen::Get();
    std::lock_guard<std::mutex> g(s.lock);
    // The peer played its three bursts; what we heard of them may be cut where its packets
    // stopped for a while.
    ASSERT_EQ(Edges(s.levels, true).size(), 3u) << Logs();
    ASSERT_EQ(Edges(s.levels, false).size(), 3u) << Logs();
    const HeardEdges heard = EdgesHeard(s.levels, s.ticks);
    const size_t n = heard.rising.size();
    ASSERT_EQ(heard.falling.size(), n) << Logs();
    if (heard.gaps > 0)
        printf("%d of the bursts heard were cut by ticks without audio\n", heard.gaps);
    std::vector<Seen::Report> on, beep, off;
    for (const Seen::Report& r : s.reports) {
        if (r.direction != 1)
            continue;
        // The beep's report follows its burst's "on" report.
        (r.verdict == 0 ? off : (on.size() > beep.size() && r.verdict == 2) ? beep : on).push_back(r);
    }
    std::string reports;
    for (const Seen::Report& r : s.reports)
        reports += " " + std::to_string(r.direction) + ":" + std::to_string(r.verdict) + "@" +
                   std::to_string(r.framesBefore);
    // Each of the peer's bursts is reported; a run of ticks without a frame that cut a burst is
    // reported as its own burst unless the jitter buffer still had frames to bridge it, so the
    // count lies between the peer's bursts and the bursts heard with their cuts.
    EXPECT_GE(on.size(), 3u) << "reports" << reports << Logs();
    EXPECT_LE(on.size(), n) << "reports" << reports << Logs();
    EXPECT_EQ(beep.size(), on.size()) << "reports" << reports << Logs();
    EXPECT_EQ(off.size(), on.size()) << "reports" << reports << Logs();
    // Frames of 20 ms: a report within five frames after an edge heard is within 100 ms of it.
    auto nearEdge = [](size_t frame, const std::vector<size_t>& edges) {
        for (size_t e : edges)
            if (frame >= e && frame <= e + 5)
                return true;
        return false;
    };
    for (const Seen::Report& r : on)
        EXPECT_TRUE(nearEdge(r.framesBefore, heard.rising)) << r.framesBefore << reports;
    for (const Seen::Report& r : beep)
        EXPECT_TRUE(nearEdge(r.framesBefore, heard.rising)) << r.framesBefore << reports;
    for (const Seen::Report& r : off)
        EXPECT_TRUE(nearEdge(r.framesBefore, heard.falling)) << r.framesBefore << reports;
}

TEST_P(VADBaresip, ItsSpeechIsVoiceNotABeep)
{
    if (!HaveProgram(kEspeak))
        GTEST_SKIP() << "espeak-ng is not installed";
    Key("zvsrv.sip.on.in.vad", "1", "0");
    CPeerProcess speak;
    ASSERT_TRUE(speak.Start({kEspeak, "-w", dir.File("speech22k.wav"), "one two three, testing the voice detector"},
                            dir.File("espeak.log"), dir.Path()) &&
                speak.Wait(20000) == 0);
    ASSERT_TRUE(Sox({dir.File("speech22k.wav"), "-r", "8000", "-b", "16", "-c", "1", dir.File("speech.wav"), "pad",
                     "0.5", "1.0"},
                    "speech"));
    ASSERT_NO_FATAL_FAILURE(CallBaresip(dir.File("speech.wav"), GetParam(), 0.0));
    WaitIdle();
    Seen& s = Seen::Get();
    std::lock_guard<std::mutex> g(s.lock);
    int voice = 0, offs = 0;
    for (const Seen::Report& r : s.reports) {
        if (r.direction != 1)
            continue;
        voice += r.verdict == 1 ? 1 : 0;
        offs += r.verdict == 0 ? 1 : 0;
    }
    EXPECT_GE(voice, 1) << Logs();
    EXPECT_GE(offs, 1) << Logs();
    ASSERT_FALSE(s.reports.empty());
    EXPECT_EQ(s.reports.front().verdict, 1) << Logs();
}

// Our tone goes out with outgoing voice activity on: reported on once and off once it ends, and
// only its frames (and the two judged after it) are sent.
TEST_P(VADBaresip, OurToneIsReportedAndOnlyItIsSent)
{
    Key("zvsrv.sip.on.out.vad", "1", "0");
    Key("zvsrv.sip.on.rtp.packet", "3", "0");
    const std::string quiet = dir.File("quiet.wav");
    ASSERT_TRUE(Sox({"-n", "-r", "8000", "-b", "16", "-c", "1", quiet, "trim", "0.0", "4.0"}, "quiet"));
    ASSERT_NO_FATAL_FAILURE(CallBaresip(quiet, GetParam(), 1.5));
    WaitIdle();
    Seen& s = Seen::Get();
    std::lock_guard<std::mutex> g(s.lock);
    std::vector<int> verdicts;
    for (const Seen::Report& r : s.reports)
        if (r.direction == 0)
            verdicts.push_back(r.verdict);
    ASSERT_EQ(verdicts.size(), 2u) << Logs();
    EXPECT_NE(verdicts[0], 0);
    EXPECT_EQ(verdicts[1], 0);
    // 1.5 s of tone is 75 frames; the call lasted about 4 s (200 frames).
    EXPECT_GE(s.sentFrames, 65) << Logs();
    EXPECT_LE(s.sentFrames, 80) << Logs();
}

// A sent-audio hook that writes silence over every frame: baresip hears silence where our tone
// went out.
TEST_P(VADBaresip, ASilencingSentHookSilencesWhatItHears)
{
    Key("zvsrv.sip.on.rtp.packet", "3", "0");
    Seen::Get().silenceSent = true;
    const std::string quiet = dir.File("quiet.wav");
    ASSERT_TRUE(Sox({"-n", "-r", "8000", "-b", "16", "-c", "1", quiet, "trim", "0.0", "3.0"}, "quiet"));
    ASSERT_NO_FATAL_FAILURE(CallBaresip(quiet, GetParam(), 3.0));
    WaitIdle();
    {
        Seen& s = Seen::Get();
        std::lock_guard<std::mutex> g(s.lock);
        EXPECT_GT(s.sentPeak, 1000.0) << "our tone reached the hook";
    }
    std::vector<std::string> dec = FindFiles(dir.File("snd"), "-dec.wav");
    ASSERT_EQ(dec.size(), 1u) << Logs();
    std::vector<int16_t> decoded;
    int rate = 0;
    ASSERT_TRUE(ReadWav(dec[0], decoded, rate));
    ASSERT_GT(decoded.size(), 8000u) << Logs();
    int peak = 0;
    for (int16_t v : decoded)
        peak = std::abs((int)v) > peak ? std::abs((int)v) : peak;
    EXPECT_LT(peak, 64) << Logs();
}

INSTANTIATE_TEST_SUITE_P(LineCoding, VADBaresip, ::testing::Values(ZV_CODING_LINEAR_ALT, ZV_CODING_ULAW),
                         [](const auto& info) { return info.param == ZV_CODING_ULAW ? "ULaw" : "Linear"; });

}  // namespace
