// Our session against ffmpeg's RTP muxer and demuxer: PCMU both ways at the right pitch and
// level, and ffmpeg's sender report.
#include <gtest/gtest.h>

#include <string>

#include "../rtp_test_util.h"
#include "ZVRTPCore.h"
#include "paced_sender.h"
#include "peer_util.h"

using namespace ZVRTP;
using namespace ZVRTPTest;
using namespace ZVPeer;

namespace {

// Each test runs one ffmpeg as a child process over loopback and judges the audio by measuring a
// sine, so codec, pacing and loss faults show up as a wrong pitch, level or gap count. In the
// first, ffmpeg plays a WAV at the session, which a loop drains until the child exits. In the
// second, an SDP file tells ffmpeg where to listen, and sending waits until that port is bound.
// Both skip when ffmpeg is absent and print its log when it fails.
const char* const kFfmpeg = "/usr/bin/ffmpeg";

TEST(FfmpegPeer, ReceivesItsPcmuAndSenderReport)
{
    if (!HaveProgram(kFfmpeg))
        GTEST_SKIP() << "ffmpeg not installed";
    CTempDir dir;
    ASSERT_TRUE(WriteWav(dir.File("tone.wav"), MakeTone(1000, -13.0, 3.0)));
    CRTPSession session;
    CRTPSessionParams params;
    params.usePollThread = true;
    params.receiveQueueLimit = 1000;
    ASSERT_EQ(session.Create(params), ZV_RTP_OK);
    uint16_t local = FreeEvenUdpRun(2);
    // Declared after dir, so on an early return from a failed assertion the child is stopped
    // before its folder is removed.
    CPeerProcess ffmpeg;
    // asetnsamples cuts the audio into 160-sample frames, which at 8000 Hz gives 20 ms packets of
    // 160 bytes.
    ASSERT_TRUE(ffmpeg.Start({kFfmpeg, "-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-i",
                              dir.File("tone.wav"), "-af", "asetnsamples=n=160", "-c:a", "pcm_mulaw", "-f", "rtp",
                              "rtp://127.0.0.1:" + std::to_string(session.GetLocalPort()) +
                                  "?localrtpport=" + std::to_string(local)},
                             dir.File("ffmpeg.log"), dir.Path()));
    CReceivedAudio heard;
    // ffmpeg sends the 3 s file at its pace (-re); the rest of the bound is for its start on a
    // loaded machine.
    uint64_t end = ZVMonotonicMs() + 3000 + 30000;
    int exitCode = -1;
    // Wait(10) is also the loop's pause: it returns -1 while ffmpeg runs. If the time runs out,
    // exitCode stays -1 and the check below fails with the log.
    while (ZVMonotonicMs() < end && (exitCode = ffmpeg.Wait(10)) < 0)
        heard.Drain(session);
    // Lets the poll thread queue packets still in flight when ffmpeg exited.
    ZVSleep(100);
    heard.Drain(session);
    EXPECT_EQ(exitCode, 0) << ReadFile(dir.File("ffmpeg.log"));

    // 3 s in 20 ms packets is 150; two may be missing, but not from the middle, where gaps would
    // count them.
    EXPECT_GE(heard.packets, 148);
    EXPECT_EQ(heard.gaps, 0);
    EXPECT_EQ(heard.badSize, 0);
    EXPECT_EQ(heard.badStep, 0);
    CToneMeasure m = MeasureTone(heard.samples);
    ASSERT_TRUE(m.ok);
    EXPECT_NEAR(m.frequency, 1000.0, 1.0);
    EXPECT_NEAR(m.rmsDbfs, -13.0, 0.2);

    CRTPSourceInfo info;
    ASSERT_TRUE(session.GetSourceInfo(heard.ssrc, info));
    EXPECT_EQ(info.rtpAddress.port, local);
    ASSERT_TRUE(info.hasSenderReport);
    EXPECT_EQ(info.rtcpAddress.port, local + 1);
    // ffmpeg reports as it starts (counts still 0) and then every few seconds.
    EXPECT_EQ(info.lastSenderReport.octetCount, info.lastSenderReport.packetCount * 160u);
    printf("ffmpeg -> us: %.2f Hz %.2f dBFS, %d packets\n", m.frequency, m.rmsDbfs, heard.packets);
    session.Stop();
}

TEST(FfmpegPeer, DecodesOurPcmuAtPitchAndLevel)
{
    if (!HaveProgram(kFfmpeg))
        GTEST_SKIP() << "ffmpeg not installed";
    CTempDir dir;
    uint16_t port = FreeEvenUdpRun(2);
    ASSERT_TRUE(WriteFile(dir.File("s.sdp"), "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=zvrtp\r\nc=IN IP4 127.0.0.1\r\n"
                                              "t=0 0\r\nm=audio " + std::to_string(port) +
                                                  " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"));
    CPeerProcess ffmpeg;
    // The whitelist is needed because the SDP, opened as a file, leads ffmpeg on to rtp and udp.
    // With -t 4 it ends by itself after 4 s of audio.
    ASSERT_TRUE(ffmpeg.Start({kFfmpeg, "-hide_banner", "-nostdin", "-loglevel", "warning", "-y",
                              "-protocol_whitelist", "file,udp,rtp", "-i", dir.File("s.sdp"), "-t", "4",
                              dir.File("out.wav")},
                             dir.File("ffmpeg.log"), dir.Path()));
    CRTPSession session;
    CRTPSessionParams params;
    params.usePollThread = true;
    ASSERT_EQ(session.Create(params), ZV_RTP_OK);
    ASSERT_EQ(session.AddDestination({kLoopback, port}), ZV_RTP_OK);
    // The tone starts once ffmpeg listens; it then takes 4 s of it, at the pace we send.
    ASSERT_TRUE(WaitUdpPortBound(port, 30000)) << ReadFile(dir.File("ffmpeg.log"));
    // 8 s of tone for a 4 s recording, so the sender does not run dry if ffmpeg starts taking
    // audio late.
    CPacedSender sender(session, MakeTone(440, -23.0, 8.0));
    sender.Start();
    int exitCode = ffmpeg.Wait(4000 + 30000);
    // The sender works on this session, so it stops first.
    sender.Stop();
    session.Stop();
    EXPECT_EQ(exitCode, 0) << ReadFile(dir.File("ffmpeg.log"));
    std::vector<int16_t> out;
    int rate = 0;
    ASSERT_TRUE(ReadWav(dir.File("out.wav"), out, rate)) << ReadFile(dir.File("ffmpeg.log"));
    ASSERT_EQ(rate, 8000);
    // 4 s would be 32000 samples; 24000 leaves room for a late start or an early end.
    EXPECT_GE(out.size(), 3u * 8000);
    CToneMeasure m = MeasureTone(out, rate);
    ASSERT_TRUE(m.ok);
    EXPECT_NEAR(m.frequency, 440.0, 1.0);
    EXPECT_NEAR(m.rmsDbfs, -23.0, 0.2);
    printf("us -> ffmpeg: %.2f Hz %.2f dBFS over %zu samples\n", m.frequency, m.rmsDbfs, m.samples);
}

}  // namespace
