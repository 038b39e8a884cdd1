// Responses to the requests of a call, through the real handler: one table of (sub-state, the
// request answered, status) with the slots called under the channel mutex, the sub-state after
// and whether the peer got an ACK; the challenges of a call (a second challenge ends it, a stale
// nonce is answered once, the stack's repeated-nonce error carries the challenge); the public
// address a registrar reports; late answers of hung-up calls; the stack's time-outs.
#include <memory>
#include <string>
#include <vector>

#include "ZVSIPAccount.h"
#include "sipevent_fixture.h"

using namespace sipevent_test;

namespace {

using Names = std::vector<std::string>;

class SIPEventResponses : public EventFixture {
protected:
    // ACKs the peer received since the mark. What the call sent while its answer was handled is
    // queued on our transport before a marker our stack sends now: once the peer has the marker,
    // it has every ACK that went before it, and none that was not sent is waited for.
    int AcksSince(size_t mark)
    {
        static int serial = 0;
        const std::string callId = "ack-marker-" + std::to_string(++serial);
        const std::string ours = "127.0.0.1:" + std::to_string(server->GetSIPPort());
        const std::string marker = "OPTIONS " + peer.Uri("bob") + " SIP/2.0\r\nVia: SIP/2.0/UDP " + ours +
                                   ";branch=z9hG4bK" + callId + "\r\nFrom: <sip:marker@" + ours +
                                   ">;tag=m\r\nTo: <" + peer.Uri("bob") + ">\r\nCall-ID: " + callId +
                                   "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        EXPECT_EQ(ZV_SIP_SendText(group->GetStack(), marker.c_str(), (uint32_t)marker.size(), "127.0.0.1", peer.port),
                  0);
        constexpr size_t kNone = (size_t)-1;
        auto markerAt = [&]() -> size_t {
            for (size_t i = mark; i < peer.events.size(); i++) {
                const TestEvent& e = peer.events[i];
                if (e.kind == ZV_EVENT_SIP_MESSAGE_REQUEST && e.msg &&
                    callId == e.msg->GetIEValue(ZV_IE_SIP_CALLID))
                    return i;
            }
            return kNone;
        };
        size_t end = kNone;
        const uint64_t start = ZVMonotonicMs();
        while ((end = markerAt()) == kNone && ZVMonotonicMs() - start < 10000) {
            peer.Pump();
            ZVSleep(1);
        }
        EXPECT_NE(end, kNone) << "the marker did not reach the peer";
        if (end == kNone)
            end = peer.events.size();
        int n = 0;
        for (size_t i = mark; i < end; i++)
            if (peer.events[i].kind == ZV_EVENT_SIP_MESSAGE_REQUEST && peer.events[i].msg &&
                peer.events[i].msg->IsAck())
                n++;
        return n;
    }
};

TEST_F(SIPEventResponses, TableOfSubStateAndStatus)
{
    struct Row {
        int subState;
        const char* method;  // the request of ours the response answers
        int status;
        int callStatus;
        int autoTransfer;
        Names slots;
        int after;
        int acks;
        int endCode;  // the reason the call ends with, 0 when it does not end
    } rows[] = {
        {9, "INVITE", 100, ZV_CALL_DIALING, 0, {"OnTrying"}, 9, 0, 0},
        {12, "INVITE", 100, ZV_CALL_DIALING, 0, {}, 12, 0, 0},
        {9, "INVITE", 180, ZV_CALL_DIALING, 0, {"OnRinging"}, 9, 0, 0},
        {12, "INVITE", 180, ZV_CALL_DIALING, 0, {"OnRinging"}, 12, 0, 0},
        {14, "INVITE", 180, ZV_CALL_DIALING, 0, {"OnRinging"}, 14, 0, 0},
        // A second 180 changes nothing; a 183 after a 180 is progress.
        {13, "INVITE", 180, ZV_CALL_RINGING, 0, {}, 13, 0, 0},
        {13, "INVITE", 183, ZV_CALL_RINGING, 0, {"OnSessionProgress"}, 13, 0, 0},
        {14, "INVITE", 183, ZV_CALL_DIALING, 0, {}, 14, 0, 0},
        // 181 and 182 are unknown here: only logged.
        {12, "INVITE", 181, ZV_CALL_DIALING, 0, {}, 12, 0, 0},
        {12, "INVITE", 182, ZV_CALL_DIALING, 0, {}, 12, 0, 0},
        {12, "INVITE", 200, ZV_CALL_DIALING, 0, {"OnAnswered"}, 12, 0, 0},
        {14, "INVITE", 202, ZV_CALL_DIALING, 0, {"OnAnswered"}, 14, 0, 0},
        {10, "BYE", 200, ZV_CALL_DISCONNECTING, 0, {"ReleaseCall"}, 0, 0, 0},
        {17, "INFO", 200, ZV_CALL_CONNECTED, 0, {}, 17, 0, 0},
        {20, "INVITE", 200, ZV_CALL_CONNECTED, 0, {"ApplyAnswerSDP", "SendSIPAck", "ReportHolding(1)"}, 22, 1, 0},
        {24, "INVITE", 200, ZV_CALL_CONNECTED, 0, {"ApplyAnswerSDP", "SendSIPAck", "ReportHolding(0)"}, 17, 1, 0},
        {28, "NOTIFY", 200, ZV_CALL_CONNECTED, 1, {}, 29, 0, 0},
        // The new channel is placed after the call is let go: allocation takes the server's mutex.
        {28, "NOTIFY", 200, ZV_CALL_CONNECTED, 2, {"CompleteTransfer!"}, 29, 0, 0},
        {30, "NOTIFY", 200, ZV_CALL_CONNECTED, 0, {}, 17, 0, 0},
        // Redirections: followed only by the slot (handle.3xx decides there); the call is released.
        {12, "INVITE", 302, ZV_CALL_DIALING, 0, {"SendSIPAck", "On3xxResponse", "ReleaseCall"}, 0, 1, 0},
        {10, "BYE", 302, ZV_CALL_DISCONNECTING, 0, {"ReleaseCall"}, 0, 0, 0},
        // 303 is no redirection here: a final error like any other.
        {12, "INVITE", 303, ZV_CALL_DIALING, 0, {"SendSIPAck", "ReleaseCall"}, 0, 1, 303},
        {12, "INVITE", 486, ZV_CALL_DIALING, 0, {"SendSIPAck", "ReleaseCall"}, 0, 1, 486},
        {13, "INVITE", 486, ZV_CALL_RINGING, 0, {"SendSIPAck", "ReleaseCall"}, 0, 1, 486},
        {20, "INVITE", 488, ZV_CALL_CONNECTED, 0, {"SendSIPAck", "ReportHolding(0)"}, 17, 1, 0},
        // Our resume refused: acknowledged, the call stays held.
        {24, "INVITE", 488, ZV_CALL_CONNECTED, 0, {"SendSIPAck"}, 22, 1, 0},
        {17, "INFO", 486, ZV_CALL_CONNECTED, 0, {}, 17, 0, 0},
        {26, "REFER", 403, ZV_CALL_CONNECTED, 0, {}, 17, 0, 0},
        {30, "NOTIFY", 481, ZV_CALL_CONNECTED, 0, {}, 17, 0, 0},
        {28, "NOTIFY", 481, ZV_CALL_CONNECTED, 1, {"Disconnect"}, 10, 0, 0},
        // A 481 to our BYE is no answer to an INVITE: no ACK.
        {10, "BYE", 481, ZV_CALL_DISCONNECTING, 0, {"ReleaseCall"}, 0, 0, 481},
        // CANCEL sent: its own 200 waits for the INVITE's answer, which ends the call.
        {11, "CANCEL", 200, ZV_CALL_DISCONNECTING, 0, {}, 11, 0, 0},
        {11, "INVITE", 487, ZV_CALL_DISCONNECTING, 0, {"SendSIPAck", "ReleaseCall"}, 0, 1, 487},
        // The INVITE answered before our CANCEL arrived: acknowledged, then ended by BYE.
        {11, "INVITE", 200, ZV_CALL_DISCONNECTING, 0, {"SendSIPAck", "Disconnect"}, 10, 1, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.subState) + " " + r.method + " " + std::to_string(r.status));
        cc[0]->autoTransfer = r.autoTransfer;
        {
            ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
            cc[0]->ClearEndReason();
        }
        const TestEvent request = PlaceRequest(r.method, r.subState, r.callStatus);
        ASSERT_TRUE(request.msg);
        const size_t mark = peer.events.size();
        ASSERT_TRUE(PeerAnswers(request, r.status, "Answer"));
        EXPECT_EQ(cc[0]->Names(), r.slots);
        EXPECT_EQ(cc[0]->GetSubState(), r.after);
        EXPECT_EQ(AcksSince(mark), r.acks);
        if (r.endCode) {
            EXPECT_EQ(cc[0]->GetEndCode(), r.endCode);
            EXPECT_STREQ(cc[0]->GetEndDescription(), "Answer");
        }
        if (r.status == 200 && r.subState == 28 && r.autoTransfer == 1) {
            EXPECT_EQ(cc[0]->GetTimerSubState(), ZV_SIPSUB_NOTIFY_OK) << "the 3000 ms wait for the peer's BYE";
        }
        if (r.status == 488 && r.subState == 20) {
            EXPECT_EQ(cc[0]->GetCallStatus(), ZV_CALL_CONNECTED);
        }
    }
    for (const SlotCall& c : cc[0]->Calls())
        EXPECT_TRUE(c.locked) << c.name;
}

TEST_F(SIPEventResponses, SlotsRunUnderTheChannelMutex)
{
    const TestEvent request = PlaceRequest("INVITE", ZV_SIPSUB_TRYING_RECEIVED);
    ASSERT_TRUE(PeerAnswers(request, 486, "Busy Here"));
    const std::vector<SlotCall> calls = cc[0]->Calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const SlotCall& c : calls) {
        EXPECT_TRUE(c.locked) << c.name;
        EXPECT_EQ(c.callId, (int)request.conn_id ? c.callId : 0) << c.name;
    }
    EXPECT_EQ(calls[0].subState, ZV_SIPSUB_TRYING_RECEIVED);
    EXPECT_EQ(lines.Last("Idle"), "Idle CH 0|CODE 486|DESC Busy Here\n");
}

// A challenge of our INVITE is answered and the INVITE made again; the same request challenged
// again has failed (the call ends with the challenge as its reason), unless the challenge calls
// our nonce stale, which is answered once.
TEST_F(SIPEventResponses, SecondChallengeEndsTheCallAndAStaleNonceIsAnsweredOnce)
{
    struct Case {
        int status;
        std::vector<bool> stale;  // one per challenge after the first
        Names lastSlots;
    } cases[] = {
        {407, {false}, {"SendSIPAck", "ReleaseCall"}},
        {401, {false}, {"SendSIPAck", "ReleaseCall"}},
        {401, {true, true}, {"SendSIPAck", "ReleaseCall"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        TestEvent request = PlaceRequest("INVITE", ZV_SIPSUB_TRYING_RECEIVED);
        const char* reason = c.status == 401 ? "Unauthorized" : "Proxy Authentication Required";
        auto challenge = [&](const char* nonce, bool stale) {
            return [=](sip_msg* m) {
                const bool proxy = c.status == 407;
                m->PutIE(proxy ? ZV_IE_SIP_PROXY_AUTH_REQ_TYPE : ZV_IE_SIP_WWW_AUTH_REQ_TYPE, 0, "Digest");
                m->PutIE(proxy ? ZV_IE_SIP_PROXY_AUTH_REQ_REALM : ZV_IE_SIP_WWW_AUTH_REQ_REALM, 0, "loopback");
                m->PutIE(proxy ? ZV_IE_SIP_PROXY_AUTH_REQ_NONCE : ZV_IE_SIP_WWW_AUTH_REQ_NONCE, 0, nonce);
                if (stale)
                    m->PutIE(proxy ? ZV_IE_SIP_PROXY_AUTH_REQ_STALE : ZV_IE_SIP_WWW_AUTH_REQ_STALE, 0, "true");
            };
        };
        size_t mark = peer.events.size();
        ASSERT_TRUE(PeerAnswers(request, c.status, reason, challenge("n0", false)));
        EXPECT_EQ(cc[0]->Names(), (Names{"SendSIPAck", "AnswerDigestChallenge", "RemakeCall"}));
        EXPECT_EQ(AcksSince(mark), 1);
        for (size_t k = 0; k < c.stale.size(); k++) {
            // The INVITE made again, as the call's RemakeCall sends it: the same Call-ID and From
            // tag, the next CSeq, on a new connection id.
            ZVSIPAPI::CZVSIPGroup* g = group;
            uint32_t connId = 0;
            ASSERT_EQ(g->NextConnectionId(&connId), 0);
            mark = peer.events.size();
            {
                ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
                auto again = std::make_unique<sip_msg>();
                ASSERT_EQ(again->Copy(*request.msg), 0);
                again->RemoveIE(ZV_IE_SIP_TO_TAG, 0);
                again->PutIE(ZV_IE_SIP_CSEQ_NUMBER, 0,
                             std::to_string(atoi(request.msg->GetIEValue(ZV_IE_SIP_CSEQ_NUMBER)) + 1).c_str());
                again->RemoveIE(ZV_IE_SIP_VIA_BRANCH, 0);
                ASSERT_EQ(g->SendMessage(again.get(), "127.0.0.1", peer.port, connId), 0);
                cc[0]->recording = false;
                cc[0]->SetCallID((int)connId);
                cc[0]->RememberInvite(again.get());
                cc[0]->recording = true;
                cc[0]->Clear();
            }
            ASSERT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE));
            request = *PeerLast(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE, mark);
            const std::string nonce = "n" + std::to_string(k + 1);
            ASSERT_TRUE(PeerAnswers(request, c.status, reason, challenge(nonce.c_str(), c.stale[k])));
            const bool last = k + 1 == c.stale.size();
            if (!last) {
                EXPECT_EQ(cc[0]->Names(), (Names{"SendSIPAck", "AnswerDigestChallenge", "RemakeCall"}));
                continue;
            }
            EXPECT_EQ(cc[0]->Names(), c.lastSlots) << "the request that carried our answer is refused again";
            EXPECT_EQ(cc[0]->GetSubState(), ZV_SIPSUB_IDLE);
            EXPECT_EQ(cc[0]->GetEndCode(), c.status);
            EXPECT_STREQ(cc[0]->GetEndDescription(), reason);
        }
    }
}

// The in-dialog requests of a call: a challenge is answered and the request sent again by its
// slot; the same request challenged again has failed and is not sent a third time.
TEST_F(SIPEventResponses, ChallengesOfRequestsInsideTheCall)
{
    struct Row {
        int subState;
        const char* method;
        Names slots;
        int after;
    } rows[] = {
        {10, "BYE", {"AnswerDigestChallenge", "ResentByeWithCredit"}, 10},
        {20, "INVITE", {"SendSIPAck", "AnswerDigestChallenge", "Hold"}, 20},
        {24, "INVITE", {"SendSIPAck", "AnswerDigestChallenge", "Hold"}, 24},
        {26, "REFER", {"AnswerDigestChallenge", "SendSIPRefer"}, 26},
        {28, "NOTIFY", {"AnswerDigestChallenge", "SendSIPNotify(refer,active;expires=60,100)"}, 28},
        {30, "NOTIFY", {"AnswerDigestChallenge", "SendSIPNotify(refer,terminated;reason=noresource,200)"}, 30},
        {17, "INFO", {}, 17},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.subState) + " " + r.method);
        const TestEvent request = PlaceRequest(r.method, r.subState, ZV_CALL_CONNECTED);
        ASSERT_TRUE(PeerAnswers(request, 407, "Proxy Authentication Required", [](sip_msg* m) {
            m->PutIE(ZV_IE_SIP_PROXY_AUTH_REQ_TYPE, 0, "Digest");
            m->PutIE(ZV_IE_SIP_PROXY_AUTH_REQ_NONCE, 0, "abc");
        }));
        EXPECT_EQ(cc[0]->Names(), r.slots);
        EXPECT_EQ(cc[0]->GetSubState(), r.after);
    }
    // Credentials that cannot be made: the request has failed at once.
    cc[0]->answerChallenge = 0;
    const TestEvent bye = PlaceRequest("BYE", ZV_SIPSUB_BYE_SENT, ZV_CALL_DISCONNECTING);
    ASSERT_TRUE(PeerAnswers(bye, 401, "Unauthorized"));
    EXPECT_EQ(cc[0]->Names(), (Names{"AnswerDigestChallenge", "ReleaseCall"}));
    EXPECT_EQ(cc[0]->GetEndCode(), 401);
    const TestEvent hold = PlaceRequest("INVITE", ZV_SIPSUB_HOLD_SENT, ZV_CALL_CONNECTED);
    ASSERT_TRUE(PeerAnswers(hold, 401, "Unauthorized"));
    EXPECT_EQ(cc[0]->Names(), (Names{"SendSIPAck", "AnswerDigestChallenge", "ReportHolding(0)"}));
    EXPECT_EQ(cc[0]->GetSubState(), ZV_SIPSUB_CONNECTED);
}

// The stack gives up on our credentials itself when the peer repeats the nonce they answered (it
// acknowledges the INVITE's answer): its error event carries the challenge, which ends the call
// with 401 as its reason, not with a time-out.
TEST_F(SIPEventResponses, RepeatedNonceEndsTheCallWithTheChallenge)
{
    uint32_t connId = 0;
    ASSERT_EQ(group->NextConnectionId(&connId), 0);
    const size_t mark = peer.events.size();
    {
        ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
        cc[0]->recording = false;
        auto m = std::make_unique<sip_msg>();
        m->AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "INVITE");
        m->AddIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, peer.Uri("bob").c_str());
        m->AddIE(ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
        m->AddIE(ZV_IE_SIP_VIA_PROTOCOL, 0, "SIP/2.0/UDP");
        m->AddIE(ZV_IE_SIP_VIA_ADDRESS, 0, ("127.0.0.1:" + std::to_string(server->GetSIPPort())).c_str());
        m->AddIE(ZV_IE_SIP_FROM, 0, ("<" + OurUri("alice") + ">").c_str());
        m->AddIE(ZV_IE_SIP_TO, 0, ("<" + peer.Uri("bob") + ">").c_str());
        m->AddIE(ZV_IE_SIP_MAX_FORWARDS, 0, "70");
        m->AddIE(ZV_IE_SIP_WWW_AUTH_RESP_TYPE, 0, "Digest");
        m->AddIE(ZV_IE_SIP_WWW_AUTH_RESP_USERNAME, 0, "alice");
        m->AddIE(ZV_IE_SIP_WWW_AUTH_RESP_REALM, 0, "loopback");
        m->AddIE(ZV_IE_SIP_WWW_AUTH_RESP_NONCE, 0, "same-nonce");
        m->AddIE(ZV_IE_SIP_WWW_AUTH_RESP_URI, 0, peer.Uri("bob").c_str());
        m->AddIE(ZV_IE_SIP_WWW_AUTH_RESP_RESPONSE, 0, "0123456789abcdef0123456789abcdef");
        ASSERT_EQ(group->SendMessage(m.get(), "127.0.0.1", peer.port, connId), 0);
        cc[0]->ResetCallInfo();
        cc[0]->SetCallID((int)connId);
        cc[0]->RememberInvite(m.get());
        cc[0]->SetCallStatus(ZV_CALL_DIALING);
        cc[0]->SetSubState(ZV_SIPSUB_TRYING_RECEIVED);
        cc[0]->recording = true;
        cc[0]->Clear();
    }
    ASSERT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE));
    const TestEvent request = *PeerLast(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE, mark);
    const size_t handled = CountingHandler::Count();
    auto r = MakeResponse(*request.msg, "401", "Unauthorized");
    for (uint32_t t : {ZV_IE_SIP_CALLID, ZV_IE_SIP_CSEQ_NUMBER, ZV_IE_SIP_CSEQ_METHOD, ZV_IE_SIP_FROM_TAG})
        r->PutIE(t, 0, request.msg->GetIEValue(t));
    r->PutIE(ZV_IE_SIP_TO_TAG, 0, "peer-tag");
    r->PutIE(ZV_IE_SIP_WWW_AUTH_REQ_TYPE, 0, "Digest");
    r->PutIE(ZV_IE_SIP_WWW_AUTH_REQ_REALM, 0, "loopback");
    r->PutIE(ZV_IE_SIP_WWW_AUTH_REQ_NONCE, 0, "same-nonce");
    const size_t ackMark = peer.events.size();
    ASSERT_EQ(ZV_SIP_SendMessage(peer.stack, r.get(), nullptr, 0, request.conn_id), 0);
    ASSERT_TRUE(WaitHandled(handled, ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_INVALID_MESSAGE, 0, connId));
    EXPECT_EQ(cc[0]->Names(), (Names{"ReleaseCall"})) << "no second ACK: the stack sent one";
    EXPECT_EQ(AcksSince(ackMark), 1);
    EXPECT_EQ(cc[0]->GetEndCode(), 401);
    EXPECT_STREQ(cc[0]->GetEndDescription(), "Unauthorized");
    EXPECT_EQ(cc[0]->GetCallStatus(), ZV_CALL_IDLE);
}

// A stack time-out ends the call with 504 and the text of the sub-state it came in; a connected
// call is disconnected. The call is reset in every case.
TEST_F(SIPEventResponses, StackTimeOutsEndTheCallByItsSubState)
{
    struct Row {
        int subState;
        const char* text;
        Names slots;
    } rows[] = {
        {9, "Server/Gateway No Response, Time-out", {"Reset"}},
        {12, "Server/Gateway No Response, Trying Time-out", {"Reset"}},
        {13, "Server/Gateway No Response, Ringing Time-out", {"Reset"}},
        {11, "Server/Gateway No Response, Request Time-out", {"Reset"}},
        {17, nullptr, {"Disconnect", "Reset"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.subState);
        PlaceRequest(r.subState == 17 ? "INFO" : "INVITE", r.subState,
                     r.subState == 17 ? ZV_CALL_CONNECTED : ZV_CALL_DIALING);
        {
            ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
            cc[0]->ClearEndReason();
        }
        const uint32_t connId = (uint32_t)cc[0]->GetCallID();
        // Nobody answers: the stack's clock moves past the transaction's 32 s.
        const size_t mark = CountingHandler::Count();
        ZVAdvanceTicks(40000);
        ASSERT_TRUE(WaitHandled(mark, ZV_EVENT_SIP_ERROR_NO_RESPONSE_FROM_REMOTE, 0, connId, 15000) ||
                    WaitHandled(mark, ZV_EVENT_SIP_ERROR_INVITE_NO_FINAL_RESPONSE_FROM_REMOTE, 0, connId, 100))
            << "no time-out event";
        EXPECT_EQ(cc[0]->Names(), r.slots);
        EXPECT_EQ(cc[0]->GetSubState(), ZV_SIPSUB_IDLE);
        if (r.text) {
            EXPECT_EQ(cc[0]->GetEndCode(), 504);
            EXPECT_STREQ(cc[0]->GetEndDescription(), r.text);
        }
    }
}

// Answers that come for a call hung up before its INVITE was answered: an 18x is cancelled (and the
// INVITE's 487 then acknowledged), a 2xx acknowledged and ended by BYE.
TEST_F(SIPEventResponses, LateAnswersOfHungUpCallsAreEnded)
{
    for (int late : {180, 200}) {
        SCOPED_TRACE(late);
        const TestEvent request = PlaceRequest("INVITE", ZV_SIPSUB_INVITE_SENT);
        {
            ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
            cc[0]->recording = false;
            // The user hangs up: nothing answered yet, so the call only remembers the INVITE.
            EXPECT_EQ(cc[0]->Disconnect(), 0);
            cc[0]->recording = true;
            cc[0]->Clear();
        }
        const size_t mark = peer.events.size();
        ASSERT_TRUE(PeerAnswers(request, late, "Late"));
        EXPECT_TRUE(cc[0]->Names().empty());
        if (late == 200) {
            ASSERT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_BYE));
            EXPECT_EQ(PeerSaw(mark), (Names{"ACK", "BYE"}));
            continue;
        }
        ASSERT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_CANCEL));
        const TestEvent* cancel = PeerLast(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_CANCEL, mark);
        auto ok = MakeResponse(*cancel->msg, "200", "OK");
        for (uint32_t t : {ZV_IE_SIP_CALLID, ZV_IE_SIP_CSEQ_NUMBER, ZV_IE_SIP_CSEQ_METHOD, ZV_IE_SIP_FROM_TAG})
            ok->PutIE(t, 0, cancel->msg->GetIEValue(t));
        ASSERT_EQ(ZV_SIP_SendMessage(peer.stack, ok.get(), nullptr, 0, cancel->conn_id), 0);
        const size_t ackMark = peer.events.size();
        ASSERT_TRUE(PeerAnswers(request, 487, "Request Terminated"));
        ASSERT_TRUE(PeerGets(ackMark, ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_ACK));
    }
}

// Our public address moves only with a response of one of our own requests that the accounts
// took, and only to a literal IPv4 address and a port; a challenge moves it only to a public one.
TEST_F(SIPEventResponses, PublicAddressFollowsTheRegistrarsVia)
{
    const std::string proxy = "127.0.0.1:" + std::to_string(peer.port);
    ASSERT_NE(server->AddAccount("", "alice", "", proxy.c_str(), "", "pw", 3600, 1, 0, 10, 1), nullptr);
    server->AdvanceClock(10);
    ASSERT_TRUE(PeerGets(0, ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_REGISTER));
    const TestEvent reg = *PeerLast(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_REGISTER, 0);
    const std::string before = group->GetPublicAddress();
    const int beforePort = group->GetPublicPort();
    auto via = [](const char* received, const char* rport) {
        return [=](sip_msg* m) {
            m->PutIE(ZV_IE_SIP_VIA_RECEIVED, 0, received);
            m->PutIE(ZV_IE_SIP_VIA_PARAM, 0, rport);
        };
    };
    // A challenge nobody waits for (a request no account sent) does not move it.
    const TestEvent stray = PlaceRequest("OPTIONS", ZV_SIPSUB_IDLE, ZV_CALL_IDLE);
    {
        ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
        cc[0]->SetCallID(0);
    }
    ASSERT_TRUE(PeerAnswers(stray, 401, "Unauthorized", via("received=198.51.100.7", "rport=7000"), true));
    EXPECT_EQ(group->GetPublicAddress(), before);
    // Not an address, not a port: no move (and no name lookup).
    ASSERT_TRUE(PeerAnswers(reg, 200, "OK", via("received=registrar.invalid", "rport=7000"), true));
    EXPECT_EQ(group->GetPublicAddress(), before);
    EXPECT_EQ(group->GetPublicPort(), beforePort);
    auto nextRegister = [&]() {
        const size_t mark = peer.events.size();
        server->AdvanceClock(2000);
        EXPECT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_REGISTER));
        const TestEvent* e = PeerLast(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_REGISTER, mark);
        return e ? *e : TestEvent();
    };
    ASSERT_TRUE(PeerAnswers(nextRegister(), 200, "OK", via("received=127.0.0.2", "rport=70000"), true));
    EXPECT_EQ(group->GetPublicAddress(), before);
    EXPECT_EQ(group->GetPublicPort(), beforePort);
    // The registrar's 200 with another address and port: the SIP address switches.
    ASSERT_TRUE(PeerAnswers(nextRegister(), 200, "OK", via("received=127.0.0.2", "rport=5999"), true));
    EXPECT_STREQ(group->GetPublicAddress(), "127.0.0.2");
    EXPECT_EQ(group->GetPublicPort(), 5999);
    EXPECT_STREQ(server->GetSIPAddress(), "127.0.0.2");
}

}  // namespace
