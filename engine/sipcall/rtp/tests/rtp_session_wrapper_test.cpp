/*
 * Runs the session wrapper against real loopback sockets: Configure applies the settings, Create
 * binds, packets travel between sessions or to bare UDP sockets, and Stop ends the call.
 * TestSession copies what both hooks are given into vectors that the checks read afterwards.
 * Without a poll thread reception happens only when the test calls ProcessIncoming, so
 * ProcessUntil drives it; the threaded case runs the arrival hook on the poll thread instead.
 * Receiving ends are opened first, because their port, picked at run time, is what the sender is
 * configured with.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZVRTCPPacket.h"
#include "ZVRTPAppSession.h"
#include "ZVRTPHeader.h"
#include "ZVRTPSession.h"
#include "ZVRTPSocket.h"
#include "zvtick.h"

using namespace ZVRTP;

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;

// Holds copies of a packet's fields, so a check made after the hook has returned does not depend
// on the packet still existing.
struct Seen {
    std::string sender;
    WORD port;
    DWORD ssrc;
    WORD seq;
    DWORD ts;
    int pt;
    int payloadLength;
};

// A call's session as the call control derives it: records both hooks.
class TestSession : public ZVRTPSession {
public:
    // Stopping here joins the poll thread while the mutex, vectors and arrivalHook still exist.
    // Left to the base destructor, a late packet could reach a hook whose members are already
    // gone.
    ~TestSession() override { Stop(); }
    // Guards both vectors, since arrivals may be recorded on the poll thread. The tests read them
    // without it only where no poll thread runs or after Stop.
    std::mutex lock;
    std::vector<Seen> arrived, delivered;
    std::function<void()> arrivalHook;

protected:
    void OnRTPPacketArrived(ZVRTPPacket* p, const char* addr, WORD port) override
    {
        // Called before the mutex is taken, so a hook that blocks does not hold it. Nothing guards
        // arrivalHook itself; it has to be set before Create starts the poll thread.
        if (arrivalHook)
            arrivalHook();
        std::lock_guard<std::mutex> g(lock);
        arrived.push_back(Record(p, addr, port));
    }
    void OnRTPPacket(ZVRTPPacket* p, const char* addr, WORD port) override
    {
        std::lock_guard<std::mutex> g(lock);
        delivered.push_back(Record(p, addr, port));
    }

private:
    static Seen Record(ZVRTPPacket* p, const char* addr, WORD port)
    {
        return Seen{addr, port, p->GetSSRC(), p->GetSequenceNumber(), p->GetTimestamp(), p->GetPayloadType(),
                    p->GetPayloadLength()};
    }
};

// A free even port found at run time.
WORD FreePort()
{
    // Opening a pair rather than one socket makes sure the RTCP port beside the returned one was
    // free too.
    CRTPUdpSocket a, b;
    ZVRTPOpenPair(0, 0, a, b);
    return a.LocalPort();
}

// Payload type 0 with a step of 160 is 20 ms of audio at 8000 Hz. A local port of 0 leaves the
// choice to Create, and GetBoundPort then tells which one it got.
void Configure(ZVRTPSession& s, WORD localPort, const char* remote, WORD remotePort, bool pollThread = false)
{
    s.SetPayloadType(0);
    s.SetMarker(false);
    s.SetTimestampIncrement(160);
    s.SetLocalPort(localPort);
    s.SetRemotePort(remotePort);
    s.SetRemoteAddress(remote);
    s.SetUsePollThread(pollThread);
    s.SetKeepSSRC(0);
}

// Runs ProcessIncoming until pred holds (bounded).
bool ProcessUntil(ZVRTPSession& s, const std::function<bool()>& pred)
{
    // The condition is tested before the deadline, so one met by the last pass still counts, and
    // one that already holds costs no pass.
    uint64_t end = ZVMonotonicMs() + 3000;
    while (!pred()) {
        if (ZVMonotonicMs() > end)
            return false;
        s.ProcessIncoming();
        ZVSleep(1);
    }
    return true;
}

// Gives -1 on a timeout or a poll error, so a lost packet fails the test instead of hanging it.
long ReceiveOn(CRTPUdpSocket& sock, uint8_t* buf, size_t cap, int ms = 2000)
{
    struct pollfd p{sock.Fd(), POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return -1;
    CRTPAddress from;
    return sock.ReceiveFrom(buf, cap, from);
}

TEST(RTPSessionWrapper, TimestampUnitByPayloadType)
{
    // 0x10E has 14 in its low bits and must get 14's rate of 90000, so the bits above do not
    // count. Types such as 96, 101 and 127 fall back to 8000.
    struct Case {
        int pt;
        DWORD rate;
    } cases[] = {{0, 8000},   {8, 8000},    {18, 8000},   {3, 8000},    {6, 16000},   {10, 44100},
                 {11, 44100}, {14, 90000},  {25, 90000},  {26, 90000},  {28, 90000},  {31, 90000},
                 {32, 90000}, {33, 90000},  {34, 90000},  {16, 11025},  {17, 22050},  {96, 8000},
                 {101, 8000}, {127, 8000},  {0x10E, 90000}};
    for (const Case& c : cases)
        EXPECT_EQ(ZVRTPSession::TimestampRateForPayload(c.pt), c.rate) << c.pt;
}

TEST(RTPSessionWrapper, NotCreatedAnswersAsBefore)
{
    TestSession s;
    uint8_t payload[160] = {};
    // The literal pins the value callers see, even if the constant is edited. SetDestination
    // differs: it answers -1 without a session.
    EXPECT_EQ(s.Send(payload, 160, 1), -62);
    EXPECT_EQ(s.SendEx(payload, 4, 101, true, 0, 3), -62);
    EXPECT_EQ(s.SetDestination("127.0.0.1", 4000), -1);
    s.ClearDestinations();
    EXPECT_EQ(s.ProcessIncoming(), 0);
    EXPECT_TRUE(s.Stop());
    EXPECT_FALSE(s.IsCreated());
}

TEST(RTPSessionWrapper, CreateRefusalsLeaveNothingBound)
{
    WORD port = FreePort();
    // Each row spoils one setting of an otherwise usable configuration. FreePort returns an even
    // port, so port + 1 is odd; the null remote stands for longText.
    struct Case {
        const char* name;
        WORD local;
        const char* remote;
        WORD remotePort;
    } cases[] = {
        {"odd local port", (WORD)(port + 1), "127.0.0.1", 4000},
        {"remote not a dotted quad", port, "peer.example", 4000},
        {"remote 0.0.0.0", port, "0.0.0.0", 4000},
        {"remote port 0", port, "127.0.0.1", 0},
        {"remote empty", port, "", 4000},
        {"remote cut at 255 characters", port, nullptr, 4000},
    };
    // 309 characters, cut to 255 when stored. The last octet then still has 247 digits, so cutting
    // cannot turn the text into a usable address.
    std::string longText = "127.0.0.1" + std::string(300, '1');
    for (const Case& c : cases) {
        TestSession s;
        Configure(s, c.local, c.remote ? c.remote : longText.c_str(), c.remotePort);
        EXPECT_FALSE(s.Create()) << c.name;
        EXPECT_LT(strlen(s.GetRemoteAddress()), 256u);
        EXPECT_FALSE(s.IsCreated()) << c.name;
        EXPECT_EQ(s.Send("x", 1, 1), -62) << c.name;
    }
    // The refused sessions released the pair; a second session on it is refused while one holds it.
    TestSession first, second;
    Configure(first, port, "127.0.0.1", 4000);
    ASSERT_TRUE(first.Create());
    EXPECT_EQ(first.GetBoundPort(), port);
    Configure(second, port, "127.0.0.1", 4000);
    EXPECT_FALSE(second.Create());
}

// Each packet reaches both hooks with its own sender, in order, and outgoing RTP carries the
// call's SSRC rather than 0.
TEST(RTPSessionWrapper, PacketsReachBothHooksWithTheirOwnSender)
{
    TestSession rx, a, b;
    // Port 4000 is a filler: Create refuses a remote port of 0, and rx sends no audio here.
    Configure(rx, 0, "127.0.0.1", 4000);
    ASSERT_TRUE(rx.Create());
    Configure(a, 0, "127.0.0.1", rx.GetBoundPort());
    a.SetSSRC(0x5A5A0001u);
    Configure(b, 0, "127.0.0.1", rx.GetBoundPort());
    ASSERT_TRUE(a.Create());
    ASSERT_TRUE(b.Create());
    EXPECT_EQ(a.GetSSRC(), 0x5A5A0001u);
    EXPECT_NE(b.GetSSRC(), 0u);
    uint8_t audio[160];
    memset(audio, 0xFF, sizeof(audio));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(a.Send(audio, 160, 1), 0);
        // The sizes differ, 160 against 80, so a packet credited to the wrong sender shows in its
        // length as well as in its port.
        ASSERT_EQ(b.Send(audio, 80, 1), 0);
    }
    ZVSleep(30);
    EXPECT_TRUE(rx.delivered.empty());  // no poll thread: nothing until ProcessIncoming
    ASSERT_TRUE(ProcessUntil(rx, [&] { return rx.delivered.size() == 6; }));
    ASSERT_EQ(rx.arrived.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        const Seen& d = rx.delivered[i];
        EXPECT_EQ(d.sender, "127.0.0.1");
        // The SSRC tells which session sent the packet; the sender's port must then be that
        // session's own bound port, since RTP leaves from the socket it receives on.
        EXPECT_EQ(d.port, d.ssrc == a.GetSSRC() ? a.GetBoundPort() : b.GetBoundPort());
        EXPECT_EQ(d.payloadLength, d.ssrc == a.GetSSRC() ? 160 : 80);
        EXPECT_EQ(rx.arrived[i].port, d.port);
        EXPECT_EQ(rx.arrived[i].seq, d.seq);
    }
}

TEST(RTPSessionWrapper, SetDestinationTakesOnlyAHostDottedQuad)
{
    TestSession s;
    CRTPUdpSocket peer;
    ASSERT_EQ(peer.Open(kLoopback, 0), ZV_RTP_OK);
    Configure(s, 0, "127.0.0.1", peer.LocalPort());
    ASSERT_TRUE(s.Create());
    // Includes forms that lenient parsers take, such as the three-part and hexadecimal ones, and
    // texts with a space at either end.
    const char* refused[] = {"255.255.255.255", "0.0.0.0", "127.0.0", "127.0.0.1.1", "127.0.0.256", " 127.0.0.1",
                             "127.0.0.1 ", "localhost", "", "0x7f.0.0.1"};
    for (const char* text : refused)
        EXPECT_EQ(s.SetDestination(text, 5000), -1) << text;
    EXPECT_EQ(s.SetDestination(nullptr, 5000), -1);
    // The one destination is the remote address given to Create; the refused texts added none.
    EXPECT_EQ(s.GetAppSession()->DestinationCount(), 1);
    EXPECT_EQ(s.SetDestination("127.0.0.1", 5000), 0);
    // A repeated address and port is refused by the library and leaves the count at 2.
    EXPECT_LT(s.SetDestination("127.0.0.1", 5000), 0);
    EXPECT_EQ(s.GetAppSession()->DestinationCount(), 2);
    s.ClearDestinations();
    EXPECT_EQ(s.GetAppSession()->DestinationCount(), 0);
    ASSERT_EQ(s.SetDestination("127.0.0.1", peer.LocalPort()), 0);
    ASSERT_EQ(s.Send("abcd", 4, 1), 0);
    uint8_t buf[64];
    // 12 bytes of RTP header and 4 of payload.
    EXPECT_EQ(ReceiveOn(peer, buf, sizeof(buf)), 16);
}

// A digit as the DTMF control queues it: first packet marked and sent three times, the end packet
// three times with one sequence number, and the timestamp stepping only after the end.
TEST(RTPSessionWrapper, SendExRepeatsTelephoneEvents)
{
    CRTPUdpSocket peer;
    ASSERT_EQ(peer.Open(kLoopback, 0), ZV_RTP_OK);
    TestSession s;
    Configure(s, 0, "127.0.0.1", peer.LocalPort());
    ASSERT_TRUE(s.Create());
    struct Step {
        bool marker;
        DWORD inc;
        int repeat;
    } steps[] = {{true, 0, 3}, {false, 0, 1}, {false, 160, 3}};
    for (int i = 0; i < 3; ++i) {
        // The last step sets the top bit of the second byte, 0x0A becoming 0x8A, which marks the
        // end of the event. The checks below look at the headers only.
        uint8_t ev[4] = {5, (uint8_t)(i == 2 ? 0x8A : 0x0A), 0, (uint8_t)((i + 1) * 160 & 0xFF)};
        ASSERT_EQ(s.SendEx(ev, 4, 101, steps[i].marker, steps[i].inc, steps[i].repeat), 0);
    }
    ASSERT_EQ(s.Send(std::string(160, '\xFF').data(), 160, 1), 0);
    std::vector<CRTPHeader> got;
    uint8_t buf[256];
    // 3 + 1 + 3 event packets and one of audio.
    for (int i = 0; i < 8; ++i) {
        long n = ReceiveOn(peer, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        CRTPHeader h;
        ASSERT_EQ(ZVRTPParseHeader(buf, (size_t)n, h), ZV_RTP_CHECK_OK);
        got.push_back(h);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].sequenceNumber, got[0].sequenceNumber);
        EXPECT_TRUE(got[i].marker);
        EXPECT_EQ(got[i].payloadType, 101);
    }
    // The cast follows the 16-bit wrap: after 65535 comes 0, not 65536.
    EXPECT_EQ(got[3].sequenceNumber, (WORD)(got[0].sequenceNumber + 1));
    EXPECT_FALSE(got[3].marker);
    for (int i = 4; i < 7; ++i)
        EXPECT_EQ(got[i].sequenceNumber, (WORD)(got[0].sequenceNumber + 2));
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(got[i].timestamp, got[0].timestamp);  // one event, one timestamp
    // An increment takes effect after its own packet: the end packets, sent with 160, still carry
    // the event's timestamp, and the audio after them is the first to show the step.
    EXPECT_EQ(got[7].timestamp, got[0].timestamp + 160);
    EXPECT_EQ(got[7].payloadType, 0);
    EXPECT_EQ(got[7].ssrc, s.GetSSRC());
    EXPECT_NE(s.GetSSRC(), 0u);
}

// RTP and RTCP carry the same SSRC: the one the call handed over.
TEST(RTPSessionWrapper, StopSendsByeUnderTheCallsSsrc)
{
    CRTPUdpSocket rtp, rtcp;
    ASSERT_EQ(ZVRTPOpenPair(kLoopback, 0, rtp, rtcp), ZV_RTP_OK);
    TestSession s;
    // Only the RTP port is handed over; the session sends its RTCP to the port above it, where the
    // second socket listens.
    Configure(s, 0, "127.0.0.1", rtp.LocalPort());
    s.SetSSRC(0x13572468u);
    ASSERT_TRUE(s.Create());
    // Having sent a packet makes the session a sender, so the compound sent at Stop carries sender
    // information to check beside the BYE.
    ASSERT_EQ(s.Send("abcd", 4, 1), 0);
    uint64_t t0 = ZVMonotonicMs();
    EXPECT_TRUE(s.Stop());
    EXPECT_LT(ZVMonotonicMs() - t0, 1000u);
    uint8_t buf[512];
    long n = ReceiveOn(rtp, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    // The SSRC occupies bytes 8 to 11 of the RTP header.
    EXPECT_EQ(ZVRTPGet32(buf + 8), 0x13572468u);
    n = ReceiveOn(rtcp, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    CRTCPCompound c;
    ASSERT_EQ(ZVRTCPParseCompound(buf, (size_t)n, c), ZV_RTCP_CHECK_OK);
    ASSERT_EQ(c.senderInfoCount, 1);
    EXPECT_EQ(c.senderInfos[0].ssrc, 0x13572468u);
    ASSERT_EQ(c.byeCount, 1);
    EXPECT_EQ(c.byes[0], 0x13572468u);
    EXPECT_EQ(s.Send("abcd", 4, 1), -62);
}

TEST(RTPSessionWrapper, ElapsedMsIsExactAcrossTheTickWrap)
{
    // The offset is shared by the whole process, so it is put back at the end. The loop uses
    // EXPECT, not ASSERT, so that a failure still reaches that line.
    DWORD saved = ZVGetTickOffset();
    struct Case {
        DWORD before;  // ticks short of the wrap at start
        DWORD advance;
    } cases[] = {{5, 20}, {1, 1}, {0, 10}, {100, 50}, {20, 20}};
    for (const Case& c : cases) {
        DWORD raw = GetTickCount() - ZVGetTickOffset();
        // Makes the tick count read 2^32 - before. With before 5 and advance 20 it goes from
        // 0xFFFFFFFB to 15, and the unsigned difference is still 20. The pair 100 and 50 stays
        // short of the wrap; 20 and 20 lands exactly on 0.
        ZVSetTickOffset(0u - c.before - raw);
        // Constructed after the offset is set, because construction takes the start tick.
        TestSession s;
        DWORD start = GetTickCount();
        ZVAdvanceTicks(c.advance);
        DWORD elapsed = s.GetElapsedMs();
        // Real time may add a millisecond or so between the readings, never take one away.
        EXPECT_GE(elapsed, c.advance) << c.before;
        // The session took its start tick just before this test read its own, hence the extra
        // millisecond.
        EXPECT_LE(elapsed, GetTickCount() - start + 1) << c.before;
    }
    ZVSetTickOffset(saved);
}

// The call control stops the session under the channel mutex while the poll thread may be in the
// arrival hook: Stop waits only for that hook, and no hook runs after it.
TEST(RTPSessionWrapperThreaded, StopDuringArrivalHook)
{
    TestSession rx;
    Configure(rx, 0, "127.0.0.1", 4000, true);
    std::atomic<bool> inHook{false}, release{false}, stopped{false}, late{false};
    rx.arrivalHook = [&] {
        if (stopped.load())
            late = true;
        inHook = true;
        while (!release.load())
            std::this_thread::yield();
    };
    ASSERT_TRUE(rx.Create());
    TestSession tx;
    Configure(tx, 0, "127.0.0.1", rx.GetBoundPort(), true);
    ASSERT_TRUE(tx.Create());
    ASSERT_EQ(tx.Send("abcd", 4, 1), 0);
    uint64_t end = ZVMonotonicMs() + 3000;
    while (!inHook.load() && ZVMonotonicMs() < end)
        ZVSleep(1);
    // Without a hook in progress, the Stop below would prove nothing.
    ASSERT_TRUE(inHook.load());
    // Stop blocks until the hook returns, so it needs its own thread; this one has to stay free to
    // release the hook.
    std::thread stopper([&] {
        rx.Stop();
        stopped = true;
    });
    // Gives the stopper time to be inside Stop while the hook is still held.
    ZVSleep(10);
    release = true;
    uint64_t t0 = ZVMonotonicMs();
    stopper.join();
    EXPECT_LT(ZVMonotonicMs() - t0, 1000u);
    // Sent to the port rx has closed; a hook that still ran would find stopped set and raise late.
    for (int i = 0; i < 10; ++i)
        tx.Send("abcd", 4, 1);
    ZVSleep(20);
    EXPECT_FALSE(late.load());
    // The packet that had arrived before Stop is not handed out afterwards either.
    rx.ProcessIncoming();
    EXPECT_TRUE(rx.delivered.empty());
}

}  // namespace
