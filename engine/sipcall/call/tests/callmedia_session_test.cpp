// The RTP session of a call: its ports and addresses, open and close, the codec states of every
// codec, symmetric RTP, a new sender's stream and G.729 payload lengths.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ZVG729.h"
#include "ZVJitterBuffer.h"
#include "ZVLog.h"
#include "ZVRTPAppSession.h"
#include "ZVRTPSIPCCSession.h"
#include "ZVRTPSocket.h"
#include "ZVServer.h"
#include "callmedia_fixture.h"
#include "sdp_test_util.h"

using namespace callmedia_test;

namespace {

// --- ports and addresses ---

struct PortRow {
    const char* name;
    int start, end, channel;
    int rtpOffset;  // from start; -1: the channel has no ports
};

// A server of the range (not started: nothing is bound) and one channel made through the factory.
class PortRange : public ::testing::Test {
protected:
    void Run(const PortRow& row)
    {
        SCOPED_TRACE(row.name);
        KeyGuard keys;
        keys.Set("zvsrv.sip.rtpstartrange", std::to_string(row.start));
        keys.Set("zvsrv.sip.rtpendrange", std::to_string(row.end));
        keys.Set("zvsrv.sip.public.ip.in.rtp", "127.0.0.1");
        keys.Set("zvsrv.sip.boardnum.per.server", "0");
        ZVBindObjectMaker(CreateRecording, DestroyObjectByType);
        ZVObjectFactory record{ZVCreateObject, ZVDestroyObject};
        ZVSetObjectFactory(&record);
        auto* server = new ZVSIPAPI::CZVSIPServer();
        ASSERT_TRUE(server->Init());
        auto* ch = dynamic_cast<CZVSIPAPIChan*>(static_cast<CZVChannel*>(ZVFactoryCreate(ZV_OBJ_SIP_CHANNEL)));
        ASSERT_NE(ch, nullptr);
        ch->SetGlobalIndex(row.channel);
        ch->Init();
        sdp_test::LogCapture log;
        ch->Start();
        auto* cc = dynamic_cast<RecordingCall*>(ch->GetSIPCallControl());
        const int rtp = row.rtpOffset < 0 ? 0 : row.start + row.rtpOffset;
        EXPECT_EQ(cc->GetLocalRTPPort(), rtp);
        EXPECT_EQ(cc->GetRealRTPPort(), rtp);
        EXPECT_EQ(cc->GetSDPMediaPort(), rtp);
        EXPECT_EQ(cc->GetLocalVideoPort(), rtp ? rtp + 2 : 0);
        if (row.rtpOffset < 0) {
            // No media for it: an open is refused, and says so.
            cc->SetRemoteRTP("127.0.0.1", 40000);
            EXPECT_EQ(cc->OpenRTPSession(), 0);
            EXPECT_FALSE(cc->IsRTPSessionOpen());
        }
        const std::string line = "No RTP ports for CH" + std::to_string(row.channel) + ":";
        EXPECT_EQ(log.Count(line), row.rtpOffset < 0 ? 1 : 0);
        ch->Stop();
        ch->Close();
        ZVFactoryDestroy(ZV_OBJ_SIP_CHANNEL, static_cast<CZVChannel*>(ch));
        server->DestroyAll();
        delete server;
        ZVSetObjectFactory(nullptr);
        ZVBindObjectMaker(nullptr, nullptr);
    }
};

TEST_F(PortRange, FourPortsOfAChannelLieInsideTheRangeOrNone)
{
    const PortRow rows[] = {
        {"channel 3 of the default range", 28400, 30000, 3, 12},
        {"channel 0", 28400, 30000, 0, 0},
        {"last channel that fits the range end", 20000, 20011, 2, 8},
        {"one past the range end", 20000, 20011, 3, -1},
        {"start 65534 would wrap past 65535", 65534, 65535, 0, -1},
        {"ports up to 65535 exactly", 65528, 65535, 1, 4},
        {"channel 1 past 65535", 65528, 65535, 2, -1},
    };
    for (const PortRow& row : rows)
        Run(row);
}

class CallMedia : public MediaFixture {};

TEST_F(CallMedia, RealRTPAddressIsWhatTheSDPAnnounces)
{
    struct Row {
        const char* publicSetting;
        const char* real;
    };
    // "0" means no public address: the local SIP address (no STUN server here) is announced.
    for (const Row& row : {Row{"203.0.113.5", "203.0.113.5"}, Row{"0", "127.0.0.1"}}) {
        SCOPED_TRACE(row.publicSetting);
        Start({{"zvsrv.sip.public.ip.in.rtp", row.publicSetting}});
        CZVSIPAPIChan* ch = MakeChannel(2);
        RecordingCall* cc = Call(ch);
        const int port = firstPort + 8;
        // The local addresses are the stack's.
        EXPECT_STREQ(cc->GetLocalRTPAddress(), server->GetSIPAddress());
        EXPECT_EQ(cc->GetLocalRTPPort(), port);
        EXPECT_STREQ(cc->GetRealRTPAddress(), row.real);
        EXPECT_STREQ(cc->GetSDPConnectionAddress(), row.real);
        EXPECT_EQ(cc->GetSDPMediaPort(), port);
        sip_msg m;
        ASSERT_EQ(cc->AddSDPElements(&m, ZV_SDP_OFFER, true), 0);
        ZVAPI::CString text;
        ASSERT_EQ(m.EncodeSDP(text), 0);
        EXPECT_NE(std::string(text.c_str()).find(std::string("c=IN IP4 ") + row.real + "\r\n"), std::string::npos);
        EXPECT_NE(std::string(text.c_str()).find("m=audio " + std::to_string(port) + " "), std::string::npos);

        // The server learnt another public address: the call announces it on the same port.
        cc->SetRealRTPAddress("198.51.100.7");
        EXPECT_STREQ(cc->GetRealRTPAddress(), "198.51.100.7");
        EXPECT_STREQ(cc->GetSDPConnectionAddress(), "198.51.100.7");
        EXPECT_EQ(cc->GetRealRTPPort(), port);
        TearDown();
    }
}

// The server learns that one of our own interfaces faces the peers: the calls of its channels
// announce it for their media, on their own ports; an address of elsewhere changes no call.
TEST_F(CallMedia, LocalPublicAddressBecomesTheCallsRealRTPAddress)
{
    const char* local = ZVGetLocalIPByIndex(0);
    if (!local[0])
        GTEST_SKIP() << "no interface address";
    Start({{"zvsrv.sip.boardnum.per.server", "1"}, {"zvsrv.sip.channum.per.span", "2"}});
    ASSERT_GE(server->GetChannelCount(), 2);
    auto* cc = dynamic_cast<CZVSIPAPICC*>(server->GetChannelByIndex(1)->GetCallControl());
    ASSERT_NE(cc, nullptr);
    cc->SetRealRTPAddress("198.51.100.7");
    server->SetSIPAddress(server->GetGroup(), "203.0.113.9", 5090);
    EXPECT_STREQ(cc->GetRealRTPAddress(), "198.51.100.7");
    server->SetSIPAddress(server->GetGroup(), local, 5090);
    EXPECT_STREQ(cc->GetRealRTPAddress(), local);
    EXPECT_STREQ(cc->GetSDPConnectionAddress(), local);
    EXPECT_EQ(cc->GetRealRTPPort(), cc->GetLocalRTPPort());
    EXPECT_EQ(cc->GetRealRTPPort(), firstPort + 4);
}

// --- open and close ---

TEST_F(CallMedia, OpenTowardNoAddressOpensNothingAndSucceeds)
{
    Start();
    CZVSIPAPIChan* ch = MakeChannel(1);
    RecordingCall* cc = Call(ch);
    struct Row {
        const char* address;
        WORD port;
    };
    for (const Row& row : {Row{"0.0.0.0", 40000}, Row{"", 40000}, Row{"127.0.0.1", 0}}) {
        SCOPED_TRACE(std::string(row.address) + ":" + std::to_string(row.port));
        cc->SetRemoteRTP(row.address, row.port);
        EXPECT_EQ(Open(cc), 1);
        EXPECT_FALSE(cc->IsRTPSessionOpen());
        EXPECT_EQ(cc->GetRTPSession(), nullptr);
        EXPECT_EQ(cc->IsMediaOn(), 0);
    }
}

TEST_F(CallMedia, FailedOpenLeavesNoSessionAndTheNextOpenSucceeds)
{
    Start();
    CZVSIPAPIChan* ch = MakeChannel(1);
    RecordingCall* cc = Call(ch);
    RawPeer peer;
    Prepare(cc, peer.Port());
    const WORD port = cc->GetLocalRTPPort();
    {
        // Someone else holds the call's RTP port.
        ZVRTP::CRTPUdpSocket squatter;
        ASSERT_EQ(squatter.Open(0, port), ZVRTP::ZV_RTP_OK);
        sdp_test::LogCapture log;
        EXPECT_EQ(Open(cc), 0);
        EXPECT_FALSE(cc->IsRTPSessionOpen());
        EXPECT_EQ(cc->IsMediaOn(), 0);
        const std::string failed = "RTP session started failed! Payload:0, StampInc:160, " + std::to_string(port) +
                                   " = > 127.0.0.1:" + std::to_string(peer.Port());
        EXPECT_EQ(log.Count(failed), 1);
        // Automatic channel choice passes over the channel for a while, then tries it again.
        EXPECT_TRUE(cc->IsMediaFailing());
        const DWORD failedAt = GetTickCount();
        SetClock(failedAt + CZVSIPAPICC::kMediaFailMs - 1000);
        EXPECT_TRUE(cc->IsMediaFailing());
        SetClock(failedAt + CZVSIPAPICC::kMediaFailMs);
        EXPECT_FALSE(cc->IsMediaFailing());
        EXPECT_EQ(Open(cc), 0);
        EXPECT_TRUE(cc->IsMediaFailing());
    }
    sdp_test::LogCapture log;
    EXPECT_EQ(Open(cc), 1);
    EXPECT_TRUE(cc->IsRTPSessionOpen());
    EXPECT_EQ(cc->IsMediaOn(), 1);
    EXPECT_FALSE(cc->IsMediaFailing());
    EXPECT_EQ(Open(cc), 1);
    EXPECT_EQ(cc->CloseRTPSession(), 1);
    EXPECT_FALSE(cc->IsRTPSessionOpen());
    EXPECT_EQ(cc->CloseRTPSession(), 1);
    EXPECT_EQ(log.Count("RTP session started successfully!"), 1);
    EXPECT_EQ(log.Count("Trying to open RTP session when it is already opened!"), 1);
    EXPECT_EQ(log.Count("RTP session stopped successfully!"), 1);
    EXPECT_EQ(log.Count("RTP session is already closed!"), 1);
}

TEST_F(CallMedia, ReopenWithAnotherCodecClosesFirstAndKeepsTheSSRC)
{
    Start();
    CZVSIPAPIChan* ch = MakeChannel(1);
    RecordingCall* cc = Call(ch);
    RawPeer peer;
    Prepare(cc, peer.Port(), 0);
    ASSERT_EQ(Open(cc), 1);
    EXPECT_EQ(cc->vadInSamples.load(), 160);
    EXPECT_EQ(cc->vadOutSamples.load(), 160);
    Ticks(ch, 3);
    std::vector<std::vector<uint8_t>> pcmu = Drain(peer);
    ASSERT_GE(pcmu.size(), 2u);
    const uint32_t ssrc = SSRC(pcmu[0]);
    EXPECT_NE(ssrc, 0u);
    EXPECT_EQ(ssrc, cc->GetSSRC());
    EXPECT_EQ(PayloadType(pcmu[0]), 0);
    EXPECT_EQ(pcmu[0].size(), 12u + 160u);

    // A codec change: the caller closes, then opens with the new record.
    EXPECT_EQ(cc->CloseRTPSession(), 1);
    EXPECT_EQ(cc->vadInSamples.load(), -1);
    Prepare(cc, peer.Port(), 3);
    ASSERT_EQ(Open(cc), 1);
    Ticks(ch, 3);
    std::vector<std::vector<uint8_t>> gsm = Drain(peer);
    ASSERT_GE(gsm.size(), 2u);
    for (const auto& p : gsm) {
        EXPECT_EQ(SSRC(p), ssrc);
        EXPECT_EQ(PayloadType(p), 3);
        EXPECT_EQ(p.size(), 12u + 33u);
    }
    EXPECT_EQ(Timestamp(gsm[1]) - Timestamp(gsm[0]), 160u);
    cc->CloseRTPSession();
    // A new call draws its own.
    cc->ResetCallInfo();
    EXPECT_EQ(cc->GetSSRC(), 0u);
}

// Every codec's states made at open and freed at close (AddressSanitizer watches): our frames go
// out in the codec's payload, and the peer's copy of them comes back in and is decoded.
TEST_F(CallMedia, EveryCodecCarriesFramesBothWays)
{
    struct Row {
        const char* name;
        int payload;
        const char* text;
        int payloadBytes;  // 0: any
        uint32_t step;
    };
    const Row rows[] = {
        {"PCMU", 0, "", 160, 160},
        {"PCMA", 8, "", 160, 160},
        {"GSM", 3, "", 33, 160},
        {"G.726-16", 96, "G726-16/8000", 40, 160},
        {"G.726-24", 97, "G726-24/8000", 60, 160},
        {"G.726-32", 2, "", 80, 160},
        {"G.726-40", 99, "G726-40/8000", 100, 160},
        {"G.729", 18, "", 20, 160},
        {"speex", 102, "speex/8000", 0, 160},
        {"AMR", 105, "AMR/8000", 0, 160},
        {"iLBC 20", 103, "rtpmap:103 iLBC/8000\r\nfmtp:103 mode=20\r\n", 38, 160},
        {"iLBC 30", 104, "rtpmap:104 iLBC/8000\r\n", 50, 240},
    };
    Start();
    CZVSIPAPIChan* ch = MakeChannel(1);
    RecordingCall* cc = Call(ch);
    FrameTap tap;
    ch->GetDSP()->AddApp(&tap);
    RawPeer peer;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ZVCodecInfo info{};
        if (sdp_ParseCodecFormat(row.payload, row.text, &info) != 1)
            continue;  // iLBC without libavcodec's decoder
        Prepare(cc, peer.Port(), row.payload, row.text);
        ASSERT_EQ(Open(cc), 1);
        const int ms = cc->GetMediaFrameMs();
        const std::vector<int16_t> tone = Tone(ms);
        tap.Clear();
        std::vector<std::vector<uint8_t>> sent;
        for (int i = 0; i < 30; i++) {
            ZV_RTMB_Write(cc->GetSendRing(), tone.data(), (int)tone.size() * 2);
            Ticks(ch, 1, (DWORD)ms);
            for (auto& p : Drain(peer))
                sent.push_back(p);
        }
        ASSERT_GE(sent.size(), 20u);
        for (size_t i = 0; i < sent.size(); i++) {
            EXPECT_EQ(PayloadType(sent[i]), (uint8_t)info.payloadType);
            EXPECT_GT(sent[i].size(), 12u);
            if (row.payloadBytes) {
                EXPECT_EQ(sent[i].size(), 12u + (size_t)row.payloadBytes);
            }
            if (i) {
                EXPECT_EQ(Timestamp(sent[i]) - Timestamp(sent[i - 1]), row.step);
            }
        }
        // The far end returns our packets; they are decoded into the channel's input.
        for (const auto& p : sent) {
            peer.Send(p.data(), p.size(), cc->GetLocalRTPPort());
            Ticks(ch, 1, (DWORD)ms);
        }
        Ticks(ch, 10, (DWORD)ms);
        EXPECT_GE(tap.Frames(), 15);
        double energy = 0;
        for (int16_t s : tap.Samples())
            energy += (double)s * s;
        EXPECT_GT(energy, 0.0);
        EXPECT_EQ(cc->CloseRTPSession(), 1);
        Drain(peer);
    }
}

// --- symmetric RTP ---

struct SenderRow {
    const char* name;
    bool confirmFirst;   // a packet from the expected address starts the clock
    int elsewhereAtMs;   // then a packet from elsewhere
    uint8_t elsewhereType;
    DWORD wrapBeforeMs;  // the tick count wraps this long after the first packet (0: no wrap)
    bool switched;
};

void PrintTo(const SenderRow& row, std::ostream* os) { *os << row.name; }


class SymmetricRTP : public MediaFixture, public ::testing::WithParamInterface<SenderRow> {};

TEST_P(SymmetricRTP, SenderElsewhereTakesTheStreamOnlyInItsWindow)
{
    const SenderRow& row = GetParam();
    if (row.wrapBeforeMs)
        ZVSetTickOffset(0xFFFFFFFFu - row.wrapBeforeMs - (GetTickCount() - ZVGetTickOffset()));
    Start();
    CZVSIPAPIChan* ch = MakeChannel(1);
    RecordingCall* cc = Call(ch);
    RawPeer expected, elsewhere;
    Prepare(cc, expected.Port());
    ASSERT_EQ(Open(cc), 1);
    sdp_test::LogCapture log;
    const WORD ours = cc->GetLocalRTPPort();
    const std::vector<uint8_t> payload(160, 0xFF);
    // The first packet: from the expected address, or from elsewhere.
    RawPeer& first = row.confirmFirst ? expected : elsewhere;
    first.Send(Packet(0, 1, 160, 0x1111, payload).data(), 172, ours);
    Ticks(ch, 1);
    DWORD firstMs = 0;
    ASSERT_TRUE(cc->GetRTPSession()->GetFirstPacketTime(&firstMs));
    // Up to the moment the other sender speaks.
    Ticks(ch, row.elsewhereAtMs / 20 - 1);
    elsewhere.Send(Packet(row.elsewhereType, 2, 320, 0x2222, payload).data(), 172, ours);
    Ticks(ch, 2);
    Drain(expected);
    Drain(elsewhere);
    Ticks(ch, 1);
    const size_t atExpected = Drain(expected).size(), atElsewhere = Drain(elsewhere).size();
    EXPECT_EQ(atElsewhere, row.switched ? 1u : 0u);
    EXPECT_EQ(atExpected, row.switched ? 0u : 1u);
    EXPECT_EQ(log.Count("Switched to send real address RTP packet!"), row.switched ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SymmetricRTP,
    ::testing::Values(SenderRow{"too early", false, 500, 0, 0, false},
                      SenderRow{"in the window", false, 1500, 0, 0, true},
                      SenderRow{"after the window", false, 5500, 0, 0, false},
                      SenderRow{"expected sender confirmed first", true, 1500, 0, 0, false},
                      SenderRow{"comfort noise", false, 1500, 13, 0, false},
                      SenderRow{"telephone event of no negotiated type", false, 1500, 101, 0, false},
                      SenderRow{"window across the wrap", false, 1500, 0, 700, true},
                      SenderRow{"too early across the wrap", false, 500, 0, 300, false},
                      SenderRow{"after the window across the wrap", false, 5500, 0, 2000, false}),
    [](const ::testing::TestParamInfo<SenderRow>& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (!isalnum((unsigned char)c))
                c = '_';
        return name;
    });

// A peer whose first packets came from the expected address keeps the stream however many other
// senders speak later, and they write no lines.
TEST_F(CallMedia, ConfirmedSenderIsNotMovedByOthers)
{
    Start();
    CZVSIPAPIChan* ch = MakeChannel(1);
    RecordingCall* cc = Call(ch);
    RawPeer expected, other;
    Prepare(cc, expected.Port());
    ASSERT_EQ(Open(cc), 1);
    sdp_test::LogCapture log;
    const std::vector<uint8_t> payload(160, 0xFF);
    for (int i = 0; i < 150; i++) {
        if (i < 5)
            expected.Send(Packet(0, (uint16_t)i, 160u * i, 0x1111, payload).data(), 172, cc->GetLocalRTPPort());
        else if (i > 60)
            other.Send(Packet(0, (uint16_t)i, 160u * i, 0x3333, payload).data(), 172, cc->GetLocalRTPPort());
        Ticks(ch, 1);
    }
    Drain(expected);
    Ticks(ch, 1);
    EXPECT_EQ(Drain(expected).size(), 1u);
    EXPECT_EQ(Drain(other).size(), 0u);
    EXPECT_EQ(log.Count("Expected RTP Packet from"), 0);
    EXPECT_TRUE(cc->RTPPeer().senderConfirmed);
    EXPECT_EQ(cc->RTPPeer().expectedPort, expected.Port());
}

// --- sessions kept for the next call ---

// A call's session goes back to the pool when the call closes it, and the next call to open takes
// it: it carries nothing of the last call. The last call's peer sent from elsewhere than
// announced (its sender was switched), sent a second stream and ran past the sender check; the
// next call, another channel toward another peer, starts with no first packet, its own SSRC,
// port and destination, counters and sources from zero, and its sender check open again.
TEST_F(CallMedia, SessionKeptFromAnEndedCallCarriesNothingOfIt)
{
    Start();
    CZVSIPAPIChan* first = MakeChannel(1);
    CZVSIPAPIChan* second = MakeChannel(2);
    RecordingCall* a = Call(first);
    RecordingCall* b = Call(second);
    RawPeer announced, real, nextPeer, nextElsewhere;
    Prepare(a, announced.Port());
    ASSERT_EQ(Open(a), 1);
    ZVRTP::ZVRTPSIPCCSession* kept = a->GetRTPSession();
    ASSERT_NE(kept, nullptr);
    const std::vector<uint8_t> payload(160, 0xFF);
    real.Send(Packet(0, 1, 160, 0x1111, payload).data(), 172, a->GetLocalRTPPort());
    Ticks(first, 1);
    Ticks(first, 1500 / 20);
    for (uint16_t i = 2; i < 6; i++)
        real.Send(Packet(0, i, 160u * i, 0x2222, payload).data(), 172, a->GetLocalRTPPort());
    Ticks(first, 5600 / 20);
    real.Send(Packet(0, 7, 160u * 7, 0x2222, payload).data(), 172, a->GetLocalRTPPort());
    Ticks(first, 2);
    ASSERT_GE(Drain(real).size(), 1u);
    // Our frames went to the announced address until the switch.
    ASSERT_GE(Drain(announced).size(), 1u);
    ZVRTP::ZVRTPAppSession* app = kept->GetAppSession();
    ASSERT_GE(app->GetSourceCount(), 2u);
    ASSERT_GE(app->GetStats().rtpReceived, 6u);
    const int pooled = ZVRTP::ZVRTPSIPCCSession::PooledCount();
    ASSERT_EQ(a->CloseRTPSession(), 1);
    EXPECT_EQ(ZVRTP::ZVRTPSIPCCSession::PooledCount(), pooled + 1);
    // Kept as made: nothing of the call shows while it waits.
    EXPECT_FALSE(kept->IsCreated());
    EXPECT_EQ(kept->GetCall(), nullptr);
    EXPECT_EQ(kept->GetServer(), nullptr);
    EXPECT_EQ(kept->GetSSRC(), 0u);
    EXPECT_EQ(kept->GetLocalPort(), 0);
    EXPECT_EQ(kept->GetRemotePort(), 0);
    EXPECT_STREQ(kept->GetRemoteAddress(), "");
    EXPECT_EQ(kept->GetPayloadType(), 0);
    EXPECT_EQ(kept->GetTimestampIncrement(), 160u);
    EXPECT_FALSE(kept->LocalPortFailed());
    DWORD firstMs = 0;
    EXPECT_FALSE(kept->GetFirstPacketTime(&firstMs));
    EXPECT_EQ(firstMs, 0u);
    EXPECT_EQ(app->GetSourceCount(), 0u);
    EXPECT_EQ(app->GetStats().rtpReceived, 0u);
    EXPECT_EQ(app->GetStats().rtpSent, 0u);
    EXPECT_EQ(app->DestinationCount(), 0);
    EXPECT_STREQ(app->GetCname(), "");

    // The next call takes it.
    Prepare(b, nextPeer.Port(), 8);
    ASSERT_EQ(Open(b), 1);
    ASSERT_EQ(b->GetRTPSession(), kept);
    EXPECT_EQ(ZVRTP::ZVRTPSIPCCSession::PooledCount(), pooled);
    EXPECT_EQ(kept->GetCall(), b);
    EXPECT_EQ(kept->GetSSRC(), b->GetSSRC());
    EXPECT_NE(kept->GetSSRC(), a->GetSSRC());
    EXPECT_EQ(kept->GetBoundPort(), b->GetLocalRTPPort());
    EXPECT_EQ(kept->GetPayloadType(), 8);
    EXPECT_FALSE(kept->GetFirstPacketTime(&firstMs));
    EXPECT_EQ(app->DestinationCount(), 1);
    EXPECT_EQ(app->GetSourceCount(), 0u);
    EXPECT_EQ(app->GetStats().rtpReceived, 0u);
    EXPECT_LT(kept->GetElapsedMs(), 1000u);
    // Our frames go to the new peer only, under the new SSRC and payload type.
    Ticks(second, 3);
    std::vector<std::vector<uint8_t>> sent = Drain(nextPeer);
    ASSERT_GE(sent.size(), 2u);
    for (const auto& p : sent) {
        EXPECT_EQ(SSRC(p), b->GetSSRC());
        EXPECT_EQ(PayloadType(p), 8);
    }
    EXPECT_EQ(Drain(announced).size(), 0u);
    EXPECT_EQ(Drain(real).size(), 0u);
    // The sender check runs again: a sender elsewhere in its window takes the new call's stream.
    sdp_test::LogCapture log;
    nextElsewhere.Send(Packet(8, 1, 160, 0x3333, payload).data(), 172, b->GetLocalRTPPort());
    Ticks(second, 1);
    ASSERT_TRUE(kept->GetFirstPacketTime(&firstMs));
    Ticks(second, 1500 / 20);
    nextElsewhere.Send(Packet(8, 2, 320, 0x3333, payload).data(), 172, b->GetLocalRTPPort());
    Ticks(second, 2);
    EXPECT_EQ(log.Count("Switched to send real address RTP packet!"), 1);
    EXPECT_EQ(app->GetSourceCount(), 1u);
    EXPECT_EQ(b->CloseRTPSession(), 1);
}

// A channel's next call gets back the session its last call left, still bound to the channel's
// port, even when other calls left sessions after it; a packet that reached the port between
// the calls is not taken for the new call's stream.
TEST_F(CallMedia, AChannelsNextCallTakesBackTheSessionBoundToItsPort)
{
    Start();
    CZVSIPAPIChan* first = MakeChannel(1);
    CZVSIPAPIChan* second = MakeChannel(2);
    RecordingCall* a = Call(first);
    RecordingCall* b = Call(second);
    RawPeer peerA, peerB;
    Prepare(a, peerA.Port());
    Prepare(b, peerB.Port());
    ASSERT_EQ(Open(a), 1);
    ASSERT_EQ(Open(b), 1);
    ZVRTP::ZVRTPSIPCCSession* keptA = a->GetRTPSession();
    ASSERT_NE(keptA, nullptr);
    ASSERT_EQ(a->CloseRTPSession(), 1);
    ASSERT_EQ(b->CloseRTPSession(), 1);  // released last: the one a plain take would get
    EXPECT_EQ(keptA->GetAppSession()->KeptPort(), a->GetLocalRTPPort());
    const std::vector<uint8_t> payload(160, 0xFF);
    peerA.Send(Packet(0, 1, 160, 0x1111, payload).data(), 172, a->GetLocalRTPPort());
    Prepare(a, peerA.Port());
    ASSERT_EQ(Open(a), 1);
    EXPECT_EQ(a->GetRTPSession(), keptA);
    EXPECT_EQ(keptA->GetBoundPort(), a->GetLocalRTPPort());
    Ticks(first, 2);
    EXPECT_EQ(keptA->GetAppSession()->GetStats().rtpReceived, 0u);
    peerA.Send(Packet(0, 2, 320, 0x2222, payload).data(), 172, a->GetLocalRTPPort());
    Ticks(first, 2);
    EXPECT_EQ(keptA->GetAppSession()->GetStats().rtpReceived, 1u);
    EXPECT_EQ(a->CloseRTPSession(), 1);
}

// --- the receive side ---

// A peer that restarts its stream under a new SSRC, numbered just behind the frames already
// played: the new stream is played, not dropped as late.
TEST_F(CallMedia, NewSenderStreamJustBehindIsPlayed)
{
    Start();
    CZVSIPAPIChan* ch = MakeChannel(1);
    RecordingCall* cc = Call(ch);
    FrameTap tap;
    ch->GetDSP()->AddApp(&tap);
    RawPeer peer;
    Prepare(cc, peer.Port());
    ASSERT_EQ(Open(cc), 1);
    const WORD ours = cc->GetLocalRTPPort();
    const std::vector<uint8_t> first(160, 0x90), second(160, 0xA0);
    for (int i = 0; i < 20; i++) {
        peer.Send(Packet(0, (uint16_t)(1000 + i), 160u * i, 0xAAAA, first).data(), 172, ours);
        Ticks(ch, 1);
    }
    Ticks(ch, 5);
    const int16_t a = UlawValue(0x90), b = UlawValue(0xA0);
    auto count = [&](int16_t value) {
        int n = 0;
        std::vector<int16_t> s = tap.Samples();
        for (size_t i = 0; i + 160 <= s.size(); i += 160)
            n += s[i] == value && s[i + 159] == value ? 1 : 0;
        return n;
    };
    EXPECT_GE(count(a), 18);
    for (int i = 0; i < 20; i++) {
        peer.Send(Packet(0, (uint16_t)(990 + i), 50000u + 160u * i, 0xBBBB, second).data(), 172, ours);
        Ticks(ch, 1);
    }
    Ticks(ch, 5);
    EXPECT_GE(count(b), 18);
}

// G.729 at a packet time of 40 ms: the buffer follows a peer's change to whole frames up to 120 ms;
// a length of no whole frames, or of more than fits, is dropped and changes nothing.
TEST_F(CallMedia, G729PayloadLengthsOfWholeFramesOnly)
{
    Start();
    CZVSIPAPIChan* ch = MakeChannel(1);
    RecordingCall* cc = Call(ch);
    FrameTap tap;
    ch->GetDSP()->AddApp(&tap);
    RawPeer peer;
    Prepare(cc, peer.Port(), 18);
    cc->SetPacketTime(40);
    ASSERT_EQ(Open(cc), 1);
    EXPECT_EQ(cc->GetMediaFrameMs(), 40);
    CZVJitterBuffer* jb = cc->GetRxJitterBuffer();
    EXPECT_EQ(jb->GetMaxFrameBytes(), 640u);
    // We send 40 ms a packet too: four frames, and a timestamp step of the audio they carry.
    Ticks(ch, 3, 40);
    const auto ours40 = Drain(peer);
    ASSERT_GE(ours40.size(), 2u);
    for (const auto& p : ours40)
        EXPECT_EQ(p.size(), 12u + 40u);
    EXPECT_EQ(Timestamp(ours40[1]) - Timestamp(ours40[0]), 320u);
    ZVAUDIO::CZVG729* encoder = ZVCodec_G729CreateEncoder(false);
    ASSERT_NE(encoder, nullptr);
    std::vector<int16_t> tone = Tone(120);
    std::vector<uint8_t> frames;
    for (size_t i = 0; i + 80 <= tone.size(); i += 80) {
        uint8_t f[10];
        ASSERT_EQ(ZVCodec_G729Encode(encoder, &tone[i], f), 10);
        frames.insert(frames.end(), f, f + 10);
    }
    delete encoder;
    const WORD ours = cc->GetLocalRTPPort();
    uint16_t seq = 1;
    uint32_t ts = 0;
    sdp_test::LogCapture log;
    struct Step {
        int length;
        DWORD frameBytes;  // of the buffer afterwards
        bool played;
    };
    const Step steps[] = {{40, 640, true}, {20, 320, true}, {40, 640, true}, {30, 480, true},
                          {3, 480, false}, {2000, 480, false}, {30, 480, true}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.length);
        std::vector<uint8_t> payload((size_t)step.length);
        for (int i = 0; i < step.length; i++)
            payload[(size_t)i] = frames[(size_t)i % frames.size()];
        tap.Clear();
        for (int k = 0; k < 10; k++) {
            peer.Send(Packet(18, seq++, ts, 0x7290, payload).data(), 12 + payload.size(), ours);
            ts += 8u * (uint32_t)step.length;
            Ticks(ch, 1, 40);
        }
        Ticks(ch, 4, 40);
        EXPECT_EQ(jb->GetMaxFrameBytes(), step.frameBytes);
        if (step.played)
            EXPECT_GE(tap.Frames(), 3);
        else
            EXPECT_EQ(tap.Frames(), 0);
    }
    // Ten of them: logged at the 1st, 2nd, 4th and 8th.
    EXPECT_EQ(log.Count("is no G.729 payload and is dropped"), 4);
}

}  // namespace
