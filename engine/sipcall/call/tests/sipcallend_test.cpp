// How a SIP call ends: the call timer's expiry by sub-state, the disconnect by sub-state with
// what the peer receives, the reason the Idle line carries, and a 200 racing the timer.
#include <atomic>
#include <thread>

#include "ZVCallState.h"
#include "ZVSIPDialogTable.h"
#include "ZVSIPGroup.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "sipcall_fixture.h"

using namespace sipcall_test;

namespace {

class SIPCallEnd : public CallFixture {
protected:
    void SetUp() override
    {
        CallFixture::SetUp();
        ch = MakeChannel(2);
        ASSERT_NE(ch, nullptr);
        cc = CallOf(ch);
        ZVSetNetCmdServer("127.0.0.1", 0, 0);
        ZV_EVT_SetReceiver(&Receive, this);
    }
    void TearDown() override
    {
        ZV_EVT_ClearReceiver(&Receive, this);
        ZVClearNetCmdServer();
        CallFixture::TearDown();
    }
    static void Receive(void* context, int, const char* line)
    {
        auto* self = static_cast<SIPCallEnd*>(context);
        std::lock_guard<std::mutex> lock(self->m_linesMutex);
        self->lines.push_back(line);
    }
    std::string LastLine(const char* prefix)
    {
        std::lock_guard<std::mutex> lock(m_linesMutex);
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->rfind(prefix, 0) == 0)
                return *it;
        return "";
    }

    // Our outgoing INVITE to the peer, as the call would send it; the peer sees it and answers
    // with code (none when empty). The call is left in sub-state.
    void PlaceCall(const char* code, int subState)
    {
        ZVSIPAPI::CZVSIPGroup* group = server->GetGroup();
        uint32_t connId = 0;
        ASSERT_EQ(group->NextConnectionId(&connId), 0);
        ZVAPI::CMutexLock lock(cc->GetChannelMutex());
        cc->SetCallID((int)connId);
        cc->SetOutgoing(1);
        const std::string from = "<sip:alice@127.0.0.1:" + std::to_string(server->GetSIPPort()) + ">";
        const std::string to = "<" + peer.Uri("bob") + ">";
        cc->SetDialogParties(from.c_str(), to.c_str());
        cc->SetCaller(from.c_str());
        cc->SetCallee(to.c_str());
        cc->SetRemoteSIP("127.0.0.1", peer.port);
        ASSERT_EQ(cc->SendSIPRequest("INVITE", from.c_str(), to.c_str(), peer.Uri("bob").c_str(), cc->GetOwnContact(),
                                     0, 0, "127.0.0.1", peer.port),
                  0);
        ASSERT_NE(cc->GetInvite(), nullptr);
        cc->SetCallStatus(ZV_CALL_DIALING);
        cc->SetSubState(ZV_SIPSUB_INVITE_SENT);
        ASSERT_TRUE(PumpPeer([&] { return peer.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE) > 0; }));
        invite = *peer.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE);
        if (code && *code) {
            auto answer = MakeResponse(*invite.msg, code, "Answer");
            ASSERT_EQ(ZV_SIP_SendMessage(peer.stack, answer.get(), nullptr, 0, invite.conn_id), 0);
            cc->SetToTag(answer->GetIEValue(ZV_IE_SIP_TO_TAG));
            // Our stack's server thread reads the answer into the dialog (a real thread: waited
            // for, not a timer): the INVITE is then no longer due to be sent again. A 2xx is then
            // acknowledged as the call would.
            ASSERT_TRUE(WaitForAnswer(connId)) << group->GetStack()->GetDialogs().Describe();
            if (code[0] == '2') {
                ASSERT_EQ(server->GetGroup()->SIP_SendACK(cc->GetInvite(), (uint32_t)cc->GetCallID()), 1);
            }
        }
        cc->SetSubState(subState);
    }

    // Whether our dialog of connId took an answer to its INVITE within ms.
    bool WaitForAnswer(uint32_t connId, int ms = 10000)
    {
        const std::string name = "dialog conn=" + std::to_string(connId) + " ";
        const uint64_t start = ZVMonotonicMs();
        for (;;) {
            const std::string table = server->GetGroup()->GetStack()->GetDialogs().Describe();
            const size_t at = table.find(name);
            if (at != std::string::npos) {
                const std::string line = table.substr(at, table.find('\n', at) - at);
                if (line.find(" due=-1") != std::string::npos)
                    return true;
            }
            if (ZVMonotonicMs() - start > (uint64_t)ms)
                return false;
            ZVSleep(2);
        }
    }

    template <class Cond>
    bool PumpPeer(Cond cond, int ms = 5000)
    {
        const uint64_t start = ZVMonotonicMs();
        while (ZVMonotonicMs() - start < (uint64_t)ms) {
            peer.Pump();
            if (cond())
                return true;
            ZVSleep(2);
        }
        return false;
    }
    int Requests(int method) { return peer.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, method); }

    TestStack peer;
    CZVSIPAPIChan* ch = nullptr;
    CZVSIPAPICC* cc = nullptr;
    TestEvent invite;  // the peer's copy of our last INVITE
    std::mutex m_linesMutex;
    std::vector<std::string> lines;
};

TEST_F(SIPCallEnd, TimerExpiryBySubState)
{
    struct Case {
        const char* name;
        const char* answer;      // the peer's answer to our INVITE
        int subState;            // the sub-state the timer runs in
        int ms;
        int expectMethod;        // what the peer receives then (0 nothing)
        int afterSubState;
        int reasonCode;
        const char* reasonText;
    } cases[] = {
        {"100 then silence", "100", ZV_SIPSUB_TRYING_RECEIVED, ZV_SIP_TIMER_TRYING_MS, ZV_SIP_METHOD_CANCEL,
         ZV_SIPSUB_CANCEL_SENT, 504, "Trying Time-out"},
        {"180 then no answer", "180", ZV_SIPSUB_RINGING_RECEIVED, ZV_SIP_TIMER_RINGING_MS, ZV_SIP_METHOD_CANCEL,
         ZV_SIPSUB_CANCEL_SENT, 504, "Ringing Time-out"},
        {"183 then no answer", "183", ZV_SIPSUB_PROGRESS_RECEIVED, ZV_SIP_TIMER_RINGING_MS, ZV_SIP_METHOD_CANCEL,
         ZV_SIPSUB_CANCEL_SENT, 504, "Session Progress Time-out"},
        {"NOTIFY answered but no BYE", "200", ZV_SIPSUB_NOTIFY_OK, ZV_SIP_TIMER_NOTIFY_OK_MS, ZV_SIP_METHOD_BYE,
         ZV_SIPSUB_BYE_SENT, 504, "Notify OK no disconnect Time-out"},
        {"connected: the timer means nothing", "200", ZV_SIPSUB_CONNECTED, 1000, 0, ZV_SIPSUB_CONNECTED, 0, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        peer.events.clear();
        PlaceCall(k.answer, k.subState);
        // This thread starts the timer and runs it on its held clock, which moves only with the
        // offset: a loaded machine may keep it from running for longer than the 10 ms margin. The
        // other threads see the offset move as before.
        DWORD held = GetTickCount();
        ZVHoldThreadTicks(held);
        struct Release {
            ~Release() { ZVReleaseThreadTicks(); }
        } release;
        auto advance = [&](DWORD ms) {
            held += ms;
            ZVHoldThreadTicks(held);
            Advance(ch, ms);
        };
        {
            ZVAPI::CMutexLock lock(cc->GetChannelMutex());
            cc->ClearEndReason();
            cc->StartCallTimer(k.ms);
        }
        advance((DWORD)k.ms - 10);
        EXPECT_EQ(cc->GetSubState(), k.subState) << "not before its time";
        advance(20);
        EXPECT_EQ(cc->GetSubState(), k.afterSubState);
        EXPECT_EQ(cc->GetEndCode(), k.reasonCode);
        EXPECT_STREQ(cc->GetEndDescription(), k.reasonText);
        if (k.expectMethod) {
            EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_DISCONNECTING);
            ASSERT_TRUE(PumpPeer([&] { return Requests(k.expectMethod) > 0; }));
            const TestEvent* got = peer.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, k.expectMethod);
            EXPECT_STREQ(got->msg->GetIEValue(ZV_IE_SIP_CALLID), invite.msg->GetIEValue(ZV_IE_SIP_CALLID));
            EXPECT_STREQ(got->msg->GetIEValue(ZV_IE_SIP_FROM_TAG), invite.msg->GetIEValue(ZV_IE_SIP_FROM_TAG));
        }
        // The guard of the ending sub-states releases a call whose peer never answers, with the
        // reason of the expiry on its Idle line.
        advance(33000);
        EXPECT_EQ(cc->GetSubState(), k.expectMethod ? ZV_SIPSUB_IDLE : k.afterSubState);
        if (k.expectMethod) {
            EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_IDLE);
            EXPECT_EQ(LastLine("Idle"), "Idle CH 2|CODE " + std::to_string(k.reasonCode) + "|DESC " + k.reasonText + "\n");
        }
        cc->ResetCallInfo();
    }
}

TEST_F(SIPCallEnd, DisconnectBySubState)
{
    // Our INVITE without any answer: no BYE, the call is reset at once and remembered, so that a
    // late answer can be ended.
    PlaceCall("", ZV_SIPSUB_INVITE_SENT);
    const uint32_t connId = (uint32_t)cc->GetCallID();
    EXPECT_EQ(cc->Disconnect(), 0);
    EXPECT_EQ(cc->GetSubState(), ZV_SIPSUB_IDLE);
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_IDLE);
    Settle(peer, peer, 100);
    EXPECT_EQ(Requests(ZV_SIP_METHOD_BYE), 0);
    sip_msg* late = nullptr;
    ASSERT_TRUE(CZVSIPAPICC::TakeAbandoned(connId, &late));
    EXPECT_STREQ(late->GetIEValue(ZV_IE_SIP_CALLID), invite.msg->GetIEValue(ZV_IE_SIP_CALLID));
    delete late;
    EXPECT_FALSE(CZVSIPAPICC::TakeAbandoned(connId, nullptr));

    // Connected: BYE in the dialog, DISCONNECTING.
    peer.events.clear();
    PlaceCall("200", ZV_SIPSUB_CONNECTED);
    cc->SetCallStatus(ZV_CALL_CONNECTED);
    EXPECT_EQ(cc->Disconnect(), 1);
    EXPECT_EQ(cc->GetSubState(), ZV_SIPSUB_BYE_SENT);
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_DISCONNECTING);
    ASSERT_TRUE(PumpPeer([&] { return Requests(ZV_SIP_METHOD_BYE) > 0; }));
    const TestEvent* bye = peer.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_BYE);
    EXPECT_STREQ(bye->msg->GetIEValue(ZV_IE_SIP_TO_TAG), invite.msg->GetIEValue(ZV_IE_SIP_TO_TAG)[0]
                                                              ? invite.msg->GetIEValue(ZV_IE_SIP_TO_TAG)
                                                              : cc->GetToTag());
    cc->ReleaseCall();
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_IDLE);

    // Ringing: CANCEL.
    peer.events.clear();
    PlaceCall("180", ZV_SIPSUB_RINGING_RECEIVED);
    EXPECT_EQ(cc->Disconnect(), 1);
    EXPECT_EQ(cc->GetSubState(), ZV_SIPSUB_CANCEL_SENT);
    ASSERT_TRUE(PumpPeer([&] { return Requests(ZV_SIP_METHOD_CANCEL) > 0; }));
    cc->ReleaseCall();

    // A sub-state with nothing to end: nothing is sent.
    peer.events.clear();
    cc->SetSubState(ZV_SIPSUB_TERMINATED);
    EXPECT_EQ(cc->Disconnect(), 0);
    Settle(peer, peer, 100);
    EXPECT_EQ(peer.events.size(), 0u);
}

TEST_F(SIPCallEnd, HangUpOfAnIncomingCallBeforeItsAckWaitsForTheAck)
{
    PlaceCall("", ZV_SIPSUB_OK_SENT);
    cc->SetOutgoing(0);
    cc->SetCallStatus(ZV_CALL_CONNECTING);
    EXPECT_EQ(cc->Disconnect(), 1);
    EXPECT_EQ(cc->GetSubState(), ZV_SIPSUB_BYE_SENT);
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_DISCONNECTING);
}

TEST_F(SIPCallEnd, DisconnectOfAnOfferedCallRepliesToItsInvite)
{
    struct Case {
        int code;
        const char* text;
        int expectStatus;
    } cases[] = {{0, "", 486}, {603, "Decline", 603}, {480, "", 486}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        peer.events.clear();
        // The peer calls us: its INVITE reaches the call as the event handler would hand it over.
        auto request = MakeRequest("INVITE", peer, peer);
        request->PutIE(ZV_IE_SIP_REQUEST_LINE_URI, 0,
                       ("sip:bob@127.0.0.1:" + std::to_string(server->GetSIPPort())).c_str());
        uint32_t peerConn = 0;
        ZV_SIP_NextConnectionId(peer.stack, &peerConn);
        ASSERT_EQ(ZV_SIP_SendMessage(peer.stack, request.get(), "127.0.0.1", server->GetSIPPort(), peerConn), 0);
        // Our server's own handler answers INVITEs 486 while no call layer takes them; here the
        // call answers with its own code instead, from the INVITE as sent.
        {
            ZVAPI::CMutexLock lock(cc->GetChannelMutex());
            cc->RememberInvite(request.get());
            cc->SetCallStatus(ZV_CALL_OFFERED);
            cc->SetSubState(ZV_SIPSUB_INVITE_RINGING_SENT);
            cc->SetEndCode(k.code);
            cc->SetEndDescription(k.text);
        }
        EXPECT_EQ(cc->Disconnect(), 1);
        EXPECT_EQ(cc->GetSubState(), ZV_SIPSUB_FINAL_SENT);
        ASSERT_TRUE(PumpPeer([&] { return peer.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, k.expectStatus) > 0; }));
        cc->SetIdle();
        EXPECT_EQ(cc->GetSubState(), ZV_SIPSUB_IDLE);
    }
}

TEST_F(SIPCallEnd, RemoteTargetFromThePeersContact)
{
    struct Case {
        const char* contact;
        const char* source;       // where the peer's messages come from
        const char* wantContact;  // the remote contact after the update
        const char* wantURI;      // the request URI of in-dialog requests
    } cases[] = {
        {"<sip:bob@192.0.2.1:5070>", "192.0.2.1", "<sip:bob@192.0.2.1:5070>", "sip:bob@192.0.2.1:5070"},
        {"sip:carol@192.0.2.7", "192.0.2.7", "sip:carol@192.0.2.7", "sip:carol@192.0.2.7"},
        {"\"Dan\" <sip:dan@10.0.0.5:5070;transport=udp>", "203.0.113.9", "<sip:dan@203.0.113.9:5080>",
         "sip:dan@203.0.113.9:5080"},
        {"<sip:10.1.1.1>", "203.0.113.9", "<sip:203.0.113.9:5080>", "sip:203.0.113.9:5080"},
        // Refused: the target stays the last good one.
        {"<sip:erin@192.0.2.9", "192.0.2.9", "<sip:203.0.113.9:5080>", "sip:203.0.113.9:5080"},
        {"<sip:>", "192.0.2.9", "<sip:203.0.113.9:5080>", "sip:203.0.113.9:5080"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.contact);
        cc->SetRemoteIP(k.source);
        cc->SetRemotePort(5080);
        cc->UpdateRemoteContact(k.contact);
        EXPECT_STREQ(cc->GetRemoteContact(), k.wantContact);
        char uri[512];
        ASSERT_TRUE(cc->GetInDialogURI(uri, sizeof(uri)));
        EXPECT_STREQ(uri, k.wantURI);
    }
    const std::string huge = "<sip:" + std::string(600, 'f') + "@192.0.2.1>";
    cc->UpdateRemoteContact(huge.c_str());
    EXPECT_STREQ(cc->GetRemoteContact(), "<sip:203.0.113.9:5080>") << "a contact too long to keep whole is refused";
    cc->ResetCallInfo();
    char uri[512];
    EXPECT_FALSE(cc->GetInDialogURI(uri, sizeof(uri))) << "no contact and no host: no URI";
}

TEST_F(SIPCallEnd, DialogPartiesLongerThanTheReportedTextsStayWholeOnTheWire)
{
    PlaceCall("200", ZV_SIPSUB_CONNECTED);
    const std::string longName = "<sip:" + std::string(300, 'a') + "@127.0.0.1:" + std::to_string(server->GetSIPPort()) + ">";
    const std::string to = cc->GetToText();
    cc->SetDialogParties(longName.c_str(), to.c_str());
    cc->SetCallStatus(ZV_CALL_CONNECTED);
    // The pending message is gone: the BYE takes the dialog from the call's own fields.
    cc->FreeIncomingMessage();
    ASSERT_EQ(cc->Disconnect(), 1);
    ASSERT_TRUE(PumpPeer([&] { return Requests(ZV_SIP_METHOD_BYE) > 0; }));
    const TestEvent* bye = peer.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_BYE);
    EXPECT_STREQ(bye->msg->GetIEValue(ZV_IE_SIP_FROM), longName.c_str());
    EXPECT_STREQ(bye->msg->GetIEValue(ZV_IE_SIP_CALLID), invite.msg->GetIEValue(ZV_IE_SIP_CALLID));
    EXPECT_LT(strlen(cc->GetCaller()), 130u);
}

// A 200 and the expiry of the 30 s timer together: the call is connected or cancelled, never
// both. Run under ThreadSanitizer with the suite name's suffix.
class SIPCallTimerThreaded : public SIPCallEnd {};

TEST_F(SIPCallTimerThreaded, AnswerRacingTheTryingTimeout)
{
    int connected = 0, cancelled = 0;
    for (int i = 0; i < 1000; i++) {
        {
            ZVAPI::CMutexLock lock(cc->GetChannelMutex());
            cc->SetCallStatus(ZV_CALL_DIALING);
            cc->SetSubState(ZV_SIPSUB_TRYING_RECEIVED);
            cc->StartCallTimer(5);
        }
        ZVAdvanceTicks(10);
        std::atomic<bool> go{false};
        std::thread timer([&] {
            while (!go.load()) {
            }
            ch->ProcessDSPTimers();
        });
        go.store(true);
        cc->OnAnswered();
        timer.join();
        const int status = cc->GetCallStatus();
        const int sub = cc->GetSubState();
        const bool isConnected = status == ZV_CALL_CONNECTED;
        const bool isCancelling = sub == ZV_SIPSUB_CANCEL_SENT || status == ZV_CALL_IDLE ||
                                  status == ZV_CALL_DISCONNECTING;
        ASSERT_NE(isConnected, isCancelling) << "status " << status << " sub-state " << sub;
        connected += isConnected;
        cancelled += isCancelling;
        cc->ResetCallInfo();
    }
    EXPECT_EQ(connected + cancelled, 1000);
}

}  // namespace
