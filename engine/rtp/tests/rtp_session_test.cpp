#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ZVRTPCore.h"
#include "ZVRTPHeader.h"
#include "rtp_test_util.h"

using namespace ZVRTP;
using namespace ZVRTPTest;

namespace {

CRTPSessionParams Params(bool thread = false, IRTPClock* clock = nullptr)
{
    CRTPSessionParams p;
    p.usePollThread = thread;
    p.clock = clock;
    return p;
}

// Records every arrival hook call.
class RecordingSession : public CRTPSession {
public:
    std::atomic<int> arrivals{0};
    std::atomic<int> compounds{0};
    std::function<void(const CRTPPacket&)> hook;

protected:
    void OnRTPPacket(const CRTPPacket& p) override
    {
        ++arrivals;
        if (hook)
            hook(p);
    }
    void OnRTCPCompound(const CRTCPCompound&, const CRTPAddress&) override { ++compounds; }
};

// Moves the clock to each RTCP due time of s and polls, at most 20 times, until sent() holds
// (reconsideration may move a report on); the clock's time and NTP time of the last pass.
struct ReportPass {
    uint64_t us = 0;
    uint64_t ntp = 0;
};
template <class Sent>
ReportPass PollUntilReport(CRTPSession& s, CRTPManualClock& clock, Sent sent)
{
    ReportPass last;
    for (int i = 0; i < 20 && !sent(); ++i) {
        clock.Set(s.RTCPDueUs());
        last.us = clock.MonotonicUs();
        last.ntp = clock.NtpTime();
        s.Poll();
    }
    return last;
}

std::vector<CRTPPacket> Drain(CRTPSession& s)
{
    std::vector<CRTPPacket> out;
    s.BeginDataAccess();
    while (CRTPPacket* p = s.GetNextPacket()) {
        out.emplace_back();
        out.back().CopyFrom(*p);
        s.DeletePacket(p);
    }
    s.EndDataAccess();
    return out;
}

TEST(RTPSession, CreateRefusals)
{
    CRTPSession a;
    ASSERT_EQ(a.Create(Params()), ZV_RTP_OK);
    uint16_t port = a.GetLocalPort();
    EXPECT_EQ(port % 2, 0);
    EXPECT_EQ(a.Create(Params()), ZV_RTP_ERR_ALREADY_CREATED);

    CRTPSessionParams odd = Params();
    odd.port = (uint16_t)(port + 1);
    CRTPSession b;
    EXPECT_EQ(b.Create(odd), ZV_RTP_ERR_ODD_PORT);

    CRTPSessionParams same = Params();
    same.port = port;
    EXPECT_EQ(b.Create(same), ZV_RTP_ERR_PORT_IN_USE);

    // RTCP's port taken: neither socket stays bound.
    CRTPSession probe;
    ASSERT_EQ(probe.Create(Params()), ZV_RTP_OK);
    uint16_t free = probe.GetLocalPort();
    probe.Destroy();
    CRTPUdpSocket squatter;
    ASSERT_EQ(squatter.Open(0, (uint16_t)(free + 1)), ZV_RTP_OK);
    CRTPSessionParams pair = Params();
    pair.port = free;
    EXPECT_EQ(b.Create(pair), ZV_RTP_ERR_PORT_IN_USE);
    CRTPUdpSocket rtpAgain;
    EXPECT_EQ(rtpAgain.Open(0, free), ZV_RTP_OK);
    rtpAgain.Close();
    squatter.Close();
    EXPECT_EQ(b.Create(pair), ZV_RTP_OK);
    b.Destroy();

    CRTPSessionParams foreign = Params();
    foreign.bindIp = 0xC0000201u;  // 192.0.2.1, documentation range, not ours
    EXPECT_EQ(b.Create(foreign), ZV_RTP_ERR_BAD_ADDRESS);
    CRTPSessionParams top = Params();
    top.port = 65534;
    EXPECT_EQ(b.Create(top), ZV_RTP_ERR_INVALID_PARAM);
    CRTPSessionParams badPt = Params();
    badPt.payloadType = 128;
    EXPECT_EQ(b.Create(badPt), ZV_RTP_ERR_INVALID_PARAM);
}

TEST(RTPSession, NotCreatedAnswersNotCreated)
{
    CRTPSession s;
    uint8_t payload[4] = {};
    EXPECT_EQ(s.SendPacket(payload, 4), ZV_RTP_ERR_NOT_CREATED);
    EXPECT_EQ(s.SendPacket(payload, 4, 101, true, 0, 3), ZV_RTP_ERR_NOT_CREATED);
    EXPECT_EQ(s.Poll(), ZV_RTP_ERR_NOT_CREATED);
    EXPECT_EQ(s.AddDestination({kLoopback, 4000}), ZV_RTP_ERR_NOT_CREATED);
    EXPECT_EQ(s.Stop(), ZV_RTP_ERR_NOT_CREATED);
    s.ClearDestinations();
    ASSERT_EQ(s.Create(Params()), ZV_RTP_OK);
    EXPECT_EQ(s.Stop(), ZV_RTP_OK);
    EXPECT_EQ(s.SendPacket(payload, 4), ZV_RTP_ERR_NOT_CREATED);
}

TEST(RTPSession, DestinationsAreCheckedAndBounded)
{
    CRTPSession s;
    ASSERT_EQ(s.Create(Params()), ZV_RTP_OK);
    EXPECT_EQ(s.AddDestination({0, 4000}), ZV_RTP_ERR_BAD_ADDRESS);
    EXPECT_EQ(s.AddDestination({0xFFFFFFFFu, 4000}), ZV_RTP_ERR_BAD_ADDRESS);
    EXPECT_EQ(s.AddDestination({kLoopback, 0}), ZV_RTP_ERR_BAD_ADDRESS);
    EXPECT_EQ(s.AddDestination({kLoopback, 4000}), ZV_RTP_OK);
    EXPECT_EQ(s.AddDestination({kLoopback, 4000}), ZV_RTP_ERR_DEST_EXISTS);
    for (uint16_t i = 1; i < ZV_RTP_MAX_DESTINATIONS; ++i)
        EXPECT_EQ(s.AddDestination({kLoopback, (uint16_t)(4000 + 2 * i)}), ZV_RTP_OK);
    EXPECT_EQ(s.AddDestination({kLoopback, 6000}), ZV_RTP_ERR_DEST_FULL);
    EXPECT_EQ(s.DeleteDestination({kLoopback, 4000}), ZV_RTP_OK);
    EXPECT_EQ(s.DeleteDestination({kLoopback, 4000}), ZV_RTP_ERR_DEST_NOT_FOUND);
    s.ClearDestinations();
    EXPECT_EQ(s.DestinationCount(), 0);
}

// Header values on the wire: the current timestamp goes out, its increment applies after; repeats
// share sequence number and timestamp; the SSRC is the one given.
TEST(RTPSession, SendCarriesExplicitHeaderValuesAndRepeats)
{
    CRTPSession s;
    CRTPSessionParams p = Params();
    p.ssrc = 0x01020304u;
    p.payloadType = 0;
    p.timestampIncrement = 160;
    ASSERT_EQ(s.Create(p), ZV_RTP_OK);
    EXPECT_EQ(s.GetSSRC(), 0x01020304u);
    RawPeer peer;
    ASSERT_EQ(s.AddDestination({kLoopback, peer.Port()}), ZV_RTP_OK);
    uint16_t seq0 = s.GetNextSequenceNumber();
    uint32_t ts0 = s.GetNextTimestamp();
    uint8_t audio[160];
    memset(audio, 0xFF, sizeof(audio));
    uint8_t event[4] = {5, 0x0A, 0, 0};
    ASSERT_EQ(s.SendPacket(audio, sizeof(audio)), ZV_RTP_OK);
    ASSERT_EQ(s.SendPacket(event, 4, 101, true, 0, 3), ZV_RTP_OK);
    ASSERT_EQ(s.SendPacket(event, 4, 101, false, 160, 1), ZV_RTP_OK);
    ASSERT_EQ(s.SendPacket(audio, sizeof(audio)), ZV_RTP_OK);
    EXPECT_EQ(s.SendPacket(audio, 0, 0, false, 0, 0), ZV_RTP_ERR_INVALID_PARAM);
    std::vector<uint8_t> big(ZV_RTP_MAX_PACKET);
    EXPECT_EQ(s.SendPacket(big.data(), big.size()), ZV_RTP_ERR_TOO_LONG);

    struct Want {
        uint8_t pt;
        bool marker;
        uint16_t seq;
        uint32_t ts;
        size_t len;
    } want[] = {
        {0, false, seq0, ts0, 160},
        {101, true, (uint16_t)(seq0 + 1), ts0 + 160, 4},
        {101, true, (uint16_t)(seq0 + 1), ts0 + 160, 4},
        {101, true, (uint16_t)(seq0 + 1), ts0 + 160, 4},
        {101, false, (uint16_t)(seq0 + 2), ts0 + 160, 4},
        {0, false, (uint16_t)(seq0 + 3), ts0 + 320, 160},
    };
    for (const Want& w : want) {
        uint8_t buf[ZV_RTP_MAX_PACKET];
        CRTPAddress from;
        long n = peer.Receive(buf, sizeof(buf), from);
        ASSERT_GT(n, 0);
        CRTPHeader h;
        ASSERT_EQ(ZVRTPParseHeader(buf, (size_t)n, h), ZV_RTP_CHECK_OK);
        EXPECT_EQ(h.payloadType, w.pt);
        EXPECT_EQ(h.marker, w.marker);
        EXPECT_EQ(h.sequenceNumber, w.seq);
        EXPECT_EQ(h.timestamp, w.ts);
        EXPECT_EQ(h.ssrc, 0x01020304u);
        EXPECT_EQ(h.payloadLength, w.len);
        EXPECT_EQ(from.port, s.GetLocalPort());
    }
    EXPECT_EQ(s.GetStats().rtpSent, 4u);
}

TEST(RTPSession, RandomStartsDifferBetweenSessions)
{
    CRTPSession a, b;
    ASSERT_EQ(a.Create(Params()), ZV_RTP_OK);
    ASSERT_EQ(b.Create(Params()), ZV_RTP_OK);
    EXPECT_NE(a.GetSSRC(), 0u);
    EXPECT_NE(a.GetSSRC(), b.GetSSRC());
    // Sequence and timestamp both equal by chance is one in 2^48.
    EXPECT_FALSE(a.GetNextSequenceNumber() == b.GetNextSequenceNumber() &&
                 a.GetNextTimestamp() == b.GetNextTimestamp());
}

// With the poll thread off nothing arrives until Poll; then every packet comes in order with its
// own sender and SSRC, and the hook saw each first.
TEST(RTPSession, PollThreadOffReceivesOnlyInPollInOrderWithEachSender)
{
    RecordingSession rx;
    ASSERT_EQ(rx.Create(Params()), ZV_RTP_OK);
    CRTPSession a, b;
    ASSERT_EQ(a.Create(Params()), ZV_RTP_OK);
    ASSERT_EQ(b.Create(Params()), ZV_RTP_OK);
    ASSERT_EQ(a.AddDestination({kLoopback, rx.GetLocalPort()}), ZV_RTP_OK);
    ASSERT_EQ(b.AddDestination({kLoopback, rx.GetLocalPort()}), ZV_RTP_OK);
    uint8_t payload[20] = {1, 2, 3};
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(a.SendPacket(payload, sizeof(payload)), ZV_RTP_OK);
        ASSERT_EQ(b.SendPacket(payload, 10), ZV_RTP_OK);
    }
    ZVSleep(50);
    EXPECT_EQ(rx.QueuedPacketCount(), 0u);
    EXPECT_EQ(rx.arrivals.load(), 0);
    ASSERT_TRUE(PollUntil(rx, [&] { return rx.QueuedPacketCount() == 10; }));
    EXPECT_EQ(rx.arrivals.load(), 10);
    std::vector<CRTPPacket> got = Drain(rx);
    ASSERT_EQ(got.size(), 10u);
    uint16_t nextA = 0, nextB = 0;
    int na = 0, nb = 0;
    for (const CRTPPacket& p : got) {
        if (p.SSRC() == a.GetSSRC()) {
            EXPECT_EQ(p.Sender().port, a.GetLocalPort());
            EXPECT_EQ(p.PayloadLength(), 20u);
            if (na++) {
                EXPECT_EQ(p.SequenceNumber(), nextA);
            }
            nextA = (uint16_t)(p.SequenceNumber() + 1);
        } else {
            ASSERT_EQ(p.SSRC(), b.GetSSRC());
            EXPECT_EQ(p.Sender().port, b.GetLocalPort());
            EXPECT_EQ(p.PayloadLength(), 10u);
            if (nb++) {
                EXPECT_EQ(p.SequenceNumber(), nextB);
            }
            nextB = (uint16_t)(p.SequenceNumber() + 1);
        }
        EXPECT_EQ(p.Sender().ip, kLoopback);
    }
    EXPECT_EQ(na, 5);
    EXPECT_EQ(nb, 5);
    EXPECT_EQ(rx.GetSourceCount(), 2u);
}

// A tick's pass reads what waits and hands each packet over in arrival order, with its sender,
// after all the pass's arrival hooks; the packets go back to the session (nothing queued after).
TEST(RTPSession, TickPassTakesInArrivalOrderAfterTheArrivals)
{
    RecordingSession rx;
    ASSERT_EQ(rx.Create(Params()), ZV_RTP_OK);
    CRTPSession tx;
    ASSERT_EQ(tx.Create(Params()), ZV_RTP_OK);
    ASSERT_EQ(tx.AddDestination({kLoopback, rx.GetLocalPort()}), ZV_RTP_OK);
    struct Taken {
        RecordingSession* session = nullptr;
        uint16_t senderPort = 0;
        std::vector<uint16_t> seqs;
        std::vector<int> arrivalsSeen;
    } taken;
    taken.session = &rx;
    taken.senderPort = tx.GetLocalPort();
    const CRTPSession::PacketTaker take = [](void* context, const CRTPPacket& p) {
        auto* t = static_cast<Taken*>(context);
        t->seqs.push_back(p.SequenceNumber());
        t->arrivalsSeen.push_back(t->session->arrivals.load());
        EXPECT_EQ(p.Sender().port, t->senderPort);
    };
    uint8_t payload[20] = {};
    const uint16_t first = tx.GetNextSequenceNumber();
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(tx.SendPacket(payload, sizeof(payload)), ZV_RTP_OK);
    ASSERT_TRUE(WaitFor([&] { return taken.seqs.size() >= 5; }, [&] { rx.TakePackets(true, take, &taken); }));
    ASSERT_EQ(taken.seqs.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(taken.seqs[i], (uint16_t)(first + i));
        // All arrivals of a pass come before its first hand-over.
        EXPECT_GE(taken.arrivalsSeen[i], i + 1);
    }
    EXPECT_EQ(rx.QueuedPacketCount(), 0u);
    EXPECT_EQ(rx.GetStats().rtpReceived, 5u);
    EXPECT_EQ(rx.TakePackets(true, take, &taken), 0u);
    EXPECT_EQ(rx.Stop(), ZV_RTP_OK);
}

// Our own SSRC from our own address is a loop; from another port (an echoing peer) it is data.
TEST(RTPSession, OwnPacketsLoopDroppedEchoDelivered)
{
    CRTPSession s;
    ASSERT_EQ(s.Create(Params()), ZV_RTP_OK);
    ASSERT_EQ(s.AddDestination({kLoopback, s.GetLocalPort()}), ZV_RTP_OK);
    uint8_t payload[8] = {};
    ASSERT_EQ(s.SendPacket(payload, sizeof(payload)), ZV_RTP_OK);
    ASSERT_TRUE(PollUntil(s, [&] { return s.GetStats().loops == 1; }));
    EXPECT_EQ(s.QueuedPacketCount(), 0u);

    s.ClearDestinations();
    RawPeer echo;
    ASSERT_EQ(s.AddDestination({kLoopback, echo.Port()}), ZV_RTP_OK);
    ASSERT_EQ(s.SendPacket(payload, sizeof(payload)), ZV_RTP_OK);
    uint8_t buf[ZV_RTP_MAX_PACKET];
    CRTPAddress from;
    long n = echo.Receive(buf, sizeof(buf), from);
    ASSERT_GT(n, 0);
    echo.Send(buf, (size_t)n, s.GetLocalPort());
    ASSERT_TRUE(PollUntil(s, [&] { return s.QueuedPacketCount() == 1; }));
    std::vector<CRTPPacket> got = Drain(s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].SSRC(), s.GetSSRC());
    EXPECT_EQ(got[0].Sender().port, echo.Port());
}

TEST(RTPSession, HostileDatagramsAreCountedAndNothingIsQueued)
{
    CRTPSession s;
    ASSERT_EQ(s.Create(Params()), ZV_RTP_OK);
    RawPeer bad;
    const uint8_t shortOne[5] = {0x80, 0, 0, 1, 0};
    const uint8_t v1[12] = {0x40, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t csrc[12] = {0x8F, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t pad0[16] = {0xA0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 0};
    std::vector<uint8_t> huge(ZV_RTP_MAX_PACKET + 100, 0x80);
    bad.Send(shortOne, sizeof(shortOne), s.GetLocalPort());
    bad.Send(v1, sizeof(v1), s.GetLocalPort());
    bad.Send(csrc, sizeof(csrc), s.GetLocalPort());
    bad.Send(pad0, sizeof(pad0), s.GetLocalPort());
    bad.Send(huge.data(), huge.size(), s.GetLocalPort());
    const uint8_t rtcpBad[8] = {0x80, 0xC9, 0x00, 0x07, 0, 0, 0, 1};
    bad.Send(rtcpBad, sizeof(rtcpBad), (uint16_t)(s.GetLocalPort() + 1));
    ASSERT_TRUE(PollUntil(s, [&] {
        CRTPSessionStats st = s.GetStats();
        return st.rtpDropped[ZV_RTP_CHECK_SHORT] + st.rtpDropped[ZV_RTP_CHECK_VERSION] +
                   st.rtpDropped[ZV_RTP_CHECK_CSRC] + st.rtpDropped[ZV_RTP_CHECK_PADDING] + st.oversize +
                   st.rtcpDropped[ZV_RTCP_CHECK_LENGTH] ==
               6;
    }));
    EXPECT_EQ(s.QueuedPacketCount(), 0u);
    EXPECT_EQ(s.GetSourceCount(), 0u);
    // Still serving.
    uint8_t good[12 + 4];
    ZVRTPBuildPacket(good, sizeof(good), 0, false, 1, 2, 3, good, 0);
    bad.Send(good, 12, s.GetLocalPort());
    EXPECT_TRUE(PollUntil(s, [&] { return s.QueuedPacketCount() == 1; }));
}

// A burst of several read batches, with an empty and an oversized datagram among them, is read
// in one pass in order; the empty one is refused as short instead of ending the pass.
TEST(RTPSession, BurstOfManyBatchesIsReadInOnePass)
{
    CRTPSession s;
    ASSERT_EQ(s.Create(Params()), ZV_RTP_OK);
    RawPeer peer;
    std::vector<uint8_t> huge(ZV_RTP_MAX_PACKET + 1, 0x80);
    constexpr int kGood = 37;
    for (int i = 0; i < kGood; ++i) {
        uint8_t packet[12 + 20] = {};
        ZVRTPBuildPacket(packet, sizeof(packet), 0, false, (uint16_t)(100 + i), (uint32_t)(160 * i), 0x1234, packet, 0);
        peer.Send(packet, sizeof(packet), s.GetLocalPort());
        if (i == 9)
            peer.Send(packet, 0, s.GetLocalPort());
        if (i == 20)
            peer.Send(huge.data(), huge.size(), s.GetLocalPort());
    }
    // Loopback delivers at once: everything waits on the socket before the pass.
    s.Poll();
    EXPECT_EQ(s.QueuedPacketCount(), (size_t)kGood);
    EXPECT_EQ(s.GetStats().rtpDropped[ZV_RTP_CHECK_SHORT], 1u);
    EXPECT_EQ(s.GetStats().oversize, 1u);
    std::vector<CRTPPacket> got = Drain(s);
    ASSERT_EQ(got.size(), (size_t)kGood);
    for (int i = 0; i < kGood; ++i)
        EXPECT_EQ(got[(size_t)i].SequenceNumber(), (uint16_t)(100 + i));
    EXPECT_EQ(s.GetStats().socketErrors, 0u);
}

TEST(RTPSession, ReceiveQueueIsBoundedAndKeepsTheNewest)
{
    CRTPSession rx;
    CRTPSessionParams p = Params();
    p.receiveQueueLimit = 8;
    ASSERT_EQ(rx.Create(p), ZV_RTP_OK);
    CRTPSession tx;
    ASSERT_EQ(tx.Create(Params()), ZV_RTP_OK);
    ASSERT_EQ(tx.AddDestination({kLoopback, rx.GetLocalPort()}), ZV_RTP_OK);
    uint16_t first = tx.GetNextSequenceNumber();
    uint8_t payload[16] = {};
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(tx.SendPacket(payload, sizeof(payload)), ZV_RTP_OK);
    ASSERT_TRUE(PollUntil(rx, [&] { return rx.GetStats().queueOverflow == 12; }));
    std::vector<CRTPPacket> got = Drain(rx);
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got.front().SequenceNumber(), (uint16_t)(first + 12));
    EXPECT_EQ(got.back().SequenceNumber(), (uint16_t)(first + 19));
}

// Datagrams read several to a call, queued without a copy, the oldest given up for new ones and
// their records used again: each packet handed on still carries its own payload and length.
TEST(RTPSession, EveryPacketKeepsItsOwnPayloadThroughBatchesAndAFullQueue)
{
    CRTPSession rx;
    CRTPSessionParams p = Params();
    p.receiveQueueLimit = 8;
    ASSERT_EQ(rx.Create(p), ZV_RTP_OK);
    CRTPSession tx;
    ASSERT_EQ(tx.Create(Params()), ZV_RTP_OK);
    ASSERT_EQ(tx.AddDestination({kLoopback, rx.GetLocalPort()}), ZV_RTP_OK);
    const uint16_t first = tx.GetNextSequenceNumber();
    // Packet i: 4 + i bytes, each of value i.
    auto send = [&](int from, int to) {
        uint8_t payload[64];
        for (int i = from; i < to; ++i) {
            memset(payload, i, sizeof(payload));
            ASSERT_EQ(tx.SendPacket(payload, (size_t)(4 + i)), ZV_RTP_OK);
        }
    };
    auto check = [&](const CRTPPacket& packet) {
        const int i = (uint16_t)(packet.SequenceNumber() - first);
        ASSERT_EQ(packet.PayloadLength(), (size_t)(4 + i)) << "packet " << i;
        ASSERT_EQ(packet.PacketLength(), (size_t)(ZV_RTP_HEADER_SIZE + 4 + i));
        for (size_t b = 0; b < packet.PayloadLength(); ++b)
            ASSERT_EQ(packet.PayloadData()[b], (uint8_t)i) << "packet " << i << " byte " << b;
    };
    send(0, 20);
    ASSERT_TRUE(PollUntil(rx, [&] { return rx.GetStats().queueOverflow == 12; }));
    std::vector<CRTPPacket> got = Drain(rx);
    ASSERT_EQ(got.size(), 8u);
    for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].SequenceNumber(), (uint16_t)(first + 12 + k));
        check(got[k]);
    }

    // The tick's pass: read, queued and handed over under one hold of the locks.
    send(20, 26);
    struct Taken {
        std::vector<uint16_t> seqs;
        std::function<void(const CRTPPacket&)> check;
    } taken;
    taken.check = check;
    const CRTPSession::PacketTaker take = [](void* context, const CRTPPacket& packet) {
        auto* t = static_cast<Taken*>(context);
        t->seqs.push_back(packet.SequenceNumber());
        t->check(packet);
    };
    ASSERT_TRUE(WaitFor([&] { return taken.seqs.size() >= 6; }, [&] { rx.TakePackets(true, take, &taken); }));
    ASSERT_EQ(taken.seqs.size(), 6u);
    for (size_t k = 0; k < taken.seqs.size(); ++k)
        EXPECT_EQ(taken.seqs[k], (uint16_t)(first + 20 + k));
    EXPECT_EQ(rx.GetStats().rtpReceived, 26u);
}

TEST(RTPSession, SsrcFloodKeepsTheRealSourceAndTheTableBounded)
{
    CRTPSession rx;
    CRTPSessionParams p = Params();
    p.maxSources = 4;
    p.receiveQueueLimit = 1024;
    ASSERT_EQ(rx.Create(p), ZV_RTP_OK);
    RawPeer peer;
    uint8_t pkt[12 + 4];
    for (uint16_t q = 0; q < 3; ++q) {
        ZVRTPBuildPacket(pkt, sizeof(pkt), 0, false, q, q * 160u, 77, pkt, 0);
        peer.Send(pkt, 12, rx.GetLocalPort());
    }
    ASSERT_TRUE(PollUntil(rx, [&] { return rx.QueuedPacketCount() == 3; }));
    for (uint32_t ssrc = 1000; ssrc < 1500; ++ssrc) {
        ZVRTPBuildPacket(pkt, sizeof(pkt), 0, false, 1, 0, ssrc, pkt, 0);
        peer.Send(pkt, 12, rx.GetLocalPort());
    }
    ASSERT_TRUE(PollUntil(rx, [&] { return rx.QueuedPacketCount() == 503; }));
    EXPECT_LE(rx.GetSourceCount(), 4u);
    CRTPSourceInfo info;
    ASSERT_TRUE(rx.GetSourceInfo(77, info));
    EXPECT_EQ(info.sequence.received, 2u);
}

// A media tick reads the clock once, in its receive pass, and sends its packet a few codec steps
// later at that reading: the pass hands the reading out (none without a pass), and our next SR
// extrapolates its RTP time from the sending time given, or from the clock's own when none is.
TEST(RTPSession, SenderReportCountsFromTheGivenSendingTime)
{
    struct Case {
        const char* name;
        bool givePassTime;
    };
    const Case cases[] = {{"pass reading given", true}, {"clock read at the send", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRTPManualClock clock;
        RecordingSession a, b;
        ASSERT_EQ(a.Create(Params(false, &clock)), ZV_RTP_OK);
        ASSERT_EQ(b.Create(Params()), ZV_RTP_OK);
        ASSERT_EQ(a.AddDestination({kLoopback, b.GetLocalPort()}), ZV_RTP_OK);
        auto ignore = [](void*, const CRTPPacket&) {};

        uint64_t passUs = 1;
        a.TakePackets(false, ignore, nullptr, &passUs);
        EXPECT_EQ(passUs, 0u);
        clock.Advance(20000);
        a.TakePackets(true, ignore, nullptr, &passUs);
        EXPECT_EQ(passUs, clock.MonotonicUs());

        // The codec's time between the pass and the send.
        clock.Advance(3000);
        const uint32_t ts0 = a.GetNextTimestamp();
        const uint8_t payload[160] = {};
        ASSERT_EQ(a.SendPacket(payload, sizeof(payload), 0, false, 160, 1, c.givePassTime ? passUs : 0), ZV_RTP_OK);
        const uint64_t sentUs = c.givePassTime ? passUs : passUs + 3000;

        const uint64_t srTime = PollUntilReport(a, clock, [&] { return a.GetStats().srSent != 0; }).us;
        ASSERT_EQ(a.GetStats().srSent, 1u);
        ASSERT_TRUE(PollUntil(b, [&] { return b.compounds.load() == 1; }));
        CRTPSourceInfo ofA;
        ASSERT_TRUE(b.GetSourceInfo(a.GetSSRC(), ofA));
        ASSERT_TRUE(ofA.hasSenderReport);
        EXPECT_EQ(ofA.lastSenderReport.rtpTimestamp, ts0 + (uint32_t)((srTime - sentUs) * 8 / 1000));
    }
}

// Sender and receiver reports on an injected clock: the SR of one side shows up as LSR in the
// other's report block, with the delay since in 1/65536 s.
TEST(RTPSession, SenderReportAndReceiverReportOnInjectedClock)
{
    // Two clocks, so that B's report falls due only when the test moves B's time on.
    CRTPManualClock clock, clockB;
    RecordingSession a, b;
    CRTPSessionParams pa = Params(false, &clock);
    pa.cname = "a@test";
    CRTPSessionParams pb = Params(false, &clockB);
    pb.cname = "b@test";
    ASSERT_EQ(a.Create(pa), ZV_RTP_OK);
    ASSERT_EQ(b.Create(pb), ZV_RTP_OK);
    ASSERT_EQ(a.AddDestination({kLoopback, b.GetLocalPort()}), ZV_RTP_OK);
    ASSERT_EQ(b.AddDestination({kLoopback, a.GetLocalPort()}), ZV_RTP_OK);

    uint8_t payload[160] = {};
    uint32_t ts0 = a.GetNextTimestamp();
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(a.SendPacket(payload, sizeof(payload)), ZV_RTP_OK);
        clock.Advance(20000);
    }
    ASSERT_TRUE(PollUntil(b, [&] { return b.QueuedPacketCount() == 50; }));
    Drain(b);
    // Nothing due yet at 1 s (the first report comes after at least 1.25 s / 1.218).
    a.Poll();
    EXPECT_EQ(a.GetStats().rtcpSent, 0u);
    // At each due time reconsideration may move the report on; follow it until it goes.
    const ReportPass sr = PollUntilReport(a, clock, [&] { return a.GetStats().srSent != 0; });
    const uint64_t srTime = sr.us, srNtp = sr.ntp;
    ASSERT_EQ(a.GetStats().srSent, 1u);
    ASSERT_TRUE(PollUntil(b, [&] { return b.compounds.load() == 1; }));
    CRTPSourceInfo ofA;
    ASSERT_TRUE(b.GetSourceInfo(a.GetSSRC(), ofA));
    ASSERT_TRUE(ofA.hasSenderReport);
    EXPECT_EQ(ofA.lastSenderReport.packetCount, 50u);
    EXPECT_EQ(ofA.lastSenderReport.octetCount, 50u * 160);
    EXPECT_EQ(ofA.lastSenderReport.ntpTimestamp, srNtp);
    // The SR's RTP time is the last packet's timestamp plus the time since, at 8000 Hz.
    uint64_t lastSent = 1000000 + 49 * 20000;
    EXPECT_EQ(ofA.lastSenderReport.rtpTimestamp, ts0 + 49 * 160 + (uint32_t)((srTime - lastSent) * 8 / 1000));
    EXPECT_STREQ(ofA.cname, "a@test");

    EXPECT_EQ(b.GetStats().rtcpSent, 0u);
    uint64_t srArrival = clockB.MonotonicUs();
    const uint64_t rrTime = PollUntilReport(b, clockB, [&] { return b.GetStats().rrSent != 0; }).us;
    ASSERT_EQ(b.GetStats().rrSent, 1u);
    ASSERT_TRUE(PollUntil(a, [&] { return a.compounds.load() == 1; }));
    CRTPSourceInfo ofB;
    ASSERT_TRUE(a.GetSourceInfo(b.GetSSRC(), ofB));
    ASSERT_TRUE(ofB.hasReportAboutUs);
    EXPECT_EQ(ofB.reportAboutUs.lastSR, ZVRTCPCompactNtp(srNtp));
    EXPECT_EQ(ofB.reportAboutUs.delaySinceLastSR, ZVRTPUsToDlsr(rrTime - srArrival));
    EXPECT_GT(rrTime - srArrival, 1000000u);
    EXPECT_EQ(ofB.reportAboutUs.fractionLost, 0);
    EXPECT_EQ(ofB.reportAboutUs.cumulativeLost, 0);
    EXPECT_EQ(ofB.reportAboutUs.extendedHighestSeq & 0xFFFF, (uint32_t)(uint16_t)(a.GetNextSequenceNumber() - 1));
    EXPECT_STREQ(ofB.cname, "b@test");

    // Over a simulated minute reports keep the RFC 3550 pace: 2.05 to 6.2 s apart.
    uint64_t start = clock.MonotonicUs();
    uint64_t before = a.GetStats().rtcpSent;
    while (clock.MonotonicUs() < start + 60000000) {
        clock.Advance(100000);
        a.Poll();
    }
    uint64_t sent = a.GetStats().rtcpSent - before;
    EXPECT_GE(sent, 9u);
    EXPECT_LE(sent, 30u);
}

TEST(RTPSession, StopSendsByeWithCname)
{
    RecordingSession a, b;
    ASSERT_EQ(a.Create(Params()), ZV_RTP_OK);
    ASSERT_EQ(b.Create(Params()), ZV_RTP_OK);
    ASSERT_EQ(a.AddDestination({kLoopback, b.GetLocalPort()}), ZV_RTP_OK);
    uint8_t payload[4] = {};
    ASSERT_EQ(a.SendPacket(payload, 4), ZV_RTP_OK);
    ASSERT_TRUE(PollUntil(b, [&] { return b.QueuedPacketCount() == 1; }));
    ASSERT_EQ(a.Stop("done"), ZV_RTP_OK);
    ASSERT_TRUE(PollUntil(b, [&] { return b.GetStats().byeReceived == 1; }));
    CRTPSourceInfo info;
    ASSERT_TRUE(b.GetSourceInfo(a.GetSSRC(), info));
    EXPECT_TRUE(info.byeReceived);
    EXPECT_STREQ(info.cname, a.GetCname());
    // Our own BYE looped back to ourselves is not taken for a peer's.
    RecordingSession self;
    ASSERT_EQ(self.Create(Params()), ZV_RTP_OK);
    ASSERT_EQ(self.AddDestination({kLoopback, self.GetLocalPort()}), ZV_RTP_OK);
    ASSERT_EQ(self.SendPacket(payload, 4), ZV_RTP_OK);
    CRTPSession watcher;
    ASSERT_EQ(watcher.Create(Params()), ZV_RTP_OK);
    ASSERT_EQ(self.Stop(), ZV_RTP_OK);
    EXPECT_EQ(self.compounds.load(), 0);
}

// A session that keeps its sockets when it stops binds the same port again without new sockets:
// what reached the port meanwhile is dropped and the next stream arrives. A Create on another port
// lets the kept pair go; a session that keeps nothing frees its port when it stops.
TEST(RTPSession, KeptSocketsServeTheNextStreamOnTheSamePort)
{
    RecordingSession s;
    s.KeepSocketsWhenStopped(true);
    ASSERT_EQ(s.Create(Params()), ZV_RTP_OK);
    const uint16_t port = s.GetLocalPort();
    ASSERT_EQ(s.Stop(), ZV_RTP_OK);
    EXPECT_EQ(s.KeptPort(), port);
    CRTPUdpSocket probe;
    EXPECT_NE(probe.Open(kLoopback, port), ZV_RTP_OK) << "the kept port was let go";

    CRTPSession tx;
    ASSERT_EQ(tx.Create(Params()), ZV_RTP_OK);
    ASSERT_EQ(tx.AddDestination({kLoopback, port}), ZV_RTP_OK);
    uint8_t payload[20] = {1};
    ASSERT_EQ(tx.SendPacket(payload, sizeof(payload)), ZV_RTP_OK);  // reaches the stopped session
    ASSERT_TRUE(s.ResetStopped());
    CRTPSessionParams same = Params();
    same.port = port;
    ASSERT_EQ(s.Create(same), ZV_RTP_OK);
    EXPECT_EQ(s.GetLocalPort(), port);
    EXPECT_EQ(s.KeptPort(), 0);
    ASSERT_EQ(tx.SendPacket(payload, sizeof(payload)), ZV_RTP_OK);
    ASSERT_TRUE(PollUntil(s, [&] { return s.arrivals.load() >= 1; }));
    EXPECT_EQ(s.arrivals.load(), 1) << "a datagram of the stopped time was taken for the stream";

    ASSERT_EQ(s.Stop(), ZV_RTP_OK);
    ASSERT_TRUE(s.ResetStopped());
    ASSERT_EQ(s.Create(Params()), ZV_RTP_OK);  // another port: the kept pair goes
    EXPECT_NE(s.GetLocalPort(), port);
    EXPECT_EQ(probe.Open(kLoopback, port), ZV_RTP_OK);
    probe.Close();

    CRTPSession plain;
    ASSERT_EQ(plain.Create(same), ZV_RTP_OK);
    ASSERT_EQ(plain.Stop(), ZV_RTP_OK);
    EXPECT_EQ(plain.KeptPort(), 0);
    EXPECT_EQ(probe.Open(kLoopback, port), ZV_RTP_OK);
}

// A session that never sent an RTP or RTCP packet leaves without a BYE; one RTP packet is enough
// for the next to send it.
TEST(RTPSession, StopSendsNoByeWhenNothingWasSent)
{
    RecordingSession peer;
    ASSERT_EQ(peer.Create(Params()), ZV_RTP_OK);
    CRTPSession quiet;
    ASSERT_EQ(quiet.Create(Params()), ZV_RTP_OK);
    ASSERT_EQ(quiet.AddDestination({kLoopback, peer.GetLocalPort()}), ZV_RTP_OK);
    ASSERT_EQ(quiet.Stop("done"), ZV_RTP_OK);
    // The BYE of a second session that did send shows that the peer would have seen the first.
    CRTPSession talker;
    ASSERT_EQ(talker.Create(Params()), ZV_RTP_OK);
    ASSERT_EQ(talker.AddDestination({kLoopback, peer.GetLocalPort()}), ZV_RTP_OK);
    uint8_t payload[4] = {};
    ASSERT_EQ(talker.SendPacket(payload, 4), ZV_RTP_OK);
    ASSERT_EQ(talker.Stop("done"), ZV_RTP_OK);
    ASSERT_TRUE(PollUntil(peer, [&] { return peer.GetStats().byeReceived == 1; }));
    EXPECT_EQ(peer.compounds.load(), 1);
    CRTPSourceInfo info;
    EXPECT_FALSE(peer.GetSourceInfo(quiet.GetSSRC(), info) && info.byeReceived);
}

// What a stopped session still shows of its stream, beside what a new session shows.
struct SessionView {
    uint32_t ssrc;
    uint16_t port;
    std::string cname;
    size_t sources;
    int destinations;
    size_t queued;
    uint16_t sequence;
    uint32_t timestamp;
    uint64_t rtcpDue;
    uint64_t rtpReceived, rtcpReceived, rtpSent, rtpOctetsSent, rtcpSent, byeReceived;
};

SessionView View(CRTPSession& s)
{
    const CRTPSessionStats st = s.GetStats();
    return {s.GetSSRC(), s.GetLocalPort(), s.GetCname(), s.GetSourceCount(), s.DestinationCount(),
            s.QueuedPacketCount(), s.GetNextSequenceNumber(), s.GetNextTimestamp(), s.RTCPDueUs(),
            st.rtpReceived, st.rtcpReceived, st.rtpSent, st.rtpOctetsSent, st.rtcpSent, st.byeReceived};
}

void ExpectSameView(const SessionView& got, const SessionView& fresh)
{
    EXPECT_EQ(got.ssrc, fresh.ssrc);
    EXPECT_EQ(got.port, fresh.port);
    EXPECT_EQ(got.cname, fresh.cname);
    EXPECT_EQ(got.sources, fresh.sources);
    EXPECT_EQ(got.destinations, fresh.destinations);
    EXPECT_EQ(got.queued, fresh.queued);
    EXPECT_EQ(got.sequence, fresh.sequence);
    EXPECT_EQ(got.timestamp, fresh.timestamp);
    EXPECT_EQ(got.rtcpDue, fresh.rtcpDue);
    EXPECT_EQ(got.rtpReceived, fresh.rtpReceived);
    EXPECT_EQ(got.rtcpReceived, fresh.rtcpReceived);
    EXPECT_EQ(got.rtpSent, fresh.rtpSent);
    EXPECT_EQ(got.rtpOctetsSent, fresh.rtpOctetsSent);
    EXPECT_EQ(got.rtcpSent, fresh.rtcpSent);
    EXPECT_EQ(got.byeReceived, fresh.byeReceived);
}

// A session that carried a stream both ways (sources, queued packets left untaken, a peer's BYE,
// counters, destinations) and was stopped is, once reset, what a new session is; created again
// it serves another stream that shows nothing of the first. A created session is not reset.
TEST(RTPSession, ResetAfterStopCarriesNothingIntoTheNextStream)
{
    for (bool thread : {false, true}) {
        SCOPED_TRACE(thread ? "poll thread" : "no poll thread");
        RecordingSession s;
        ASSERT_EQ(s.Create(Params(thread)), ZV_RTP_OK);
        EXPECT_FALSE(s.ResetStopped());
        RecordingSession peer;
        ASSERT_EQ(peer.Create(Params()), ZV_RTP_OK);
        ASSERT_EQ(s.AddDestination({kLoopback, peer.GetLocalPort()}), ZV_RTP_OK);
        ASSERT_EQ(peer.AddDestination({kLoopback, s.GetLocalPort()}), ZV_RTP_OK);
        uint8_t payload[40] = {7};
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(s.SendPacket(payload, sizeof(payload)), ZV_RTP_OK);
            ASSERT_EQ(peer.SendPacket(payload, 12), ZV_RTP_OK);
        }
        ASSERT_TRUE(PollUntil(s, [&] { return s.QueuedPacketCount() == 3; }));
        ASSERT_TRUE(PollUntil(peer, [&] { return peer.QueuedPacketCount() == 3; }));
        // The peer leaves: its BYE reaches the session's source table.
        const uint32_t firstPeer = peer.GetSSRC();
        ASSERT_EQ(peer.Stop("gone"), ZV_RTP_OK);
        ASSERT_TRUE(PollUntil(s, [&] { return s.GetStats().byeReceived == 1; }));
        const uint32_t firstSSRC = s.GetSSRC();
        ASSERT_EQ(s.Stop(), ZV_RTP_OK);

        ASSERT_TRUE(s.ResetStopped());
        CRTPSession fresh;
        ExpectSameView(View(s), View(fresh));

        // The next stream: another port, another peer; only its own packets and counts show.
        const int arrivalsBefore = s.arrivals.load();
        ASSERT_EQ(s.Create(Params(thread)), ZV_RTP_OK);
        RecordingSession next;
        ASSERT_EQ(next.Create(Params()), ZV_RTP_OK);
        EXPECT_EQ(s.DestinationCount(), 0);
        EXPECT_EQ(s.GetSourceCount(), 0u);
        EXPECT_EQ(s.QueuedPacketCount(), 0u);
        EXPECT_NE(s.GetSSRC(), firstSSRC);
        ASSERT_EQ(s.AddDestination({kLoopback, next.GetLocalPort()}), ZV_RTP_OK);
        ASSERT_EQ(next.AddDestination({kLoopback, s.GetLocalPort()}), ZV_RTP_OK);
        ASSERT_EQ(s.SendPacket(payload, 20), ZV_RTP_OK);
        ASSERT_EQ(next.SendPacket(payload, 8), ZV_RTP_OK);
        ASSERT_TRUE(PollUntil(next, [&] { return next.QueuedPacketCount() == 1; }));
        ASSERT_TRUE(PollUntil(s, [&] { return s.QueuedPacketCount() == 1; }));
        std::vector<CRTPPacket> got = Drain(s);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].SSRC(), next.GetSSRC());
        EXPECT_EQ(got[0].PayloadLength(), 8u);
        EXPECT_EQ(s.arrivals.load(), arrivalsBefore + 1);
        std::vector<CRTPPacket> sent = Drain(next);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].SSRC(), s.GetSSRC());
        const CRTPSessionStats st = s.GetStats();
        EXPECT_EQ(st.rtpReceived, 1u);
        EXPECT_EQ(st.rtpSent, 1u);
        EXPECT_EQ(st.rtpOctetsSent, 20u);
        EXPECT_EQ(st.byeReceived, 0u);
        CRTPSourceInfo info;
        EXPECT_FALSE(s.GetSourceInfo(firstPeer, info));
        ASSERT_TRUE(s.GetSourceInfo(next.GetSSRC(), info));
        EXPECT_EQ(info.packetsReceived, 1u);
        EXPECT_FALSE(info.byeReceived);
    }
}

// With the poll thread the hook and the queue fill without any Poll.
TEST(RTPSessionThreaded, PollThreadDeliversWithoutPoll)
{
    RecordingSession rx;
    ASSERT_EQ(rx.Create(Params(true)), ZV_RTP_OK);
    CRTPSession tx;
    ASSERT_EQ(tx.Create(Params(true)), ZV_RTP_OK);
    ASSERT_EQ(tx.AddDestination({kLoopback, rx.GetLocalPort()}), ZV_RTP_OK);
    uint8_t payload[160] = {};
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(tx.SendPacket(payload, sizeof(payload)), ZV_RTP_OK);
    ASSERT_TRUE(WaitFor([&] { return rx.QueuedPacketCount() == 100; }));
    EXPECT_EQ(rx.arrivals.load(), 100);
    EXPECT_EQ(Drain(rx).size(), 100u);
    EXPECT_EQ(tx.Stop(), ZV_RTP_OK);
    EXPECT_EQ(rx.Stop(), ZV_RTP_OK);
}

// Stop from another thread while a hook runs waits for that hook, and no hook runs after it
// returns, though packets keep coming.
TEST(RTPSessionThreaded, StopDuringHookWaitsAndNoHookAfter)
{
    RecordingSession rx;
    std::atomic<bool> inHook{false}, release{false}, stopped{false}, lateHook{false};
    // Hooks are set before Create: the poll thread reads them from then on.
    rx.hook = [&](const CRTPPacket&) {
        if (stopped.load())
            lateHook = true;
        inHook = true;
        while (!release.load())
            std::this_thread::yield();
    };
    ASSERT_EQ(rx.Create(Params(true)), ZV_RTP_OK);
    CRTPSession tx;
    ASSERT_EQ(tx.Create(Params(true)), ZV_RTP_OK);
    ASSERT_EQ(tx.AddDestination({kLoopback, rx.GetLocalPort()}), ZV_RTP_OK);
    uint8_t payload[20] = {};
    ASSERT_EQ(tx.SendPacket(payload, sizeof(payload)), ZV_RTP_OK);
    ASSERT_TRUE(WaitFor([&] { return inHook.load(); }));
    std::atomic<bool> stopReturned{false};
    std::thread stopper([&] {
        rx.Stop();
        stopped = true;
        stopReturned = true;
    });
    ZVSleep(20);
    EXPECT_FALSE(stopReturned.load());
    release = true;
    stopper.join();
    for (int i = 0; i < 20; ++i)
        tx.SendPacket(payload, sizeof(payload));
    ZVSleep(20);
    EXPECT_FALSE(lateHook.load());
    EXPECT_FALSE(rx.IsCreated());
}

// Stop from inside the hook on the poll thread returns at once; the thread ends by itself and a
// new Create works.
TEST(RTPSessionThreaded, StopFromInsideTheHook)
{
    RecordingSession rx;
    std::atomic<int> stops{0};
    std::atomic<bool> stopInHook{true};
    rx.hook = [&](const CRTPPacket&) {
        if (stopInHook.load() && rx.Stop() == ZV_RTP_OK)
            ++stops;
    };
    ASSERT_EQ(rx.Create(Params(true)), ZV_RTP_OK);
    CRTPSession tx;
    ASSERT_EQ(tx.Create(Params()), ZV_RTP_OK);
    ASSERT_EQ(tx.AddDestination({kLoopback, rx.GetLocalPort()}), ZV_RTP_OK);
    uint8_t payload[20] = {};
    for (int i = 0; i < 5; ++i)
        tx.SendPacket(payload, sizeof(payload));
    // The session reads as stopped before Stop returns inside the hook: wait for the count.
    ASSERT_TRUE(WaitFor([&] { return !rx.IsCreated() && stops.load() > 0; }));
    EXPECT_EQ(stops.load(), 1);
    EXPECT_EQ(rx.arrivals.load(), 1);
    stopInHook = false;
    EXPECT_EQ(rx.Create(Params(true)), ZV_RTP_OK);
    EXPECT_EQ(rx.Stop(), ZV_RTP_OK);
}

// A media thread's tick passes (read and hand-over under one hold of the locks) meet another
// thread reading the statistics and the source table, and a Stop from a third thread while the
// passes go on: no hand-over after Stop returns (run under ThreadSanitizer).
TEST(RTPSessionThreaded, TickPassesBesideReadersAndStop)
{
    RecordingSession rx;
    ASSERT_EQ(rx.Create(Params()), ZV_RTP_OK);
    CRTPSession tx;
    ASSERT_EQ(tx.Create(Params()), ZV_RTP_OK);
    ASSERT_EQ(tx.AddDestination({kLoopback, rx.GetLocalPort()}), ZV_RTP_OK);
    struct Counts {
        std::atomic<int> taken{0};
        std::atomic<bool> stopped{false};
        std::atomic<bool> lateTake{false};
    } counts;
    const CRTPSession::PacketTaker take = [](void* context, const CRTPPacket&) {
        auto* c = static_cast<Counts*>(context);
        if (c->stopped.load())
            c->lateTake = true;
        ++c->taken;
    };
    std::atomic<bool> done{false};
    std::thread media([&] {
        uint8_t payload[160] = {};
        while (!done.load()) {
            tx.SendPacket(payload, sizeof(payload));
            rx.TakePackets(true, take, &counts);
            std::this_thread::yield();
        }
    });
    std::thread reader([&] {
        CRTPSourceInfo info;
        while (!done.load()) {
            rx.GetStats();
            rx.GetSourceInfo(tx.GetSSRC(), info);
            std::this_thread::yield();
        }
    });
    // A loaded machine may give the two threads little time: the bound is generous, and a miss
    // still falls through to the joins so no thread is left running.
    EXPECT_TRUE(WaitFor([&] { return counts.taken.load() >= 100; }, nullptr, 60000))
        << counts.taken.load() << " hand-overs";
    EXPECT_EQ(rx.Stop(), ZV_RTP_OK);
    counts.stopped = true;
    ZVSleep(20);
    done = true;
    media.join();
    reader.join();
    EXPECT_FALSE(counts.lateTake.load());
    EXPECT_FALSE(rx.IsCreated());
    tx.Stop();
}

// The media thread drains and sends while the poll thread receives (run under ThreadSanitizer).
TEST(RTPSessionThreaded, SendDrainAndReceiveConcurrently)
{
    RecordingSession a, b;
    // Room for all: one side may finish its loop while the other still sends.
    CRTPSessionParams p = Params(true);
    p.receiveQueueLimit = 600;
    ASSERT_EQ(a.Create(p), ZV_RTP_OK);
    ASSERT_EQ(b.Create(p), ZV_RTP_OK);
    ASSERT_EQ(a.AddDestination({kLoopback, b.GetLocalPort()}), ZV_RTP_OK);
    ASSERT_EQ(b.AddDestination({kLoopback, a.GetLocalPort()}), ZV_RTP_OK);
    std::atomic<int> got{0};
    auto media = [&](CRTPSession& self) {
        uint8_t payload[160] = {};
        for (int i = 0; i < 300; ++i) {
            EXPECT_EQ(self.SendPacket(payload, sizeof(payload)), ZV_RTP_OK);
            self.BeginDataAccess();
            while (CRTPPacket* p = self.GetNextPacket()) {
                ++got;
                self.DeletePacket(p);
            }
            self.EndDataAccess();
            if (i % 50 == 0)
                self.GetStats();
        }
    };
    std::thread ta([&] { media(a); }), tb([&] { media(b); });
    ta.join();
    tb.join();
    WaitFor([&] {
        for (CRTPSession* s : {(CRTPSession*)&a, (CRTPSession*)&b}) {
            s->BeginDataAccess();
            while (CRTPPacket* p = s->GetNextPacket()) {
                ++got;
                s->DeletePacket(p);
            }
            s->EndDataAccess();
        }
        return got.load() == 600;
    });
    EXPECT_EQ(got.load(), 600);
    a.Stop();
    b.Stop();
}

}  // namespace
