// SIP channels: what Init makes, the links between channels, DSPs and the UDP switch, stopping a
// linked channel, restarting one, and the volume factors.
#include <arpa/inet.h>

#include <cstring>
#include <functional>

#include "ZVCallState.h"
#include "ZVDSP.h"
#include "ZVDSPAudioApp.h"
#include "ZVSIPDSPApp.h"
#include "ZVSIPDTMFControl.h"
#include "ZVSocket.h"
#include "ZVUDPSwitch.h"
#include "zvsocket.h"
#include "sipcall_fixture.h"

using namespace sipcall_test;

namespace {

// The tests drive three channels, numbered 1 to 3, and read their link fields directly, so a
// change to how links are stored shows up here first.
class SIPChannel : public CallFixture {
protected:
    void SetUp() override
    {
        CallFixture::SetUp();
        ZVSwitchServerStart();
        a = MakeChannel(1);
        b = MakeChannel(2);
        c = MakeChannel(3);
        ASSERT_TRUE(a && b && c);
    }
    void TearDown() override
    {
        // The channels go while the switch server still runs, the reverse of SetUp, so one left
        // bridged by a failed test is not torn down after its server.
        CallFixture::TearDown();
        ZVSwitchServerStop();
    }
    static bool Linked(CZVSIPAPIChan* x, CZVSIPAPIChan* y)
    {
        // Both ends must name each other. m_peerDSP is left out because a join sets it on one side
        // only.
        return x->m_twoWayLink && y->m_twoWayLink && x->m_peerChannel == y && y->m_peerChannel == x;
    }
    // Looks at neither m_peerDSP nor the switch group; the cases that care check those themselves.
    static bool Free(CZVSIPAPIChan* x) { return !x->m_twoWayLink && !x->m_oneWayLink && !x->m_peerChannel; }

    CZVSIPAPIChan *a = nullptr, *b = nullptr, *c = nullptr;
};

TEST_F(SIPChannel, InitMakesTheCallControlAndControlsAndReadsTheAutoSettings)
{
    // The keys hold these values only while the channel is made. Since they are put back before
    // the checks, the expected 0 and 1 prove that the settings were taken at creation and are not
    // read again later.
    SetKey("zvsrv.sip.callcontrol.auto.answercall", "1");
    SetKey("zvsrv.sip.callcontrol.auto.ringcall", "0");
    CZVSIPAPIChan* ch = MakeChannel(7);
    SetKey("zvsrv.sip.callcontrol.auto.answercall", "0");
    SetKey("zvsrv.sip.callcontrol.auto.ringcall", "1");
    ASSERT_NE(CallOf(ch), nullptr);
    EXPECT_EQ(CallOf(ch)->GetOwnerChannel(), ch);
    // The qualified names call the base class's own versions, whatever an override might return.
    EXPECT_EQ(ch->GetCallControl()->CZVCallControl::IsAutoRing(), 0);
    EXPECT_EQ(ch->GetCallControl()->CZVCallControl::IsAutoAnswer(), 1);
    EXPECT_NE(dynamic_cast<CZVSIPToneControl*>(ch->GetToneControl()), nullptr);
    EXPECT_NE(dynamic_cast<CZVDSPAudioApp*>(ch->GetAudioControl()), nullptr);
    EXPECT_NE(dynamic_cast<CZVSIPDTMFControl*>(ch->GetDTMFControl()), nullptr);
    // The call control and the audio, DTMF and tone controls are the DSP's applications, beside
    // the DSP's own audio application.
    ASSERT_NE(ch->GetDSP(), nullptr);
    EXPECT_EQ(ch->GetDSP()->GetAppCount(), 5);
    EXPECT_EQ(CallOf(ch)->GetCallStatus(), ZV_CALL_IDLE);
    EXPECT_STREQ(CallOf(ch)->GetLocalRTPAddress(), "127.0.0.1");
    // Each channel index takes four ports, counted from the start port rounded down to even: a
    // start port of 10001 would give channel 7 the port 10000 + 28 = 10028.
    EXPECT_EQ(CallOf(ch)->GetLocalRTPPort(), (server->GetRtpStartPort() & ~1) + 4 * 7);
}

TEST_F(SIPChannel, WithoutAFactoryInitSkipsTheCallControlAndItsSettings)
{
    // This channel is built by hand, so the test must stop and close it itself and put the factory
    // back. Start returns 0 here, yet the DSP exists with four applications, the usual five less
    // the call control.
    ZVSetObjectFactory(nullptr);
    CZVSIPAPIChan ch;
    ch.SetGlobalIndex(9);
    EXPECT_EQ(ch.Init(), 1);
    EXPECT_EQ(ch.GetCallControl(), nullptr);
    EXPECT_NE(ch.GetToneControl(), nullptr);
    EXPECT_EQ(ch.Start(), 0);
    EXPECT_EQ(ch.GetDSP()->GetAppCount(), 4);
    ch.Stop();
    ch.Close();
    RestoreFactory();
}

TEST_F(SIPChannel, Links)
{
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    // The cases run in order on the same three channels. The loop below undoes links after each
    // one but no call fields, so a case that changes the call status must reset it.
    const Case cases[] = {
        {"join", [&] {
             EXPECT_EQ(a->JoinChannel(b), 0);
             EXPECT_TRUE(Linked(a, b));
             // A join is symmetric in channels but not in DSPs: the joined channel b points at a's
             // DSP, while a's own pointer stays null.
             EXPECT_EQ(b->m_peerDSP, a->GetDSP());
             EXPECT_EQ(a->m_peerDSP, nullptr);
         }},
        {"same peer again", [&] {
             EXPECT_EQ(a->JoinChannel(b), 0);
             EXPECT_EQ(a->JoinChannel(b), 0);
             EXPECT_TRUE(Linked(a, b));
             EXPECT_EQ(a->LeaveJoin(), 0);
             EXPECT_TRUE(Free(a) && Free(b));
             EXPECT_EQ(a->LeaveJoin(), -1) << "one link only";
         }},
        {"offered with idle pairs for proxying", [&] {
             // While a call is only offered, a join records the two channel numbers in the call
             // controls and makes no media link.
             CallOf(a)->SetCallStatus(ZV_CALL_OFFERED);
             EXPECT_EQ(a->JoinChannel(b), 0);
             EXPECT_TRUE(Free(a) && Free(b));
             EXPECT_EQ(CallOf(a)->GetPeerChannelNumber(), 2);
             EXPECT_EQ(CallOf(b)->GetPeerChannelNumber(), 1);
             // Without this, a would still be offered in the later cases and their joins would
             // pair the calls instead of linking them.
             CallOf(a)->ResetCallInfo();
         }},
        {"peer of a third is unlinked first", [&] {
             EXPECT_EQ(a->JoinChannel(b), 0);
             EXPECT_EQ(c->JoinChannel(b), 0);
             EXPECT_TRUE(Linked(c, b));
             EXPECT_TRUE(Free(a));
         }},
        {"self and null", [&] {
             EXPECT_EQ(a->JoinChannel(a), -1);
             EXPECT_EQ(a->JoinChannel(nullptr), -1);
             EXPECT_EQ(a->SwitchWithChannel(a), -1);
             EXPECT_EQ(a->ListenToChannel(a), -1);
             EXPECT_EQ(a->JoinDSP(a->GetDSP()), -1);
             EXPECT_TRUE(Free(a));
         }},
        {"listen", [&] {
             // Listening changes the listener: a gets the one-way flag and b's DSP, the opposite
             // direction to a join, where the target gets the caller's DSP.
             EXPECT_EQ(a->ListenToChannel(b), 0);
             EXPECT_TRUE(a->m_oneWayLink);
             EXPECT_EQ(a->m_peerChannel, b);
             EXPECT_EQ(a->m_peerDSP, b->GetDSP());
             EXPECT_EQ(a->StopListen(), 0);
             EXPECT_TRUE(Free(a));
             EXPECT_EQ(a->StopListen(), -1);
         }},
        {"switch and stop-switch", [&] {
             CallOf(a)->SetRemoteRTP("127.0.0.1", 40000);
             CallOf(b)->SetRemoteRTP("127.0.0.1", 40002);
             EXPECT_EQ(a->SwitchWithChannel(b), 0);
             EXPECT_TRUE(Linked(a, b));
             // A failed ASSERT inside a case returns from its lambda only; the loop still cleans
             // up and goes on to the next case.
             ASSERT_NE(a->GetSwitchGroup(), nullptr);
             EXPECT_EQ(a->GetSwitchGroup(), b->GetSwitchGroup());
             EXPECT_NE(CallOf(a)->GetSSRC(), 0u);
             EXPECT_NE(CallOf(b)->GetSSRC(), 0u);
             EXPECT_EQ(a->SwitchWithChannel(b), 0) << "the same bridge again";
             // A join to another channel ends the bridge first.
             EXPECT_EQ(a->JoinChannel(c), 0);
             EXPECT_EQ(b->GetSwitchGroup(), nullptr);
             EXPECT_TRUE(Free(b));
             EXPECT_TRUE(Linked(a, c));
             // The replacement works the other way too: bridging a with b ends its join with c.
             EXPECT_EQ(a->SwitchWithChannel(b), 0);
             EXPECT_TRUE(Free(c));
             // Either end may stop the bridge, here the one that did not start it.
             EXPECT_EQ(b->StopSwitch(), 0);
             EXPECT_TRUE(Free(a) && Free(b));
             EXPECT_EQ(a->GetSwitchGroup(), nullptr);
         }},
        {"join a DSP", [&] {
             CZVDSP room(server, CZVDSP::kThreadKind);
             EXPECT_EQ(a->JoinDSP(&room), 0);
             EXPECT_TRUE(a->m_twoWayLink);
             EXPECT_EQ(a->m_peerDSP, &room);
             // The link must end before room goes out of scope, or a would keep a pointer to a
             // destroyed DSP.
             EXPECT_EQ(a->LeaveJoin(), 0);
             EXPECT_TRUE(Free(a));
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        k.run();
        for (CZVSIPAPIChan* ch : {a, b, c}) {
            ch->LeaveJoin();
            ch->StopListen();
        }
    }
}

TEST_F(SIPChannel, StoppingALinkedChannelEndsItsLinksFirst)
{
    ASSERT_EQ(a->JoinChannel(b), 0);
    // a's own peer field names b, so Stop has to find c by another way than that field.
    ASSERT_EQ(c->ListenToChannel(a), 0);
    a->Stop();
    EXPECT_EQ(a->GetDSP(), nullptr);
    EXPECT_TRUE(Free(a) && Free(b));
    EXPECT_TRUE(Free(c)) << "a listener of the stopped channel stops listening";
    // Nothing still links to the deleted DSP: the survivors' ticks reach nothing freed.
    b->GetDSP()->TickApps(20, nullptr, 0);
    c->GetDSP()->TickApps(20, nullptr, 0);
    EXPECT_EQ(a->Start(), 1);
    EXPECT_EQ(a->JoinChannel(b), 0);
}

TEST_F(SIPChannel, ARestartedChannelStillFiresItsCallTimer)
{
    CZVSIPAPICC* cc = CallOf(a);
    // Stop deletes the DSP and Start makes a new one, but the call control taken above lives on
    // and has to be run by the new DSP.
    a->Stop();
    a->Start();
    {
        ZVAPI::CMutexLock lock(cc->GetChannelMutex());
        cc->SetSubState(ZV_SIPSUB_REFER_SENT);
        cc->StartCallTimer(1000);
    }
    Advance(a, 500);
    EXPECT_EQ(cc->GetSubState(), ZV_SIPSUB_REFER_SENT);
    // 500 + 600 = 1100 ms, past the 1000 ms of the timer.
    Advance(a, 600);
    EXPECT_EQ(cc->GetSubState(), ZV_SIPSUB_CONNECTED) << "the expiry of a REFER returns to connected";
}

TEST_F(SIPChannel, VolumeFactorsMakeGainsOnlyWhereNeeded)
{
    a->SetVolumeFactors(1.0f, 1.0f);
    EXPECT_EQ(a->GetReceiveGain(), nullptr);
    EXPECT_EQ(a->GetSendGain(), nullptr);
    a->SetVolumeFactors(0.5f, 1.0f);
    ASSERT_NE(a->GetReceiveGain(), nullptr);
    EXPECT_FLOAT_EQ(a->GetReceiveGain()->factor, 0.5f);
    EXPECT_EQ(a->GetSendGain(), nullptr);
    // A gain the media tick loaded stays usable after changes.
    const ZVGain* held = a->GetReceiveGain();
    // The held gain was made for 0.5 and must be neither freed nor overwritten by these changes:
    // 100 still becomes 50, where the current factor of 3 would give 300.
    a->SetVolumeFactors(2.0f, 1.0f);
    a->SetVolumeFactors(3.0f, 1.0f);
    int16_t samples[4] = {100, -100, 20000, -20000};
    ZVApplyGain(held, samples, 4);
    EXPECT_EQ(samples[0], 50);
    EXPECT_FLOAT_EQ(a->GetReceiveFactor(), 3.0f);
    a->SetVolumeFactors(1.0f, 1.0f);
    EXPECT_EQ(a->GetReceiveGain(), nullptr);
}

// A far end of a bridged call: a bound loopback socket.
struct FarEnd {
    CUDPSocket socket;
    uint16_t port = 0;
    FarEnd()
    {
        // EXPECT is used because ASSERT returns from its function, which a constructor does not
        // allow. Binding to port 0 lets the system pick a free port, read back below.
        EXPECT_TRUE(socket.Create());
        EXPECT_TRUE(socket.Bind(0, "127.0.0.1"));
        socket.GetLocalAddr(nullptr, &port);
    }
    void Send(uint16_t to, int seq, uint32_t ssrc)
    {
        // An RTP packet of a 12-byte header and 160 bytes of payload. Byte 0 is version 2, bytes 2
        // and 3 the sequence number with the high byte first (258 gives 1 and 2), bytes 8 to 11
        // the SSRC in network order. The timestamp keeps the fill value.
        uint8_t d[172];
        memset(d, 0x5A, sizeof(d));
        d[0] = 0x80;
        d[1] = 0;
        d[2] = (uint8_t)(seq >> 8);
        d[3] = (uint8_t)seq;
        const uint32_t s = htonl(ssrc);
        memcpy(&d[8], &s, 4);
        uint32_t loopback = 0;
        ZVSockParseIPv4("127.0.0.1", &loopback);
        EXPECT_EQ(socket.SendTo(d, (int)sizeof(d), loopback, to), (int)sizeof(d));
    }
    // The SSRC of the first datagram that arrives within ms; 0 when none does.
    uint32_t ReceiveSSRC(int ms)
    {
        uint8_t buffer[2048];
        const uint64_t start = ZVMonotonicMs();
        while (ZVMonotonicMs() - start < (uint64_t)ms) {
            uint32_t ip;
            uint16_t p;
            int n = socket.RecvFrom(buffer, sizeof(buffer), &ip, &p);
            // Anything shorter than an RTP header has no whole SSRC and is passed over until the
            // time runs out.
            if (n >= 12) {
                uint32_t s;
                memcpy(&s, &buffer[8], 4);
                return ntohl(s);
            }
            ZVSleep(2);
        }
        return 0;
    }
};

TEST_F(SIPChannel, BridgeRelaysEachCallsStreamWithItsOwnSSRC)
{
    FarEnd pa, pb;
    // With local port 0 the bridge's real ports are known only after the switch, so they are read
    // from the switch items below.
    CallOf(a)->SetLocalRTP("127.0.0.1", 0);
    CallOf(b)->SetLocalRTP("127.0.0.1", 0);
    CallOf(a)->SetRemoteRTP("127.0.0.1", pa.port);
    CallOf(b)->SetRemoteRTP("127.0.0.1", pb.port);
    ASSERT_EQ(a->SwitchWithChannel(b), 0);
    const uint16_t portA = a->GetSwitchItem()->localPort, portB = b->GetSwitchItem()->localPort;
    // Both far ends speak; once the group switches, each one's stream reaches the other.
    uint32_t atB = 0, atA = 0;
    // Datagrams sent before the group switches may be lost, so both ends keep sending until each
    // has heard something. With 10 ms per read, 199 rounds end after about 4 s.
    for (int seq = 1; seq < 200 && (!atB || !atA); seq++) {
        pa.Send(portA, seq, 0xA1A1A1A1);
        pb.Send(portB, seq, 0xB2B2B2B2);
        if (!atB)
            atB = pb.ReceiveSSRC(10);
        if (!atA)
            atA = pa.ReceiveSSRC(10);
    }
    EXPECT_EQ(atB, CallOf(b)->GetSSRC()) << "b's far end hears a with b's call SSRC";
    EXPECT_EQ(atA, CallOf(a)->GetSSRC());
    // This also fails when nothing arrived at all, since both would then be 0.
    EXPECT_NE(atA, atB);
    EXPECT_EQ(a->StopSwitch(), 0);
}

}  // namespace
