// The UDP switch driven pass by pass from the test thread (its own thread is never started), with
// plain loopback sockets as the remote parties and time moved by the tick offset.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ZVSocket.h"
#include "ZVUDPSwitch.h"
#include "zvsocket.h"
#include "zvtick.h"

namespace {

// Every socket in these tests is bound to this address, so no datagram leaves the machine.
const char* kLoopback = "127.0.0.1";

uint32_t Loopback()
{
    uint32_t a = 0;
    ZVSockParseIPv4(kLoopback, &a);
    return a;
}

// A switch that keeps the DTMF events it would hand to the server.
class RecordingSwitch : public CUDPSwitchServerThread {
public:
    std::vector<std::pair<int, ZVSwitchPacketEvent>> dtmf;
    // The handler owns the event's object: it copies the record into dtmf and then deletes it. No
    // lock is needed, because the fixture runs the passes on the test thread itself.
    void OnEvent(const TZVEvent& e) override
    {
        auto* record = static_cast<ZVSwitchPacketEvent*>(e.object);
        if (record)
            dtmf.emplace_back(e.channel, *record);
        delete record;
    }
};

// A remote party: a bound loopback socket.
struct Party {
    CUDPSocket socket;
    uint16_t port = 0;
    Party()
    {
        EXPECT_TRUE(socket.Create());
        // Port 0 lets the system choose a free port, which is read back below so that tests can
        // compare it with what an item learned.
        EXPECT_TRUE(socket.Bind(0, kLoopback));
        socket.GetLocalAddr(nullptr, &port);
    }
    void Send(uint16_t to, std::vector<uint8_t> d) { EXPECT_EQ(socket.SendTo(d.data(), (int)d.size(), Loopback(), to), (int)d.size()); }
    // Every datagram waiting now.
    std::vector<std::vector<uint8_t>> Drain()
    {
        std::vector<std::vector<uint8_t>> got;
        // Larger than the longest datagram sent here (8192 bytes), so a relayed copy is not cut
        // short and its size can be compared exactly.
        uint8_t buffer[9000];
        for (;;) {
            uint32_t ip;
            uint16_t p;
            int n = socket.RecvFrom(buffer, sizeof(buffer), &ip, &p);
            // A negative result is taken as "nothing waiting" and ends the loop; an empty datagram
            // gives 0 and would be kept as an empty vector.
            if (n < 0)
                return got;
            got.emplace_back(buffer, buffer + n);
        }
    }
};

// An RTP-shaped datagram: payload type, sequence number as a marker of which one it is, SSRC.
std::vector<uint8_t> Rtp(int marker, size_t length = 172, int payloadType = 0, uint32_t ssrc = 0x11223344)
{
    // The length must be at least 12, because the SSRC is written to bytes 8 to 11 without a
    // check.
    std::vector<uint8_t> d(length, 0x5A);
    // RTP version 2 with no padding, no extension and no contributing sources.
    d[0] = 0x80;
    d[1] = (uint8_t)payloadType;
    // High byte first, as RTP orders it: marker 300 becomes 0x01, 0x2C, and MarkerOf puts it
    // together again.
    d[2] = (uint8_t)(marker >> 8);
    d[3] = (uint8_t)marker;
    uint32_t s = htonl(ssrc);
    std::memcpy(&d[8], &s, 4);
    return d;
}

int MarkerOf(const std::vector<uint8_t>& d) { return d.size() >= 4 ? d[2] << 8 | d[3] : -1; }
// Reads bytes 8 to 11 without checking the length, so call it only on a datagram of 12 bytes or
// more.
uint32_t SsrcOf(const std::vector<uint8_t>& d)
{
    uint32_t s;
    std::memcpy(&s, &d[8], 4);
    return ntohl(s);
}

class UDPSwitch : public ::testing::Test {
protected:
    // Tests move the tick offset forward, and it outlives a test, so it is put back in TearDown
    // for those that run later.
    void SetUp() override { savedOffset = ZVGetTickOffset(); }
    void TearDown() override { ZVSetTickOffset(savedOffset); }

    // Runs passes until every datagram sent so far has been taken (loopback delivery is at once;
    // a few passes more cover a slow scheduler).
    void Pump(int passes = 20)
    {
        for (int i = 0; i < passes; i++)
            sw.RunOnce();
    }
    // Port 0 leaves the local port to the system, and the empty source address means that the
    // remote party has to be learned from what arrives.
    UDPItem_t* Add(ZVSwitchGroup* g, int channel = -1, int dtmf = -1)
    {
        UDPItem_t* item = sw.AddItem(g, kLoopback, 0, "", 0, channel, dtmf);
        EXPECT_NE(item, nullptr);
        return item;
    }
    static uint16_t PortOf(UDPItem_t* item) { return item->localPort; }

    // Items a and b with their parties pa and pb learned and the group switching.
    void Connect(ZVSwitchGroup* g, UDPItem_t* a, Party& pa, UDPItem_t* b, Party& pb)
    {
        pa.Send(PortOf(a), Rtp(1));  // learned
        pb.Send(PortOf(b), Rtp(1));  // learned
        Pump();
        pa.Send(PortOf(a), Rtp(2));  // accepted, the group's first
        Pump();
        pa.Send(PortOf(a), Rtp(3));  // within 2 s: switching, relayed
        Pump();
        // A failed ASSERT in a helper returns from the helper only; the calling test goes on and
        // fails in its own checks.
        ASSERT_TRUE(sw.IsSwitching(g));
        // Marker 3 has already been relayed to pb. Both parties are emptied so that a test counts
        // only what it sends itself.
        pb.Drain();
        pa.Drain();
    }

    DWORD savedOffset = 0;
    RecordingSwitch sw;
};

TEST_F(UDPSwitch, FirstDatagramIsLearnedAndTwoWithinTwoSecondsSwitchTheGroup)
{
    ZVSwitchGroup* g = sw.OpenGroup();
    UDPItem_t* a = Add(g);
    UDPItem_t* b = Add(g);
    Party pa, pb;
    pa.Send(PortOf(a), Rtp(1));
    pb.Send(PortOf(b), Rtp(1));
    Pump();
    EXPECT_TRUE(pb.Drain().empty()) << "the learning datagram is never sent on";
    UDPItem_t seen{};
    ASSERT_TRUE(sw.GetItem(a, &seen));
    EXPECT_EQ(seen.sourcePort, pa.port);

    pa.Send(PortOf(a), Rtp(2));
    Pump();
    EXPECT_FALSE(sw.IsSwitching(g));
    EXPECT_TRUE(pb.Drain().empty());
    // Marker 2 was accepted but did not start switching. 1500 ms later is still inside the two
    // seconds, so marker 3 completes the pair and is the first to be relayed.
    ZVAdvanceTicks(1500);
    pa.Send(PortOf(a), Rtp(3));
    Pump();
    EXPECT_TRUE(sw.IsSwitching(g));
    auto got = pb.Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(MarkerOf(got[0]), 3);
    EXPECT_EQ(got[0], Rtp(3)) << "relayed byte for byte";

    // Both ways once switching.
    pb.Send(PortOf(b), Rtp(7));
    Pump();
    got = pa.Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(MarkerOf(got[0]), 7);
}

TEST_F(UDPSwitch, DatagramSizesAtTheLimits)
{
    ZVSwitchGroup* g = sw.OpenGroup();
    UDPItem_t* a = Add(g);
    UDPItem_t* b = Add(g);
    Party pa, pb;
    Connect(g, a, pa, b, pb);
    // Each limit is tested from both sides: a bare 12-byte RTP header is dropped and one byte more
    // is relayed, while 8191 bytes pass and 8192 do not.
    const struct {
        size_t length;
        bool relayed;
    } cases[] = {{12, false}, {13, true}, {8191, true}, {8192, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        pa.Send(PortOf(a), Rtp(100, c.length));
        Pump();
        auto got = pb.Drain();
        EXPECT_EQ(got.size(), c.relayed ? 1u : 0u);
        if (!got.empty()) {
            EXPECT_EQ(got[0].size(), c.length);
        }
    }
}

TEST_F(UDPSwitch, EachCopyCarriesOnlyItsOwnItemsSsrc)
{
    ZVSwitchGroup* g = sw.OpenGroup();
    UDPItem_t* a = Add(g);
    UDPItem_t* b = Add(g);
    UDPItem_t* c = Add(g);
    Party pa, pb, pc;
    // Connect teaches the switch only a and b, so c's party has to speak first; without a learned
    // party there would be no address to send c's copy to.
    pc.Send(PortOf(c), Rtp(1));
    Connect(g, a, pa, b, pb);
    // Connect empties only pa and pb, so anything that reached pc meanwhile is cleared here.
    pc.Drain();
    // Only b gets an SSRC. If the switch rewrote one shared buffer, c's copy would show b's value
    // instead of the sender's.
    ASSERT_TRUE(sw.SetItemSSRC(b, 0xB0B0B0B0));
    pa.Send(PortOf(a), Rtp(10, 172, 0, 0xA1A1A1A1));
    Pump();
    auto toB = pb.Drain();
    auto toC = pc.Drain();
    ASSERT_EQ(toB.size(), 1u);
    ASSERT_EQ(toC.size(), 1u);
    EXPECT_EQ(SsrcOf(toB[0]), 0xB0B0B0B0u);
    EXPECT_EQ(SsrcOf(toC[0]), 0xA1A1A1A1u) << "an item without SSRC gets the datagram as received";
}

TEST_F(UDPSwitch, AThirdSenderCannotTakeOverALivePartyButMayReplaceASilentOne)
{
    ZVSwitchGroup* g = sw.OpenGroup();
    UDPItem_t* a = Add(g);
    UDPItem_t* b = Add(g);
    Party pa, pb, intruder;
    Connect(g, a, pa, b, pb);

    // Two datagrams, because a single one could have been swallowed as a learning datagram; with
    // two, a takeover would show as a relayed marker 67 or a changed source port.
    intruder.Send(PortOf(a), Rtp(66));
    intruder.Send(PortOf(a), Rtp(67));
    Pump();
    EXPECT_TRUE(pb.Drain().empty());
    UDPItem_t seen{};
    ASSERT_TRUE(sw.GetItem(a, &seen));
    EXPECT_EQ(seen.sourcePort, pa.port) << "the live party keeps its item";
    pa.Send(PortOf(a), Rtp(4));
    Pump();
    EXPECT_EQ(pb.Drain().size(), 1u);

    // A's party falls silent while B keeps the group alive: after two seconds a new party is
    // learned (its first datagram only) and relayed from then on.
    for (int i = 0; i < 3; i++) {
        // Three steps of 1000 ms leave A's party silent for about 3 s, past the two-second limit,
        // while B is heard after each step and the group never goes quiet for long.
        ZVAdvanceTicks(1000);
        pb.Send(PortOf(b), Rtp(20 + i));
        Pump();
    }
    pa.Drain();
    intruder.Send(PortOf(a), Rtp(68));
    Pump();
    EXPECT_TRUE(pb.Drain().empty());
    intruder.Send(PortOf(a), Rtp(69));
    Pump();
    auto got = pb.Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(MarkerOf(got[0]), 69);
}

TEST_F(UDPSwitch, DtmfEventsForShortDatagramsOfTheDtmfType)
{
    ZVSwitchGroup* g = sw.OpenGroup();
    UDPItem_t* a = Add(g, 3, 101);
    UDPItem_t* b = Add(g);
    Party pa, pb;
    Connect(g, a, pa, b, pb);
    // The same DTMF type at two lengths: 255 bytes raises an event and 300 does not, so the size
    // decides as well as the payload type.
    pa.Send(PortOf(a), Rtp(30, 255, 101));
    pa.Send(PortOf(a), Rtp(31, 300, 101));
    Pump();
    ASSERT_EQ(sw.dtmf.size(), 1u);
    EXPECT_EQ(sw.dtmf[0].first, 3);
    EXPECT_EQ(sw.dtmf[0].second.length, 255);
    EXPECT_STREQ(sw.dtmf[0].second.senderIP, kLoopback);
    EXPECT_EQ(sw.dtmf[0].second.senderPort, pa.port);
    EXPECT_EQ(pb.Drain().size(), 2u) << "both are relayed";
    UDPItem_t seen{};
    ASSERT_TRUE(sw.GetItem(a, &seen));
    // Connect sent type 0, and the two type 101 datagrams that followed must not replace it.
    EXPECT_EQ(seen.payloadType, 0) << "the DTMF type is not taken as the media type";
}

TEST_F(UDPSwitch, SwitchingRulesHoldAcrossTheTickWrap)
{
    // Cleared first, so that GetTickCount in the next statement reads the count without an earlier
    // offset.
    ZVSetTickOffset(0);
    ZVSetTickOffset(0xFFFFFFFFu - GetTickCount() - 700);  // the count wraps in 700 ms
    ZVSwitchGroup* g = sw.OpenGroup();
    UDPItem_t* a = Add(g);
    UDPItem_t* b = Add(g);
    Party pa, pb;
    pa.Send(PortOf(a), Rtp(1));
    pb.Send(PortOf(b), Rtp(1));
    Pump();
    pa.Send(PortOf(a), Rtp(2));
    Pump();
    // The accepted datagram has a tick just below the wrap and the next one a small tick after it.
    // Only a wrapping subtraction gives about 1500 ms; comparing the raw values would not.
    ZVAdvanceTicks(1500);  // across the wrap
    pa.Send(PortOf(a), Rtp(3));
    Pump();
    EXPECT_TRUE(sw.IsSwitching(g));
    EXPECT_EQ(pb.Drain().size(), 1u);

    sw.CheckIdle();
    EXPECT_TRUE(sw.IsSwitching(g)) << "heard 0 s ago";
    ZVAdvanceTicks(4000);
    sw.CheckIdle();
    EXPECT_TRUE(sw.IsSwitching(g)) << "heard 4 s ago";
    // 4000 + 1500 ms since marker 3. The idle limit thus lies between 4 and 5.5 seconds, and the
    // check has to find it with the last tick before or after the wrap.
    ZVAdvanceTicks(1500);
    sw.CheckIdle();
    EXPECT_FALSE(sw.IsSwitching(g)) << "silent for 5.5 s";
    UDPItem_t seen{};
    ASSERT_TRUE(sw.GetItem(a, &seen));
    EXPECT_EQ(seen.sourcePort, 0u) << "parties are learned again";
}

TEST_F(UDPSwitch, OwnSocketsAndSocketsWithoutItemAreDrained)
{
    ZVSwitchGroup* g = sw.OpenGroup();
    UDPItem_t* a = Add(g);
    UDPItem_t* b = Add(g);
    Party pa;
    pa.Send(PortOf(a), Rtp(1));
    Pump();
    // Taken after the learning datagram, so that only the looped one counts in the comparison
    // below.
    uint64_t dropped = sw.GetDroppedCount();
    // A datagram from the switch's own socket B arriving on A: a loop, never learned.
    b->socket->SendTo(Rtp(5).data(), 172, Loopback(), PortOf(a));
    Pump();
    UDPItem_t seen{};
    ASSERT_TRUE(sw.GetItem(a, &seen));
    EXPECT_EQ(seen.sourcePort, pa.port);
    EXPECT_EQ(sw.GetDroppedCount(), dropped + 1);

    CUDPSocket* bare = sw.OpenSocket(kLoopback, 0);
    ASSERT_NE(bare, nullptr);
    uint16_t barePort = 0;
    bare->GetLocalAddr(nullptr, &barePort);
    pa.Send(barePort, Rtp(9));
    Pump();
    // Starts at 1 so that a call which left the value untouched would fail the check for 0.
    uint32_t pending = 1;
    ASSERT_EQ(ZVSockPending(bare->GetHandle(), &pending), 0);
    EXPECT_EQ(pending, 0u) << "read and dropped, not left for the poll to report again";
}

TEST_F(UDPSwitch, StaleHandlesAreRefused)
{
    ZVSwitchGroup* g = sw.OpenGroup();
    UDPItem_t* a = Add(g);
    ASSERT_EQ(sw.GetGroupCount(), 1);
    EXPECT_EQ(sw.GetSocketCount(), 1);
    ASSERT_TRUE(sw.CloseGroup(g));
    EXPECT_EQ(sw.GetGroupCount(), 0);
    EXPECT_EQ(sw.GetSocketCount(), 0) << "closing the group closes its sockets";
    // From here g and a are stale values. The switch has to refuse them by looking them up,
    // because what they pointed to went with the group.
    EXPECT_FALSE(sw.CloseGroup(g));
    EXPECT_EQ(sw.AddItem(g, kLoopback, 0, "", 0, -1, -1), nullptr);
    EXPECT_FALSE(sw.SetItemSource(a, kLoopback, 4000));
    EXPECT_FALSE(sw.SetItemSSRC(a, 1));
    EXPECT_FALSE(sw.SetItemDTMF(a, 101));
    EXPECT_FALSE(sw.SetSwitching(g, true));
    EXPECT_FALSE(sw.SetItemSource(nullptr, kLoopback, 1));
    EXPECT_EQ(sw.AddItem(nullptr, kLoopback, 0, "", 0, -1, -1), nullptr);
}

TEST_F(UDPSwitch, ItemsKeepTheirAddressesAsTheGroupGrows)
{
    ZVSwitchGroup* g = sw.OpenGroup();
    UDPItem_t* first = Add(g);
    // Ten items in all with the first, enough to make a growing container move its elements if
    // items were stored by value.
    for (int i = 0; i < 9; i++)
        Add(g);
    ASSERT_TRUE(sw.SetItemSource(first, "127.0.0.1", 4000));
    UDPItem_t seen{};
    ASSERT_TRUE(sw.GetItem(first, &seen));
    EXPECT_EQ(seen.sourcePort, 4000u);
    // The pointer handed out before the growth must still be the one the lookup finds.
    EXPECT_EQ(sw.FindItem(first->socket), first);
    EXPECT_EQ(sw.FindGroup(first->socket), g);
    // Cut to 16 bits, 70000 would become port 4464, so the range has to be checked on the full
    // number.
    EXPECT_EQ(sw.AddItem(g, kLoopback, 70000, "", 0, -1, -1), nullptr) << "port out of range";
}

// The process-wide switch with its thread running while the test thread opens and changes items.
TEST(UDPSwitchThreaded, FunctionsDoNothingWithoutTheSwitchAndWorkWithIt)
{
    // Before the start there is no switch, and the process-wide functions answer null or false
    // instead of failing.
    EXPECT_EQ(ZVSwitchGroupOpen(), nullptr);
    EXPECT_FALSE(ZVSwitchGroupClose(nullptr));
    ASSERT_TRUE(ZVSwitchServerStart());
    ASSERT_TRUE(ZVSwitchServerStart()) << "once";
    ZVSwitchGroup* g = ZVSwitchGroupOpen();
    ASSERT_NE(g, nullptr);
    // The source is given here, so this item has a party without learning one.
    UDPItem_t* item = ZVSwitchGroupAddItem(g, kLoopback, 0, "127.0.0.1", 5004, 0, 101);
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(ZVSwitchItemSetSource(item, "127.0.0.1", 5006));
    EXPECT_TRUE(ZVSwitchItemSetDTMF(item, 96));
    EXPECT_TRUE(ZVSwitchItemSetSSRC(item, 42));
    EXPECT_TRUE(ZVSwitchGroupSetSwitching(g, true));
    ZVSwitchServerStop();  // closes the group that is still open
    EXPECT_EQ(ZVSwitchServer(), nullptr);
    // The item went with its group, so its pointer is stale, and the call has to be refused
    // because there is no switch.
    EXPECT_FALSE(ZVSwitchItemSetSSRC(item, 1));
}

}  // namespace
