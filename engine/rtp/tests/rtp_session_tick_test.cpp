// Receive passes of a media tick: the RTCP socket is read only every few ticks and before each of
// our reports, while a compound's arrival time comes from the kernel's stamp, so that reading it
// late changes neither what our reports say about it nor their delays.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZVRTCPPacket.h"
#include "ZVRTPCore.h"
#include "ZVRTPHeader.h"
#include "rtp_test_util.h"

using namespace ZVRTP;
using namespace ZVRTPTest;

namespace {

int64_t RealtimeNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// The kernel turns receive stamping on a moment after the first socket asks for it (deferred
// work, later still on a loaded machine); until then a datagram is stamped when it is read. Waits
// until a probe datagram left unread for 20 ms carries the time it arrived, at most 2 s.
bool WaitUntilArrivalsAreStamped()
{
    CRTPUdpSocket probe;
    if (probe.Open(kLoopback, 0) != ZV_RTP_OK || !probe.EnableArrivalStamps())
        return false;
    RawPeer sender;
    const uint8_t data[] = {1, 2, 3};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int64_t sentNs = RealtimeNs();
        sender.Send(data, sizeof(data), probe.LocalPort());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        struct pollfd p{probe.Fd(), POLLIN, 0};
        if (poll(&p, 1, 1000) != 1)
            continue;
        uint8_t buffer[16];
        CRTPAddress from;
        int64_t stamp = 0;
        if (probe.ReceiveStamped(buffer, sizeof(buffer), from, stamp) == 3 && stamp != 0 &&
            stamp < sentNs + 10 * 1000000)
            return true;
    }
    return false;
}

// A manual clock that notes the wall clock each time the test moves it, and places a kernel
// stamp at the manual time that was in force when the stamp was taken: a datagram sent between
// two moves arrived, on this clock, at the first of them, however late it is read.
class CMarkedClock : public CRTPManualClock {
public:
    CMarkedClock() { Mark(); }
    void Step(uint64_t us)
    {
        Advance(us);
        Mark();
    }
    void MoveTo(uint64_t us)
    {
        Set(us);
        Mark();
    }
    uint64_t ArrivalUs(int64_t stampNs) override
    {
        ++stampsSeen;
        if (stampNs <= 0)
            return MonotonicUs();
        uint64_t at = m_marks.front().second;
        for (const auto& [realNs, us] : m_marks)
            if (realNs <= stampNs)
                at = us;
        return at;
    }
    int stampsSeen = 0;

private:
    void Mark() { m_marks.emplace_back(RealtimeNs(), MonotonicUs()); }
    std::vector<std::pair<int64_t, uint64_t>> m_marks;
};

constexpr uint32_t kPeerSsrc = 0x5EED0001u;

// The peer: RTP from one socket, RTCP from and to another.
struct Peer {
    RawPeer rtp, rtcp;
    uint16_t seq = 500;
    void SendRTP(uint16_t toPort)
    {
        uint8_t packet[12 + 160] = {};
        ZVRTPBuildPacket(packet, sizeof(packet), 0, false, seq, (uint32_t)seq * 160, kPeerSsrc, packet + 12, 160);
        ++seq;
        rtp.Send(packet, sizeof(packet), toPort);
    }
    void SendSR(uint64_t ntp, uint16_t toPort)
    {
        CRTCPSenderInfo info;
        info.ntpTimestamp = ntp;
        info.packetCount = seq;
        uint8_t buffer[256];
        CRTCPWriter w(buffer, sizeof(buffer));
        ASSERT_TRUE(w.BeginSR(kPeerSsrc, info));
        ASSERT_TRUE(w.AddSDESCname(kPeerSsrc, "peer@test"));
        rtcp.Send(buffer, w.Length(), toPort);
    }
    // The block our session's next report carries about the peer.
    bool ReceiveBlock(CRTCPReportBlock& block)
    {
        uint8_t buffer[ZV_RTP_MAX_PACKET];
        CRTPAddress from;
        const long n = rtcp.Receive(buffer, sizeof(buffer), from);
        CRTCPCompound c;
        if (n <= 0 || ZVRTCPParseCompound(buffer, (size_t)n, c) != ZV_RTCP_CHECK_OK)
            return false;
        for (int i = 0; i < c.reportCount; ++i) {
            if (c.reports[i].block.ssrc == kPeerSsrc) {
                block = c.reports[i].block;
                return true;
            }
        }
        return false;
    }
};

class RTPSessionTick : public ::testing::Test {
protected:
    void SetUp() override
    {
        CRTPSessionParams p;
        p.usePollThread = false;
        p.clock = &clock;
        ASSERT_EQ(session.Create(p), ZV_RTP_OK);
        ASSERT_TRUE(WaitUntilArrivalsAreStamped());
        // Our RTCP goes to the destination's port + 1: the peer's RTCP socket.
        ASSERT_EQ(session.AddDestination({kLoopback, (uint16_t)(peer.rtcp.Port() - 1)}), ZV_RTP_OK);
        rtcpPort = (uint16_t)(session.GetLocalPort() + 1);
        // The peer becomes a sender past probation, so that our reports carry a block about it.
        for (int i = 0; i < 3; ++i) {
            peer.SendRTP(session.GetLocalPort());
            Tick();
        }
        ASSERT_EQ(session.GetStats().rtpReceived, 3u);
    }
    void Tick()
    {
        clock.Step(20000);
        session.PollTick();
    }
    bool SeenSR(uint64_t ntp, uint64_t* arrivalUs)
    {
        CRTPSourceInfo info;
        if (!session.GetSourceInfo(kPeerSsrc, info) || !info.hasSenderReport || info.lastSenderReport.ntpTimestamp != ntp)
            return false;
        *arrivalUs = info.lastSenderReportArrivalUs;
        return true;
    }
    // Moves the clock to each due time until our report goes (reconsideration may move it on);
    // the time it went.
    uint64_t TickUntilReport()
    {
        const uint64_t before = session.GetStats().rtcpSent;
        for (int i = 0; i < 20 && session.GetStats().rtcpSent == before; ++i) {
            clock.MoveTo(session.RTCPDueUs());
            session.PollTick();
        }
        EXPECT_EQ(session.GetStats().rtcpSent, before + 1);
        return clock.MonotonicUs();
    }

    CMarkedClock clock;
    CRTPSession session;
    Peer peer;
    uint16_t rtcpPort = 0;
};

// An SR read on a later tick keeps the time it arrived: our report's DLSR counts from there,
// not from the read.
TEST_F(RTPSessionTick, LateReadSenderReportKeepsItsArrivalInOurReport)
{
    const uint64_t ntp = 0xE6000000ull << 32 | 0x12340000u;
    const uint64_t sentAt = clock.MonotonicUs();
    peer.SendSR(ntp, rtcpPort);
    uint64_t arrival = 0;
    int ticks = 0;
    while (!SeenSR(ntp, &arrival) && ticks < CRTPSession::kTicksPerRTCPRead + 1) {
        Tick();
        ++ticks;
    }
    ASSERT_TRUE(SeenSR(ntp, &arrival)) << "not read within " << ticks << " ticks";
    EXPECT_GT(ticks, 1) << "the RTCP socket is read on every tick";
    EXPECT_EQ(arrival, sentAt);
    EXPECT_GT(clock.stampsSeen, 0);

    const uint64_t reportAt = TickUntilReport();
    CRTCPReportBlock block;
    ASSERT_TRUE(peer.ReceiveBlock(block));
    EXPECT_EQ(block.lastSR, ZVRTCPCompactNtp(ntp));
    EXPECT_EQ(block.delaySinceLastSR, ZVRTPUsToDlsr(reportAt - sentAt));
}

// An SR that comes just before our report is due is read on the report's tick, whatever the
// tick count: the report carries it, with its delay since.
TEST_F(RTPSessionTick, SenderReportJustBeforeOurReportIsInIt)
{
    const uint64_t first = 0xE6000000ull << 32;
    peer.SendSR(first, rtcpPort);
    for (int i = 0; i < CRTPSession::kTicksPerRTCPRead; ++i)
        Tick();
    uint64_t arrival = 0;
    ASSERT_TRUE(SeenSR(first, &arrival));

    // The count of ticks just started again: without the due check this SR would wait.
    Tick();
    const uint64_t second = first + (5ull << 32);
    const uint64_t sentAt = clock.MonotonicUs();
    peer.SendSR(second, rtcpPort);
    const uint64_t reportAt = TickUntilReport();
    CRTCPReportBlock block;
    ASSERT_TRUE(peer.ReceiveBlock(block));
    EXPECT_EQ(block.lastSR, ZVRTCPCompactNtp(second));
    EXPECT_EQ(block.delaySinceLastSR, ZVRTPUsToDlsr(reportAt - sentAt));
}

// On the system clock the kernel's wall-clock stamp, taken as the datagram is handed over, is
// turned into monotonic time: the arrival lies between the moments around the send, however
// many ticks later it is read.
TEST(RTPSessionTickSystemClock, StampedArrivalLiesAroundTheSend)
{
    CRTPSession session;
    CRTPSessionParams p;
    p.usePollThread = false;
    ASSERT_EQ(session.Create(p), ZV_RTP_OK);
    Peer peer;
    const uint64_t ntp = 0xE6000000ull << 32 | 0x77;
    IRTPClock& clock = CRTPSystemClock::Instance();
    // The kernel turns on receive stamping a moment after the first socket asks for it (deferred
    // work); a datagram queued before then is stamped when it is read. One datagram read and a
    // short wait first, so that the measured one is stamped as it is handed over.
    peer.SendSR(ntp - 1, (uint16_t)(session.GetLocalPort() + 1));
    CRTPSourceInfo warm;
    ASSERT_TRUE(WaitFor([&] { return session.GetSourceInfo(kPeerSsrc, warm) && warm.hasSenderReport; },
                        [&] { session.PollTick(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t before = clock.MonotonicUs();
    peer.SendSR(ntp, (uint16_t)(session.GetLocalPort() + 1));
    const uint64_t after = clock.MonotonicUs();
    CRTPSourceInfo info;
    ASSERT_TRUE(WaitFor([&] { return session.GetSourceInfo(kPeerSsrc, info) && info.hasSenderReport &&
                                     info.lastSenderReport.ntpTimestamp == ntp; },
                        [&] { session.PollTick(); }));
    // The two clocks are read a moment apart in the conversion: a microsecond either way.
    EXPECT_GE(info.lastSenderReportArrivalUs + 1, before);
    EXPECT_LE(info.lastSenderReportArrivalUs, after + 1);
}

// Stamps as the system clock converts them: the age on the wall clock taken off the monotonic
// present; no stamp, or one ahead of the wall clock (stepped back since), is the present.
TEST(RTPSessionTickSystemClock, ArrivalFromStamps)
{
    const struct {
        const char* what;
        bool stamped;
        int64_t ageUs;  // how long before the present the stamp lies
        uint64_t expectedAgeUs;
    } cases[] = {
        {"just now", true, 0, 0},
        {"50 ms ago", true, 50000, 50000},
        {"3 s ago", true, 3000000, 3000000},
        {"ahead of the wall clock", true, -2000000, 0},
        {"no stamp", false, 0, 0},
    };
    CRTPSystemClock& clock = CRTPSystemClock::Instance();
    for (const auto& c : cases) {
        const uint64_t m0 = clock.MonotonicUs();
        const int64_t stamp = c.stamped ? RealtimeNs() - c.ageUs * 1000 : 0;
        const uint64_t arrival = clock.ArrivalUs(stamp);
        const uint64_t m1 = clock.MonotonicUs();
        EXPECT_GE(arrival + 1, m0 - c.expectedAgeUs) << c.what;
        EXPECT_LE(arrival, m1 - c.expectedAgeUs + 1) << c.what;
    }
}

// The socket hands out the kernel's stamp of a datagram read after it came.
TEST(RTPSessionTickSystemClock, SocketReportsTheArrivalStamp)
{
    CRTPUdpSocket receiver;
    ASSERT_EQ(receiver.Open(kLoopback, 0), ZV_RTP_OK);
    ASSERT_TRUE(receiver.EnableArrivalStamps());
    RawPeer sender;
    const uint8_t data[] = {1, 2, 3};
    uint8_t buffer[16];
    CRTPAddress from;
    int64_t stamp = 0;
    // The kernel turns stamping on a moment after it is asked (deferred work); a datagram queued
    // before then is stamped when it is read. One read and a short wait first.
    sender.Send(data, sizeof(data), receiver.LocalPort());
    struct pollfd warm{receiver.Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&warm, 1, 2000), 1);
    ASSERT_EQ(receiver.ReceiveStamped(buffer, sizeof(buffer), from, stamp), 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t before = RealtimeNs();
    sender.Send(data, sizeof(data), receiver.LocalPort());
    const int64_t after = RealtimeNs();
    struct pollfd p{receiver.Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ASSERT_EQ(receiver.ReceiveStamped(buffer, sizeof(buffer), from, stamp), 3);
    EXPECT_EQ(from.port, sender.Port());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // Nothing waiting: 0, and no stamp.
    EXPECT_EQ(receiver.ReceiveStamped(buffer, sizeof(buffer), from, stamp), 0);
    EXPECT_EQ(stamp, 0);
}

// A pair's stale datagrams go whichever of its sockets holds them, a queued network error in
// front of them included; a pair with nothing waiting stays as it was.
TEST(RTPSessionTickSystemClock, DroppingAPairEmptiesWhicheverSocketHoldsSomething)
{
    struct Case {
        const char* name;
        int toFirst, toSecond;
        bool errorFirst;  // the first socket's last send met a closed port
    };
    const Case cases[] = {
        {"nothing waiting", 0, 0, false},
        {"first only", 3, 0, false},
        {"second only", 0, 2, false},
        {"both", 1, 4, false},
        {"an error before the datagrams", 2, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRTPUdpSocket first, second;
        ASSERT_EQ(ZVRTPOpenPair(kLoopback, 0, first, second), ZV_RTP_OK);
        RawPeer sender;
        const uint8_t data[] = {7, 7, 7};
        if (c.errorFirst) {
            CRTPUdpSocket gone;
            ASSERT_EQ(gone.Open(kLoopback, 0), ZV_RTP_OK);
            const uint16_t closed = gone.LocalPort();
            gone.Close();
            first.SendTo(data, sizeof(data), CRTPAddress{kLoopback, closed});
        }
        for (int i = 0; i < c.toFirst; i++)
            sender.Send(data, sizeof(data), first.LocalPort());
        for (int i = 0; i < c.toSecond; i++)
            sender.Send(data, sizeof(data), second.LocalPort());
        // Loopback delivers before the send returns; a short wait covers a slow error report.
        if (c.errorFirst)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        CRTPUdpSocket::DropPendingPair(first, second);
        uint8_t buffer[16];
        CRTPAddress from;
        EXPECT_EQ(first.ReceiveFrom(buffer, sizeof(buffer), from), 0);
        EXPECT_EQ(second.ReceiveFrom(buffer, sizeof(buffer), from), 0);
        // Both still serve: what comes now is read.
        sender.Send(data, sizeof(data), second.LocalPort());
        struct pollfd p{second.Fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        EXPECT_EQ(second.ReceiveFrom(buffer, sizeof(buffer), from), 3);
    }
}

// Plain Poll still reads both sockets on every pass.
TEST(RTPSessionTickSystemClock, PollReadsRTCPOnEveryPass)
{
    CRTPSession session;
    CRTPSessionParams p;
    p.usePollThread = false;
    ASSERT_EQ(session.Create(p), ZV_RTP_OK);
    Peer peer;
    peer.SendSR(1ull << 32, (uint16_t)(session.GetLocalPort() + 1));
    session.Poll();
    EXPECT_EQ(session.GetStats().rtcpReceived, 1u);
}

// A session read by 20 ms ticks on a manual clock, its peer's RTP from a plain socket: each tick
// takes its packets out as a call's tick does, and the sequence numbers taken are kept in order.
class RTPTickReads : public ::testing::Test {
protected:
    void SetUp() override
    {
        CRTPSessionParams p;
        p.usePollThread = false;
        p.clock = &clock;
        ASSERT_EQ(session.Create(p), ZV_RTP_OK);
    }
    void Send(int count = 1)
    {
        for (int i = 0; i < count; ++i) {
            uint8_t packet[12 + 160] = {};
            ZVRTPBuildPacket(packet, sizeof(packet), 0, false, sent, (uint32_t)sent * 160, kPeerSsrc, packet + 12, 160);
            ++sent;
            peer.Send(packet, sizeof(packet), session.GetLocalPort());
        }
    }
    // One tick after stepUs: the packets it took.
    size_t Tick(uint64_t stepUs = 20000)
    {
        clock.Advance(stepUs);
        const CRTPSession::PacketTaker take = [](void* context, const CRTPPacket& packet) {
            static_cast<std::vector<uint16_t>*>(context)->push_back(packet.SequenceNumber());
        };
        return session.TakePackets(true, take, &taken);
    }
    // The steady state: one packet sent before each tick, taken by it.
    void Steady(int ticks)
    {
        for (int i = 0; i < ticks; ++i) {
            Send();
            ASSERT_EQ(Tick(), 1u) << "steady tick " << i;
        }
    }
    // Everything sent was taken, once each and in the order sent.
    void ExpectAllTakenInOrder()
    {
        ASSERT_EQ(taken.size(), (size_t)(uint16_t)(sent - kFirstSeq));
        for (size_t i = 0; i < taken.size(); ++i)
            ASSERT_EQ(taken[i], (uint16_t)(kFirstSeq + i)) << "packet " << i;
    }

    static constexpr uint16_t kFirstSeq = 1000;
    CRTPManualClock clock;
    CRTPSession session;
    RawPeer peer;
    uint16_t sent = kFirstSeq;
    std::vector<uint16_t> taken;
};

// A backlog waiting before a tick (the peer's stream going on beside it, one packet a tick) is
// taken within a bounded number of ticks, in order, nothing lost; in the steady state a tick takes
// the one packet it expects with one read and leaves a second for a later tick.
TEST_F(RTPTickReads, BacklogDrainsInOrderWithinAFewTicks)
{
    const struct {
        const char* what;
        int steadyTicks;   // one packet a tick before the backlog
        int emptyTicks;    // then ticks that find nothing
        int backlog;       // datagrams waiting before the next tick
        uint64_t stepUs;   // how long after the tick before it that tick comes
        int firstTick;     // what that tick takes (-1: not looked at)
        int maxTicks;      // ticks until the backlog is taken
    } cases[] = {
        {"before the first tick", 0, 0, 40, 20000, 40, 1},
        {"more than one pass reads", 0, 0, 300, 20000, -1, 2},
        {"after a tick that found nothing", 12, 1, 9, 20000, 9, 1},
        {"on a late tick", 12, 0, 7, 140000, 7, 1},
        {"in the steady state, on time", 12, 0, 2, 20000, 1, CRTPSession::kTicksPerBatchRead + 1},
        {"a large one in the steady state, on time", 5, 0, 30, 20000, 1, CRTPSession::kTicksPerBatchRead + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        taken.clear();
        sent = kFirstSeq;
        session.Destroy();
        CRTPSessionParams p;
        p.usePollThread = false;
        p.clock = &clock;
        p.receiveQueueLimit = 512;
        ASSERT_EQ(session.Create(p), ZV_RTP_OK);

        Steady(c.steadyTicks);
        for (int i = 0; i < c.emptyTicks; ++i)
            ASSERT_EQ(Tick(), 0u);
        Send(c.backlog);
        const size_t first = Tick(c.stepUs);
        if (c.firstTick >= 0) {
            EXPECT_EQ(first, (size_t)c.firstTick);
        }
        int ticks = 1;
        // The peer goes on sending one a tick; the backlog is gone once a tick leaves nothing
        // behind.
        while (taken.size() != (size_t)(uint16_t)(sent - kFirstSeq) && ticks < 100) {
            Send();
            Tick();
            ++ticks;
        }
        EXPECT_LE(ticks, c.maxTicks);
        // And the ticks after it take each packet on its own tick again.
        Steady(CRTPSession::kTicksPerBatchRead + 2);
        ExpectAllTakenInOrder();
        EXPECT_EQ(session.GetStats().queueOverflow, 0u);
        EXPECT_EQ(session.QueuedPacketCount(), 0u);
    }
}

// A peer sending two packets a tick (10 ms packets) is followed within a few ticks: from then on
// each tick takes both, and nothing is left waiting behind.
TEST_F(RTPTickReads, PeerFasterThanTheTicksIsFollowed)
{
    Steady(20);
    std::vector<size_t> perTick;
    for (int i = 0; i < 4 * CRTPSession::kTicksPerBatchRead; ++i) {
        Send(2);
        perTick.push_back(Tick());
    }
    for (size_t i = CRTPSession::kTicksPerBatchRead + 1; i < perTick.size(); ++i)
        EXPECT_EQ(perTick[i], 2u) << "tick " << i;
    ExpectAllTakenInOrder();
}

// The socket's file descriptor, found by its local port.
int SocketOnPort(uint16_t port)
{
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in sa{};
        socklen_t len = sizeof(sa);
        if (getsockname(fd, (sockaddr*)&sa, &len) == 0 && sa.sin_family == AF_INET && ntohs(sa.sin_port) == port)
            return fd;
    }
    return -1;
}

// In the steady state, where a tick reads with one plain read, an oversized datagram and a
// failing socket are counted as before, and the packets behind them still arrive in order.
TEST_F(RTPTickReads, OversizeAndSocketErrorAreCountedInTheSteadyState)
{
    Steady(12);
    std::vector<uint8_t> huge(ZV_RTP_MAX_PACKET + 1, 0x80);
    peer.Send(huge.data(), huge.size(), session.GetLocalPort());
    EXPECT_EQ(Tick(), 0u);
    EXPECT_EQ(session.GetStats().oversize, 1u);
    Steady(12);

    // The RTP socket's descriptor made a pipe's for one tick: the read fails.
    const int fd = SocketOnPort(session.GetLocalPort());
    ASSERT_GE(fd, 0);
    const int saved = dup(fd);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    ASSERT_EQ(dup2(pipeFds[0], fd), fd);
    Send(3);
    EXPECT_EQ(Tick(), 0u);
    EXPECT_EQ(session.GetStats().socketErrors, 1u);
    ASSERT_EQ(dup2(saved, fd), fd);
    close(saved);
    close(pipeFds[0]);
    close(pipeFds[1]);
    // The socket again: what waited comes on the next tick.
    EXPECT_EQ(Tick(), 3u);
    Steady(3);
    ExpectAllTakenInOrder();
    EXPECT_EQ(session.GetStats().rtpReceived, taken.size());
}

}  // namespace
