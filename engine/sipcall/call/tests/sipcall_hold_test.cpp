// Hold and resume on a connected call with real media: our re-INVITEs (sendonly, then sendrecv)
// and the answers to them, the peer's re-INVITEs by sub-state (with and without an offer, with
// an offer we cannot take, during a transfer), and hang-up while a transfer is under way.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "callmedia_fixture.h"
#include "sdp_test_util.h"
#include "sipevent_fixture.h"

namespace {

using namespace sipevent_test;

// The peer's audio SDP at port: PCMU and telephone events, with the direction attribute when
// one is given. Payloads "99" alone make an offer without any codec we know.
std::string HoldSdp(int port, const std::string& direction, const std::string& payloads = "0 101")
{
    std::string s = "v=0\no=- 1 2 IN IP4 127.0.0.1\ns=peer\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio " +
                    std::to_string(port) + " RTP/AVP " + payloads + "\n";
    if (payloads == "99")
        s += "a=rtpmap:99 X-UNKNOWN/8000\n";
    else
        s += "a=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\na=fmtp:101 0-16\n";
    if (!direction.empty())
        s += "a=" + direction + "\n";
    return s;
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

// The direction attribute of a message's audio SDP ("sendrecv" when none is written, "" without
// SDP).
std::string DirectionOf(const sip_msg& m)
{
    if (!m.FindIE(ZV_IE_SDP_VERSION))
        return "";
    std::string out = "sendrecv";
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && m.HasIEValue(ZV_IE_SDP_MEDIA_ATTR_RTPMAP, i); i++) {
        const std::string v = m.GetIEValue(ZV_IE_SDP_MEDIA_ATTR_RTPMAP, i);
        if (v == "sendonly" || v == "recvonly" || v == "inactive" || v == "sendrecv")
            out = v;
    }
    return out;
}

class CallHold : public EventFixture {
protected:
    void SetUp() override
    {
        const uint16_t first = callmedia_test::FreeEvenRun(8);
        ASSERT_NE(first, 0);
        keys.Set("zvsrv.sip.rtpstartrange", std::to_string(first));
        keys.Set("zvsrv.sip.rtpendrange", std::to_string(first + 7));
        keys.Set("zvsrv.sip.rtp.poll", "0");
        peerRtpPort = callmedia_test::FreeEvenRun(4);
        ASSERT_NE(peerRtpPort, 0);
        EventFixture::SetUp();
        for (RecordingCC* c : cc) {
            c->realAckSDP = true;
            c->realHold = true;
        }
    }
    void TearDown() override
    {
        EventFixture::TearDown();
        keys.Restore();
    }

    // A call from the peer on channel 0, answered by us and acknowledged: sub-state 17, RTP open.
    void Connect()
    {
        size_t mark = peer.events.size();
        const uint32_t id = PeerSends("INVITE", 0, [&](sip_msg* m) { AddSdp(m, HoldSdp(peerRtpPort, "sendrecv")); });
        ASSERT_NE(id, 0u);
        invite = lastPeerRequest;
        inviteConnId = lastPeerConnId;
        ASSERT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_RESPONSE, 180));
        mark = peer.events.size();
        {
            ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
            ASSERT_EQ(cc[0]->AcceptCall(), 1);
        }
        ASSERT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_RESPONSE, 200));
        const TestEvent* ok = PeerLast(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200, mark);
        ASSERT_NE(ok, nullptr);
        ourTag = ok->msg->GetIEValue(ZV_IE_SIP_TO_TAG);
        ASSERT_TRUE(PeerAcksOn(*invite, ""));
        ASSERT_EQ(cc[0]->GetSubState(), ZV_SIPSUB_CONNECTED);
        ASSERT_TRUE(cc[0]->IsRTPSessionOpen());
    }

    // The peer's ACK of our 200 to request (with the SDP body when not empty), handled by us.
    bool PeerAcksOn(const sip_msg& request, const std::string& sdp)
    {
        auto ack = MakeAck(request);
        ack->PutIE(ZV_IE_SIP_TO_TAG, 0, ourTag.c_str());
        if (!sdp.empty())
            AddSdp(ack.get(), sdp);
        const size_t handled = CountingHandler::Count();
        if (ZV_SIP_SendMessage(peer.stack, ack.get(), nullptr, 0, inviteConnId) != 0)
            return false;
        return WaitHandled(handled, ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_CODE_ACK);
    }

    // The peer's re-INVITE (with sdp when not empty); the final answer it got, null when none.
    const TestEvent* PeerReInvites(const std::string& sdp, size_t* mark)
    {
        *mark = peer.events.size();
        if (PeerSends("INVITE", inviteConnId, [&](sip_msg* m) {
                if (!sdp.empty())
                    AddSdp(m, sdp);
            }) == 0)
            return nullptr;
        reInvite = lastPeerRequest;
        const uint64_t start = ZVMonotonicMs();
        while (ZVMonotonicMs() - start < 10000) {
            peer.Pump();
            for (size_t i = peer.events.size(); i > *mark; i--) {
                const TestEvent& e = peer.events[i - 1];
                if (e.kind == ZV_EVENT_SIP_MESSAGE_RESPONSE && e.msg && e.msg->GetStatusCode() >= 200)
                    return &e;
            }
            ZVSleep(2);
        }
        return nullptr;
    }

    // Our re-INVITE as the peer got it after mark; null when none came.
    const TestEvent* OurReInvite(size_t mark)
    {
        if (!PeerGets(mark, ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE))
            return nullptr;
        return PeerLast(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE, mark);
    }

    // The peer's 200 to our re-INVITE with sdp (none when empty), handled by us.
    bool PeerOks(const TestEvent& request, const std::string& sdp)
    {
        return PeerAnswers(request, 200, "OK", [&](sip_msg* r) {
            r->PutIE(ZV_IE_SIP_TO_TAG, 0, request.msg->GetIEValue(ZV_IE_SIP_TO_TAG));
            if (!sdp.empty())
                AddSdp(r, sdp);
        });
    }

    int CallHoldSlot()
    {
        ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
        return cc[0]->Hold();
    }

    int HoldingLines(int status)
    {
        const std::string text = "Holding CH 0|Status " + std::to_string(status);
        std::lock_guard<std::mutex> lock(lines.mutex);
        int n = 0;
        for (const std::string& l : lines.lines)
            n += l.rfind(text, 0) == 0 ? 1 : 0;
        return n;
    }

    callmedia_test::KeyGuard keys;
    uint16_t peerRtpPort = 0;
    std::string ourTag;
    std::shared_ptr<sip_msg> reInvite;
};

// Our hold and resume: sendonly answered recvonly, then sendrecv; each 200 acknowledged.
TEST_F(CallHold, OurHoldAndResumeGoThroughTheirSubStates)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    size_t mark = peer.events.size();
    {
        sdp_test::LogCapture log;
        ASSERT_EQ(CallHoldSlot(), 1);
        EXPECT_EQ(log.Count("Sent re-invite to hold call.  ID:" + std::to_string(cc[0]->GetCallID()) + " ..."), 1);
    }
    EXPECT_EQ(cc[0]->GetSubState(), ZV_SIPSUB_HOLD_SENT);
    const TestEvent* hold = OurReInvite(mark);
    ASSERT_NE(hold, nullptr);
    EXPECT_EQ(DirectionOf(*hold->msg), "sendonly");
    EXPECT_EQ(std::string(hold->msg->GetIEValue(ZV_IE_SIP_CALLID)), invite->GetIEValue(ZV_IE_SIP_CALLID));
    const TestEvent holdCopy = *hold;
    mark = peer.events.size();
    ASSERT_TRUE(PeerOks(holdCopy, HoldSdp(peerRtpPort, "recvonly")));
    EXPECT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_ACK));
    EXPECT_EQ(cc[0]->GetSubState(), ZV_SIPSUB_HELD_BY_US);
    EXPECT_EQ(cc[0]->GetNegotiatedDirection(), ZV_DIR_SENDONLY);
    EXPECT_EQ(HoldingLines(1), 1);

    mark = peer.events.size();
    {
        sdp_test::LogCapture log;
        ASSERT_EQ(CallHoldSlot(), 1);
        EXPECT_EQ(log.Count("Sent re-invite to release a holded call.  ID:"), 1);
    }
    EXPECT_EQ(cc[0]->GetSubState(), ZV_SIPSUB_RESUME_SENT);
    const TestEvent* resume = OurReInvite(mark);
    ASSERT_NE(resume, nullptr);
    EXPECT_EQ(DirectionOf(*resume->msg), "sendrecv");
    EXPECT_NE(std::string(resume->msg->GetIEValue(ZV_IE_SDP_OWNER_SESSION_VERSION)),
              holdCopy.msg->GetIEValue(ZV_IE_SDP_OWNER_SESSION_VERSION))
        << "each offer has the next session version";
    const TestEvent resumeCopy = *resume;
    ASSERT_TRUE(PeerOks(resumeCopy, HoldSdp(peerRtpPort, "sendrecv")));
    EXPECT_EQ(cc[0]->GetSubState(), ZV_SIPSUB_CONNECTED);
    EXPECT_EQ(HoldingLines(0), 1);
    EXPECT_TRUE(cc[0]->IsRTPSessionOpen());
}

// The 200 to our hold with an SDP we cannot use is acknowledged, never answered 488; the media
// stays where it was.
TEST_F(CallHold, UnusableAnswerToOurHoldIsAcknowledgedAndKeepsTheMedia)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    const WORD before = cc[0]->GetRemoteRTPPort();
    size_t mark = peer.events.size();
    ASSERT_EQ(CallHoldSlot(), 1);
    const TestEvent* hold = OurReInvite(mark);
    ASSERT_NE(hold, nullptr);
    const TestEvent holdCopy = *hold;
    mark = peer.events.size();
    sdp_test::LogCapture log;
    ASSERT_TRUE(PeerOks(holdCopy, HoldSdp(peerRtpPort + 2, "recvonly", "99")));
    EXPECT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_ACK));
    for (const std::string& seen : PeerSaw(mark))
        EXPECT_NE(seen, "488");
    EXPECT_EQ(log.Count("the answer to our re-INVITE carries no usable SDP; media kept"), 1);
    EXPECT_EQ(cc[0]->GetRemoteRTPPort(), before);
    EXPECT_TRUE(cc[0]->IsRTPSessionOpen());
}

// Hold is refused in the sub-states that are neither connected nor held by us: nothing is sent.
TEST_F(CallHold, HoldOutsideConnectedOrHeldIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    for (int s : {ZV_SIPSUB_REINVITE_ANSWERED, ZV_SIPSUB_HOLD_ANSWERED, ZV_SIPSUB_HELD_BY_PEER, ZV_SIPSUB_HOLD_SENT,
                  ZV_SIPSUB_REFER_SENT}) {
        SCOPED_TRACE(s);
        SetSubState(s);
        sdp_test::LogCapture log;
        EXPECT_EQ(CallHoldSlot(), 0);
        EXPECT_EQ(log.Count("Cannot hold a call at this status.  ID:" + std::to_string(cc[0]->GetCallID())), 1);
        EXPECT_EQ(log.Count("RURIVIDOZIZ::UdovOZIVeradozIvu"), 0) << "no request handed to the stack";
        EXPECT_EQ(cc[0]->GetSubState(), s);
    }
}

// The peer's re-INVITE by sub-state: our answer, its direction, the sub-state before and after
// the ACK, the line logged and the Holding reports.
TEST_F(CallHold, PeerReInviteBySubState)
{
    struct Row {
        const char* name;
        int subState;
        const char* offer;   // direction attribute; "" no SDP; "bad" no codec of ours
        int answer;          // our final status
        const char* ours;    // direction of our 200's SDP ("" when none)
        int afterAnswer;
        int afterAck;        // -1: no ACK (refused)
        const char* line;    // logged on the answer, "" none
        int held;            // Holding 1 reports after the ACK
        int resumed;         // Holding 0 reports after the answer and ACK
    } rows[] = {
        {"sendonly holds", ZV_SIPSUB_CONNECTED, "sendonly", 200, "recvonly", ZV_SIPSUB_HOLD_ANSWERED,
         ZV_SIPSUB_HELD_BY_PEER, "Call holding ok!", 1, 0},
        {"recvonly holds", ZV_SIPSUB_CONNECTED, "recvonly", 200, "sendonly", ZV_SIPSUB_HOLD_ANSWERED,
         ZV_SIPSUB_HELD_BY_PEER, "Call holding ok!", 1, 0},
        {"inactive holds", ZV_SIPSUB_CONNECTED, "inactive", 200, "inactive", ZV_SIPSUB_HOLD_ANSWERED,
         ZV_SIPSUB_HELD_BY_PEER, "Call holding ok!", 1, 0},
        {"sendrecv renegotiates", ZV_SIPSUB_CONNECTED, "sendrecv", 200, "sendrecv", ZV_SIPSUB_REINVITE_ANSWERED,
         ZV_SIPSUB_CONNECTED, "Call reinviting ok!", 0, 1},
        {"no SDP: our 200 offers", ZV_SIPSUB_CONNECTED, "", 200, "sendrecv", ZV_SIPSUB_REINVITE_ANSWERED,
         ZV_SIPSUB_CONNECTED, "Call reinviting ok!", 0, 1},
        {"held by peer resumes", ZV_SIPSUB_HELD_BY_PEER, "sendrecv", 200, "sendrecv", ZV_SIPSUB_RESUME_ANSWERED,
         ZV_SIPSUB_CONNECTED, "", 0, 1},
        {"held by peer stays held", ZV_SIPSUB_HELD_BY_PEER, "sendonly", 200, "recvonly", ZV_SIPSUB_HOLD_ANSWERED,
         ZV_SIPSUB_HELD_BY_PEER, "", 1, 0},
        {"held by us, peer resumes", ZV_SIPSUB_HELD_BY_US, "sendrecv", 200, "sendrecv", ZV_SIPSUB_REINVITE_ANSWERED,
         ZV_SIPSUB_CONNECTED, "Call reinviting ok!", 0, 1},
        {"held by us, peer holds too", ZV_SIPSUB_HELD_BY_US, "inactive", 200, "inactive", ZV_SIPSUB_HOLD_ANSWERED,
         ZV_SIPSUB_HELD_BY_PEER, "Call holding ok!", 1, 1},
        {"offer without our codec", ZV_SIPSUB_CONNECTED, "bad", 488, "", ZV_SIPSUB_CONNECTED, -1, "", 0, 0},
        {"during our REFER", ZV_SIPSUB_REFER_SENT, "sendonly", 200, "recvonly", ZV_SIPSUB_REFER_SENT,
         ZV_SIPSUB_REFER_SENT, "", 0, 0},
        {"during a REFER we took, no SDP", ZV_SIPSUB_NOTIFY_SENT, "", 200, "sendrecv", ZV_SIPSUB_NOTIFY_SENT,
         ZV_SIPSUB_NOTIFY_SENT, "", 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NO_FATAL_FAILURE(Connect());
        SetSubState(r.subState);
        {
            std::lock_guard<std::mutex> lock(lines.mutex);
            lines.lines.clear();
        }
        const WORD portBefore = cc[0]->GetRemoteRTPPort();
        std::string offer;
        if (std::string(r.offer) == "bad")
            offer = HoldSdp(peerRtpPort + 2, "sendrecv", "99");
        else if (*r.offer)
            offer = HoldSdp(peerRtpPort, r.offer);
        size_t mark = 0;
        int logged = 0;
        const TestEvent* answer = nullptr;
        {
            sdp_test::LogCapture log;
            answer = PeerReInvites(offer, &mark);
            if (*r.line)
                logged = log.Count(r.line);
        }
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->msg->GetStatusCode(), r.answer);
        EXPECT_EQ(DirectionOf(*answer->msg), r.ours);
        if (*r.line)
            EXPECT_EQ(logged, 1) << r.line;
        EXPECT_EQ(cc[0]->GetSubState(), r.afterAnswer);
        if (r.afterAck >= 0) {
            ASSERT_TRUE(PeerAcksOn(*reInvite, *r.offer ? "" : HoldSdp(peerRtpPort, "sendrecv")));
            EXPECT_EQ(cc[0]->GetSubState(), r.afterAck);
            EXPECT_NE(cc[0]->GetNegotiatedDirection(), ZV_SDP_OFFER) << "the ACK's answer was taken";
        } else {
            EXPECT_EQ(cc[0]->GetRemoteRTPPort(), portBefore) << "the media stays as it was";
        }
        EXPECT_TRUE(cc[0]->IsRTPSessionOpen());
        EXPECT_EQ(HoldingLines(1), r.held);
        EXPECT_EQ(HoldingLines(0), r.resumed);
        // The next row starts from a call of its own.
        ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
        cc[0]->recording = false;
        cc[0]->ResetCallInfo();
        cc[0]->recording = true;
    }
}

// A hang-up while a REFER is ours or the peer's goes out as BYE, as in a plain connected call.
TEST_F(CallHold, HangUpDuringATransferSendsBye)
{
    for (int s : {ZV_SIPSUB_REFER_SENT, ZV_SIPSUB_REFER_ACCEPTED}) {
        SCOPED_TRACE(s);
        ASSERT_NO_FATAL_FAILURE(Connect());
        SetSubState(s);
        const size_t mark = peer.events.size();
        {
            ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
            EXPECT_EQ(cc[0]->Disconnect(), 1);
        }
        EXPECT_EQ(cc[0]->GetSubState(), ZV_SIPSUB_BYE_SENT);
        ASSERT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_BYE));
        ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
        cc[0]->recording = false;
        cc[0]->ResetCallInfo();
        cc[0]->recording = true;
    }
}

}  // namespace
