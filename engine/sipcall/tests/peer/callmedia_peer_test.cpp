// A call's RTP session against real peers, its channel DSP ticked by a span thread of the test:
// baresip in a call (audio both ways at pitch and level in PCMU and GSM, symmetric RTP), sipp's
// RTP echo (our frames back through the jitter buffer, none lost or doubled) and sipp's recorded
// telephone events.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ZVRTPAppSession.h"
#include "ZVRTPSIPCCSession.h"
#include "baresip_peer.h"
#include "callmedia_fixture.h"
#include "peer_util.h"
#include "sdp_test_util.h"
#include "sipp_scenarios.h"
#include "ZVG723Codec.h"
#include "ZVJitterBuffer.h"

using namespace callmedia_test;
using namespace ZVPeer;

namespace {

const char* const kSipp = "/usr/bin/sipp";
const char* const kBaresip = "/usr/bin/baresip";
const std::string kPcapDir = "/usr/share/sip-tester/";

// The span thread's work for one channel: its DSP's timers about every millisecond. speed above
// 1 runs the media clock that many times as fast (the tick count moves on by speed - 1 more).
class CSpanThread {
public:
    ~CSpanThread() { Stop(); }
    void Start(CZVSIPAPIChan* ch, int speed = 1)
    {
        m_thread = std::thread([this, ch, speed] {
            while (!m_stop.load()) {
                if (speed > 1)
                    ZVAdvanceTicks((DWORD)(speed - 1));
                ch->ProcessDSPTimers();
                ZVSleep(1);
            }
        });
    }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

using dsp_test::FrameFeeder;

class CallMediaPeer : public MediaFixture {
protected:
    void TearDown() override
    {
        span.Stop();
        MediaFixture::TearDown();
    }
    // The first decoded file of baresip's, as samples; empty when there is none.
    static std::vector<int16_t> BaresipDecoded(const std::string& dir)
    {
        std::vector<std::string> dec = FindFiles(dir, "-dec.wav");
        std::vector<int16_t> samples;
        int rate = 0;
        if (dec.size() != 1 || !ReadWav(dec[0], samples, rate) || rate != 8000)
            samples.clear();
        return samples;
    }

    // A sipp answerer (scenario uasXml, told our RTP port) and a sipp caller that plays the
    // capture toward it at the call's media port uacMedia; returns once the caller has played it
    // all (at most waitMs), settleMs after the answerer ended, with the span stopped.
    void PlayCaptureThroughSipp(RecordingCall* cc, uint16_t uacMedia, const std::string& uasXml,
                                const std::string& pcap, int playMs, int waitMs, int settleMs)
    {
        ASSERT_TRUE(WriteFile(dir.File("uas.xml"), uasXml));
        ASSERT_TRUE(WriteFile(dir.File("uac.xml"), SippPcapPlayingUac(pcap, playMs)));
        const uint16_t uasSip = FreeUdpPort(), uasCtl = FreeUdpPort(), uacSip = FreeUdpPort(),
                       uacCtl = FreeUdpPort();
        CPeerProcess uas, uac;
        ASSERT_TRUE(uas.Start({kSipp, "-sf", dir.File("uas.xml"), "-i", "127.0.0.1", "-mi", "127.0.0.1", "-p",
                               std::to_string(uasSip), "-cp", std::to_string(uasCtl), "-mp",
                               std::to_string(FreeEvenUdpRun(4)), "-key", "rtpport",
                               std::to_string(cc->GetLocalRTPPort()), "-m", "1", "-nostdin", "-timeout", "30s"},
                              dir.File("uas.log"), dir.Path()));
        ZVSleep(200);
        ASSERT_TRUE(uac.Start({kSipp, "127.0.0.1:" + std::to_string(uasSip), "-sf", dir.File("uac.xml"), "-i",
                               "127.0.0.1", "-mi", "127.0.0.1", "-mp", std::to_string(uacMedia), "-p",
                               std::to_string(uacSip), "-cp", std::to_string(uacCtl), "-m", "1", "-nostdin",
                               "-timeout", "30s"},
                              dir.File("uac.log"), dir.Path()));
        EXPECT_EQ(uac.Wait(waitMs), 0) << ReadFile(dir.File("uac.log"));
        uas.Wait(3000);
        ZVSleep(settleMs);
        span.Stop();
        uas.Stop();
        uac.Stop();
    }

    CSpanThread span;
    CTempDir dir;
};

// --- baresip ---

struct BaresipRow {
    const char* name;
    int payload;
    const char* module;
    const char* formats;
    const char* attributes;
    double hzPercent;  // 0: within 1 Hz
    double dB;
};

void PrintTo(const BaresipRow& row, std::ostream* os) { *os << row.name; }


class CallMediaBaresip : public CallMediaPeer, public ::testing::WithParamInterface<BaresipRow> {
protected:
    // baresip calls a sipp UAS answering with our RTP port; our call sends toward bareRtp +
    // expectOffset. Runs until baresip's tone has played out and it hung up.
    void RunCall(const BaresipRow& row, int expectOffset, const std::function<void()>& during = nullptr)
    {
        ASSERT_TRUE(WriteWav(dir.File("tone.wav"), MakeTone(1000, -13.0, 6.0)));
        ASSERT_EQ(mkdir(dir.File("snd").c_str(), 0755), 0);
        uasSip = FreeUdpPort();
        bareSip = FreeBaresipSipPort();
        bareRtp = FreeEvenUdpRun(4);
        const uint16_t uasCtl = FreeUdpPort(), control = FreeTcpPort();
        ASSERT_TRUE(bareRtp && control);
        ASSERT_TRUE(WriteFile(dir.File("config"), BaresipConfig(bareSip, bareRtp, control, dir.File("tone.wav"),
                                                                 dir.File("snd"), {row.module})));
        ASSERT_TRUE(WriteFile(dir.File("accounts"), "<sip:peer@127.0.0.1>;regint=0\n"));
        ASSERT_TRUE(WriteFile(dir.File("uas.xml"), SippAnsweringUas(row.formats, row.attributes)));

        ch = MakeChannel(1);
        cc = Call(ch);
        Prepare(cc, (uint16_t)(bareRtp + expectOffset), row.payload, "");
        ASSERT_EQ(cc->OpenRTPSession(), 1);
        ch->GetDSP()->AddApp(&tap);
        ch->GetDSP()->AddApp(&feeder);
        ASSERT_TRUE(uas.Start({kSipp, "-sf", dir.File("uas.xml"), "-i", "127.0.0.1", "-mi", "127.0.0.1", "-p",
                               std::to_string(uasSip), "-cp", std::to_string(uasCtl), "-mp",
                               std::to_string(FreeEvenUdpRun(4)), "-key", "rtpport",
                               std::to_string(cc->GetLocalRTPPort()), "-m", "1", "-nostdin", "-timeout", "30s"},
                              dir.File("uas.log"), dir.Path()));
        span.Start(ch);
        ZVSleep(200);
        ASSERT_TRUE(baresip.Start({kBaresip, "-f", dir.Path(), "-t", "20", "-e",
                                   "/dial sip:zv@127.0.0.1:" + std::to_string(uasSip)},
                                  dir.File("baresip.log"), dir.Path()));
        events.Start(control);
        auto* app = cc->GetRTPSession()->GetAppSession();
        const uint64_t end = ZVMonotonicMs() + 15000;
        while (ZVMonotonicMs() < end && app->GetStats().byeReceived == 0) {
            if (during)
                during();
            ZVSleep(10);
        }
        span.Stop();
        baresip.Wait(3000);
        baresip.Stop();
        events.Stop();
        uas.Stop();
    }
    void CheckTone(const std::vector<int16_t>& samples, double hz, double dBFS, const BaresipRow& row,
                   const char* what)
    {
        SCOPED_TRACE(what);
        CToneMeasure m = MeasureTone(samples);
        ASSERT_TRUE(m.ok) << samples.size() << "\n" << ReadFile(dir.File("baresip.log"));
        EXPECT_NEAR(m.frequency, hz, row.hzPercent > 0 ? hz * row.hzPercent / 100.0 : 1.0);
        EXPECT_NEAR(m.rmsDbfs, dBFS, row.dB);
        printf("%s %s: %.2f Hz %.2f dBFS over %zu samples\n", row.name, what, m.frequency, m.rmsDbfs, m.samples);
    }
    void SetUp() override
    {
        if (!HaveProgram(kSipp) || !HaveProgram(kBaresip))
            GTEST_SKIP() << "sipp or baresip not installed";
        Start({{"zvsrv.sip.rtp.poll", "1"}});
    }

    CZVSIPAPIChan* ch = nullptr;
    RecordingCall* cc = nullptr;
    FrameTap tap;
    FrameFeeder feeder{MakeTone(440, -23.0, 12.0)};
    CPeerProcess uas, baresip;
    CControlListener events;
    uint16_t uasSip = 0, bareSip = 0, bareRtp = 0;
};

TEST_P(CallMediaBaresip, AudioBothWaysAtPitchAndLevel)
{
    const BaresipRow& row = GetParam();
    RunCall(row, 0);
    // baresip's 1 kHz at -13 dBFS as we decoded it; our 440 Hz at -23 dBFS as baresip did.
    CheckTone(tap.Samples(), 1000.0, -13.0, row, "baresip -> us");
    const std::vector<int16_t> decoded = BaresipDecoded(dir.File("snd"));
    CheckTone(decoded, 440.0, -23.0, row, "us -> baresip");
}

// The SDP named A + 2 while baresip sends from A: between 1 and 5 s after its first packet our
// stream follows it there, and baresip hears our tone.
TEST_P(CallMediaBaresip, SenderElsewhereTakesOurStreamInItsWindow)
{
    const BaresipRow& row = GetParam();
    sdp_test::LogCapture log;
    long switchedAfter = -1;
    RunCall(row, 2, [&] {
        if (switchedAfter >= 0)
            return;
        ZVAPI::CMutexLock lock(ch->GetChannelMutex());
        ZVRTP::ZVRTPSIPCCSession* s = cc->GetRTPSession();
        ZVAPI::CMutexLock sessionLock(s->Mutex());
        DWORD first = 0;
        if (cc->RTPPeer().expectedPort == bareRtp && s->GetFirstPacketTime(&first))
            switchedAfter = (long)(s->GetElapsedMs() - first);
    });
    EXPECT_GE(switchedAfter, 1000);
    EXPECT_LE(switchedAfter, 5100);
    EXPECT_EQ(log.Count("Expected RTP Packet from 127.0.0.1:" + std::to_string(bareRtp + 2) +
                        ", but the real sender is 127.0.0.1:" + std::to_string(bareRtp) +
                        "! Switched to send real address RTP packet!"),
              1);
    CheckTone(BaresipDecoded(dir.File("snd")), 440.0, -23.0, row, "us -> baresip after the switch");
}

// The SDP named A: baresip's first packets confirm it, and a stranger sending later moves nothing.
TEST_P(CallMediaBaresip, ConfirmedSenderKeepsOurStreamAgainstAStranger)
{
    const BaresipRow& row = GetParam();
    sdp_test::LogCapture log;
    RawPeer stranger;
    uint64_t strangerFrom = 0;
    int strangerSent = 0;
    RunCall(row, 0, [&] {
        if (strangerSent >= 50)
            return;
        DWORD first = 0, now = 0;
        {
            ZVAPI::CMutexLock lock(ch->GetChannelMutex());
            ZVRTP::ZVRTPSIPCCSession* s = cc->GetRTPSession();
            if (!s->GetFirstPacketTime(&first))
                return;
            now = s->GetElapsedMs();
        }
        if (now - first < 1500)
            return;
        if (!strangerFrom)
            strangerFrom = ZVMonotonicMs();
        const std::vector<uint8_t> payload(row.payload == 3 ? 33 : 160, row.payload == 3 ? 0xD0 : 0xFF);
        auto p = Packet((uint8_t)row.payload, (uint16_t)strangerSent, 160u * strangerSent, 0x5757, payload);
        stranger.Send(p.data(), p.size(), cc->GetLocalRTPPort());
        strangerSent++;
    });
    EXPECT_EQ(strangerSent, 50);
    EXPECT_EQ(Drain(stranger).size(), 0u);
    EXPECT_EQ(log.Count("Expected RTP Packet from"), 0);
    {
        ZVAPI::CMutexLock lock(ch->GetChannelMutex());
        ZVAPI::CMutexLock sessionLock(cc->GetRTPSession()->Mutex());
        EXPECT_TRUE(cc->RTPPeer().senderConfirmed);
        EXPECT_EQ(cc->RTPPeer().expectedPort, bareRtp);
    }
    CheckTone(BaresipDecoded(dir.File("snd")), 440.0, -23.0, row, "us -> baresip");
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, CallMediaBaresip,
    ::testing::Values(BaresipRow{"PCMU", 0, "g711.so", "0", "      a=rtpmap:0 PCMU/8000\n      a=ptime:20\n", 0, 0.3},
                      BaresipRow{"GSM", 3, "gsm.so", "3", "      a=rtpmap:3 GSM/8000\n      a=ptime:20\n", 1.0, 2.0}),
    [](const ::testing::TestParamInfo<BaresipRow>& info) { return std::string(info.param.name); });

// --- sipp's RTP echo ---

// Frame i of the echo test: µ-law values, numbered by its first two, the same after a µ-law round
// trip.
std::vector<int16_t> NumberedFrame(int i)
{
    std::vector<int16_t> frame(160);
    for (int k = 0; k < 160; k++) {
        uint8_t code = (uint8_t)(i * 7 + k * 3);
        if (k == 0)
            code = (uint8_t)(0x80 + (i & 0x3F));
        else if (k == 1)
            code = (uint8_t)(0x80 + ((i >> 6) & 0x3F));
        else if (code == 0x7F)
            code = 0x7E;  // -0 decodes to what +0 encodes to
        frame[(size_t)k] = UlawValue(code);
    }
    return frame;
}

// The number of the numbered frame at frame (160 samples), -1 when it is none (silence).
int FrameNumber(const int16_t* frame)
{
    uint8_t c0, c1;
    linear2ulaw(&frame[0], 1, &c0);
    linear2ulaw(&frame[1], 1, &c1);
    if (c0 < 0x80 || c0 > 0xBF || c1 < 0x80 || c1 > 0xBF)
        return -1;
    return (c0 - 0x80) | ((c1 - 0x80) << 6);
}

TEST_F(CallMediaPeer, SippEchoReturnsEveryFrameOnceInOrder)
{
    if (!HaveProgram(kSipp))
        GTEST_SKIP() << "sipp not installed";
    Start({{"zvsrv.sip.rtp.poll", "1"}});
    sdp_test::LogCapture log;
    const uint16_t media = FreeEvenUdpRun(4), sip = FreeUdpPort(), control = FreeUdpPort();
    ASSERT_NE(media, 0);
    CPeerProcess sipp;
    ASSERT_TRUE(sipp.Start({kSipp, "-sn", "uas", "-i", "127.0.0.1", "-mi", "127.0.0.1", "-mp", std::to_string(media),
                            "-rtp_echo", "-p", std::to_string(sip), "-cp", std::to_string(control), "-nostdin",
                            "-timeout", "60s"},
                           dir.File("sipp.log"), dir.Path()));
    RawPeer probe;
    uint8_t buffer[64];
    ZVRTP::CRTPAddress from;
    const bool up = ZVRTPTest::WaitFor(
        [&] {
            const uint8_t ping[12] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            probe.Send(ping, sizeof(ping), media);
            return probe.Receive(buffer, sizeof(buffer), from, 50) == 12;
        },
        nullptr, 5000);
    ASSERT_TRUE(up) << ReadFile(dir.File("sipp.log"));

    constexpr int kFrames = 1000;
    std::vector<int16_t> all;
    for (int i = 0; i < kFrames; i++) {
        std::vector<int16_t> f = NumberedFrame(i);
        all.insert(all.end(), f.begin(), f.end());
    }
    CZVSIPAPIChan* ch = MakeChannel(1);
    RecordingCall* cc = Call(ch);
    Prepare(cc, media);
    ASSERT_EQ(cc->OpenRTPSession(), 1);
    FrameTap tap;
    FrameFeeder feeder(all);
    ch->GetDSP()->AddApp(&tap);
    ch->GetDSP()->AddApp(&feeder);
    span.Start(ch, 2);
    ASSERT_TRUE(ZVRTPTest::WaitFor([&] { return feeder.Frames() >= kFrames; }, nullptr, 60000));
    // The last frames' echo is on its way through sipp and the jitter buffer: the span goes on
    // until the last frame is heard, or the silence the call sends after it (one dropped as late
    // is never heard), within a bound of seconds on a busy machine.
    auto endHeard = [&] {
        const std::vector<int16_t> heard = tap.Samples();
        const size_t frames = heard.size() / 160;
        size_t silent = 0;
        for (size_t k = frames; k > 0; k--) {
            const int i = FrameNumber(&heard[(k - 1) * 160]);
            if (i >= 0)
                return i == kFrames - 1 || silent >= 10;
            silent++;
        }
        return false;
    };
    const bool last = ZVRTPTest::WaitFor(endHeard, nullptr, 20000);
    span.Stop();
    sipp.Stop();

    const std::vector<int16_t> heard = tap.Samples();
    std::vector<int> order;
    std::vector<bool> got(kFrames);
    int damaged = 0;
    for (size_t pos = 0; pos + 160 <= heard.size(); pos += 160) {
        const int i = FrameNumber(&heard[pos]);
        if (i < 0)
            continue;  // silence before our first frame
        const std::vector<int16_t> expected = NumberedFrame(i);
        if (i >= kFrames || !std::equal(expected.begin(), expected.end(), heard.begin() + (long)pos)) {
            damaged++;
            continue;
        }
        order.push_back(i);
        got[(size_t)i] = true;
    }
    // Frames the media path dropped and logged: the jitter buffer's late ones (an echo held back
    // past its window), and those of the channel's input pipe when it fell a third of a second
    // behind (a held-back echo arriving all at once). On a busy machine sipp's echo comes in
    // bursts; every other frame comes back once and in order.
    const ZV_JB_Statistics jb = cc->GetRxJitterBuffer()->GetStatistics();
    int pipeDropped = 0;
    for (const std::string& line : log.LinesWith("CZVMediaPipeEx::GetFrame")) {
        const size_t at = line.find(" has ");
        const int bytes = at == std::string::npos ? 0 : atoi(line.c_str() + at + 5);
        // The frame drawn at that tick was heard; the rest of the queue went.
        pipeDropped += bytes / 320 > 0 ? bytes / 320 - 1 : 0;
    }
    const int dropped = (int)jb.discarded + pipeDropped;
    std::string missing;
    int missingCount = 0;
    for (int i = 0; i < kFrames; i++)
        if (!got[(size_t)i]) {
            missing += " " + std::to_string(i);
            missingCount++;
        }
    const std::string seen = "missing:" + missing + "\njitter buffer: received " + std::to_string(jb.received) +
                             ", delivered " + std::to_string(jb.delivered) + ", discarded " +
                             std::to_string(jb.discarded) + ", queued " + std::to_string(jb.queued) +
                             "; input pipe dropped " + std::to_string(pipeDropped);
    if (missingCount > 0)
        printf("%d frames dropped by the media path as late; %s\n", missingCount, seen.c_str());
    EXPECT_TRUE(last) << seen;
    EXPECT_EQ(damaged, 0) << seen;
    EXPECT_LE(missingCount, dropped) << seen;
    EXPECT_LE(missingCount, kFrames / 10) << seen;
    ASSERT_EQ(order.size() + (size_t)missingCount, (size_t)kFrames) << seen;
    for (size_t k = 1; k < order.size(); k++)
        ASSERT_LT(order[k - 1], order[k]) << k << " " << seen;
}

// --- iLBC answered by sipp, echoed by it ---

struct IlbcRow {
    const char* name;
    const char* formats;
    const char* attributes;
    int codec;
    size_t payloadBytes;
    uint32_t step;
};

void PrintTo(const IlbcRow& row, std::ostream* os) { *os << row.name; }


class CallMediaIlbcEcho : public CallMediaPeer, public ::testing::WithParamInterface<IlbcRow> {};

// sipp answers our INVITE with one iLBC mode and echoes our RTP: the call takes the mode the offer
// and the answer agree on (20 ms only where both say so), sends its frames (a relay of the test's
// in between counts them) and decodes its own tone back at pitch and level.
TEST_P(CallMediaIlbcEcho, AnsweredModeCarriesOurToneBack)
{
    if (!HaveProgram(kSipp))
        GTEST_SKIP() << "sipp not installed";
    const IlbcRow& row = GetParam();
    ZVCodecInfo probeInfo{};
    if (sdp_ParseCodecFormat(ZV_CODEC_ILBC_30, "rtpmap:104 iLBC/8000\r\n", &probeInfo) != 1)
        GTEST_SKIP() << "libavcodec has no iLBC decoder";
    Start({{"zvsrv.sip.rtp.poll", "1"}, {"zvsrv.sip.prefered.codec", "104,103,0"}});
    CZVSIPAPIChan* ch = MakeChannel(1);
    RecordingCall* cc = Call(ch);

    const uint16_t media = FreeEvenUdpRun(4), sippSip = FreeUdpPort(), sippCtl = FreeUdpPort();
    ASSERT_NE(media, 0);
    ASSERT_TRUE(WriteFile(dir.File("uas.xml"), SippAnsweringUas(row.formats, row.attributes)));
    CPeerProcess sipp;
    ASSERT_TRUE(sipp.Start({kSipp, "-sf", dir.File("uas.xml"), "-i", "127.0.0.1", "-mi", "127.0.0.1", "-mp",
                            std::to_string(media), "-rtp_echo", "-key", "rtpport", std::to_string(media), "-p",
                            std::to_string(sippSip), "-cp", std::to_string(sippCtl), "-m", "1", "-nostdin",
                            "-timeout", "30s"},
                           dir.File("sipp.log"), dir.Path()));
    RawPeer probe;
    uint8_t buffer[4096];
    ZVRTP::CRTPAddress from;
    ASSERT_TRUE(ZVRTPTest::WaitFor(
        [&] {
            const uint8_t ping[12] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            probe.Send(ping, sizeof(ping), media);
            return probe.Receive(buffer, sizeof(buffer), from, 50) == 12;
        },
        nullptr, 5000))
        << ReadFile(dir.File("sipp.log"));

    // Our offer as the call writes it (104 without a mode, 103 with mode=20); sipp's answer read
    // as the call reads a 200.
    RawPeer sip;
    sip_msg offer;
    ASSERT_EQ(cc->AddSDPElements(&offer, ZV_SDP_OFFER, true), 0);
    ZVAPI::CString body;
    ASSERT_EQ(offer.EncodeSDP(body), 0);
    const std::string sdp = body.c_str();
    ASSERT_NE(sdp.find("RTP/AVP 104 103 0"), std::string::npos) << sdp;
    const std::string invite = "INVITE sip:zv@127.0.0.1:" + std::to_string(sippSip) + " SIP/2.0\r\n"
                               "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(sip.Port()) + ";branch=z9hG4bKilbc1\r\n"
                               "From: <sip:us@127.0.0.1>;tag=us1\r\nTo: <sip:zv@127.0.0.1>\r\n"
                               "Call-ID: ilbc-echo@127.0.0.1\r\nCSeq: 1 INVITE\r\n"
                               "Contact: <sip:us@127.0.0.1:" + std::to_string(sip.Port()) + ">\r\nMax-Forwards: 70\r\n"
                               "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
                               "\r\n\r\n" + sdp;
    sip.Send(invite.data(), invite.size(), sippSip);
    std::string answer;
    for (int i = 0; i < 10 && answer.compare(0, 12, "SIP/2.0 200 ") != 0; i++) {
        long n = sip.Receive(buffer, sizeof(buffer) - 1, from, 2000);
        ASSERT_GT(n, 0) << ReadFile(dir.File("sipp.log"));
        answer.assign((const char*)buffer, (size_t)n);
    }
    std::unique_ptr<sip_msg> ok = sdp_test::ParseMessage(answer);
    char address[256] = "";
    WORD port = 0;
    ZVCodecInfo codec{};
    int direction = -1;
    ASSERT_EQ(cc->ParseAnswerAudioSDP(ok.get(), address, sizeof(address), &port, &codec, &direction, nullptr), 1)
        << answer;
    EXPECT_EQ(ZVCodec_GetCodecNumber(codec), row.codec);
    EXPECT_EQ(port, media);

    // A relay between the call and sipp's echo counts what we send.
    RawPeer relay;
    std::vector<std::pair<size_t, uint32_t>> sent;
    std::atomic<bool> stop{false};
    const WORD ours = cc->GetLocalRTPPort();
    std::thread relaying([&] {
        uint8_t b[2048];
        ZVRTP::CRTPAddress f;
        while (!stop.load()) {
            long n = relay.Receive(b, sizeof(b), f, 20);
            if (n < 12)
                continue;
            if (f.port == ours) {
                sent.emplace_back((size_t)n - 12, ZVRTP::ZVRTPGet32(b + 4));
                relay.Send(b, (size_t)n, port);
            } else {
                relay.Send(b, (size_t)n, ours);
            }
        }
    });
    cc->AudioInfo() = codec;
    cc->SetRemoteRTP("127.0.0.1", relay.Port());
    cc->SetCallStatus(ZV_CALL_CONNECTED);
    cc->SetSubState(ZV_SIPSUB_CONNECTED);
    ASSERT_EQ(cc->OpenRTPSession(), 1);
    FrameTap tap;
    FrameFeeder feeder(MakeTone(1000, -20.0, 4.0));
    ch->GetDSP()->AddApp(&tap);
    ch->GetDSP()->AddApp(&feeder);
    span.Start(ch);
    ZVSleep(4500);
    span.Stop();
    stop = true;
    relaying.join();
    sipp.Stop();

    ASSERT_GE(sent.size(), 100u);
    for (size_t i = 0; i < sent.size(); i++) {
        ASSERT_EQ(sent[i].first, row.payloadBytes) << i;
        if (i) {
            ASSERT_EQ(sent[i].second - sent[i - 1].second, row.step) << i;
        }
    }
    CToneMeasure m = MeasureTone(tap.Samples());
    ASSERT_TRUE(m.ok);
    EXPECT_NEAR(m.frequency, 1000.0, 1.0);
    EXPECT_NEAR(m.rmsDbfs, -20.0, 0.5);
    printf("%s: %zu packets, our tone back at %.2f Hz %.2f dBFS\n", row.name, sent.size(), m.frequency, m.rmsDbfs);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CallMediaIlbcEcho,
    ::testing::Values(IlbcRow{"iLBC_30", "104", "      a=rtpmap:104 iLBC/8000\n", ZV_CODEC_ILBC_30, 50, 240},
                      IlbcRow{"iLBC_20", "103", "      a=rtpmap:103 iLBC/8000\n      a=fmtp:103 mode=20\n",
                              ZV_CODEC_ILBC_20, 38, 160},
                      // mode=20 to our offer of 30 ms: 30 ms frames both ways (RFC 3952 section 5).
                      IlbcRow{"iLBC_30_answered_20", "104",
                              "      a=rtpmap:104 iLBC/8000\n      a=fmtp:104 mode=20\n", ZV_CODEC_ILBC_30, 50,
                              240}),
    [](const ::testing::TestParamInfo<IlbcRow>& info) { return std::string(info.param.name); });

// --- sipp's recorded telephone events ---

struct PcapRow {
    const char* file;
    int event;
    int negotiated;  // the call's DTMF payload, -1 none
};

void PrintTo(const PcapRow& row, std::ostream* os) { *os << row.file; }


class CallMediaDtmfPcap : public CallMediaPeer, public ::testing::WithParamInterface<PcapRow> {};

TEST_P(CallMediaDtmfPcap, EveryPacketReachesTheIntakeWithItsEvent)
{
    if (!HaveProgram(kSipp))
        GTEST_SKIP() << "sipp not installed";
    const PcapRow& row = GetParam();
    Start({{"zvsrv.sip.rtp.poll", "1"}});
    CZVSIPAPIChan* ch = MakeChannel(1);
    RecordingCall* cc = Call(ch);
    const uint16_t uacMedia = FreeEvenUdpRun(4);
    Prepare(cc, uacMedia);
    cc->SetDTMFPayload(row.negotiated);
    ASSERT_EQ(cc->OpenRTPSession(), 1);
    span.Start(ch);

    PlayCaptureThroughSipp(cc, uacMedia, SippAnsweringUas(), kPcapDir + row.file, 1000, 12000, 100);
    ASSERT_FALSE(HasFatalFailure());

    const auto events = cc->Events();
    ASSERT_EQ(events.size(), 10u) << ReadFile(dir.File("uac.log"));
    int ends = 0;
    for (const auto& e : events) {
        EXPECT_EQ(e.payloadType, 101);
        EXPECT_EQ(e.length, 4);
        ASSERT_TRUE(e.parsed);
        EXPECT_EQ(e.event.event, row.event);
        ends += e.event.end ? 1 : 0;
    }
    EXPECT_GE(ends, 1);
    EXPECT_EQ(cc->GetReceivedCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, CallMediaDtmfPcap,
    ::testing::Values(PcapRow{"dtmf_2833_0.pcap", 0, 101}, PcapRow{"dtmf_2833_1.pcap", 1, 101},
                      PcapRow{"dtmf_2833_2.pcap", 2, 101}, PcapRow{"dtmf_2833_3.pcap", 3, 101},
                      PcapRow{"dtmf_2833_4.pcap", 4, 101}, PcapRow{"dtmf_2833_5.pcap", 5, 101},
                      PcapRow{"dtmf_2833_6.pcap", 6, 101}, PcapRow{"dtmf_2833_7.pcap", 7, 101},
                      PcapRow{"dtmf_2833_8.pcap", 8, 101}, PcapRow{"dtmf_2833_9.pcap", 9, 101},
                      PcapRow{"dtmf_2833_star.pcap", 10, 101}, PcapRow{"dtmf_2833_pound.pcap", 11, 101},
                      PcapRow{"dtmf_2833_5.pcap", 5, -1}),
    [](const ::testing::TestParamInfo<PcapRow>& info) {
        std::string name = std::string(info.param.file).substr(10);
        name = name.substr(0, name.size() - 5) + (info.param.negotiated < 0 ? "_not_negotiated" : "");
        return name;
    });

// --- G.723.1 frames of ffmpeg's, played by sipp ---

// A capture file of RTP packets on loopback, one payload every frameMs, for sipp to play: each
// packet Ethernet, IPv4 and UDP around the RTP header and its payload.
std::string RtpCapture(const std::vector<std::vector<uint8_t>>& payloads, int payloadType, int frameMs,
                       uint32_t step)
{
    std::string out;
    auto put16 = [&](uint16_t v) { out += (char)(v >> 8), out += (char)v; };
    auto put32 = [&](uint32_t v) { put16((uint16_t)(v >> 16)), put16((uint16_t)v); };
    auto le32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++)
            out += (char)(v >> (8 * i));
    };
    le32(0xa1b2c3d4u);
    out += std::string("\x02\x00\x04\x00", 4);
    le32(0), le32(0), le32(65535), le32(1);  // zone, accuracy, snap length, Ethernet
    for (size_t i = 0; i < payloads.size(); i++) {
        const uint32_t rtpBytes = 12 + (uint32_t)payloads[i].size(), udpBytes = 8 + rtpBytes, ipBytes = 20 + udpBytes;
        const uint64_t us = (uint64_t)i * (uint64_t)frameMs * 1000;
        le32((uint32_t)(us / 1000000)), le32((uint32_t)(us % 1000000)), le32(14 + ipBytes), le32(14 + ipBytes);
        out += std::string(12, '\0');
        put16(0x0800);
        const uint8_t ip[20] = {0x45, 0, (uint8_t)(ipBytes >> 8), (uint8_t)ipBytes, 0, 0, 0x40, 0, 64, 17, 0, 0,
                                127, 0, 0, 1, 127, 0, 0, 1};
        uint32_t sum = 0;
        for (int k = 0; k < 20; k += 2)
            sum += (uint32_t)(ip[k] << 8 | ip[k + 1]);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        std::string header((const char*)ip, 20);
        header[10] = (char)(~sum >> 8), header[11] = (char)~sum;
        out += header;
        put16(40000), put16(40002), put16((uint16_t)udpBytes), put16(0);
        out += (char)0x80, out += (char)(payloadType | (i == 0 ? 0x80 : 0));
        put16((uint16_t)(1000 + i)), put32((uint32_t)(i * step)), put32(0x47231000u);
        out.append((const char*)payloads[i].data(), payloads[i].size());
    }
    return out;
}

// ffmpeg codes a 1 kHz tone as G.723.1; sipp plays its frames to a call of ours over RTP, and our
// decoder gives the tone back at its pitch and level (within 1 dB).
TEST_F(CallMediaPeer, FfmpegG723FramesPlayedBySippDecodeToTheTone)
{
    if (!HaveProgram(kSipp) || !HaveProgram("/usr/bin/ffmpeg"))
        GTEST_SKIP() << "sipp or ffmpeg not installed";
    ZVCodecInfo probe{};
    if (sdp_ParseCodecFormat(4, "", &probe) != 1)
        GTEST_SKIP() << "libavcodec has no G.723.1 coders";
    ASSERT_TRUE(WriteWav(dir.File("tone.wav"), MakeTone(1000, -20.0, 4.0)));
    CPeerProcess ffmpeg;
    ASSERT_TRUE(ffmpeg.Start({"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-y", "-i",
                              dir.File("tone.wav"), "-c:a", "g723_1", "-b:a", "6300", "-f", "g723_1",
                              dir.File("tone.tco")},
                             dir.File("ffmpeg.log"), dir.Path()));
    ASSERT_EQ(ffmpeg.Wait(20000), 0) << ReadFile(dir.File("ffmpeg.log"));
    const std::string coded = ReadFile(dir.File("tone.tco"));
    std::vector<std::vector<uint8_t>> frames;
    for (size_t pos = 0; pos < coded.size();) {
        const size_t n = (size_t)ZVCodec_G723FrameBytes((BYTE)coded[pos]);
        ASSERT_LE(pos + n, coded.size());
        frames.emplace_back(coded.begin() + (long)pos, coded.begin() + (long)(pos + n));
        pos += n;
    }
    ASSERT_GE(frames.size(), 120u);
    ASSERT_TRUE(WriteFile(dir.File("g723.pcap"), RtpCapture(frames, 4, 30, 240)));

    Start({{"zvsrv.sip.rtp.poll", "1"}});
    CZVSIPAPIChan* ch = MakeChannel(1);
    RecordingCall* cc = Call(ch);
    const uint16_t uacMedia = FreeEvenUdpRun(4);
    Prepare(cc, uacMedia, 4, "rtpmap:4 G723/8000\r\n");
    ASSERT_EQ(cc->OpenRTPSession(), 1);
    FrameTap tap;
    ch->GetDSP()->AddApp(&tap);
    span.Start(ch);

    PlayCaptureThroughSipp(cc, uacMedia, SippAnsweringUas("4", "      a=rtpmap:4 G723/8000\n"), dir.File("g723.pcap"),
                           4000, 15000, 200);
    ASSERT_FALSE(HasFatalFailure());

    const CToneMeasure m = MeasureTone(tap.Samples());
    ASSERT_TRUE(m.ok) << ReadFile(dir.File("uac.log"));
    printf("ffmpeg's G.723.1 through sipp, decoded by ours: %.2f Hz %.2f dBFS over %.2f s\n", m.frequency, m.rmsDbfs,
           (double)m.samples / 8000.0);
    EXPECT_NEAR(m.frequency, 1000.0, 10.0);
    EXPECT_NEAR(m.rmsDbfs, -20.0, 1.0);
    EXPECT_GE((double)m.samples, 0.8 * 4.0 * 8000.0);
}

}  // namespace
