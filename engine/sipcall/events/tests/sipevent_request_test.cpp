// Requests through the real handler: new INVITEs offered on free channels (486 when none is
// left), requests inside a call by its sub-state (slots called under the channel mutex, the
// sub-state after, what the peer is answered), CANCEL and ACK, and the requests outside calls
// with their answers and what the environment is told.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ZVSIPAccount.h"
#include "ZVSIPGroup.h"
#include "sipevent_fixture.h"

using namespace sipevent_test;

namespace {

using Names = std::vector<std::string>;

// Strings gathered by the hooks below and read by the test bodies; the mutex lets a hook add from
// another thread while a test reads. Nothing empties the list, so it keeps growing for the whole
// run.
struct Received {
    std::mutex mutex;
    std::vector<std::string> items;
    void Add(const std::string& s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        items.push_back(s);
    }
    std::vector<std::string> All()
    {
        // Returns a copy made under the lock, so the caller can walk it while more strings are
        // added.
        std::lock_guard<std::mutex> lock(mutex);
        return items;
    }
};
// Compared as a whole in RequestsOutsideCalls, which works because no other test here installs the
// hooks that fill it.
Received g_received;

void OnPresence(int account, const char* state, const char* type, const char* body)
{
    // One line per call, fields parted by spaces, as in "presence 0 active application/pidf+xml
    // <presence/>"; the tests compare the text exactly.
    g_received.Add("presence " + std::to_string(account) + " " + state + " " + type + " " + body);
}
void OnMessage(int channel, const char* from, const char* to, const char* uri, const char* via, const char* body)
{
    (void)to, (void)uri, (void)via;
    g_received.Add("message " + std::to_string(channel) + " " + from + " " + body);
}
// Static, because the handler is given its address; TearDown withdraws it.
const ZVSIPAPI::ZVSIPRecvHooks kHooks = {OnPresence, OnMessage, nullptr};

// Our answers as they went onto the wire (headers our own parser does not keep show here).
Received g_sent;
void KeepSent(int direction, const char*, uint16_t, const char*, uint16_t, const char* data, int length)
{
    // Only direction 1, our outgoing messages, is kept. The text is built from the given length,
    // not from a terminating null.
    if (direction == 1)
        g_sent.Add(std::string(data, (size_t)length));
}

// Adds to the fixture what these tests share: waiting for a final answer, bringing channel 0 to a
// connected call or back to idle, and sending a request as plain text. Tests note the size of
// peer.events as a mark before an action and then look only at the events after it.
class SIPEventRequests : public EventFixture {
protected:
    void TearDown() override
    {
        // Done here and not at the end of the test, so that the hooks are also removed when an
        // ASSERT leaves the test early.
        ZVSIPAPI::ZVSIPSetRecvHooks(nullptr);
        EventFixture::TearDown();
    }

    // The peer's request of method inside the established call, after the mark: the status our
    // side answered it with (0 when none came).
    int AnswerTo(int method, size_t mark, int ms = 3000)
    {
        const uint64_t start = ZVMonotonicMs();
        while (ZVMonotonicMs() - start < (uint64_t)ms) {
            peer.Pump();
            // Starts again from the mark on each pass, since Pump may have appended several events
            // at once.
            for (size_t i = mark; i < peer.events.size(); i++) {
                const TestEvent& e = peer.events[i];
                // Provisional answers (100, 180) are passed over. The method in the answer's CSeq
                // tells which request it belongs to; sip_MethodCode holds the method number in its
                // top byte, so the shift by 24 gives the value that callers pass in.
                if (e.kind == ZV_EVENT_SIP_MESSAGE_RESPONSE && e.msg && e.msg->GetStatusCode() >= 200 &&
                    (int)(sip_MethodCode(e.msg->GetIEValue(ZV_IE_SIP_CSEQ_METHOD)) >> 24) == method)
                    return e.msg->GetStatusCode();
            }
            ZVSleep(2);
        }
        // Reached only after the full wait, so a caller that expects no answer should pass a short
        // ms, as the rows answered by a slot do with 200.
        return 0;
    }
    // A call from the peer on channel 0, answered 200 and acknowledged: connected at the stack.
    uint32_t Established()
    {
        const uint32_t id = Offer();
        AnswerAndAck(id, "200", ZV_SIPSUB_OK_SENT);
        return id;
    }
    // Ends whatever channel 0 holds, so that the next call finds it free.
    void FreeChannel0()
    {
        ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
        // Recording is off during the reset so that nothing it calls is taken for a slot call of
        // the test; Clear then drops what was recorded before.
        cc[0]->recording = false;
        cc[0]->ResetCallInfo();
        cc[0]->recording = true;
        cc[0]->Clear();
    }
    // Sends a copy of the message as text, past the peer's dialogs; true when the handler
    // processed a request of that method.
    bool PeerSendsRaw(const sip_msg& m)
    {
        // Encoding works on a copy, so the caller's message stays as it was built.
        sip_msg copy;
        copy.Copy(m);
        ZVAPI::CString text;
        if (copy.Encode(text) != 0)
            return false;
        // Counted before sending: the handler may be done with the request before WaitHandled
        // starts looking.
        const size_t mark = CountingHandler::Count();
        if (ZV_SIP_SendText(peer.stack, text.c_str(), (uint32_t)text.GetLength(), "127.0.0.1", server->GetSIPPort()) !=
            0)
            return false;
        return WaitHandled(mark, ZV_EVENT_SIP_MESSAGE_REQUEST, sip_MethodCode(m.GetIEValue(ZV_IE_SIP_REQUEST_LINE_METHOD)));
    }
};

TEST_F(SIPEventRequests, NewInvitesTakeFreeChannelsAndTheRestAreBusy)
{
    size_t mark = peer.events.size();
    const uint32_t first = Offer();
    EXPECT_EQ(cc[0]->Names(), (Names{"OnOffered", "AutoAnswer"}));
    // The first INVITE gets both provisional answers and nothing final: the call stays offered
    // until someone answers it.
    EXPECT_EQ(PeerSaw(mark), (Names{"100", "180"}));
    EXPECT_EQ(cc[0]->GetSubState(), ZV_SIPSUB_INVITE_RINGING_SENT);
    EXPECT_EQ(cc[0]->GetCallStatus(), ZV_CALL_OFFERED);
    EXPECT_EQ((uint32_t)cc[0]->GetCallID(), first);
    for (const SlotCall& c : cc[0]->Calls())
        EXPECT_TRUE(c.locked) << c.name;

    mark = peer.events.size();
    // With channel 0 still offered, this INVITE has to land on channel 1. PeerSends gives the
    // connection id, and 0 means that the request did not get through.
    ASSERT_NE(PeerSends("INVITE"), 0u);
    ASSERT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_RESPONSE, 180));
    EXPECT_EQ(cc[1]->Names(), (Names{"OnOffered", "AutoAnswer"}));
    EXPECT_EQ(cc[1]->GetCallStatus(), ZV_CALL_OFFERED);

    // Every channel taken: busy, and no call control is touched.
    cc[0]->Clear();
    cc[1]->Clear();
    mark = peer.events.size();
    ASSERT_NE(PeerSends("INVITE"), 0u);
    ASSERT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_RESPONSE, 486));
    // The refusal comes alone, with no 100 before it.
    EXPECT_EQ(PeerSaw(mark), (Names{"486"}));
    EXPECT_TRUE(cc[0]->Names().empty());
    EXPECT_TRUE(cc[1]->Names().empty());

    // Max-Forwards used up, or a To tag no call knows: refused before any channel is taken.
    FreeChannel0();
    // Channel 0 is free again, so the refusals below cannot come from a lack of channels: a 486
    // here would mean that the checks ran too late.
    mark = peer.events.size();
    ASSERT_NE(PeerSends("INVITE", 0, [](sip_msg* m) { m->PutIE(ZV_IE_SIP_MAX_FORWARDS, 0, "0"); }), 0u);
    EXPECT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_RESPONSE, 483));
    mark = peer.events.size();
    ASSERT_NE(PeerSends("INVITE", 0, [](sip_msg* m) { m->PutIE(ZV_IE_SIP_TO_TAG, 0, "gone"); }), 0u);
    EXPECT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_RESPONSE, 481));
    EXPECT_TRUE(cc[0]->Names().empty());
    EXPECT_EQ(cc[0]->GetCallStatus(), ZV_CALL_IDLE);
}

TEST_F(SIPEventRequests, RepeatedInviteWhileRingingGetsTryingAgain)
{
    const uint32_t id = Offer();
    cc[0]->Clear();
    // The same INVITE again (same branch, next CSeq): the same dialog, the same connection id.
    auto again = std::make_unique<sip_msg>();
    ASSERT_EQ(again->Copy(*invite), 0);
    // PutIE replaces the copied number: an INVITE with CSeq 1 is repeated with CSeq 2, the branch
    // staying the same.
    again->PutIE(ZV_IE_SIP_CSEQ_NUMBER, 0, std::to_string(atoi(invite->GetIEValue(ZV_IE_SIP_CSEQ_NUMBER)) + 1).c_str());
    const size_t mark = peer.events.size();
    ASSERT_TRUE(PeerSendsRaw(*again));
    // Seen with the id of the first offer, which shows that the stack did not open a second
    // connection for it.
    EXPECT_TRUE(CountingHandler::Seen(0, ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_CODE_INVITE, id));
    ASSERT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_RESPONSE, 100));
    // A lone 100: a second 180 would mean that the INVITE had been offered as a new call.
    EXPECT_EQ(PeerSaw(mark), (Names{"100"}));
    EXPECT_TRUE(cc[0]->Names().empty());
    EXPECT_EQ(cc[0]->GetSubState(), ZV_SIPSUB_INVITE_RINGING_SENT);
}

TEST_F(SIPEventRequests, AckBySubState)
{
    // answer is the status the peer gets for its INVITE, subState what the call is put in before
    // the ACK arrives, slots and after what the ACK must lead to. The last row is an ACK that
    // nothing waits for: no slot, no change.
    struct Row {
        const char* answer;
        int subState;
        Names slots;
        int after;
    } rows[] = {
        {"200", ZV_SIPSUB_OK_SENT, {"ApplyAckSDP", "OnConnAck"}, ZV_SIPSUB_CONNECTED},
        {"486", ZV_SIPSUB_FINAL_SENT, {"OnFinalReplyAcked"}, ZV_SIPSUB_IDLE},
        {"200", ZV_SIPSUB_REINVITE_ANSWERED, {"ApplyAckSDP"}, ZV_SIPSUB_CONNECTED},
        {"200", ZV_SIPSUB_HOLD_ANSWERED, {"ReportHolding(1)"}, ZV_SIPSUB_HELD_BY_PEER},
        {"200", ZV_SIPSUB_RESUME_ANSWERED, {"ApplyAckSDP", "ReportHolding(0)"}, ZV_SIPSUB_CONNECTED},
        {"200", ZV_SIPSUB_CONNECTED, {}, ZV_SIPSUB_CONNECTED},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.subState);
        const uint32_t id = Offer();
        {
            ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
            // The timer runs in every row, but only the OK_SENT row checks that the ACK stopped
            // it.
            cc[0]->StartCallTimer(ZV_SIP_TIMER_ACK_MS);
        }
        AnswerAndAck(id, r.answer, r.subState);
        EXPECT_EQ(cc[0]->Names(), r.slots);
        EXPECT_EQ(cc[0]->GetSubState(), r.after);
        if (r.subState == ZV_SIPSUB_OK_SENT) {
            EXPECT_EQ(cc[0]->GetTimerSubState(), -1) << "the wait for the ACK is over";
            EXPECT_EQ(cc[0]->GetCallStatus(), ZV_CALL_CONNECTED);
        }
        // Each row offers a new call and looks at channel 0, so the channel must be idle before
        // the next one.
        FreeChannel0();
    }

    // A hang-up while our 200 waited for its ACK: the BYE goes when the ACK comes.
    const uint32_t id = Offer();
    size_t mark = peer.events.size();
    {
        ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
        // The set-up calls, Disconnect among them, must not show in the names, which are to hold
        // only what the ACK causes.
        cc[0]->recording = false;
        cc[0]->SetRemoteSIP("127.0.0.1", peer.port);
        EXPECT_EQ(group->SIP_SendResponse(cc[0]->GetInvite(), id, "200", "OK"), 1);
        cc[0]->SetSubState(ZV_SIPSUB_OK_SENT);
        EXPECT_EQ(cc[0]->Disconnect(), 1);
        // The sub-state already says BYE sent, although the BYE itself goes out only once the ACK
        // is in.
        EXPECT_EQ(cc[0]->GetSubState(), ZV_SIPSUB_BYE_SENT);
        cc[0]->recording = true;
        cc[0]->Clear();
    }
    ASSERT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_RESPONSE, 200));
    const TestEvent* ok = PeerLast(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200, mark);
    auto ack = MakeAck(*invite);
    // The tag our side chose in its 200 ties the ACK to that dialog.
    ack->PutIE(ZV_IE_SIP_TO_TAG, 0, ok->msg->GetIEValue(ZV_IE_SIP_TO_TAG));
    mark = peer.events.size();
    ASSERT_EQ(ZV_SIP_SendMessage(peer.stack, ack.get(), nullptr, 0, inviteConnId), 0);
    ASSERT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_BYE));
    EXPECT_EQ(cc[0]->Names(), (Names{"SendByeAfterAck"}));
}

TEST_F(SIPEventRequests, RequestsInsideTheCallBySubState)
{
    // One request inside the call per row. Rows that leave the call standing share it with the
    // next row; subState is set by force, so the rows need no real hold, transfer or refer before
    // them.
    struct Row {
        const char* method;
        int subState;
        Names slots;
        int answer;  // our final answer, 0 when the slot answers (recorded only here)
        bool ends;   // the request ends the call
    } rows[] = {
        {"BYE", ZV_SIPSUB_CONNECTED, {"OnRemoteDisconnected"}, 200, true},
        {"BYE", ZV_SIPSUB_HELD_BY_PEER, {"OnRemoteDisconnected"}, 200, true},
        {"BYE", ZV_SIPSUB_INVITE_RINGING_SENT, {"OnRemoteDisconnected", "ReleaseCall"}, 200, true},
        {"BYE", ZV_SIPSUB_HOLD_SENT, {"OnRemoteDisconnected", "ReleaseCall"}, 200, true},
        {"INVITE", ZV_SIPSUB_CONNECTED, {"OnReInvite"}, 0, false},
        {"INVITE", ZV_SIPSUB_HELD_BY_US, {"OnReInvite"}, 0, false},
        {"INVITE", ZV_SIPSUB_HOLD_SENT, {}, 491, false},
        {"INVITE", ZV_SIPSUB_RESUME_SENT, {}, 491, false},
        {"INVITE", ZV_SIPSUB_TRANSFER_DONE, {}, 500, false},
        {"INVITE", ZV_SIPSUB_REFER_SENT, {"OnReInvite"}, 0, false},
        {"INVITE", ZV_SIPSUB_NOTIFY_OK, {"OnReInvite"}, 0, false},
        {"INFO", ZV_SIPSUB_CONNECTED, {"OnInfoDTMF"}, 200, false},
        {"INFO", ZV_SIPSUB_HELD_BY_US, {"OnInfoDTMF"}, 200, false},
        {"INFO", ZV_SIPSUB_HOLD_SENT, {}, 200, false},
        {"REFER", ZV_SIPSUB_CONNECTED, {"OnRefer"}, 0, false},
        {"REFER", ZV_SIPSUB_HELD_BY_PEER, {"OnRefer"}, 0, false},
        {"REFER", ZV_SIPSUB_INVITE_RINGING_SENT, {}, 403, false},
        {"NOTIFY", ZV_SIPSUB_REFER_SENT, {"OnReferNotify"}, 0, false},
        {"NOTIFY", ZV_SIPSUB_CONNECTED, {}, 481, false},
    };
    ZVSIPSetRawMessageHook(KeepSent);
    // Raw copies are needed for the 500 row, whose Retry-After is looked for in the sent text.
    group->GetStack()->SetRawCopyFlag(true);
    uint32_t id = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.method) + " " + std::to_string(r.subState));
        // An id of 0 means that the last row ended the call, or that this is the first row;
        // otherwise the call goes on.
        if (!id)
            id = Established();
        SetSubState(r.subState);
        const size_t mark = peer.events.size();
        const uint32_t got = PeerSends(r.method, inviteConnId);
        EXPECT_EQ(got, id) << "the call's own connection id";
        EXPECT_EQ(cc[0]->Names(), r.slots);
        for (const SlotCall& c : cc[0]->Calls())
            EXPECT_TRUE(c.locked) << c.name;
        const int method = (int)(sip_MethodCode(r.method) >> 24);
        if (r.answer) {
            EXPECT_EQ(AnswerTo(method, mark), r.answer);
            if (r.answer == 500) {
                bool retry = false;
                // Searches all that was sent so far; the TRANSFER_DONE row is the only one that
                // expects a 500, so an earlier row cannot satisfy it.
                for (const std::string& text : g_sent.All())
                    retry = retry || (text.rfind("SIP/2.0 500", 0) == 0 && text.find("\r\nRetry-After: ") != std::string::npos);
                EXPECT_TRUE(retry) << "500 with Retry-After";
            }
            // Only a refused INVITE needs an ACK; a refused REFER or NOTIFY is finished with its
            // answer.
            if (r.answer >= 300 && method == ZV_SIP_METHOD_INVITE) {
                // The peer acknowledges our refusal, as its transaction would.
                auto ack = std::make_unique<sip_msg>();
                ack->AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "ACK");
                ack->AddIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, OurUri("x").c_str());
                ack->AddIE(ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
                ack->AddIE(ZV_IE_SIP_FROM, 0, ("<" + peer.Uri("ivan") + ">").c_str());
                ack->AddIE(ZV_IE_SIP_TO, 0, ("<" + OurUri("x") + ">").c_str());
                ack->AddIE(ZV_IE_SIP_MAX_FORWARDS, 0, "70");
                const size_t handled = CountingHandler::Count();
                ASSERT_EQ(ZV_SIP_SendMessage(peer.stack, ack.get(), nullptr, 0, inviteConnId), 0);
                // Waits until the ACK is handled, so that it cannot arrive after the next row has
                // set its sub-state and be taken as part of that row.
                EXPECT_TRUE(WaitHandled(handled, ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_CODE_ACK, id));
            }
        } else {
            // The recording slot sends nothing, so any final answer here would come from the
            // handler, and in real use the peer would be answered twice.
            EXPECT_EQ(AnswerTo(method, mark, 200), 0) << "the slot answers";
        }
        if (r.ends) {
            EXPECT_EQ(cc[0]->GetCallStatus(), ZV_CALL_IDLE);
            EXPECT_EQ(cc[0]->GetSubState(), ZV_SIPSUB_IDLE);
            // Makes the next row set up a new call.
            id = 0;
        }
    }
    group->GetStack()->SetRawCopyFlag(false);
    ZVSIPSetRawMessageHook(nullptr);
}

TEST_F(SIPEventRequests, CancelEndsAnOfferedCallOnly)
{
    // Builds the CANCEL of an INVITE: same URI, From, To, Call-ID, CSeq number and Via, with only
    // the method changed. The copied Via carries the branch by which a CANCEL is matched to its
    // INVITE.
    auto cancelOf = [&](const sip_msg& inv) {
        auto m = std::make_unique<sip_msg>();
        m->AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "CANCEL");
        for (uint32_t t : {ZV_IE_SIP_REQUEST_LINE_URI, ZV_IE_SIP_REQUEST_LINE_PROTVERSION, ZV_IE_SIP_FROM,
                           ZV_IE_SIP_FROM_TAG, ZV_IE_SIP_TO, ZV_IE_SIP_CALLID, ZV_IE_SIP_CSEQ_NUMBER,
                           ZV_IE_SIP_MAX_FORWARDS})
            m->CopyIEFrom(inv, t, 0);
        m->AddIE(ZV_IE_SIP_CSEQ_METHOD, 0, "CANCEL");
        m->CopyViaSet(inv);
        return m;
    };
    // peerSaw holds every answer expected: 487 ends the INVITE and 200 answers the CANCEL itself.
    // Once the call is connected the CANCEL comes too late, so only its own 200 is sent and no
    // slot runs.
    struct Row {
        int subState;
        int status;
        Names slots;
        Names peerSaw;
    } rows[] = {
        {ZV_SIPSUB_INVITE_RINGING_SENT, ZV_CALL_OFFERED, {"OnRemoteDisconnected"}, {"487", "200"}},
        {ZV_SIPSUB_INVITE_TRYING_SENT, ZV_CALL_OFFERED, {"OnRemoteDisconnected"}, {"487", "200"}},
        // Offered whatever the sub-state says.
        {ZV_SIPSUB_FINAL_SENT, ZV_CALL_OFFERED, {"OnRemoteDisconnected"}, {"487", "200"}},
        {ZV_SIPSUB_CONNECTED, ZV_CALL_CONNECTED, {}, {"200"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.subState);
        Offer();
        SetSubState(r.subState, r.status);
        const size_t mark = peer.events.size();
        auto cancel = cancelOf(*invite);
        ASSERT_TRUE(PeerSendsRaw(*cancel));
        const int answers = (int)r.peerSaw.size();
        const uint64_t start = ZVMonotonicMs();
        // Stops as soon as the expected number of answers is in, or after 3 seconds, when the
        // comparison below fails and shows what did arrive.
        while ((int)PeerSaw(mark).size() < answers && ZVMonotonicMs() - start < 3000) {
            peer.Pump();
            ZVSleep(2);
        }
        Names saw = PeerSaw(mark);
        // The two answers belong to different transactions, so the test does not fix their order;
        // both lists are sorted before comparing.
        std::sort(saw.begin(), saw.end());
        Names want = r.peerSaw;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(saw, want);
        EXPECT_EQ(cc[0]->Names(), r.slots);
        if (!r.slots.empty()) {
            EXPECT_EQ(cc[0]->GetCallStatus(), ZV_CALL_IDLE);
        }
        FreeChannel0();
    }
}

// Every request but ACK gets a final answer: those for no call are refused 481 (after the Max-
// Forwards check), the ones that need no call are answered.
TEST_F(SIPEventRequests, RequestsOutsideCalls)
{
    ZVSIPAPI::ZVSIPSetRecvHooks(&kHooks);
    ASSERT_NE(server->AddAccount("", "alice", "example.org", "127.0.0.1:9", "", "pw", 3600, 0, 0, 10, 1), nullptr);
    // Gives a function that sets one header. It captures the pointer and not the text, so value
    // must outlive the rows, as the string literals here do.
    auto header = [](uint32_t type, const char* value) {
        return [=](sip_msg* m) { m->PutIE(type, 0, value); };
    };
    // more adjusts the request before it is sent, and null leaves it plain; answer is the final
    // status expected.
    struct Row {
        const char* method;
        std::function<void(sip_msg*)> more;
        int answer;
    } rows[] = {
        {"BYE", nullptr, 481},
        {"CANCEL", nullptr, 481},
        {"REFER", nullptr, 481},
        {"BYE", header(ZV_IE_SIP_MAX_FORWARDS, "0"), 483},
        {"OPTIONS", nullptr, 200},
        {"INFO", nullptr, 200},
        {"FOO", nullptr, 501},
        {"MESSAGE", header(ZV_IE_SIP_MESSAGE_TEXT, "hello"), 200},
        {"NOTIFY",
         [](sip_msg* m) {
             m->PutIE(ZV_IE_SIP_EVENT, 0, "presence");
             // The capital A differs from the account "alice", yet the state must still be
             // reported for account 0.
             m->PutIE(ZV_IE_SIP_TO, 0, "<sip:Alice@example.org>");
             m->PutIE(ZV_IE_SIP_SUBSCRIPTION_STATE, 0, "active");
             m->PutIE(ZV_IE_SIP_CONTENT_TYPE, 0, "application/pidf+xml");
             m->PutIE(ZV_IE_SIP_XML_BODY, 0, "<presence/>");
         },
         200},
        // A message summary without its content type is answered, not reported.
        {"NOTIFY", header(ZV_IE_SIP_EVENT, "message-summary"), 200},
        {"NOTIFY",
         [](sip_msg* m) {
             m->PutIE(ZV_IE_SIP_EVENT, 0, "message-summary");
             m->PutIE(ZV_IE_SIP_CONTENT_TYPE, 0, "application/simple-message-summary");
             m->PutIE(ZV_IE_SIMPLE_MSG_SUM_MSG_WAITING, 0, "yes");
             m->PutIE(ZV_IE_SIMPLE_MSG_SUM_VOICE_MSG, 0, "1/2");
         },
         200},
        // The registrar's requests: no proxy site serves any domain yet.
        {"REGISTER", nullptr, 406},
        {"REGISTER", header(ZV_IE_SIP_TO, "<sip:example.org>"), 400},
        {"SUBSCRIBE", header(ZV_IE_SIP_EXPIRES, "60"), 406},
        // An expiry beyond an int is a long one, not a wrapped negative that reads as none.
        {"SUBSCRIBE", header(ZV_IE_SIP_EXPIRES, "4294967295"), 406},
        {"SUBSCRIBE", nullptr, 400},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.method);
        const size_t mark = peer.events.size();
        // Connection id 0 sends the request outside any call.
        ASSERT_NE(PeerSends(r.method, 0, r.more), 0u);
        // Both the row's method and the CSeq of the answer go through sip_MethodCode, so the match
        // also holds for the unknown FOO.
        EXPECT_EQ(AnswerTo((int)(sip_MethodCode(r.method) >> 24), mark), r.answer);
    }
    // In the order of the rows. The channel is -1 because the MESSAGE belongs to no call, and the
    // message summaries do not come through these hooks.
    EXPECT_EQ(g_received.All(),
              (Names{"message -1 <" + peer.Uri("ivan") + "> hello",
                     "presence 0 active application/pidf+xml <presence/>"}));
    // The summary with its content type is passed on as a line; MsgAccount is empty because the
    // request named no account.
    EXPECT_EQ(lines.Last("NotifySMS"), "NotifySMS MsgWaiting yes|MsgAccount |VoiceMsg 1/2\n");
    EXPECT_TRUE(cc[0]->Names().empty());
    EXPECT_TRUE(cc[1]->Names().empty());
}

}  // namespace
