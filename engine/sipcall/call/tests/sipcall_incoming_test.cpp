// The incoming call through the event handler and the real call control: the provisional replies
// the auto options give, early media followed by the answer, an INVITE without an offer answered
// with ours, an offer with nothing in common, and which Replaces may take over a live call.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVRTPSIPCCSession.h"
#include "callmedia_fixture.h"
#include "sipevent_fixture.h"

namespace {

using namespace sipevent_test;

// The SDP of the peer: PCMU, PCMA (or the payloads given) and telephone events at port.
std::string PeerSdp(int port, const std::string& payloads = "0 8 101")
{
    std::string s = "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=peer\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio " +
                    std::to_string(port) + " RTP/AVP " + payloads + "\n";
    for (const std::string& p : {std::string("0"), std::string("8"), std::string("9"), std::string("101")}) {
        if ((" " + payloads + " ").find(" " + p + " ") == std::string::npos)
            continue;
        if (p == "0")
            s += "a=rtpmap:0 PCMU/8000\n";
        else if (p == "8")
            s += "a=rtpmap:8 PCMA/8000\n";
        else if (p == "9")
            s += "a=rtpmap:9 G722/8000\n";
        else
            s += "a=rtpmap:101 telephone-event/8000\na=fmtp:101 0-16\n";
    }
    return s + "a=sendrecv\n";
}

void AddSdp(sip_msg* m, const std::string& body)
{
    int kind = 0;
    size_t from = 0;
    while (from < body.size()) {
        size_t end = body.find('\n', from);
        if (end == std::string::npos)
            end = body.size();
        const std::string line = body.substr(from, end - from);
        if (!line.empty())
            m->ParseSDPLine(line.c_str(), kind);
        from = end + 1;
    }
}

// The rtpmap lines of a message's SDP, joined.
std::string Rtpmaps(const sip_msg& m)
{
    std::string out;
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && m.HasIEValue(ZV_IE_SDP_MEDIA_ATTR_RTPMAP, i); i++) {
        const char* v = m.GetIEValue(ZV_IE_SDP_MEDIA_ATTR_RTPMAP, i);
        if (strncmp(v, "rtpmap:", 7) == 0)
            out += std::string(v) + ";";
    }
    return out;
}

class IncomingCall : public EventFixture {
protected:
    void SetUp() override
    {
        const uint16_t first = callmedia_test::FreeEvenRun(8);
        ASSERT_NE(first, 0);
        keys.Set("zvsrv.sip.rtpstartrange", std::to_string(first));
        keys.Set("zvsrv.sip.rtpendrange", std::to_string(first + 7));
        keys.Set("zvsrv.sip.rtp.poll", "0");
        peerRtpPort = callmedia_test::FreeEvenRun(2);
        EventFixture::SetUp();
        for (RecordingCC* c : cc)
            c->realAckSDP = true;
    }
    void TearDown() override
    {
        EventFixture::TearDown();
        for (const char* key : {"zvsrv.sip.callcontrol.auto.acceptcall", "zvsrv.sip.callcontrol.auto.ringcall",
                                "zvsrv.sip.callcontrol.auto.answercall", "zvsrv.sip.callcontrol.dnd"})
            CZVCfgInterface::SetString(key, key == std::string("zvsrv.sip.callcontrol.auto.acceptcall") ||
                                                    key == std::string("zvsrv.sip.callcontrol.auto.ringcall")
                                                ? "1"
                                                : "0");
        keys.Restore();
    }

    static void SetAuto(int accept, int ring, int answer, int dnd)
    {
        SetKey("zvsrv.sip.callcontrol.auto.acceptcall", std::to_string(accept));
        SetKey("zvsrv.sip.callcontrol.auto.ringcall", std::to_string(ring));
        SetKey("zvsrv.sip.callcontrol.auto.answercall", std::to_string(answer));
        SetKey("zvsrv.sip.callcontrol.dnd", std::to_string(dnd));
    }

    // The peer's INVITE (with the SDP body when not empty, and the headers more adds); our
    // connection id of it.
    uint32_t PeerInvites(const std::string& sdp, const std::function<void(sip_msg*)>& more = nullptr)
    {
        const uint32_t id = PeerSends("INVITE", 0, [&](sip_msg* m) {
            if (!sdp.empty())
                AddSdp(m, sdp);
            if (more)
                more(m);
        });
        invite = lastPeerRequest;
        inviteConnId = lastPeerConnId;
        return id;
    }

    // The peer's ACK to our answer (with the SDP body when not empty), handled by us.
    bool PeerAcks(const TestEvent& answer, const std::string& sdp)
    {
        auto ack = MakeAck(*invite);
        ack->PutIE(ZV_IE_SIP_TO_TAG, 0, answer.msg->GetIEValue(ZV_IE_SIP_TO_TAG));
        if (!sdp.empty())
            AddSdp(ack.get(), sdp);
        const size_t handled = CountingHandler::Count();
        if (ZV_SIP_SendMessage(peer.stack, ack.get(), nullptr, 0, inviteConnId) != 0)
            return false;
        return WaitHandled(handled, ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_CODE_ACK);
    }

    // Pumps the peer for ms and reports what it received after the mark.
    std::vector<std::string> PeerSawWithin(size_t mark, int ms)
    {
        const uint64_t start = ZVMonotonicMs();
        while (ZVMonotonicMs() - start < (uint64_t)ms) {
            peer.Pump();
            ZVSleep(2);
        }
        return PeerSaw(mark);
    }

    static bool Has(const std::vector<std::string>& seen, const std::string& what)
    {
        for (const std::string& s : seen)
            if (s == what)
                return true;
        return false;
    }

    // An offered call on channel 0 answered by us and acknowledged by the peer: connected.
    void ConnectFirstCall()
    {
        SetAuto(1, 1, 0, 0);
        size_t mark = peer.events.size();
        ASSERT_NE(PeerInvites(PeerSdp(peerRtpPort)), 0u);
        ASSERT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_RESPONSE, 180));
        mark = peer.events.size();
        {
            ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
            ASSERT_EQ(cc[0]->AcceptCall(), 1);
        }
        ASSERT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_RESPONSE, 200));
        ASSERT_TRUE(PeerAcks(*PeerLast(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200, mark), ""));
        ASSERT_EQ(cc[0]->GetSubState(), ZV_SIPSUB_CONNECTED);
        ASSERT_EQ(cc[0]->GetCallStatus(), ZV_CALL_CONNECTED);
        firstInvite = invite;
    }

    callmedia_test::KeyGuard keys;
    uint16_t peerRtpPort = 0;
    std::shared_ptr<sip_msg> firstInvite;
};

// What the auto options answer an offered call with before anyone answers it.
TEST_F(IncomingCall, AutoOptionsChooseTheProvisionalReplies)
{
    struct Row {
        const char* name;
        int accept, ring, dnd;
        bool trying, ringing;
        int finalStatus;  // 0: none
    };
    const Row rows[] = {
        {"accept and ring", 1, 1, 0, true, true, 0},
        {"ring only", 0, 1, 0, false, true, 0},
        {"accept only", 1, 0, 0, true, false, 0},
        {"do not disturb", 1, 1, 1, true, false, 486},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetAuto(row.accept, row.ring, 0, row.dnd);
        const size_t mark = peer.events.size();
        ASSERT_NE(PeerInvites(PeerSdp(peerRtpPort)), 0u);
        const std::vector<std::string> seen = PeerSawWithin(mark, 400);
        EXPECT_EQ(Has(seen, "100"), row.trying);
        EXPECT_EQ(Has(seen, "180"), row.ringing);
        if (row.finalStatus)
            EXPECT_TRUE(Has(seen, std::to_string(row.finalStatus)));
        else
            EXPECT_EQ(cc[0]->GetCallStatus(), ZV_CALL_OFFERED);
        {
            ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
            cc[0]->recording = false;
            cc[0]->SetIdle();
            cc[0]->recording = true;
        }
    }
}

// A pending INVITE that lacks From, To, Call-ID or Via gets no provisional reply and keeps its
// sub-state.
TEST_F(IncomingCall, MissingHeaderSuppressesProvisionalReplies)
{
    SetAuto(0, 0, 0, 0);
    for (uint32_t header : {ZV_IE_SIP_FROM, ZV_IE_SIP_TO, ZV_IE_SIP_CALLID, ZV_IE_SIP_VIA_ADDRESS}) {
        SCOPED_TRACE(header);
        const size_t mark = peer.events.size();
        ASSERT_NE(PeerInvites(PeerSdp(peerRtpPort)), 0u);
        {
            ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
            ASSERT_NE(cc[0]->GetInvite(), nullptr);
            cc[0]->GetInvite()->RemoveIE(header, 0);
            const int before = cc[0]->GetSubState();
            EXPECT_EQ(cc[0]->SendTrying(), 0);
            EXPECT_EQ(cc[0]->SendRinging(), 0);
            EXPECT_EQ(cc[0]->SendSessionProgress(nullptr), 0);
            EXPECT_EQ(cc[0]->GetSubState(), before);
        }
        const std::vector<std::string> seen = PeerSawWithin(mark, 200);
        EXPECT_FALSE(Has(seen, "100") || Has(seen, "180") || Has(seen, "183"));
        ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
        cc[0]->recording = false;
        cc[0]->SetIdle();
        cc[0]->recording = true;
    }
}

// An offer of nothing we speak is refused as such (488), not as a busy callee.
TEST_F(IncomingCall, OfferWithoutCommonCodecGets488)
{
    SetAuto(1, 1, 1, 0);
    const size_t mark = peer.events.size();
    ASSERT_NE(PeerInvites(PeerSdp(peerRtpPort, "9")), 0u);
    ASSERT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_RESPONSE, 488));
    EXPECT_FALSE(Has(PeerSaw(mark), "486"));
    EXPECT_FALSE(Has(PeerSaw(mark), "200"));
    EXPECT_EQ(lines.Last("Idle"), "Idle CH 0|CODE 488|DESC Not Acceptable Here\n");
}

// Early media, then the answer with another codec: RTP closes and opens again with the codec the
// 200 names.
TEST_F(IncomingCall, AnswerDuringEarlyMediaReopensRTPWithTheFinalCodec)
{
    SetAuto(1, 1, 0, 0);
    size_t mark = peer.events.size();
    ASSERT_NE(PeerInvites(PeerSdp(peerRtpPort)), 0u);
    ASSERT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_RESPONSE, 180));
    mark = peer.events.size();
    // The prompt does not exist: the 183 goes out all the same.
    EXPECT_EQ(cc[0]->SendSessionProgress("/nonexistent/early-media.wav"), 1);
    ASSERT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_RESPONSE, 183));
    EXPECT_EQ(Rtpmaps(*PeerLast(ZV_EVENT_SIP_MESSAGE_RESPONSE, 183, mark)->msg),
              "rtpmap:0 PCMU/8000;rtpmap:101 telephone-event/8000;");
    ASSERT_NE(cc[0]->GetRTPSession(), nullptr);
    EXPECT_EQ(cc[0]->GetRTPSession()->GetPayloadType(), 0);
    EXPECT_EQ(cc[0]->GetSubState(), ZV_SIPSUB_INVITE_RINGING_SENT);

    cc[0]->SetAudioCodecNumber(8);
    mark = peer.events.size();
    {
        ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
        ASSERT_EQ(cc[0]->AcceptCall(), 1);
    }
    ASSERT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_RESPONSE, 200));
    EXPECT_EQ(Rtpmaps(*PeerLast(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200, mark)->msg),
              "rtpmap:8 PCMA/8000;rtpmap:101 telephone-event/8000;");
    ASSERT_NE(cc[0]->GetRTPSession(), nullptr);
    EXPECT_EQ(cc[0]->GetRTPSession()->GetPayloadType(), 8);
    EXPECT_EQ(cc[0]->GetSubState(), ZV_SIPSUB_OK_SENT);
    ASSERT_TRUE(PeerAcks(*PeerLast(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200, mark), ""));
    EXPECT_EQ(cc[0]->GetCallStatus(), ZV_CALL_CONNECTED);
}

// An INVITE without SDP: our 200 offers, and the ACK's answer opens RTP. An ACK without a usable
// answer ends the confirmed call with BYE (488) instead of leaving it silent.
TEST_F(IncomingCall, LateOfferTakesTheAnswerOfTheAck)
{
    struct Row {
        const char* name;
        bool withAnswer;
        std::string ackSdp;
    };
    const Row rows[] = {
        {"answer PCMA", true, PeerSdp(peerRtpPort, "8 101")},
        {"no body", false, ""},
        {"no common codec", false, PeerSdp(peerRtpPort, "9")},
        {"port out of range", false, "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=peer\nc=IN IP4 127.0.0.1\nt=0 0\n"
                                     "m=audio 70000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n"},
    };
    SetAuto(1, 1, 1, 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        size_t mark = peer.events.size();
        ASSERT_NE(PeerInvites(""), 0u);
        ASSERT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_RESPONSE, 200));
        const TestEvent ok = *PeerLast(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200, mark);
        // Our offer: every codec of the preferred list we can run, not one answer.
        EXPECT_NE(Rtpmaps(*ok.msg).find("PCMU"), std::string::npos);
        EXPECT_NE(Rtpmaps(*ok.msg).find("PCMA"), std::string::npos);
        EXPECT_FALSE(cc[0]->IsRTPSessionOpen());
        mark = peer.events.size();
        ASSERT_TRUE(PeerAcks(ok, row.ackSdp));
        if (row.withAnswer) {
            EXPECT_EQ(cc[0]->GetCallStatus(), ZV_CALL_CONNECTED);
            ASSERT_TRUE(cc[0]->IsRTPSessionOpen());
            EXPECT_EQ(cc[0]->GetRTPSession()->GetPayloadType(), 8);
            EXPECT_EQ(cc[0]->GetRemoteRTPPort(), peerRtpPort);
            ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
            cc[0]->recording = false;
            cc[0]->SetIdle();
            cc[0]->recording = true;
        } else {
            EXPECT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_REQUEST, (int)(ZV_SIP_CODE_BYE >> 24)));
            EXPECT_FALSE(cc[0]->IsRTPSessionOpen());
            EXPECT_EQ(cc[0]->GetEndCode(), 488);
            ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
            cc[0]->recording = false;
            cc[0]->SetIdle();
            cc[0]->recording = true;
        }
    }
}

// Only a Replaces naming a live call of ours whole (Call-ID, our tag as to-tag, the peer's as
// from-tag) answers the new call on its own and ends the old one after the ACK; anything else
// rings like any other call.
TEST_F(IncomingCall, ReplacesTakesOverOnlyTheLiveCallItNamesWhole)
{
    ConnectFirstCall();
    const std::string callId = cc[0]->GetSIPCallID();
    const std::string ourTag = cc[0]->GetToTag();
    const std::string peerTag = cc[0]->GetFromTag();
    ASSERT_FALSE(callId.empty());
    ASSERT_FALSE(ourTag.empty());
    ASSERT_FALSE(peerTag.empty());

    struct Row {
        const char* name;
        std::string replaces;
        bool takesOver;
    };
    const Row rows[] = {
        {"Call-ID prefix", callId.substr(0, 3) + ";to-tag=" + ourTag + ";from-tag=" + peerTag, false},
        {"one letter", callId.substr(0, 1), false},
        {"wrong to-tag", callId + ";to-tag=x" + ourTag + ";from-tag=" + peerTag, false},
        {"tags swapped", callId + ";to-tag=" + peerTag + ";from-tag=" + ourTag, false},
        {"no from-tag", callId + ";to-tag=" + ourTag, false},
        {"over-long", callId + ";to-tag=" + ourTag + ";from-tag=" + peerTag + ";x=" + std::string(600, 'x'), false},
        {"exact, parameters reordered", callId + ";from-tag=" + peerTag + "; to-tag=" + ourTag + ";early-only",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        size_t mark = peer.events.size();
        ASSERT_NE(PeerInvites(PeerSdp(peerRtpPort),
                              [&](sip_msg* m) { m->AddIE(ZV_IE_SIP_REPLACES, 0, row.replaces.c_str()); }),
                  0u);
        if (!row.takesOver) {
            const std::vector<std::string> seen = PeerSawWithin(mark, 300);
            EXPECT_TRUE(Has(seen, "180"));
            EXPECT_FALSE(Has(seen, "200"));
            EXPECT_FALSE(Has(seen, "BYE"));
            EXPECT_EQ(cc[1]->GetCallStatus(), ZV_CALL_OFFERED);
            EXPECT_STREQ(cc[1]->GetReplacesCallId(), "");
            EXPECT_EQ(cc[0]->GetSubState(), ZV_SIPSUB_CONNECTED);
            ZVAPI::CMutexLock lock(cc[1]->GetChannelMutex());
            cc[1]->recording = false;
            cc[1]->SetIdle();
            cc[1]->recording = true;
            continue;
        }
        ASSERT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_RESPONSE, 200));
        EXPECT_EQ(cc[1]->GetReplacedChannel(), 0);
        // The old call lasts until the new one is confirmed.
        EXPECT_EQ(cc[0]->GetSubState(), ZV_SIPSUB_CONNECTED);
        const TestEvent ok = *PeerLast(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200, mark);
        mark = peer.events.size();
        ASSERT_TRUE(PeerAcks(ok, ""));
        EXPECT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_REQUEST, (int)(ZV_SIP_CODE_BYE >> 24)));
        EXPECT_EQ(cc[0]->GetSubState(), ZV_SIPSUB_BYE_SENT);
        EXPECT_EQ(cc[1]->GetCallStatus(), ZV_CALL_CONNECTED);
        EXPECT_STREQ(cc[1]->GetReplacesCallId(), "");
    }
}

// Texts the call keeps are kept whole or refused: a P-Asserted-Identity or Via too long for the
// call is not cut, and the call still rings.
TEST_F(IncomingCall, OverLongIdentityAndViaAreRefusedNotCut)
{
    SetAuto(1, 1, 0, 0);
    const std::string identity = "<sip:" + std::string(600, 'p') + "@example.com>";
    size_t mark = peer.events.size();
    ASSERT_NE(PeerInvites(PeerSdp(peerRtpPort),
                          [&](sip_msg* m) { m->AddIE(ZV_IE_SIP_P_ASSERTED_IDENTITY, 0, identity.c_str()); }),
              0u);
    ASSERT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_RESPONSE, 180));
    EXPECT_STREQ(cc[0]->GetPAssertedIdentity(), "");
    {
        ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
        cc[0]->recording = false;
        cc[0]->SetIdle();
        cc[0]->recording = true;
    }

    mark = peer.events.size();
    ASSERT_NE(PeerInvites(PeerSdp(peerRtpPort),
                          [&](sip_msg* m) { m->AddIE(ZV_IE_SIP_P_ASSERTED_IDENTITY, 0, "<sip:alice@example.com>"); }),
              0u);
    ASSERT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_RESPONSE, 180));
    EXPECT_STREQ(cc[0]->GetPAssertedIdentity(), "<sip:alice@example.com>");
    EXPECT_STREQ(cc[0]->GetViaAddr(), peer.Addr().c_str());
    {
        ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
        cc[0]->recording = false;
        cc[0]->SetIdle();
        cc[0]->recording = true;
    }

    const std::string via = std::string(140, 'v') + ".example.com:5060";
    ASSERT_NE(PeerInvites(PeerSdp(peerRtpPort), [&](sip_msg* m) { m->PutIE(ZV_IE_SIP_VIA_ADDRESS, 0, via.c_str()); }),
              0u);
    EXPECT_STREQ(cc[0]->GetInvite()->GetIEValue(ZV_IE_SIP_VIA_ADDRESS), via.c_str());
    EXPECT_STREQ(cc[0]->GetViaAddr(), "");
    EXPECT_EQ(cc[0]->GetCallStatus(), ZV_CALL_OFFERED);
}

// The media lines of an offer: ports outside 1-65535 and lines without an address are refused and
// leave the remote RTP target unset; the audio and video lines each set their own.
TEST_F(IncomingCall, MediaLinesOfTheOfferAreCheckedBeforeTheyAreTaken)
{
    struct Row {
        const char* name;
        std::string media;
        int result;
        int audioPort, videoPort;
    };
    const std::string c = "c=IN IP4 127.0.0.1\n";
    const Row rows[] = {
        {"audio and video", c + "m=audio 4000 RTP/AVP 0\nm=video 4002 RTP/AVP 34\n", 1, 4000, 4002},
        {"other media skipped", c + "m=application 9 UDP/BFCP *\nm=audio 4000 RTP/AVP 0\n", 1, 4000, 0},
        {"port 0", c + "m=audio 0 RTP/AVP 0\n", 0, 0, 0},
        {"port 65536", c + "m=audio 65536 RTP/AVP 0\n", 0, 0, 0},
        {"port 99999", c + "m=audio 99999 RTP/AVP 0\n", 0, 0, 0},
        {"port with letters", c + "m=audio 40x0 RTP/AVP 0\n", 0, 0, 0},
        {"no address", "m=audio 4000 RTP/AVP 0\n", 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto m = std::make_unique<sip_msg>();
        AddSdp(m.get(), "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=x\nt=0 0\n" + row.media);
        ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
        cc[0]->recording = false;
        cc[0]->ResetCallInfo();
        EXPECT_EQ(cc[0]->ParseSDPMedia(m.get()), row.result);
        EXPECT_EQ(cc[0]->GetRemoteRTPPort(), row.audioPort);
        EXPECT_EQ(cc[0]->GetRemoteVideoPort(), row.videoPort);
        cc[0]->recording = true;
    }
}

}  // namespace
