// Transfer and redirection of a connected call against a raw far end: our REFER and how the
// peer's NOTIFYs move it on (blind and attended), the peer's REFER and the NOTIFYs we send, the
// bounds on the waits, a redirection before answer and the bound on followed 3xx.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "ZVUrlEscape.h"
#include "outgoing_fixture.h"

using namespace outgoing_test;

namespace {

class TransferCall : public OutgoingFixture {
protected:
    std::string Callee(const char* user = "bob") const { return "<" + peer.Uri(user) + ">"; }

    // The call's sub-state and status read under its mutex (the server thread writes them).
    static int SubStateOf(CZVSIPAPICC* call)
    {
        ZVAPI::CMutexLock lock(call->GetChannelMutex());
        return call->GetSubState();
    }
    static int StatusOf(CZVSIPAPICC* call)
    {
        ZVAPI::CMutexLock lock(call->GetChannelMutex());
        return call->GetCallStatus();
    }
    // Waits until both calls are idle.
    static bool BothIdle(CZVSIPAPICC* a, CZVSIPAPICC* b)
    {
        const uint64_t start = ZVMonotonicMs();
        while (StatusOf(a) != ZV_CALL_IDLE || StatusOf(b) != ZV_CALL_IDLE) {
            if (ZVMonotonicMs() - start > 5000)
                return false;
            ZVSleep(2);
        }
        return true;
    }
    bool WaitSubStateOf(CZVSIPAPICC* call, int subState)
    {
        const uint64_t start = ZVMonotonicMs();
        while (SubStateOf(call) != subState) {
            if (ZVMonotonicMs() - start > 5000)
                return false;
            ZVSleep(2);
        }
        return true;
    }

    // Our call to the peer, answered and acknowledged: sub-state 17. The INVITE as the peer read it.
    std::string Connect(const char* caller = "<sip:alice@127.0.0.1>", CZVSIPAPICC* call = nullptr,
                        const char* callee = "bob")
    {
        if (!call)
            call = cc;
        peer.received.clear();
        EXPECT_EQ(call->MakeCall(caller, Callee(callee).c_str()), 1);
        const std::string invite = peer.WaitRequest("INVITE");
        EXPECT_NE(invite, "");
        peer.Reply(invite, 200, "OK", "", Sdp(40000, "0", "a=rtpmap:0 PCMU/8000\r\n"));
        EXPECT_NE(peer.WaitRequest("ACK"), "");
        EXPECT_TRUE(WaitSubStateOf(call, ZV_SIPSUB_CONNECTED));
        peer.received.clear();
        return invite;
    }

    // A request of the peer inside the dialog of invite (our INVITE): headers beyond the dialog's
    // and a body.
    void PeerRequest(const std::string& invite, const char* method, const std::string& extra,
                     const std::string& body = "", const std::string& type = "")
    {
        std::string to = Header(invite, "From");
        std::string from = Header(invite, "To") + ";tag=" + peer.toTag;
        std::string r = std::string(method) + " " + Header(invite, "Contact").substr(1) + " SIP/2.0\r\n";
        if (r.find('>') != std::string::npos)
            r.erase(r.find('>'), 1);
        r += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port) + ";branch=z9hG4bKp" +
             std::to_string(++m_cseq) + ";rport\r\n";
        r += "From: " + from + "\r\nTo: " + to + "\r\n";
        r += "Call-ID: " + Header(invite, "Call-ID") + "\r\n";
        r += "CSeq: " + std::to_string(m_cseq) + " " + method + "\r\n";
        r += "Contact: <" + peer.Uri("bob") + ">\r\nMax-Forwards: 70\r\n" + extra;
        if (!body.empty())
            r += "Content-Type: " + type + "\r\n";
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        peer.Send(r);
    }

    // The peer's NOTIFY of a transfer's progress; the status of our answer ("" without one).
    std::string Notify(const std::string& invite, const std::string& event, const std::string& state,
                       const std::string& frag)
    {
        const size_t before = peer.received.size();
        PeerRequest(invite, "NOTIFY", "Event: " + event + "\r\nSubscription-State: " + state + "\r\n", frag + "\r\n",
                    "message/sipfrag;version=2.0");
        return AnswerTo("NOTIFY", before, Header(invite, "Call-ID"));
    }

    // The status line's code of the first final response to method of the call read after index
    // before (earlier calls' retransmitted answers and provisional ones passed over).
    std::string AnswerTo(const char* method, size_t before, const std::string& callId, int ms = 5000)
    {
        const uint64_t start = ZVMonotonicMs();
        for (;;) {
            for (size_t i = before; i < peer.received.size(); i++) {
                const std::string& r = peer.received[i];
                if (r.rfind("SIP/2.0 ", 0) == 0 && r.compare(8, 1, "1") != 0 &&
                    Header(r, "CSeq").find(method) != std::string::npos && Header(r, "Call-ID") == callId)
                    return r.substr(8, 3);
            }
            if (ZVMonotonicMs() - start > (uint64_t)ms)
                return "";
            peer.Drain(10);
        }
    }

    RawPeer peer;

private:
    int m_cseq = 100;
};

// Our blind REFER and the peer's NOTIFYs: by the sipfrag's class (not by the exact texts), the
// Event compared by its type only.
TEST_F(TransferCall, BlindTransferFollowsTheNotifiedOutcome)
{
    struct Notified {
        const char* event;
        const char* state;
        const char* frag;
        const char* answer;
        int subStateAfter;
    };
    struct Case {
        const char* name;
        const char* target;
        std::string referTo;
        std::vector<Notified> notifies;
        bool bye;
    };
    const Case cases[] = {
        {"trying then ok, event with id",
         "carol@192.0.2.30",
         "<sip:carol@192.0.2.30>",
         {{"refer;id=1", "active;expires=60", "SIP/2.0 100 Trying", "200", ZV_SIPSUB_REFER_SENT},
          {"refer;id=1", "terminated;reason=noresource", "SIP/2.0 200 OK", "200", ZV_SIPSUB_BYE_SENT}},
         true},
        {"target given as sip: URI is not prefixed again",
         "sip:carol@192.0.2.30:5070",
         "<sip:carol@192.0.2.30:5070>",
         {{"refer", "terminated", "SIP/2.0 202 Accepted", "200", ZV_SIPSUB_BYE_SENT}},
         true},
        {"busy target keeps the call",
         "carol@192.0.2.30",
         "<sip:carol@192.0.2.30>",
         {{"refer", "active", "SIP/2.0 100 Trying", "200", ZV_SIPSUB_REFER_SENT},
          {"refer", "terminated", "SIP/2.0 486 Busy Here", "200", ZV_SIPSUB_CONNECTED}},
         false},
        {"subscription ended without a final keeps the call",
         "<sip:carol@192.0.2.30>",
         "<sip:carol@192.0.2.30>",
         {{"refer", "terminated;reason=timeout", "SIP/2.0 180 Ringing", "200", ZV_SIPSUB_CONNECTED}},
         false},
        {"other event refused and changes nothing",
         "carol@192.0.2.30",
         "<sip:carol@192.0.2.30>",
         {{"presence", "active", "SIP/2.0 200 OK", "488", ZV_SIPSUB_REFER_SENT},
          {"refer", "terminated", "SIP/2.0 603 Decline", "200", ZV_SIPSUB_CONNECTED}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string invite = Connect();
        ASSERT_EQ(cc->TransferTo(c.target, -1), 1);
        const std::string refer = peer.WaitRequest("REFER");
        ASSERT_NE(refer, "");
        EXPECT_EQ(Header(refer, "Refer-To"), c.referTo);
        EXPECT_EQ(Header(refer, "Referred-By"), "<sip:alice@127.0.0.1>");
        EXPECT_EQ(Header(refer, "Call-ID"), Header(invite, "Call-ID"));
        EXPECT_EQ(SubState(), ZV_SIPSUB_REFER_SENT);
        peer.Reply(refer, 202, "Accepted");
        for (const Notified& n : c.notifies) {
            EXPECT_EQ(Notify(invite, n.event, n.state, n.frag), n.answer) << n.frag;
            EXPECT_TRUE(WaitSubState(n.subStateAfter)) << n.frag << ": " << SubState();
        }
        if (c.bye) {
            const std::string bye = peer.WaitRequest("BYE");
            ASSERT_NE(bye, "");
            peer.Reply(bye, 200, "OK");
            EXPECT_TRUE(WaitStatus(ZV_CALL_IDLE));
        } else {
            peer.Drain(50);
            EXPECT_EQ(peer.Requests("BYE").size(), 0u);
            EXPECT_EQ(cc->Disconnect(), 1);
            const std::string bye = peer.WaitRequest("BYE");
            ASSERT_NE(bye, "");
            peer.Reply(bye, 200, "OK");
            EXPECT_TRUE(WaitStatus(ZV_CALL_IDLE));
        }
    }
}

// The wait for a transfer's outcome is bounded: by the NOTIFY's expires (clamped to 1-3600 s),
// else by 60 s; at the end the call is back in sub-state 17 and stays up.
TEST_F(TransferCall, TransferWaitIsBounded)
{
    struct Case {
        const char* state;  // null: no NOTIFY at all
        DWORD lastQuiet;    // still waiting this long after the REFER's 202
        DWORD ends;         // back in 17 by then
    };
    const Case cases[] = {
        {nullptr, 59000, 61000},
        {"active;expires=5", 4000, 6000},
        {"active;expires=0", 0, 1500},
        {"active;expires=999999", 3599000, 3601000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state ? c.state : "no NOTIFY");
        const std::string invite = Connect();
        ASSERT_EQ(cc->TransferTo("carol@192.0.2.30", -1), 1);
        const std::string refer = peer.WaitRequest("REFER");
        ASSERT_NE(refer, "");
        peer.Reply(refer, 202, "Accepted");
        if (c.state)
            EXPECT_EQ(Notify(invite, "refer", c.state, "SIP/2.0 100 Trying"), "200");
        if (c.lastQuiet) {
            Advance(c.lastQuiet);
            EXPECT_EQ(SubState(), ZV_SIPSUB_REFER_SENT);
        }
        Advance(c.ends - c.lastQuiet);
        EXPECT_TRUE(WaitSubState(ZV_SIPSUB_CONNECTED));
        EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_CONNECTED);
        EXPECT_EQ(peer.Requests("BYE").size(), 0u);
        EXPECT_EQ(cc->Disconnect(), 1);
        const std::string bye = peer.WaitRequest("BYE");
        ASSERT_NE(bye, "");
        peer.Reply(bye, 200, "OK");
        ASSERT_TRUE(WaitStatus(ZV_CALL_IDLE));
    }
}

// TransferTo refuses what it cannot send: no call, an attended destination out of range or without
// a confirmed dialog, a target without host.
TEST_F(TransferCall, TransferToRefusals)
{
    EXPECT_EQ(cc->TransferTo("carol@192.0.2.30", -1), 0) << "no call";
    Connect();
    EXPECT_EQ(cc->TransferTo("", -1), 0);
    EXPECT_EQ(cc->TransferTo(nullptr, -1), 0);
    EXPECT_EQ(cc->TransferTo("carol@192.0.2.30", 999), 0) << "index out of range";
    EXPECT_EQ(cc->TransferTo("carol@192.0.2.30", 0), 0) << "the call itself";
    if (server->GetChannelCount() > 1)
        EXPECT_EQ(cc->TransferTo("carol@192.0.2.30", 1), 0) << "an idle consultation channel";
    EXPECT_EQ(cc->TransferTo("<sip:>", -1), 0) << "no host";
    peer.Drain(50);
    EXPECT_EQ(peer.Requests("REFER").size(), 0u);
    EXPECT_EQ(SubState(), ZV_SIPSUB_CONNECTED);
}

// The peer's REFER: accepted (202 and the NOTIFYs of auto transfer 1) in every form of Refer-To,
// refused with 488 when auto transfer is off, with 400 when it names no host.
TEST_F(TransferCall, PeersReferByAutoTransferAndReferTo)
{
    struct Case {
        const char* name;
        int autoTransfer;
        std::string referTo;
        const char* answer;
        int notifies;
        int subStateAfter;
    };
    const std::string carol = peer.Uri("carol");
    const Case cases[] = {
        {"bracketed", 1, "<" + carol + ">", "202", 2, ZV_SIPSUB_NOTIFY_SENT},
        {"without brackets", 1, carol, "202", 2, ZV_SIPSUB_NOTIFY_SENT},
        {"auto transfer off", 0, "<" + carol + ">", "488", 0, ZV_SIPSUB_CONNECTED},
        {"no host", 1, "<sip:>", "400", 0, ZV_SIPSUB_CONNECTED},
        {"empty", 1, "", "400", 0, ZV_SIPSUB_CONNECTED},
        {"lone Replaces", 1, "<" + carol + "?Replaces=>", "202", 2, ZV_SIPSUB_NOTIFY_SENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cc->SetAutoTransfer(c.autoTransfer);
        const std::string invite = Connect();
        const size_t before = peer.received.size();
        PeerRequest(invite, "REFER", "Refer-To: " + c.referTo + "\r\nReferred-By: <" + peer.Uri("bob") + ">\r\n");
        EXPECT_EQ(AnswerTo("REFER", before, Header(invite, "Call-ID")), c.answer);
        if (c.notifies) {
            const std::string first = peer.WaitRequest("NOTIFY", 1);
            ASSERT_NE(first, "");
            EXPECT_EQ(Header(first, "Event"), "refer");
            EXPECT_EQ(Header(first, "Subscription-State"), "active;expires=60");
            EXPECT_NE(first.find("SIP/2.0 100 Trying"), std::string::npos);
            const std::string second = peer.WaitRequest("NOTIFY", 2);
            ASSERT_NE(second, "");
            EXPECT_EQ(Header(second, "Subscription-State"), "terminated;reason=noresource");
            EXPECT_NE(second.find("SIP/2.0 200 OK"), std::string::npos);
        }
        EXPECT_EQ(SubState(), c.subStateAfter);
        // The peer hangs up; a transfer placed afterwards goes to an unreachable test address.
        const size_t b = peer.received.size();
        PeerRequest(invite, "BYE", "");
        EXPECT_EQ(AnswerTo("BYE", b, Header(invite, "Call-ID")), "200");
        if (c.notifies) {
            // The transfer is placed on this channel once the transferor hung up: carol refuses it.
            const std::string toCarol = peer.WaitRequest("INVITE");
            ASSERT_NE(toCarol, "") << "the transfer is placed";
            EXPECT_EQ(RequestURI(toCarol), carol);
            EXPECT_EQ(WithoutTag(Header(toCarol, "From")), "<sip:alice@127.0.0.1>");
            EXPECT_NE(Header(toCarol, "Call-ID"), Header(invite, "Call-ID"));
            peer.Reply(toCarol, 486, "Busy Here");
            EXPECT_NE(peer.WaitRequest("ACK"), "");
        } else {
            peer.Drain(30);
            EXPECT_EQ(peer.Requests("INVITE").size(), 0u);
        }
        EXPECT_TRUE(WaitStatus(ZV_CALL_IDLE));
    }
    cc->SetAutoTransfer(1);
}

// RedirectTo answers an offered call with a 3xx-6xx naming the target as Contact; other codes and
// sub-states send nothing.
TEST_F(TransferCall, RedirectToAnswersTheOfferedInvite)
{
    EXPECT_EQ(cc->RedirectTo("carol@192.0.2.30", "302", "Moved Temporarily"), 0) << "no offered call";
    struct Case {
        const char* target;
        const char* code;
        int result;
        const char* contact;
    };
    const Case cases[] = {
        {"carol@192.0.2.30", "200", 0, nullptr},
        {"carol@192.0.2.30", "99x", 0, nullptr},
        {"carol@192.0.2.30", "700", 0, nullptr},
        {"carol@192.0.2.30", "302", 1, "<sip:carol@192.0.2.30>"},
        {"sip:carol@192.0.2.30", "301", 1, "<sip:carol@192.0.2.30>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.code);
        peer.received.clear();
        // The peer calls us; the call rings (sub-state 2).
        std::string r = "INVITE sip:x@" + Ours() + " SIP/2.0\r\n";
        r += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port) + ";branch=z9hG4bKi" + c.code + c.target +
             ";rport\r\n";
        r += "From: <" + peer.Uri("bob") + ">;tag=b1\r\nTo: <sip:x@" + Ours() + ">\r\n";
        const std::string callId = "redirect-" + std::string(c.code) + "-" + c.target;
        r += "Call-ID: " + callId + "\r\nCSeq: 1 INVITE\r\n";
        r += "Contact: <" + peer.Uri("bob") + ">\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        ASSERT_EQ(cc->GetCallStatus(), ZV_CALL_IDLE);
        peer.SendTo(r, server->GetSIPPort());
        ASSERT_TRUE(WaitSubState(ZV_SIPSUB_INVITE_RINGING_SENT) || WaitSubState(ZV_SIPSUB_INVITE_TRYING_SENT));
        const size_t before = peer.received.size();
        EXPECT_EQ(cc->RedirectTo(c.target, c.code, "Moved"), c.result);
        if (c.contact) {
            const std::string answer = AnswerTo("INVITE", before, callId);
            EXPECT_EQ(answer, c.code);
            for (size_t i = before; i < peer.received.size(); i++) {
                if (peer.received[i].rfind(std::string("SIP/2.0 ") + c.code, 0) == 0)
                    EXPECT_EQ(Header(peer.received[i], "Contact"), c.contact);
            }
            EXPECT_EQ(SubState(), ZV_SIPSUB_FINAL_SENT);
        } else {
            peer.Drain(50);
            for (size_t i = before; i < peer.received.size(); i++)
                EXPECT_EQ(peer.received[i].find("SIP/2.0 3"), std::string::npos);
        }
        cc->Disconnect();
        Advance(40000);
        EXPECT_TRUE(WaitStatus(ZV_CALL_IDLE));
    }
}

// A followed 302 that names the target just called (or one tried before) is not followed again:
// the call ends with the 3xx.
TEST_F(TransferCall, RedirectToTheSameTargetEndsTheCall)
{
    Set("zvsrv.sip.callcontrol.handle.3xx", "1", "0");
    peer.received.clear();
    ASSERT_EQ(cc->MakeCall("<sip:alice@127.0.0.1>", Callee().c_str()), 1);
    const std::string invite = peer.WaitRequest("INVITE");
    ASSERT_NE(invite, "");
    peer.Reply(invite, 302, "Moved Temporarily", "Contact: " + Callee() + "\r\n");
    EXPECT_NE(peer.WaitRequest("ACK"), "");
    EXPECT_TRUE(WaitStatus(ZV_CALL_IDLE));
    EXPECT_TRUE(WaitLine("Idle CH 0|CODE 302|DESC Moved Temporarily\n")) << LastLine("Idle CH 0");
    peer.Drain(50);
    EXPECT_EQ(peer.Requests("INVITE").size(), 1u);
}

// A chain of redirections, each to a new target of the same peer, is followed five times at most.
TEST_F(TransferCall, RedirectionsAreBounded)
{
    Set("zvsrv.sip.callcontrol.handle.3xx", "1", "0");
    peer.received.clear();
    ASSERT_EQ(cc->MakeCall("<sip:alice@127.0.0.1>", Callee("u0").c_str()), 1);
    int invites = 0;
    for (int i = 1; i <= 8; i++) {
        const std::string invite = peer.WaitRequest("INVITE", i, 2000);
        if (invite.empty())
            break;
        invites++;
        const std::string next = peer.Uri(("u" + std::to_string(i)).c_str());
        peer.Reply(invite, 302, "Moved Temporarily", "Contact: <" + next + ">\r\n");
        EXPECT_NE(peer.WaitRequest("ACK", i), "");
    }
    EXPECT_EQ(invites, 6) << "the first INVITE and five redirections";
    EXPECT_TRUE(WaitStatus(ZV_CALL_IDLE));
}

// Attended: the REFER names the consultation call (channel 1) by Replaces as its target sees it
// (its tag as to-tag, ours as from-tag), URL-escaped. The final NOTIFY ends this call and keeps the
// consultation call; an expiry without one ends the consultation call and keeps this one.
TEST_F(TransferCall, AttendedTransferNamesTheConsultationDialog)
{
    ASSERT_GE(server->GetChannelCount(), 2);
    auto* ch1 = dynamic_cast<CZVSIPAPIChan*>(server->GetChannelByIndex(1));
    ASSERT_NE(ch1, nullptr);
    CZVSIPAPICC* consult = ch1->GetSIPCallControl();
    struct Case {
        const char* name;
        bool final;  // a final NOTIFY comes; else the announced expiry passes
    };
    for (const Case c : {Case{"final NOTIFY", true}, Case{"expiry", false}}) {
        SCOPED_TRACE(c.name);
        const std::string main = Connect();
        const std::string other = Connect("<sip:alice@127.0.0.1>", consult, "carol");
        const std::string target = "carol@127.0.0.1:" + std::to_string(peer.port);
        ASSERT_EQ(cc->TransferTo(target.c_str(), 1), 1);
        const std::string refer = peer.WaitRequest("REFER");
        ASSERT_NE(refer, "");
        EXPECT_EQ(Header(refer, "Call-ID"), Header(main, "Call-ID"));
        const std::string replaces = Header(other, "Call-ID") + ";to-tag=" + peer.toTag + ";from-tag=" +
                                     consult->GetFromTag();
        char escaped[2048];
        ASSERT_TRUE(ZVUrlEscape(replaces.c_str(), escaped, sizeof(escaped)));
        EXPECT_EQ(Header(refer, "Refer-To"), "<sip:" + target + "?Replaces=" + escaped + ">");
        peer.Reply(refer, 202, "Accepted");
        EXPECT_EQ(Notify(main, "refer", "active;expires=5", "SIP/2.0 100 Trying"), "200");
        if (c.final) {
            EXPECT_EQ(Notify(main, "refer", "terminated;reason=noresource", "SIP/2.0 200 OK"), "200");
            const std::string bye = peer.WaitRequest("BYE");
            ASSERT_NE(bye, "");
            EXPECT_EQ(Header(bye, "Call-ID"), Header(main, "Call-ID"));
            peer.Reply(bye, 200, "OK");
            EXPECT_TRUE(WaitStatus(ZV_CALL_IDLE));
            EXPECT_EQ(consult->GetSubState(), ZV_SIPSUB_CONNECTED);
            peer.received.clear();
            EXPECT_EQ(consult->Disconnect(), 1);
        } else {
            Advance(6000);
            EXPECT_TRUE(WaitSubState(ZV_SIPSUB_CONNECTED));
            EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_CONNECTED);
            EXPECT_EQ(cc->Disconnect(), 1);
        }
        // Whichever call is still up ends (one BYE each for the two calls of the expiry case).
        for (int i = 1; i <= (c.final ? 1 : 2); i++) {
            const std::string bye = peer.WaitRequest("BYE", i);
            ASSERT_NE(bye, "") << i;
            peer.Reply(bye, 200, "OK");
        }
        const uint64_t start = ZVMonotonicMs();
        while ((consult->GetCallStatus() != ZV_CALL_IDLE || cc->GetCallStatus() != ZV_CALL_IDLE) &&
               ZVMonotonicMs() - start < 5000)
            ZVSleep(2);
        EXPECT_EQ(consult->GetCallStatus(), ZV_CALL_IDLE);
        EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_IDLE);
    }
}

// Auto transfer 2: the peer's REFER is placed on a new channel once our NOTIFY is answered; the
// final NOTIFY carries that call's outcome: its 200, or its refusal (never "200 OK" for a call
// that failed), and the transferred call returns to sub-state 17 either way.
TEST_F(TransferCall, TransferOnANewChannelReportsItsOutcome)
{
    ASSERT_GE(server->GetChannelCount(), 2);
    CZVSIPAPICC* placed = dynamic_cast<CZVSIPAPIChan*>(server->GetChannelByIndex(1))->GetSIPCallControl();
    struct Case {
        int carolAnswers;
        const char* reason;
        const char* frag;
        const char* replaces;  // escaped into the Refer-To; null for a blind transfer
    };
    const Case cases[] = {
        {486, "Busy Here", "SIP/2.0 486 Busy Here", nullptr},
        {200, "OK", "SIP/2.0 200 OK", nullptr},
        {200, "OK", "SIP/2.0 200 OK", "cid-7@host;to-tag=t1;from-tag=f1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.carolAnswers);
        cc->SetAutoTransfer(2);
        const std::string invite = Connect();
        const size_t before = peer.received.size();
        std::string referTo = peer.Uri("carol");
        if (c.replaces) {
            char escaped[512];
            ASSERT_TRUE(ZVUrlEscape(c.replaces, escaped, sizeof(escaped)));
            referTo += std::string("?Replaces=") + escaped;
        }
        PeerRequest(invite, "REFER", "Refer-To: <" + referTo + ">\r\n");
        EXPECT_EQ(AnswerTo("REFER", before, Header(invite, "Call-ID")), "202");
        const std::string trying = peer.WaitRequest("NOTIFY", 1);
        ASSERT_NE(trying, "");
        EXPECT_NE(trying.find("SIP/2.0 100 Trying"), std::string::npos);
        peer.Reply(trying, 200, "OK");
        const std::string toCarol = peer.WaitRequest("INVITE");
        ASSERT_NE(toCarol, "");
        EXPECT_EQ(RequestURI(toCarol), peer.Uri("carol"));
        if (c.replaces) {
            EXPECT_EQ(Header(toCarol, "Replaces"), c.replaces);
            EXPECT_EQ(Header(toCarol, "Referred-By"), "<" + peer.Uri("bob") + ">");
            EXPECT_NE(Header(toCarol, "Supported").find("replaces"), std::string::npos);
        } else {
            EXPECT_EQ(Header(toCarol, "Replaces"), "") << "a blind transfer replaces nothing";
        }
        if (c.carolAnswers == 200)
            peer.Reply(toCarol, 200, "OK", "", Sdp(40002, "0", "a=rtpmap:0 PCMU/8000\r\n"));
        else
            peer.Reply(toCarol, c.carolAnswers, c.reason);
        const std::string outcome = peer.WaitRequest("NOTIFY", 2);
        ASSERT_NE(outcome, "");
        EXPECT_EQ(Header(outcome, "Call-ID"), Header(invite, "Call-ID"));
        EXPECT_EQ(Header(outcome, "Subscription-State"), "terminated;reason=noresource");
        EXPECT_NE(outcome.find(c.frag), std::string::npos) << outcome;
        peer.Reply(outcome, 200, "OK");
        EXPECT_TRUE(WaitSubState(ZV_SIPSUB_CONNECTED));
        // The transferor hangs up; the placed call ends too.
        const size_t b = peer.received.size();
        PeerRequest(invite, "BYE", "");
        EXPECT_EQ(AnswerTo("BYE", b, Header(invite, "Call-ID")), "200");
        EXPECT_TRUE(WaitStatus(ZV_CALL_IDLE));
        if (c.carolAnswers == 200) {
            EXPECT_NE(peer.WaitRequest("ACK"), "");
            peer.received.clear();
            EXPECT_EQ(placed->Disconnect(), 1);
            const std::string bye = peer.WaitRequest("BYE");
            ASSERT_NE(bye, "");
            peer.Reply(bye, 200, "OK");
        }
        const uint64_t start = ZVMonotonicMs();
        while (placed->GetCallStatus() != ZV_CALL_IDLE && ZVMonotonicMs() - start < 5000)
            ZVSleep(2);
        EXPECT_EQ(placed->GetCallStatus(), ZV_CALL_IDLE);
    }
    cc->SetAutoTransfer(1);
}

class TransferThreaded : public TransferCall {};

// An attended TransferTo on one thread while the consultation call is hung up on another: the
// REFER goes out with a Replaces of the dialog as it was, or it is refused because the dialog is
// gone; neither thread waits on the other's lock, and both calls end cleanly afterwards.
TEST_F(TransferThreaded, AttendedTransferWhileTheConsultationCallEnds)
{
    ASSERT_GE(server->GetChannelCount(), 2);
    CZVSIPAPICC* consult = dynamic_cast<CZVSIPAPIChan*>(server->GetChannelByIndex(1))->GetSIPCallControl();
    const std::string target = "carol@127.0.0.1:" + std::to_string(peer.port);
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        const std::string main = Connect();
        const std::string other = Connect("<sip:alice@127.0.0.1>", consult, "carol");
        std::atomic<int> transferred{-1}, hungUp{-1};
        std::thread transfer([&] { transferred = cc->TransferTo(target.c_str(), 1); });
        std::thread hangUp([&] { hungUp = consult->Disconnect(); });
        transfer.join();
        hangUp.join();
        EXPECT_EQ(hungUp.load(), 1);
        const std::string consultBye = peer.WaitRequest("BYE", 1);
        ASSERT_NE(consultBye, "");
        EXPECT_EQ(Header(consultBye, "Call-ID"), Header(other, "Call-ID"));
        peer.Reply(consultBye, 200, "OK");
        if (transferred.load() == 1) {
            const std::string refer = peer.WaitRequest("REFER");
            ASSERT_NE(refer, "");
            EXPECT_NE(Header(refer, "Refer-To").find("?Replaces="), std::string::npos);
            peer.Reply(refer, 202, "Accepted");
            EXPECT_EQ(Notify(main, "refer", "terminated", "SIP/2.0 481 Call Does Not Exist"), "200");
            EXPECT_TRUE(WaitSubStateOf(cc, ZV_SIPSUB_CONNECTED));
        } else {
            EXPECT_EQ(SubStateOf(cc), ZV_SIPSUB_CONNECTED);
        }
        EXPECT_EQ(cc->Disconnect(), 1);
        const std::string bye = peer.WaitRequest("BYE", 2);
        ASSERT_NE(bye, "");
        peer.Reply(bye, 200, "OK");
        ASSERT_TRUE(BothIdle(cc, consult));
    }
}

// The peer's REFER taken on a new channel: the answer to our NOTIFY places the call while the
// transferee's own end (another thread) would place it too. One thread places it, once.
TEST_F(TransferThreaded, ANewChannelTransferIsPlacedOnce)
{
    ASSERT_GE(server->GetChannelCount(), 2);
    CZVSIPAPICC* placed = dynamic_cast<CZVSIPAPIChan*>(server->GetChannelByIndex(1))->GetSIPCallControl();
    cc->SetAutoTransfer(2);
    const std::string invite = Connect();
    const size_t before = peer.received.size();
    PeerRequest(invite, "REFER", "Refer-To: <" + peer.Uri("carol") + ">\r\n");
    EXPECT_EQ(AnswerTo("REFER", before, Header(invite, "Call-ID")), "202");
    const std::string trying = peer.WaitRequest("NOTIFY", 1);
    ASSERT_NE(trying, "");
    std::thread racer([&] { cc->CompleteTransfer(); });
    peer.Reply(trying, 200, "OK");
    racer.join();
    const std::string toCarol = peer.WaitRequest("INVITE");
    ASSERT_NE(toCarol, "");
    peer.Reply(toCarol, 486, "Busy Here");
    const std::string outcome = peer.WaitRequest("NOTIFY", 2);
    ASSERT_NE(outcome, "");
    EXPECT_NE(outcome.find("SIP/2.0 486 Busy Here"), std::string::npos) << outcome;
    peer.Reply(outcome, 200, "OK");
    peer.Drain(300);
    EXPECT_EQ(peer.Requests("INVITE").size(), 1u) << "the transfer was placed twice";
    EXPECT_TRUE(WaitSubStateOf(cc, ZV_SIPSUB_CONNECTED));
    EXPECT_EQ(cc->Disconnect(), 1);
    const std::string bye = peer.WaitRequest("BYE");
    ASSERT_NE(bye, "");
    peer.Reply(bye, 200, "OK");
    ASSERT_TRUE(BothIdle(cc, placed));
    cc->SetAutoTransfer(1);
}

}  // namespace
