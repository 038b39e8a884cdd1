// DTMF within a call: the telephone-event payload and silence suppression read from the peer's
// SDP, telephone events from the call's session and from the UDP switch (hostile packets among
// them), INFO dtmf-relay requests received (with their bounds) and sent on the wire.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ZVSIPMessage.h"
#include "ZVUDPSwitch.h"
#include "outgoing_fixture.h"
#include "sdp_test_util.h"
#include "sipdtmf_fixture.h"

namespace {

// --- SDP readers ---

std::string PeerSdp(const std::string& formats, const std::string& attributes)
{
    return "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\nm=audio 40000 RTP/AVP " +
           formats + "\r\na=rtpmap:0 PCMU/8000\r\n" + attributes;
}

struct PayloadRow {
    const char* name;
    std::string formats;
    std::string attributes;
    int method2;  // the payload the call takes under method 2
    int method3;  // and under method 3
};

class SdpReaders : public sdp_test::SettingsServerFixture {};

TEST_F(SdpReaders, TelephoneEventPayloadByMethod)
{
    const PayloadRow rows[] = {
        {"101", "0 101", "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n", 101, 101},
        {"96, the lowest dynamic type", "0 96", "a=rtpmap:96 telephone-event/8000\r\n", 96, 96},
        {"127, the highest", "0 127", "a=rtpmap:127 telephone-event/8000\r\n", 127, 127},
        // A static type would take the audio of that coding for telephone events.
        {"0, the audio type", "0", "a=rtpmap:0 telephone-event/8000\r\n", 101, -1},
        {"8", "0 8", "a=rtpmap:8 telephone-event/8000\r\n", 101, -1},
        {"130, no payload type", "0 130", "a=rtpmap:130 telephone-event/8000\r\n", 101, -1},
        {"a dynamic type the audio codec has", "97 0", "a=rtpmap:97 speex/8000\r\na=rtpmap:97 telephone-event/8000\r\n",
         101, -1},
        {"none", "0", "", 101, -1},
        // Only the first line naming telephone events counts.
        {"a refused line before a good one", "0 8 100",
         "a=rtpmap:8 telephone-event/8000\r\na=rtpmap:100 telephone-event/8000\r\n", 101, -1},
    };
    for (int method : {2, 3}) {
        settings.Set("zvsrv.sip.dtmf.method", std::to_string(method));
        Start();
        for (const PayloadRow& row : rows) {
            SCOPED_TRACE(std::string(row.name) + ", method " + std::to_string(method));
            auto offer = sdp_test::ParseMessage(sdp_test::InviteText(PeerSdp(row.formats, row.attributes)));
            EXPECT_EQ(cc->GetTelephoneEventPayload(offer.get()), method == 2 ? row.method2 : row.method3);
        }
    }
}

TEST_F(SdpReaders, RemoteSilenceSuppression)
{
    struct Row {
        const char* name;
        std::string attributes;
        int vad;
    };
    const Row rows[] = {
        {"on", "a=silenceSupp:on - - - -\r\n", 1},
        {"on, bare", "a=silenceSupp:on\r\n", 1},
        {"off", "a=silenceSupp:off - - - -\r\n", 0},
        {"on before off", "a=silenceSupp:on - - - -\r\na=silenceSupp:off - - - -\r\n", 1},
        {"off before on", "a=silenceSupp:off - - - -\r\na=silenceSupp:on - - - -\r\n", 0},
        {"none", "a=sendrecv\r\n", 0},
    };
    Start();
    sdp_test::LogCapture log;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto offer = sdp_test::ParseMessage(sdp_test::InviteText(PeerSdp("0", row.attributes)));
        EXPECT_EQ(CZVSIPAPICC::ReadRemoteVAD(offer.get()), row.vad);
    }
    cc->SetRemoteVAD(1);
    EXPECT_EQ(cc->GetRemoteVAD(), 1);
    EXPECT_EQ(log.Count("Remote VAD Enabled : 1"), 1);
}

// --- telephone events ---

using namespace sipdtmf_test;

// Key downs and ups as the control reported them, without their ticks: "v5 ^5".
std::string KeysOnly(const std::string& keys)
{
    std::string out;
    for (size_t i = 0; i < keys.size(); i++) {
        if (keys[i] != 'v' && keys[i] != '^')
            continue;
        if (i > 0 && keys[i - 1] != ' ')
            continue;
        if (!out.empty())
            out += ' ';
        out += keys.substr(i, 2);
        i++;
    }
    return out;
}

std::vector<uint8_t> EventPayload(int code, bool end, int duration)
{
    return {(uint8_t)code, (uint8_t)(end ? 0x8A : 0x0A), (uint8_t)(duration >> 8), (uint8_t)duration};
}

// One hostile or boundary datagram of telephone events (payload type 101 unless the row says).
struct EventRow {
    const char* name;
    std::vector<uint8_t> datagram;
    const char* keys;  // what the DTMF control reports
    bool heldByUs = false;
};

// The rows, with timestamps of their own from ts on: each valid one is a whole key.
std::vector<EventRow> HostileRows(uint32_t ts)
{
    auto event = [&](int code, uint8_t pt = 101) {
        return Packet(pt, (uint16_t)ts, ts, 0x1234, EventPayload(code, true, 800), true);
    };
    std::vector<EventRow> rows;
    {
        auto p = event(5);
        p.resize(13);
        rows.push_back({"13 bytes", p, ""});
    }
    {
        auto p = event(5);
        p.resize(15);
        rows.push_back({"15 bytes", p, ""});
    }
    ts += 1000;
    rows.push_back({"16 bytes, the whole event", event(5), "v5 ^5"});
    {
        ts += 1000;
        auto p = event(6);
        p[0] |= 0x0F;  // 15 CSRCs named, none there
        rows.push_back({"CC 15 on a short packet", p, ""});
    }
    {
        ts += 1000;
        auto p = event(6);
        p[0] |= 0x10;
        // The extension header claims 200 words where the 4 payload bytes stand.
        p.insert(p.begin() + 12, {0xBE, 0xDE, 0x00, 0xC8});
        rows.push_back({"extension with a lying length", p, ""});
    }
    {
        ts += 1000;
        auto p = event(6);
        p[0] |= 0x20;
        p.push_back(0);
        p.push_back(200);  // padding count beyond the datagram
        rows.push_back({"padding longer than the payload", p, ""});
    }
    {
        ts += 1000;
        auto p = event(6);
        p[0] = (uint8_t)((p[0] & 0x3F) | 0x40);
        rows.push_back({"version 1", p, ""});
    }
    ts += 1000;
    rows.push_back({"event 17", event(17), ""});
    ts += 1000;
    rows.push_back({"the audio payload type", event(7, 0), ""});
    ts += 1000;
    EventRow held{"a valid one while we hold the call", event(8), ""};
    held.heldByUs = true;
    rows.push_back(held);
    ts += 1000;
    rows.push_back({"a valid one after the hold", event(9), "v9 ^9"});
    return rows;
}

class TelephoneEvents : public DTMFFixture {
protected:
    // A connected call of channel index with the telephone-event payload, collecting digits.
    CZVSIPAPIChan* Collecting(int index, RawPeer& peer, int payload)
    {
        CZVSIPAPIChan* ch = OpenCall(index, peer, payload);
        Info(ch)->passEvents = true;
        EXPECT_EQ(DTMF(ch)->StartCollect(0, "", 0), 1);
        return ch;
    }
    void SetHeld(CZVSIPAPIChan* ch, bool held)
    {
        ZVAPI::CMutexLock lock(ch->GetChannelMutex());
        Info(ch)->SetNegotiatedDirection(held ? ZV_DIR_SENDONLY : ZV_DIR_SENDRECV);
    }
};

TEST_F(TelephoneEvents, HostilePacketsFromTheSessionChangeNothing)
{
    StartWith(ZV_SIP_DTMF_RFC2833);
    RawPeer peer;
    CZVSIPAPIChan* ch = Collecting(1, peer, 101);
    InfoCall* cc = Info(ch);
    for (const EventRow& row : HostileRows(5000)) {
        SCOPED_TRACE(row.name);
        SetHeld(ch, row.heldByUs);
        DTMF(ch)->Clear();
        peer.Send(row.datagram.data(), row.datagram.size(), cc->GetLocalRTPPort());
        Ticks(ch, 2);
        EXPECT_EQ(KeysOnly(DTMF(ch)->Keys()), row.keys);
        EXPECT_EQ(cc->GetPendingTelephoneEvents(), 0);
        SetHeld(ch, false);
    }
    EXPECT_EQ(cc->GetTelephoneEventCount(), 3) << "the two whole keys and event 17";
    EXPECT_EQ(cc->CloseRTPSession(), 1);
}

// Part of the media path takes short packets of type 101 for telephone events while the call
// negotiated another type or none: they reach the DTMF control too.
TEST_F(TelephoneEvents, ShortType101PacketsCountWithoutANegotiatedType)
{
    struct Row {
        const char* name;
        int negotiated;
        uint8_t type;
        size_t extra;  // payload bytes beyond the event's 4
        const char* keys;
    };
    const Row rows[] = {
        {"none negotiated, 16 bytes", -1, 101, 0, "v4 ^4"},
        {"none negotiated, 18 bytes", -1, 101, 2, "v4 ^4"},
        {"none negotiated, 20 bytes", -1, 101, 4, ""},
        {"100 negotiated, 16 bytes of 101", 100, 101, 0, "v4 ^4"},
        {"100 negotiated, 16 bytes of 100", 100, 100, 0, "v4 ^4"},
        {"none negotiated, 16 bytes of 102", -1, 102, 0, ""},
    };
    StartWith(ZV_SIP_DTMF_RFC2833);
    int index = 1;
    uint32_t ts = 9000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawPeer peer;
        CZVSIPAPIChan* ch = Collecting(index, peer, row.negotiated);
        std::vector<uint8_t> payload = EventPayload(4, true, 800);
        payload.resize(4 + row.extra);
        const auto p = Packet(row.type, (uint16_t)ts, ts, 0x99, payload, true);
        ts += 1000;
        peer.Send(p.data(), p.size(), Info(ch)->GetLocalRTPPort());
        Ticks(ch, 2);
        EXPECT_EQ(KeysOnly(DTMF(ch)->Keys()), row.keys);
        EXPECT_EQ(Info(ch)->CloseRTPSession(), 1);
        ch->GetDTMFControl()->StopCollect();
    }
}

// The same rows through a UDP switch bridge: the switch raises the datagrams of the item's DTMF
// type as engine events, which the server hands to the channel's slot 19 (as here); the call
// checks them as RTP before its DTMF control sees them.
TEST_F(TelephoneEvents, HostilePacketsThroughTheSwitchChangeNothing)
{
    StartWith(ZV_SIP_DTMF_RFC2833);
    RawPeer pa, pb;
    CZVSIPAPIChan* a = MakeChannel(1);
    CZVSIPAPIChan* b = MakeChannel(2);
    Prepare(Info(a), pa.Port());
    Prepare(Info(b), pb.Port());
    Info(a)->SetDTMFPayload(101);
    Info(b)->SetDTMFPayload(101);
    ASSERT_EQ(a->SwitchWithChannel(b), 0);
    ASSERT_NE(a->GetSwitchItem(), nullptr);
    EXPECT_EQ(a->GetSwitchItem()->dtmfPayloadType, 101);
    // A payload the call takes later (a re-INVITE's) goes to its switch item.
    Info(a)->SetDTMFPayload(100);
    EXPECT_EQ(a->GetSwitchItem()->dtmfPayloadType, 100);
    EXPECT_EQ(b->GetSwitchItem()->dtmfPayloadType, 101);
    Info(a)->SetDTMFPayload(101);
    EXPECT_EQ(DTMF(a)->StartCollect(0, "", 0), 1);
    for (const EventRow& row : HostileRows(5000)) {
        SCOPED_TRACE(row.name);
        SetHeld(a, row.heldByUs);
        DTMF(a)->Clear();
        a->OnSwitchPacket(row.datagram.data(), (int)row.datagram.size(), "127.0.0.1", pa.Port());
        EXPECT_EQ(KeysOnly(DTMF(a)->Keys()), row.keys);
        SetHeld(a, false);
    }
    // Only the call's type counts: the switch may raise a type the call has left since.
    DTMF(a)->Clear();
    const auto other = Packet(100, 1, 999000, 0x1234, EventPayload(3, true, 800), true);
    a->OnSwitchPacket(other.data(), (int)other.size(), "127.0.0.1", pa.Port());
    a->OnSwitchPacket(nullptr, 16, "127.0.0.1", pa.Port());
    EXPECT_EQ(DTMF(a)->Keys(), "");
    EXPECT_EQ(Info(a)->GetTelephoneEventCount(), 3);
    EXPECT_EQ(a->StopSwitch(), 0);
}

// --- INFO received ---

class InfoReceived : public DTMFFixture {};

TEST_F(InfoReceived, BoundsOfSignalDurationAndCSeq)
{
    struct Row {
        const char* name;
        const char* signal;    // null: no Signal line
        const char* duration;  // null: no Duration line
        const char* cseq;      // null: no CSeq
        int result;
        const char* keys;
    };
    const Row rows[] = {
        {"digit", "5", "160", "1", 1, "v5 ^5"},
        {"key character", "#", "100", "2", 1, "v# ^#"},
        {"event number of two characters", "12", "100", "3", 1, "vA ^A"},
        {"no Duration", "7", nullptr, "4", 1, "v7 ^7"},
        {"Duration 0", "8", "0", "5", 1, "v8 ^8"},
        {"Duration 60000", "9", "60000", "6", 1, "v9 ^9"},
        {"the same CSeq again: handed on, one digit", "9", "100", "6", 1, ""},
        {"Signal of 3 characters", "123", "100", "7", 0, ""},
        {"long Signal", "5555555555555555555555555555555555555555", "100", "8", 0, ""},
        {"Duration 60001", "5", "60001", "9", 0, ""},
        {"negative Duration", "5", "-1", "10", 0, ""},
        {"Duration not a number", "5", "abc", "11", 0, ""},
        {"Duration of 20 digits", "5", "99999999999999999999", "12", 0, ""},
        {"no Signal", nullptr, "100", "13", 0, ""},
        {"no CSeq", "5", "100", nullptr, 0, ""},
        {"CSeq not a number", "5", "100", "x1", 0, ""},
    };
    StartWith(ZV_SIP_DTMF_INFO);
    RawPeer peer;
    CZVSIPAPIChan* ch = OpenCall(1, peer, -1);
    InfoCall* cc = Info(ch);
    ASSERT_EQ(DTMF(ch)->StartCollect(0, "", 0), 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DTMF(ch)->Clear();
        sip_msg info;
        info.AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "INFO");
        if (row.signal)
            info.AddIE(ZV_IE_DTMF_RELAY_SIGNAL, 0, row.signal);
        if (row.duration)
            info.AddIE(ZV_IE_DTMF_RELAY_DURATION, 0, row.duration);
        if (row.cseq)
            info.AddIE(ZV_IE_SIP_CSEQ_NUMBER, 0, row.cseq);
        cc->SetPending(&info);
        EXPECT_EQ(cc->OnInfoDTMF(), row.result);
        cc->SetPending(nullptr);
        EXPECT_EQ(KeysOnly(DTMF(ch)->Keys()), row.keys);
    }
    // The channel's next call (another connection id) may begin with the CSeq the last one ended
    // with, while the collection runs on.
    cc->SetCallID(cc->GetCallID() + 7);
    DTMF(ch)->Clear();
    sip_msg next;
    next.AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "INFO");
    next.AddIE(ZV_IE_DTMF_RELAY_SIGNAL, 0, "4");
    next.AddIE(ZV_IE_SIP_CSEQ_NUMBER, 0, "6");
    cc->SetPending(&next);
    EXPECT_EQ(cc->OnInfoDTMF(), 1);
    cc->SetPending(nullptr);
    EXPECT_EQ(KeysOnly(DTMF(ch)->Keys()), "v4 ^4");
    EXPECT_EQ(cc->CloseRTPSession(), 1);
}

// --- INFO on the wire ---

using outgoing_test::Header;
using outgoing_test::OutgoingFixture;

class InfoWire : public OutgoingFixture {
protected:
    // Our channel 0 calls the peer, which answers with PCMU: connected.
    void Connect()
    {
        ASSERT_EQ(cc->MakeCall("", peer.Uri("bob").c_str()), 1);
        invite = peer.WaitRequest("INVITE");
        ASSERT_NE(invite, "");
        peer.Reply(invite, 200, "OK", "", outgoing_test::Sdp(rtp.Port(), "0", "a=rtpmap:0 PCMU/8000\r\n"));
        ASSERT_NE(peer.WaitRequest("ACK"), "");
        ASSERT_TRUE(WaitStatus(ZV_CALL_CONNECTED));
    }
    // The peer's INFO inside the dialog with the body.
    void PeerInfo(int cseq, const std::string& body)
    {
        std::string r = "INFO sip:alice@" + Ours() + " SIP/2.0\r\n";
        r += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port) + ";branch=z9hG4bKinfo" +
             std::to_string(cseq) + "\r\n";
        r += "From: " + Header(invite, "To") + ";tag=" + peer.toTag + "\r\n";
        r += "To: " + Header(invite, "From") + "\r\n";
        r += "Call-ID: " + Header(invite, "Call-ID") + "\r\n";
        r += "CSeq: " + std::to_string(cseq) + " INFO\r\n";
        r += "Max-Forwards: 70\r\n";
        r += "Content-Type: application/dtmf-relay\r\n";
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        peer.SendTo(r, server->GetSIPPort());
    }
    outgoing_test::RawPeer peer;
    ZVRTPTest::RawPeer rtp;
    std::string invite;
};

TEST_F(InfoWire, OurInfoCarriesTheDigitAndItsDuration)
{
    Connect();
    {
        ZVAPI::CMutexLock lock(cc->GetChannelMutex());
        EXPECT_EQ(cc->SendSIPInfo('\n', 320), 0) << "a control character would end the body's line";
        EXPECT_EQ(cc->SendSIPInfo('5', -1), 0);
    }
    EXPECT_EQ(cc->SendSIPInfo('5', 320), 1);
    EXPECT_EQ(cc->SendSIPInfo('#', 250), 1);
    const std::string first = peer.WaitRequest("INFO", 1), second = peer.WaitRequest("INFO", 2);
    ASSERT_NE(first, "");
    ASSERT_NE(second, "");
    EXPECT_EQ(outgoing_test::RequestURI(first), peer.Uri("bob"));
    EXPECT_EQ(Header(first, "Call-ID"), Header(invite, "Call-ID"));
    EXPECT_NE(Header(first, "To").find(";tag=" + peer.toTag), std::string::npos);
    EXPECT_EQ(Header(first, "Content-Type"), "application/dtmf-relay");
    EXPECT_EQ(Header(first, "Max-Forwards"), "70");
    EXPECT_NE(first.find("\r\n\r\nSignal=5\r\nDuration=320\r\n"), std::string::npos) << first;
    EXPECT_NE(second.find("\r\n\r\nSignal=#\r\nDuration=250\r\n"), std::string::npos) << second;
    const int n1 = atoi(Header(first, "CSeq").c_str()), n2 = atoi(Header(second, "CSeq").c_str());
    EXPECT_EQ(n2, n1 + 1);
    EXPECT_NE(Header(first, "CSeq").find("INFO"), std::string::npos);
    peer.Reply(first, 200, "OK");
    peer.Reply(second, 200, "OK");
}

TEST_F(InfoWire, PeerInfoIsAnsweredAndItsDigitCollectedOnce)
{
    Connect();
    ASSERT_EQ(ch->GetDTMFControl()->StartCollect(0, "", 0), 1);
    PeerInfo(2, "Signal=5\r\nDuration=160\r\n");
    std::string ok;
    const uint64_t start = ZVMonotonicMs();
    while (ok.empty() && ZVMonotonicMs() - start < 5000) {
        peer.Drain(20);
        for (const std::string& r : peer.received)
            if (r.rfind("SIP/2.0 200", 0) == 0 && Header(r, "CSeq") == "2 INFO")
                ok = r;
    }
    ASSERT_NE(ok, "");
    EXPECT_NE(LastLine("DTMFKeyDown CH 0|Key 53"), "");
    EXPECT_NE(LastLine("DTMFKeyUp CH 0|Key 53"), "");
    // A retransmission of the same INFO yields no second digit; an over-long Signal is answered
    // 200 all the same and yields none.
    ASSERT_TRUE(WaitLine(LastLine("DTMFKeyUp CH 0|Key 53")));
    PeerInfo(2, "Signal=5\r\nDuration=160\r\n");
    PeerInfo(3, "Signal=123\r\nDuration=160\r\n");
    PeerInfo(4, "Signal=#\r\nDuration=160\r\n");
    const uint64_t again = ZVMonotonicMs();
    while (LastLine("DTMFKeyUp CH 0|Key 35").empty() && ZVMonotonicMs() - again < 5000)
        peer.Drain(20);
    EXPECT_NE(LastLine("DTMFKeyUp CH 0|Key 35"), "");
    EXPECT_EQ(LastLine("DTMFKeyDown CH 0|Key 53"), "") << "the retransmitted INFO gave a second 5";
    EXPECT_EQ(LastLine("DTMFKeyDown CH 0|Key 49"), "");
    peer.Drain(100);
    int oks = 0;
    for (const std::string& r : peer.received)
        oks += r.rfind("SIP/2.0 200", 0) == 0 && Header(r, "CSeq").find("INFO") != std::string::npos ? 1 : 0;
    EXPECT_GE(oks, 4);
}

}  // namespace
