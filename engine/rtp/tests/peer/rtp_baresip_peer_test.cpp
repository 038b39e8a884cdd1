// A call between baresip and our session: baresip dials a sipp UAS that answers with our RTP
// port; audio both ways at the right pitch and level, our telephone event, RTCP both ways, BYE.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>

#include "../rtp_test_util.h"
#include "ZVRTPCore.h"
#include "baresip_peer.h"
#include "paced_sender.h"
#include "peer_util.h"
#include "sipp_scenarios.h"

using namespace ZVRTP;
using namespace ZVRTPTest;
using namespace ZVPeer;

namespace {

const char* const kSipp = "/usr/bin/sipp";
const char* const kBaresip = "/usr/bin/baresip";

TEST(BaresipPeer, CallAudioBothWaysDtmfRtcpAndBye)
{
    if (!HaveProgram(kSipp) || !HaveProgram(kBaresip))
        GTEST_SKIP() << "sipp or baresip not installed";
    CTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    ASSERT_TRUE(WriteWav(dir.File("tone.wav"), MakeTone(1000, -13.0, 6.0)));
    ASSERT_EQ(mkdir(dir.File("snd").c_str(), 0755), 0);

    CRTPSession session;
    CRTPSessionParams params;
    params.usePollThread = true;
    params.receiveQueueLimit = 1000;
    ASSERT_EQ(session.Create(params), ZV_RTP_OK);

    uint16_t uasSip = FreeUdpPort(), uasCtl = FreeUdpPort(), bareSip = FreeBaresipSipPort();
    uint16_t bareRtp = FreeEvenUdpRun(2), control = FreeTcpPort();
    ASSERT_TRUE(bareRtp && control);
    std::string config = BaresipConfig(bareSip, bareRtp, control, dir.File("tone.wav"), dir.File("snd"));
    ASSERT_TRUE(WriteFile(dir.File("config"), config));
    ASSERT_TRUE(WriteFile(dir.File("accounts"), "<sip:peer@127.0.0.1>;regint=0\n"));
    ASSERT_TRUE(WriteFile(dir.File("uas.xml"), SippAnsweringUas()));

    CPeerProcess uas, baresip;
    ASSERT_TRUE(uas.Start({kSipp, "-sf", dir.File("uas.xml"), "-i", "127.0.0.1", "-mi", "127.0.0.1", "-p",
                           std::to_string(uasSip), "-cp", std::to_string(uasCtl), "-key", "rtpport",
                           std::to_string(session.GetLocalPort()), "-m", "1", "-nostdin", "-timeout", "30s"},
                          dir.File("uas.log"), dir.Path()));
    ASSERT_EQ(session.AddDestination({kLoopback, bareRtp}), ZV_RTP_OK);
    uint64_t ntpBefore = CRTPSystemClock::Instance().NtpTime();
    ZVSleep(200);
    ASSERT_TRUE(baresip.Start({kBaresip, "-f", dir.Path(), "-t", "20", "-e",
                               "/dial sip:zv@127.0.0.1:" + std::to_string(uasSip)},
                              dir.File("baresip.log"), dir.Path()));
    CControlListener events;
    events.Start(control);

    CPacedSender sender(session, MakeTone(440, -23.0, 11.0));
    sender.Start();
    CReceivedAudio heard;
    bool digitSent = false;
    uint64_t end = ZVMonotonicMs() + 15000;
    while (ZVMonotonicMs() < end && session.GetStats().byeReceived == 0) {
        heard.Drain(session);
        if (!digitSent && heard.packets >= 40) {
            sender.QueueEvent(5, 6);
            digitSent = true;
        }
        ZVSleep(10);
    }
    heard.Drain(session);
    // Read baresip's source now: one that said BYE is dropped from the table two seconds later.
    char table[2048];
    session.DescribeSources(table, sizeof(table));
    CRTPSourceInfo info;
    bool haveSource = session.GetSourceInfo(heard.ssrc, info);
    sender.Stop();
    uint64_t ntpAfter = CRTPSystemClock::Instance().NtpTime();
    baresip.Wait(3000);  // it hung up; let it finish its files before stopping it
    baresip.Stop();
    events.Stop();
    uas.Stop();
    std::string log = ReadFile(dir.File("baresip.log"));

    // baresip's 1 kHz at -13 dBFS: 20 ms PCMU without a gap.
    ASSERT_GT(heard.packets, 50) << log;
    EXPECT_EQ(heard.gaps, 0);
    EXPECT_EQ(heard.badSize, 0);
    EXPECT_EQ(heard.badStep, 0);
    CToneMeasure in = MeasureTone(heard.samples);
    ASSERT_TRUE(in.ok);
    EXPECT_NEAR(in.frequency, 1000.0, 1.0);
    EXPECT_NEAR(in.rmsDbfs, -13.0, 0.2);

    // Our 440 Hz at -23 dBFS as baresip decoded it.
    std::vector<std::string> dec = FindFiles(dir.File("snd"), "-dec.wav");
    ASSERT_EQ(dec.size(), 1u) << log;
    std::vector<int16_t> decoded;
    int rate = 0;
    ASSERT_TRUE(ReadWav(dec[0], decoded, rate));
    ASSERT_EQ(rate, 8000);
    CToneMeasure out = MeasureTone(decoded, rate);
    ASSERT_TRUE(out.ok) << decoded.size();
    EXPECT_NEAR(out.frequency, 440.0, 1.0);
    EXPECT_NEAR(out.rmsDbfs, -23.0, 0.2);
    double sox = SoxRmsDb(dec[0]);
    if (!std::isnan(sox)) {
        EXPECT_LT(sox, -23.0 + 0.5);  // the whole file, with the silence around the tone
    }
    printf("baresip -> us: %.2f Hz %.2f dBFS over %zu samples; us -> baresip: %.2f Hz %.2f dBFS (sox %.2f)\n",
           in.frequency, in.rmsDbfs, in.samples, out.frequency, out.rmsDbfs, sox);

    // Our event 5 as baresip reports it.
    std::string ev = events.Text();
    EXPECT_TRUE(digitSent);
    EXPECT_NE(ev.find("CALL_DTMF_START"), std::string::npos) << ev;
    EXPECT_NE(ev.find("\"param\":\"5\""), std::string::npos) << ev;
    EXPECT_NE(ev.find("CALL_DTMF_END"), std::string::npos) << ev;

    // baresip's sender report: nothing lost, our last SR as LSR; and its BYE at hang-up.
    EXPECT_GE(session.GetStats().byeReceived, 1u) << log;
    EXPECT_GE(session.GetStats().srSent, 1u);
    ASSERT_TRUE(haveSource) << table;
    EXPECT_TRUE(info.byeReceived) << table;
    EXPECT_TRUE(info.hasSenderReport) << table;
    ASSERT_TRUE(info.hasReportAboutUs);
    EXPECT_EQ(info.reportAboutUs.fractionLost, 0);
    // Nothing lost; the repeats of the event's first and end packets count as duplicates.
    EXPECT_LE(info.reportAboutUs.cumulativeLost, 0);
    EXPECT_GE(info.reportAboutUs.cumulativeLost, -4);
    EXPECT_GE(info.reportAboutUs.lastSR, ZVRTCPCompactNtp(ntpBefore));
    EXPECT_LE(info.reportAboutUs.lastSR, ZVRTCPCompactNtp(ntpAfter));
    session.Stop();
}

}  // namespace
