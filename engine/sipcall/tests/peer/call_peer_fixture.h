// Calls of the engine's real SIP server against real peers: the server with its one SIP board of
// two channels, whose span thread ticks the channels' DSPs as in the running engine; each channel
// plays our tone (1 kHz at -13 dBFS) into its DSP's output pipe while its call is connected and
// records what the call decodes. The peers send 440 Hz at -23 dBFS. The event lines are captured.
#pragma once
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ZVCallState.h"
#include "ZVLog.h"
#include "ZVChannel.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPChannel.h"
#include "ZVServer.h"
#include "dsp_frame_apps.h"
#include "peer_util.h"
#include "sip_peer_procs.h"
#include "sipserver_fixture.h"
#include "zvtick.h"

namespace callpeer_test {

// How often text stands in log.
inline int Occurrences(const std::string& log, const std::string& text)
{
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        n++;
    return n;
}

using namespace ZVPeer;

constexpr double kOurHz = 1000.0, kOurDbfs = -13.0;
constexpr double kPeerHz = 440.0, kPeerDbfs = -23.0;

// How close a tone must come back through a codec: G.711 within 1 Hz and 0.3 dB, the others
// within 1 % and 2 dB; steady over 80 % of the time it was played.
struct ToneLimits {
    double hzPercent;  // 0: within 1 Hz
    double dB;
};
inline ToneLimits LimitsFor(int codec)
{
    return codec == 0 || codec == 8 ? ToneLimits{0.0, 0.3} : ToneLimits{1.0, 2.0};
}
constexpr double kSteadyShare = 0.8;

// What one channel plays and hears.
struct ChannelAudio {
    ChannelAudio(CZVSIPAPICC* cc, double seconds)
        : feeder(MakeTone(kOurHz, kOurDbfs, seconds), [cc] { return cc->GetCallStatus() == ZV_CALL_CONNECTED; })
    {
    }
    dsp_test::FrameTap tap;
    dsp_test::FrameFeeder feeder;
};

class CallPeerFixture : public sipserver_test::ServerFixture {
protected:
    void TearDown() override
    {
        StopServer();
        ZVLogClose();
        ZVLogSetConsoleEcho(true);
        audio.clear();
        for (const auto& [key, value] : m_restore)
            sipserver_test::SetKey(key.c_str(), value);
        m_restore.clear();
        ZVClearNetCmdServer();
        ServerFixture::TearDown();
    }

    // A configuration key for this test only: restoreTo (its default) afterwards.
    void Key(const std::string& key, const std::string& value, const std::string& restoreTo)
    {
        sipserver_test::SetKey(key.c_str(), value);
        m_restore.emplace_back(key, restoreTo);
    }
    // Only codec in offers and answers.
    void OnlyCodec(int codec) { Key("zvsrv.sip.prefered.codec", std::to_string(codec), "102,104,103,3,0,8"); }

    // The server with its two channels, each playing toneSeconds of our tone once connected.
    void StartPhone(double toneSeconds = 3.0)
    {
        sipserver_test::SetKey("zvsrv.sip.rtp.poll", "1");
        // The channels' RTP ports (four each) in a run free now: other tests, and other
        // engines, run beside this one.
        const uint16_t rtp = FreeEvenUdpRun(4 * 2);
        ASSERT_NE(rtp, 0);
        Key("zvsrv.sip.rtpstartrange", std::to_string(rtp), "28400");
        Key("zvsrv.sip.rtpendrange", std::to_string(rtp + 4 * 2 - 1), "30000");
        // The log goes to a file only: a failure prints its tail.
        ZVLogSetConsoleEcho(false);
        ZVLogOpen(m_logDir.File("engine.log").c_str(), 4, 50000000);
        // Call lines are written only while a command peer is set.
        ZVSetNetCmdServer("127.0.0.1", 0, 0);
        StartServer();
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(server->GetChannelCount(), 2);
        for (int i = 0; i < 2; i++) {
            CZVSIPAPICC* cc = Call(i);
            ASSERT_NE(cc, nullptr);
            audio.push_back(std::make_unique<ChannelAudio>(cc, toneSeconds));
            ASSERT_TRUE(Channel(i)->GetDSP()->AddApp(&audio.back()->tap));
            ASSERT_TRUE(Channel(i)->GetDSP()->AddApp(&audio.back()->feeder));
        }
        // Every channel idle: ready for calls both ways. Call lines from here on are the test's.
        for (int i = 0; i < 2; i++)
            ASSERT_TRUE(WaitStatus(i, ZV_CALL_IDLE, 10000)) << "channel " << i << " " << Call(i)->GetCallStatus();
        const uint64_t begin = ZVMonotonicMs();
        while (lines.CountPrefix("Idle CH ") < 2 && ZVMonotonicMs() - begin < 10000)
            ZVSleep(10);
        ready = lines.Mark();
    }
    // The first line of this test's calls beginning with prefix, waited for up to ms; "" when none.
    std::string WaitLine(const std::string& prefix, int ms = 30000) { return lines.WaitForPrefix(prefix, ms, ready); }

    CZVSIPAPIChan* Channel(int i) { return dynamic_cast<CZVSIPAPIChan*>(server->GetChannelByIndex(i)); }
    CZVSIPAPICC* Call(int i)
    {
        CZVSIPAPIChan* ch = Channel(i);
        return ch ? ch->GetSIPCallControl() : nullptr;
    }
    // The start of channel i's event lines ("Connected CH 0").
    std::string Line(const char* what, int i)
    {
        return std::string(what) + " CH " + std::to_string(Call(i)->GetChannelIndex());
    }

    bool WaitStatus(int i, int status, int ms = 30000)
    {
        const uint64_t begin = ZVMonotonicMs();
        while (Call(i)->GetCallStatus() != status) {
            if (ZVMonotonicMs() - begin > (uint64_t)ms)
                return false;
            ZVSleep(10);
        }
        return true;
    }
    // The whole of channel i's call: from its Connected line to its Idle line, in seconds; 0 when
    // either is missing.
    double ConnectedSeconds(int i)
    {
        const uint64_t from = lines.TimeOfPrefix(Line("Connected", i), ready),
                       to = lines.TimeOfPrefix(Line("Idle", i), ready);
        return from && to > from ? (double)(to - from) / 1000.0 : 0.0;
    }
    // Waits until channel i heard frames more frames than now (what is on its way arrives).
    bool HearMore(int i, int frames, int ms = 20000)
    {
        const int target = audio[(size_t)i]->tap.Frames() + frames;
        const uint64_t begin = ZVMonotonicMs();
        while (audio[(size_t)i]->tap.Frames() < target) {
            if (ZVMonotonicMs() - begin > (uint64_t)ms)
                return false;
            ZVSleep(10);
        }
        return true;
    }
    // Our tone on channel i has played out.
    bool WaitTonePlayed(int i, int ms = 30000)
    {
        const uint64_t begin = ZVMonotonicMs();
        while (!audio[(size_t)i]->feeder.Done()) {
            if (ZVMonotonicMs() - begin > (uint64_t)ms)
                return false;
            ZVSleep(10);
        }
        return true;
    }
    double PlayedSeconds(int i) { return (double)audio[(size_t)i]->feeder.Played() / 8000.0; }
    std::vector<int16_t> Heard(int i) { return audio[(size_t)i]->tap.Samples(); }

    // The tone in samples at hz and dBFS within limits, steady over 80 % of playedSeconds.
    void CheckTone(const std::vector<int16_t>& samples, double hz, double dBFS, ToneLimits limits,
                   double playedSeconds, const std::string& what, const std::string& logs)
    {
        SCOPED_TRACE(what);
        const CToneMeasure m = MeasureTone(samples);
        ASSERT_TRUE(m.ok) << samples.size() << " samples\n" << logs;
        printf("%s: %.2f Hz %.2f dBFS steady over %.2f s of %.2f s played\n", what.c_str(), m.frequency, m.rmsDbfs,
               (double)m.samples / 8000.0, playedSeconds);
        EXPECT_NEAR(m.frequency, hz, limits.hzPercent > 0 ? hz * limits.hzPercent / 100.0 : 1.0) << logs;
        EXPECT_NEAR(m.rmsDbfs, dBFS, limits.dB) << logs;
        EXPECT_GT(playedSeconds, 1.0) << logs;
        EXPECT_GE((double)m.samples, kSteadyShare * playedSeconds * 8000.0) << logs;
    }

    // The last lines of the engine's log.
    std::string EngineLog(size_t lastLines = 150)
    {
        const std::string log = ReadFile(m_logDir.File("engine.log"));
        size_t from = log.size();
        for (size_t n = 0; n <= lastLines && from > 0; n++) {
            const size_t at = log.rfind('\n', from - 1);
            if (at == std::string::npos) {
                from = 0;
                break;
            }
            from = at;
        }
        return "\nengine log:\n" + log.substr(from);
    }

    std::vector<std::unique_ptr<ChannelAudio>> audio;
    size_t ready = 0;  // the lines before the phone was ready

private:
    CTempDir m_logDir;
    std::vector<std::pair<std::string, std::string>> m_restore;
};

// The fixture with sipps of the test's own, stopped with it; their logs beside the engine's.
class CallSippFixture : public CallPeerFixture {
protected:
    void SetUp() override
    {
        if (!HaveProgram(CSippRuns::kSipp))
            GTEST_SKIP() << "sipp is not installed";
        CallPeerFixture::SetUp();
    }
    void TearDown() override
    {
        sipps.StopAll();
        CallPeerFixture::TearDown();
    }
    std::string Logs() { return "\nlines:\n" + lines.All() + sipps.Logs() + EngineLog(); }

    CTempDir dir;
    CSippRuns sipps{dir};
};

}  // namespace callpeer_test
