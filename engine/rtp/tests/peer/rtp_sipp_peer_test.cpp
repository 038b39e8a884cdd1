// Our session against sipp: its RTP echo, and capture files it plays into a call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../rtp_test_util.h"
#include "ZVRTPCore.h"
#include "ZVRTPEvent.h"
#include "peer_util.h"
#include "sipp_scenarios.h"

using namespace ZVRTP;
using namespace ZVRTPTest;
using namespace ZVPeer;

namespace {

// Checks that RTP passes between a session and sipp unaltered, byte for byte or field by field.
// The echo test sends packets in bursts to a sipp that returns them, then compares what comes back
// with packets built separately from the same values. The capture tests share a fixture whose Play
// runs a whole call between two sipps, with the session's port given as the answering side's media
// port, so the recorded packets land in the session. The session must exist before Play, and its
// queue is read only after Play returns.
const char* const kSipp = "/usr/bin/sipp";
const char* const kPcapDir = "/usr/share/sip-tester/";

// A copy of one received packet that outlives the session's own. data holds the whole packet from
// the RTP header on, so header.payloadOffset indexes straight into it.
struct Received {
    CRTPHeader header;
    std::vector<uint8_t> data;
    CRTPAddress sender;
};

// Empties the receive queue in arrival order. Each packet is copied before DeletePacket hands it
// back, and the whole walk stays between BeginDataAccess and EndDataAccess, since a poll thread
// may be adding packets.
std::vector<Received> DrainAll(CRTPSession& s)
{
    std::vector<Received> out;
    s.BeginDataAccess();
    while (CRTPPacket* p = s.GetNextPacket()) {
        out.push_back(Received{p->Header(), std::vector<uint8_t>(p->PacketData(), p->PacketData() + p->PacketLength()),
                               p->Sender()});
        s.DeletePacket(p);
    }
    s.EndDataAccess();
    return out;
}

// sipp -rtp_echo returns RTP byte for byte from its media port and the one two above.
TEST(SippPeer, RtpEchoReturnsThousandPacketsIdenticalInOrder)
{
    if (!HaveProgram(kSipp))
        GTEST_SKIP() << "sipp not installed";
    CTempDir dir;
    // Four ports because the echo also answers on media + 2; each of the two RTP ports is even and
    // has the odd one above it free.
    uint16_t media = FreeEvenUdpRun(4);
    uint16_t sip = FreeUdpPort(), control = FreeUdpPort();
    ASSERT_NE(media, 0);
    CPeerProcess sipp;
    ASSERT_TRUE(sipp.Start({kSipp, "-sn", "uas", "-i", "127.0.0.1", "-mi", "127.0.0.1", "-mp", std::to_string(media),
                            "-rtp_echo", "-p", std::to_string(sip), "-cp", std::to_string(control), "-nostdin",
                            "-timeout", "60s"},
                           dir.File("sipp.log"), dir.Path()));

    for (uint16_t port : {media, (uint16_t)(media + 2)}) {
        // Wait for the echo to be up with a probe from a plain socket.
        RawPeer probe;
        uint8_t buf[ZV_RTP_MAX_PACKET];
        CRTPAddress from;
        // UDP sent before sipp has bound is lost, so every try sends a new ping: a bare 12-byte
        // RTP header, version 2, with SSRC 1. A separate socket keeps late echoes of these pings
        // out of the session's queue.
        bool up = WaitFor(
            [&] {
                const uint8_t ping[12] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
                probe.Send(ping, sizeof(ping), port);
                return probe.Receive(buf, sizeof(buf), from, 50) == 12;
            },
            nullptr, 5000);
        ASSERT_TRUE(up) << ReadFile(dir.File("sipp.log"));

        CRTPSession s;
        CRTPSessionParams p;
        // Without a poll thread the session reads its socket only when PollUntil drives it, so the
        // test controls when echoes are taken in.
        p.usePollThread = false;
        // Nothing is drained until all 1000 packets are back, so the queue has to hold them all.
        p.receiveQueueLimit = 1100;
        ASSERT_EQ(s.Create(p), ZV_RTP_OK);
        ASSERT_EQ(s.AddDestination({kLoopback, port}), ZV_RTP_OK);
        // Taken before the first send, as the expected headers are counted up from these two
        // values.
        uint16_t seq0 = s.GetNextSequenceNumber();
        uint32_t ts0 = s.GetNextTimestamp();
        std::vector<std::vector<uint8_t>> sent;
        for (int i = 0; i < 1000; ++i) {
            uint8_t payload[160];
            // Neighbouring packets start 31 apart, so a swapped or stale payload shows. Packet 10
            // starts at 310 mod 256 = 54.
            for (int k = 0; k < 160; ++k)
                payload[k] = (uint8_t)(i * 31 + k);
            ASSERT_EQ(s.SendPacket(payload, sizeof(payload), 0, i == 0, 160), ZV_RTP_OK);
            uint8_t wire[172];
            // Builds what SendPacket should have put on the wire: 12 header bytes and 160 of
            // payload, marker on the first packet only. Packet 2 carries seq0 + 2 and ts0 + 320;
            // the cast lets the sequence number wrap past 65535.
            ZVRTPBuildPacket(wire, sizeof(wire), 0, i == 0, (uint16_t)(seq0 + i), ts0 + 160u * i, s.GetSSRC(),
                             payload, sizeof(payload));
            sent.emplace_back(wire, wire + sizeof(wire));
            // True at i = 19, 39 and so on. The queue is not drained in between, so the count
            // waited for is the running total: 20, then 40.
            if (i % 20 == 19) {
                // Bursts of 20, each sent once the one before has come back: the echo's socket
                // buffer is the system default, and a sipp that the machine leaves unscheduled
                // would drop a flood. A burst that never returns fails here, naming where.
                const size_t want = (size_t)i + 1;
                ASSERT_TRUE(PollUntil(s, [&] { return s.QueuedPacketCount() >= want; }, 15000))
                    << s.QueuedPacketCount() << " of " << want << " back on port " << port;
            }
        }
        ASSERT_TRUE(PollUntil(s, [&] { return s.QueuedPacketCount() >= 1000; }, 15000))
            << s.QueuedPacketCount() << " on port " << port;
        std::vector<Received> got = DrainAll(s);
        ASSERT_EQ(got.size(), 1000u);
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].data, sent[i]) << "packet " << i << " on port " << port;
            EXPECT_EQ(got[i].sender.port, port);
        }
        // The echoes carry our own SSRC, which a session could take for a loop; none may be
        // counted.
        EXPECT_EQ(s.GetStats().loops, 0u);
        s.Stop();
    }
    sipp.Stop();
}

// Two sipps: a UAS that answers with our port, a UAC that plays a capture into that call.
class SippPcapPeer : public ::testing::Test {
protected:
    // A failed assertion in here leaves only Play, not the test that called it. uacExit then keeps
    // its -1, and the caller's check on it reports the failure.
    void Play(const std::string& pcap, int playMs, CRTPSession& session)
    {
        ASSERT_TRUE(WriteFile(dir.File("uas.xml"), SippAnsweringUas()));
        ASSERT_TRUE(WriteFile(dir.File("uac.xml"), SippPcapPlayingUac(pcap, playMs)));
        uint16_t uasSip = FreeUdpPort(), uasCtl = FreeUdpPort(), uacSip = FreeUdpPort(), uacCtl = FreeUdpPort();
        uint16_t uacMedia = FreeEvenUdpRun(4);
        // The rtpport key puts the session's port into the UAS's answer, so the UAC sends its
        // media there and not to the UAS. With -m 1 each sipp ends after one call.
        ASSERT_TRUE(uas.Start({kSipp, "-sf", dir.File("uas.xml"), "-i", "127.0.0.1", "-mi", "127.0.0.1", "-p",
                               std::to_string(uasSip), "-mp", std::to_string(FreeEvenUdpRun(4)), "-cp",
                               std::to_string(uasCtl), "-key", "rtpport",
                               std::to_string(session.GetLocalPort()), "-m", "1", "-nostdin", "-timeout", "30s"},
                              dir.File("uas.log"), dir.Path()));
        // Time for the UAS to bind its SIP port before the UAC calls it.
        ZVSleep(200);
        ASSERT_TRUE(uac.Start({kSipp, "127.0.0.1:" + std::to_string(uasSip), "-sf", dir.File("uac.xml"), "-i",
                               "127.0.0.1", "-mi", "127.0.0.1", "-mp", std::to_string(uacMedia), "-p",
                               std::to_string(uacSip), "-cp", std::to_string(uacCtl), "-m", "1", "-nostdin",
                               "-timeout", "30s"},
                              dir.File("uac.log"), dir.Path()));
        // The 10 s on top of the playing time cover call setup, hang-up and a slow start; a 1000
        // ms play may take 11 s.
        uacExit = uac.Wait(playMs + 10000);
        uasExit = uas.Wait(3000);
    }
    void TearDown() override
    {
        uac.Stop();
        uas.Stop();
    }
    CTempDir dir;
    CPeerProcess uas, uac;
    int uacExit = -1, uasExit = -1;
};

TEST_F(SippPcapPeer, Rfc2833DigitOneAsRecorded)
{
    if (!HaveProgram(kSipp))
        GTEST_SKIP() << "sipp not installed";
    CRTPSession s;
    CRTPSessionParams p;
    // Play blocks while the call runs, so the session needs its own thread to receive.
    p.usePollThread = true;
    ASSERT_EQ(s.Create(p), ZV_RTP_OK);
    Play(std::string(kPcapDir) + "dtmf_2833_1.pcap", 1000, s);
    EXPECT_EQ(uacExit, 0) << ReadFile(dir.File("uac.log"));
    std::vector<Received> got = DrainAll(s);
    // What arrived, and what both sipps logged, beside any failure below.
    std::string arrived;
    for (const Received& r : got) {
        CRTPEventPayload e{};
        const bool parsed = ZVRTPParseEvent(r.data.data() + r.header.payloadOffset, r.header.payloadLength, e);
        arrived += "pt " + std::to_string(r.header.payloadType) + " seq " + std::to_string(r.header.sequenceNumber) +
                   " ts " + std::to_string(r.header.timestamp) + " from port " + std::to_string(r.sender.port) +
                   (parsed ? " event " + std::to_string(e.event) + " dur " + std::to_string(e.duration) +
                                 (e.end ? " end" : "")
                           : " not an event") +
                   "\n";
    }
    // Attaches this text to every failure until the end of the test, so it must come before the
    // checks.
    SCOPED_TRACE("received:\n" + arrived + "uac:\n" + ReadFile(dir.File("uac.log")) + "uas:\n" +
                 ReadFile(dir.File("uas.log")));
    ASSERT_FALSE(got.empty());
    int ends = 0;
    uint16_t endSeq = 0;
    uint16_t lastDuration = 0;
    bool first = true;
    // One key press is one event: all its packets share a payload type and timestamp, while the
    // duration starts at 0 and never falls.
    for (const Received& r : got) {
        ASSERT_EQ(r.header.payloadType, got[0].header.payloadType);
        CRTPEventPayload e;
        ASSERT_TRUE(ZVRTPParseEvent(r.data.data() + r.header.payloadOffset, r.header.payloadLength, e));
        EXPECT_EQ(e.event, 1);
        EXPECT_EQ(e.volume, 10);
        EXPECT_EQ(r.header.timestamp, got[0].header.timestamp);
        if (first) {
            EXPECT_EQ(e.duration, 0);
        }
        EXPECT_GE(e.duration, lastDuration);
        lastDuration = e.duration;
        first = false;
        // The end packet comes three times under one sequence number, so the session must deliver
        // the repeats and not drop them as duplicates. The first sets endSeq and the others must
        // match it. A duration of 2240 is 280 ms at 8000 Hz.
        if (e.end) {
            if (ends++ == 0)
                endSeq = r.header.sequenceNumber;
            EXPECT_EQ(r.header.sequenceNumber, endSeq);
            EXPECT_EQ(e.duration, 2240);
        }
    }
    EXPECT_EQ(ends, 3);
    EXPECT_EQ(lastDuration, 2240);
}

TEST_F(SippPcapPeer, G711aCaptureArrivesWhole)
{
    if (!HaveProgram(kSipp))
        GTEST_SKIP() << "sipp not installed";
    CRTPSession s;
    CRTPSessionParams p;
    p.usePollThread = true;
    ASSERT_EQ(s.Create(p), ZV_RTP_OK);
    // 236 packets of 240 A-law bytes, 30 ms each, last 7.08 s, so 7500 ms lets the capture play
    // out.
    Play(std::string(kPcapDir) + "g711a.pcap", 7500, s);
    EXPECT_EQ(uacExit, 0) << ReadFile(dir.File("uac.log"));
    std::vector<Received> got = DrainAll(s);
    ASSERT_EQ(got.size(), 236u) << ReadFile(dir.File("uac.log"));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].header.payloadType, 8);
        EXPECT_EQ(got[i].header.payloadLength, 240u);
        if (i) {
            // The cast makes 65535 be followed by 0; without it the sum would be the int 65536.
            EXPECT_EQ(got[i].header.sequenceNumber, (uint16_t)(got[i - 1].header.sequenceNumber + 1));
            EXPECT_EQ(got[i].header.timestamp, got[i - 1].header.timestamp + 240);
        }
    }
    CRTPSourceInfo info;
    ASSERT_TRUE(s.GetSourceInfo(got[0].header.ssrc, info));
    // Signed, because duplicates can push received above expected and make the difference
    // negative.
    int32_t lost = info.sequence.Expected() - info.sequence.received;
    EXPECT_EQ(lost, 0);
}

}  // namespace
