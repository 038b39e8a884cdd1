// Two stack instances on loopback exchanging calls through the transports, the parser and the
// dialog table: matching, absorption of retransmissions, resends after lost datagrams, time-outs
// and the removal of old records, with time moved by the tick offset.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "sip_stack_test_util.h"

namespace {

// Holds a caller, a, and a callee, b, and drives one call between them. Invite() must come first,
// because it sets the messages and connection ids that Answer() and Ack() rely on. Each helper
// sends from one stack, then pumps both until the other side's application has the event. Tests
// that need time to pass move the tick offset and then call Check() on the stack whose timers
// should act, so one side's timers can be tried while the other's stay still.
class SipDialogThreaded : public StackClockTest {
protected:
    // A calls B: INVITE sent by A, seen by B's application. Returns B's event.
    const TestEvent* Invite()
    {
        invite = MakeRequest("INVITE", a, b);
        aConn = a.stack->NextConnectionId();
        EXPECT_EQ(ZV_SIP_SendMessage(a.stack, invite.get(), nullptr, 0, aConn), 0);
        EXPECT_TRUE(PumpUntil(a, b, [&] { return b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE) > 0; }));
        // This is null when the INVITE never arrived. In that case bConn and bInvite keep their
        // old values, so callers test the result before going on.
        const TestEvent* e = b.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE);
        if (e) {
            bConn = e->conn_id;
            bInvite = e->msg;
        }
        return e;
    }
    // B answers with code; A's application sees it.
    void Answer(const char* code, const char* reason, const sip_msg* request = nullptr, uint32_t conn = 0)
    {
        // Without a request the answer is built from bInvite, and a conn of 0 means bConn, so a
        // plain Answer("200", "OK") answers the first INVITE.
        auto r = MakeResponse(request ? *request : *bInvite, code, reason, ("<" + b.Uri("bob") + ">").c_str());
        const int status = atoi(code);
        // Counting before the send lets a later answer with the same code be told from an earlier
        // one. With one 200 already seen, the wait ends only when the count reaches 2.
        const int before = a.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, status);
        ASSERT_EQ(ZV_SIP_SendMessage(b.stack, r.get(), nullptr, 0, conn ? conn : bConn), 0);
        ASSERT_TRUE(PumpUntil(a, b, [&] { return a.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, status) > before; }));
    }
    // A acknowledges; B's application sees the ACK.
    void Ack()
    {
        auto ack = MakeAck(*invite);
        const int before = b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_ACK);
        ASSERT_EQ(ZV_SIP_SendMessage(a.stack, ack.get(), nullptr, 0, aConn), 0);
        ackSent = std::move(ack);
        ASSERT_TRUE(PumpUntil(a, b, [&] { return b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_ACK) > before; }));
    }
    // A failed ASSERT leaves only the helper it stands in, not the calling test. The test then
    // goes on and fails at its own checks.
    void Connect()
    {
        ASSERT_NE(Invite(), nullptr);
        Answer("180", "Ringing");
        Answer("200", "OK");
        Ack();
    }

    TestStack a, b;
    // invite stays alive after the send because tests send the same object again through Resend()
    // and build ACKs, CANCELs and BYEs from its headers.
    std::unique_ptr<sip_msg> invite, ackSent;
    std::shared_ptr<sip_msg> bInvite;
    // The two stacks number the same call independently, so an event on A is compared with aConn
    // and one on B with bConn.
    uint32_t aConn = 0, bConn = 0;
};

// Follows one call from INVITE to BYE. Headers are compared on the receiving side, so what is
// checked has really passed through encoding, the socket and the parser.
TEST_F(SipDialogThreaded, CallIsSetUpMatchedAndEndedOnBothSides)
{
    Connect();
    // The stack filled in what call control leaves out.
    const sip_msg& got = *bInvite;
    EXPECT_STRNE(got.GetIEValue(ZV_IE_SIP_CALLID), "");
    EXPECT_STRNE(got.GetIEValue(ZV_IE_SIP_FROM_TAG), "");
    // z9hG4bK is the prefix RFC 3261 demands of a branch that is unique to its transaction. Only
    // these 7 characters are compared, as the rest varies.
    EXPECT_EQ(strncmp(got.GetIEValue(ZV_IE_SIP_VIA_BRANCH, 0), "z9hG4bK", 7), 0);
    const uint32_t cseq = sip_CSeqNumber(got);
    // The first CSeq number isn't fixed. It must lie between 1001 and 9001, and later checks
    // compare against the value found here.
    EXPECT_GE(cseq, 1001u);
    EXPECT_LE(cseq, 9001u);
    EXPECT_STREQ(got.GetIEValue(ZV_IE_SIP_CSEQ_METHOD), "INVITE");

    // Responses carry the INVITE's Call-ID, Via, CSeq and B's tag, the same in 180 and 200.
    const TestEvent* ok = a.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200);
    const TestEvent* ringing = a.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 180);
    // Both events are tested before the first is dereferenced, since Last() yields null when
    // nothing matches.
    ASSERT_TRUE(ok && ringing);
    EXPECT_EQ(ok->conn_id, aConn);
    EXPECT_EQ(ringing->conn_id, aConn);
    EXPECT_STREQ(ok->msg->GetIEValue(ZV_IE_SIP_CALLID), got.GetIEValue(ZV_IE_SIP_CALLID));
    EXPECT_STREQ(ok->msg->GetIEValue(ZV_IE_SIP_VIA_BRANCH, 0), got.GetIEValue(ZV_IE_SIP_VIA_BRANCH, 0));
    EXPECT_EQ(sip_CSeqNumber(*ok->msg), cseq);
    EXPECT_STREQ(ok->msg->GetIEValue(ZV_IE_SIP_CSEQ_METHOD), "INVITE");
    EXPECT_STRNE(ok->msg->GetIEValue(ZV_IE_SIP_TO_TAG), "");
    EXPECT_STREQ(ok->msg->GetIEValue(ZV_IE_SIP_TO_TAG), ringing->msg->GetIEValue(ZV_IE_SIP_TO_TAG));

    // The ACK of the 2xx: same CSeq number, a branch of its own, sent to B's Contact.
    const TestEvent* ack = b.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_ACK);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->conn_id, bConn);
    EXPECT_EQ(sip_CSeqNumber(*ack->msg), cseq);
    EXPECT_STREQ(ack->msg->GetIEValue(ZV_IE_SIP_CSEQ_METHOD), "ACK");
    EXPECT_STRNE(ack->msg->GetIEValue(ZV_IE_SIP_VIA_BRANCH, 0), got.GetIEValue(ZV_IE_SIP_VIA_BRANCH, 0));
    EXPECT_STREQ(ack->msg->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI), b.Uri("bob").c_str());
    EXPECT_NE(a.stack->GetDialogs().Describe().find("CONNECTED"), std::string::npos);
    EXPECT_NE(b.stack->GetDialogs().Describe().find("CONNECTED"), std::string::npos);

    // B hangs up: its BYE goes to A's Contact with the dialog's tags and a higher CSeq of B's own.
    auto bye = std::make_unique<sip_msg>();
    bye->AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "BYE");
    bye->AddIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:alice@192.0.2.1");  // stale: the dialog knows better
    bye->AddIE(ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
    bye->AddIE(ZV_IE_SIP_VIA_ADDRESS, 0, b.Addr().c_str());
    // Only From and To are given, with no tags, Call-ID or CSeq. The stack has to take those from
    // the dialog bConn names, or A couldn't match the BYE to aConn below.
    bye->CopyIEFrom(got, ZV_IE_SIP_FROM, 0);
    bye->CopyIEFrom(got, ZV_IE_SIP_TO, 0);
    ASSERT_EQ(ZV_SIP_SendMessage(b.stack, bye.get(), nullptr, 0, bConn), 0);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return a.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_BYE) == 1; }));
    const TestEvent* gotBye = a.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_BYE);
    EXPECT_EQ(gotBye->conn_id, aConn);
    EXPECT_STREQ(gotBye->msg->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI), a.Uri("alice").c_str());
    auto byeOk = MakeResponse(*gotBye->msg, "200", "OK");
    ASSERT_EQ(ZV_SIP_SendMessage(a.stack, byeOk.get(), nullptr, 0, aConn), 0);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return b.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200) == 1; }));
    EXPECT_STREQ(b.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200)->msg->GetIEValue(ZV_IE_SIP_CSEQ_METHOD), "BYE");
    // Both records are gone without any Check(): A's ends when it answers the BYE, B's when that
    // answer arrives.
    EXPECT_EQ(a.stack->GetDialogs().GetCount(), 0u);
    EXPECT_EQ(b.stack->GetDialogs().GetCount(), 0u);
}

TEST_F(SipDialogThreaded, RetransmittedInviteIsAbsorbedAndAnsweredAgain)
{
    ASSERT_NE(Invite(), nullptr);
    // One 100 per transaction: the second is not sent and still counts as done.
    auto trying = MakeResponse(*bInvite, "100", "Trying");
    ASSERT_EQ(ZV_SIP_SendMessage(b.stack, trying.get(), nullptr, 0, bConn), 0);
    trying = MakeResponse(*bInvite, "100", "Trying");
    ASSERT_EQ(ZV_SIP_SendMessage(b.stack, trying.get(), nullptr, 0, bConn), 0);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return a.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 100) == 1; }));
    // A 100 carries no To tag, unlike the 180 and 200, because it doesn't set up a dialog.
    EXPECT_STREQ(a.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 100)->msg->GetIEValue(ZV_IE_SIP_TO_TAG), "");
    // received also counts messages the stack absorbs. From zero it reaches 1 with the 180, 2 with
    // the repeated 180, 3 with the 486 and 4 with the repeated 486.
    a.received = 0;
    Answer("180", "Ringing");
    // The INVITE arrives again (A's retransmission as the check would send it).
    ASSERT_EQ(a.stack->Resend(invite.get()), 0);
    // A repeated 180 does reach A's application, so the event count itself goes to 2. Repeats of a
    // final answer are swallowed, which is why the later wait looks at received instead.
    ASSERT_TRUE(PumpUntil(a, b, [&] { return a.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 180) == 2; }));
    Settle(a, b);
    EXPECT_EQ(b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE), 1);
    // Two INVITEs arrived but the application saw one, which proves that the second was absorbed
    // and not lost.
    EXPECT_EQ(b.received, 2);

    // After the final answer too, for as long as the peer may retransmit.
    Answer("486", "Busy Here");
    // B must still know the transaction 20 s after the 486. This test doesn't run b.Check(), so
    // the second 486 comes from the repeated INVITE and not from B's resend timer.
    ZVAdvanceTicks(20000);
    ASSERT_EQ(a.stack->Resend(invite.get()), 0);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return a.received >= 4; }));
    EXPECT_EQ(b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE), 1);
    // The repeat is answered with the latest response. Another 100 here would mean that B had gone
    // back to an earlier one.
    EXPECT_EQ(a.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 100), 1);
}

// Until the 200 is acknowledged a repeated INVITE gets it again; after the ACK a repeat is only
// absorbed (RFC 6026), and the 200's text is not kept for it.
TEST_F(SipDialogThreaded, RepeatedInviteIsAnsweredUntilItsOkIsAcknowledgedThenOnlyAbsorbed)
{
    ASSERT_NE(Invite(), nullptr);
    Answer("200", "OK");
    Settle(a, b);
    // Settle() lets traffic still under way finish first, so that the count is a firm base and the
    // repeat accounts for exactly one more send.
    const uint64_t answered = b.stack->GetSentCount();
    ASSERT_EQ(a.stack->Resend(invite.get()), 0);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return b.stack->GetSentCount() == answered + 1; }));
    Ack();
    Settle(a, b);
    const uint64_t acked = b.stack->GetSentCount();
    ASSERT_EQ(a.stack->Resend(invite.get()), 0);
    // An OPTIONS behind the repeat: once B's application has it, the repeat was handled.
    auto options = MakeRequest("OPTIONS", a, b);
    ASSERT_EQ(ZV_SIP_SendMessage(a.stack, options.get(), nullptr, 0, a.stack->NextConnectionId()), 0);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_OPTIONS) == 1; }));
    // B's application leaves the OPTIONS unanswered, so any rise in the count could only come from
    // the repeated INVITE.
    EXPECT_EQ(b.stack->GetSentCount(), acked);
    EXPECT_EQ(b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE), 1);
    EXPECT_EQ(b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_ACK), 1);
}

// Exercises the time for which an answer outside a call is kept. It runs from the answer itself,
// and a repeat in between doesn't extend it.
TEST_F(SipDialogThreaded, RetransmittedNonInviteAfterItsAnswerIsAbsorbedFor32Seconds)
{
    auto options = MakeRequest("OPTIONS", a, b);
    const uint32_t conn = a.stack->NextConnectionId();
    ASSERT_EQ(ZV_SIP_SendMessage(a.stack, options.get(), nullptr, 0, conn), 0);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_OPTIONS) == 1; }));
    const TestEvent* got = b.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_OPTIONS);
    auto ok = MakeResponse(*got->msg, "200", "OK");
    ASSERT_EQ(ZV_SIP_SendMessage(b.stack, ok.get(), nullptr, 0, got->conn_id), 0);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return a.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200) == 1; }));
    // The request no longer counts as a dialog once it is answered. The answer needed for repeats
    // is therefore kept apart from this count.
    EXPECT_EQ(b.stack->GetDialogs().GetCount(), 0u);

    // Our 200 was lost as far as A knows: its OPTIONS comes again and gets the same 200.
    ZVAdvanceTicks(30000);
    // At 30 s the check must not yet throw the kept answer away, because 32 s have not passed.
    b.Check();
    ASSERT_EQ(a.stack->Resend(options.get()), 0);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return a.received == 2; }));
    EXPECT_EQ(b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_OPTIONS), 1);

    // Long after, the same text is a new request for the application.
    ZVAdvanceTicks(3000);
    // 33 s have now passed since the answer but only 3 s since the last repeat. The request counts
    // as new, so the repeat did not restart the period.
    b.Check();
    ASSERT_EQ(a.stack->Resend(options.get()), 0);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_OPTIONS) == 2; }));
}

// Walks an unanswered INVITE through its schedule: resends due at 3 s and 6 s, and the report at 7
// s. Only A's Check() is run, since all the timers at work are A's.
TEST_F(SipDialogThreaded, LostInviteIsResentWhenDueAndReportedAfterSixSeconds)
{
    DropRule rule;
    rule.start = "INVITE";
    // One matching datagram is dropped, the first INVITE. The resends after it get through.
    rule.left = 1;
    a.stack->SetSendFilter(DropByStart, &rule);
    invite = MakeRequest("INVITE", a, b);
    aConn = a.stack->NextConnectionId();
    ASSERT_EQ(ZV_SIP_SendMessage(a.stack, invite.get(), nullptr, 0, aConn), 0);
    // Time is moved only after the loss is certain. The counter is atomic and is polled until the
    // filter has seen the datagram.
    ASSERT_TRUE(PumpUntil(a, b, [&] { return rule.dropped.load() == 1; }));
    ZVAdvanceTicks(2000);
    a.Check();
    Settle(a, b);
    EXPECT_EQ(b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE), 0);
    // The check runs late (4.5 s): the resend due at 3 s is not missed.
    ZVAdvanceTicks(2500);
    a.Check();
    ASSERT_TRUE(PumpUntil(a, b, [&] { return b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE) == 1; }));

    // Nobody answers: resent again at 6 s, reported at 7 s with the INVITE.
    ZVAdvanceTicks(1600);
    // The clock now stands at 4.5 + 1.6 = 6.1 s. The second resend is due at 6 s even though the
    // first went out late, so the schedule counts from the original send and not from the last
    // resend.
    a.Check();
    // B receives the INVITE a second time and absorbs it, so received rises to 2 while the
    // application's count stays at 1.
    ASSERT_TRUE(PumpUntil(a, b, [&] { return b.received == 2; }));
    EXPECT_EQ(b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE), 1);
    EXPECT_EQ(a.Count(ZV_EVENT_SIP_ERROR_NO_RESPONSE_FROM_REMOTE), 0);
    // This brings the clock to 7.1 s, past the limit. The report hands back the INVITE itself and
    // the connection id, and the record is removed with it.
    ZVAdvanceTicks(1000);
    a.Check();
    const TestEvent* timeout = a.Last(ZV_EVENT_SIP_ERROR_NO_RESPONSE_FROM_REMOTE);
    ASSERT_NE(timeout, nullptr);
    EXPECT_EQ(timeout->conn_id, aConn);
    EXPECT_EQ(timeout->code, 0u);
    ASSERT_TRUE(timeout->msg);
    EXPECT_TRUE(timeout->msg->IsInvite());
    EXPECT_EQ(a.stack->GetDialogs().GetCount(), 0u);
}

// A provisional answer stops the resends and replaces the short limit with a long one. 18 steps of
// 10 s reach exactly 180 s, which is still within the limit, and one more second passes it.
TEST_F(SipDialogThreaded, RingingInviteIsNotResentAndTimesOutAfter180Seconds)
{
    ASSERT_NE(Invite(), nullptr);
    Answer("180", "Ringing");
    const uint64_t sent = a.stack->GetSentCount();
    for (int i = 0; i < 18; i++) {
        ZVAdvanceTicks(10000);
        a.Check();
    }
    Settle(a, b);
    // An unchanged count shows that no INVITE went out during the whole wait, even though A was
    // checked 18 times.
    EXPECT_EQ(a.stack->GetSentCount(), sent);
    EXPECT_EQ(a.Count(ZV_EVENT_SIP_ERROR_NO_RESPONSE_FROM_REMOTE), 0);
    ZVAdvanceTicks(1000);
    a.Check();
    EXPECT_EQ(a.Count(ZV_EVENT_SIP_ERROR_NO_RESPONSE_FROM_REMOTE), 1);
}

// Here the ACK is lost, not the 200. B can't tell the difference, so it resends the 200 and A's
// stack has to repeat the ACK without its application's help.
TEST_F(SipDialogThreaded, LostAckMakesTheOkComeAgainAndTheStackAcksItAgain)
{
    ASSERT_NE(Invite(), nullptr);
    Answer("200", "OK");
    DropRule rule;
    rule.start = "ACK";
    rule.left = 1;
    a.stack->SetSendFilter(DropByStart, &rule);
    auto ack = MakeAck(*invite);
    // The helper Ack() can't be used, because it waits until B has the ACK and this one is dropped
    // on the way out.
    ASSERT_EQ(ZV_SIP_SendMessage(a.stack, ack.get(), nullptr, 0, aConn), 0);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return rule.dropped.load() == 1; }));

    // B resends its 200 at 3 s; A's stack answers it with the same ACK, A's application sees no
    // second 200.
    ZVAdvanceTicks(3000);
    b.Check();
    ASSERT_TRUE(PumpUntil(a, b, [&] { return b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_ACK) == 1; }));
    EXPECT_EQ(a.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200), 1);
    // Two 200s arrived at A but only one became an event, so the second was answered inside the
    // stack.
    EXPECT_EQ(a.received, 2);
    // The clock reaches 10 s in total. An unacknowledged 200 is reported at 9 s, so no error here
    // proves that the repeated ACK stopped that timer.
    ZVAdvanceTicks(7000);
    b.Check();
    a.Check();
    EXPECT_EQ(b.Count(ZV_EVENT_SIP_ERROR_INVITE_NO_FINAL_RESPONSE_FROM_REMOTE), 0);
    EXPECT_NE(b.stack->GetDialogs().Describe().find("CONNECTED"), std::string::npos);
}

// B's side of a missing ACK. Stepping one second at a time gives each resend a check of its own,
// and the original plus two resends make the 3 messages A receives.
TEST_F(SipDialogThreaded, UnacknowledgedOkIsResentTwiceThenReported)
{
    ASSERT_NE(Invite(), nullptr);
    Answer("200", "OK");
    for (int s = 1; s <= 8; s++) {
        ZVAdvanceTicks(1000);
        b.Check();
    }
    ASSERT_TRUE(PumpUntil(a, b, [&] { return a.received == 3; }));
    EXPECT_EQ(a.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200), 1);  // repeats of the same answer
    EXPECT_EQ(b.Count(ZV_EVENT_SIP_ERROR_INVITE_NO_FINAL_RESPONSE_FROM_REMOTE), 0);
    // The ninth second passes the limit. B reports the error on the call's connection id and drops
    // its record.
    ZVAdvanceTicks(1000);
    b.Check();
    a.Check();
    const TestEvent* e = b.Last(ZV_EVENT_SIP_ERROR_INVITE_NO_FINAL_RESPONSE_FROM_REMOTE);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->conn_id, bConn);
    EXPECT_EQ(b.stack->GetDialogs().GetCount(), 0u);
    // A's application never acknowledged either.
    EXPECT_EQ(a.Count(ZV_EVENT_SIP_ERROR_INVITE_NO_FINAL_RESPONSE_FROM_APP), 1);
}

// The ACK of a refusal belongs to the INVITE's own transaction, so it must reuse the INVITE's
// branch. The ACK of a 2xx has a branch of its own.
TEST_F(SipDialogThreaded, RejectedInviteIsAckedOnItsOwnBranchAndAgainWhenTheAnswerRepeats)
{
    ASSERT_NE(Invite(), nullptr);
    Answer("486", "Busy Here");
    DropRule rule;
    rule.start = "ACK";
    rule.left = 1;
    a.stack->SetSendFilter(DropByStart, &rule);
    auto ack = MakeAck(*invite);
    ASSERT_EQ(ZV_SIP_SendMessage(a.stack, ack.get(), nullptr, 0, aConn), 0);
    // A's record ends as soon as the ACK is sent, even though the filter drops it. The repeated
    // 486 below must still be acknowledged, so the ACK is remembered outside the dialog count.
    EXPECT_EQ(a.stack->GetDialogs().GetCount(), 0u);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return rule.dropped.load() == 1; }));
    ZVAdvanceTicks(3000);
    b.Check();
    ASSERT_TRUE(PumpUntil(a, b, [&] { return b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_ACK) == 1; }));
    const TestEvent* got = b.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_ACK);
    EXPECT_STREQ(got->msg->GetIEValue(ZV_IE_SIP_VIA_BRANCH, 0), bInvite->GetIEValue(ZV_IE_SIP_VIA_BRANCH, 0));
    // The repeated ACK must carry the To tag of the 486, the only place where A could have learned
    // it.
    EXPECT_STREQ(got->msg->GetIEValue(ZV_IE_SIP_TO_TAG), a.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 486)->msg->GetIEValue(ZV_IE_SIP_TO_TAG));
    EXPECT_EQ(a.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 486), 1);
    EXPECT_EQ(b.stack->GetDialogs().GetCount(), 0u);
}

TEST_F(SipDialogThreaded, CancelAfterTheFinalAnswerIsAnsweredByTheStackAlone)
{
    ASSERT_NE(Invite(), nullptr);
    Answer("200", "OK");
    // The description holds the dialog's state as text. It is compared below only up to " age=",
    // because the age may differ between the two calls.
    const std::string before = b.stack->GetDialogs().Describe();
    // The CANCEL crossed the 200 on the wire: it names the INVITE's branch and CSeq.
    auto cancel = std::make_unique<sip_msg>();
    cancel->AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "CANCEL");
    cancel->CopyIEFrom(*invite, ZV_IE_SIP_REQUEST_LINE_URI, 0);
    cancel->AddIE(ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
    cancel->CopyIEFrom(*invite, ZV_IE_SIP_FROM, 0);
    cancel->CopyIEFrom(*invite, ZV_IE_SIP_FROM_TAG, 0);
    cancel->CopyIEFrom(*invite, ZV_IE_SIP_TO, 0);
    cancel->CopyIEFrom(*invite, ZV_IE_SIP_CALLID, 0);
    // The CSeq number is copied but not the method, which would be INVITE. The stack fills in
    // CANCEL, as the answer's CSeq shows below.
    cancel->CopyIEFrom(*invite, ZV_IE_SIP_CSEQ_NUMBER, 0);
    cancel->CopyViaSet(*invite);
    ASSERT_EQ(ZV_SIP_SendMessage(a.stack, cancel.get(), nullptr, 0, a.stack->NextConnectionId()), 0);
    // The second 200 is the one for the CANCEL. The first answered the INVITE, so the wait is for
    // a count of 2.
    ASSERT_TRUE(PumpUntil(a, b, [&] { return a.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200) == 2; }));
    const TestEvent* ok = a.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200);
    EXPECT_STREQ(ok->msg->GetIEValue(ZV_IE_SIP_CSEQ_METHOD), "CANCEL");
    EXPECT_EQ(b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_CANCEL), 0);
    EXPECT_EQ(b.stack->GetDialogs().Describe().substr(0, before.find(" age=")), before.substr(0, before.find(" age=")));
    // The call goes on.
    Ack();
    EXPECT_NE(b.stack->GetDialogs().Describe().find("CONNECTED"), std::string::npos);
}

TEST_F(SipDialogThreaded, ResponsesCarryTheViaAndCSeqOfTheRequestTheyAnswer)
{
    // Cancelled while ringing: B answers the CANCEL and then the INVITE, each with its own CSeq.
    ASSERT_NE(Invite(), nullptr);
    Answer("180", "Ringing");
    auto cancel = std::make_unique<sip_msg>();
    cancel->AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "CANCEL");
    cancel->CopyIEFrom(*invite, ZV_IE_SIP_REQUEST_LINE_URI, 0);
    cancel->AddIE(ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
    cancel->CopyIEFrom(*invite, ZV_IE_SIP_FROM, 0);
    // No Call-ID, tags or CSeq are copied here. ZV_SIP_SendInDialog gets aConn as its last
    // argument and takes them from that dialog.
    cancel->CopyIEFrom(*invite, ZV_IE_SIP_TO, 0);
    cancel->CopyViaSet(*invite);
    // From this send on A's dialog goes by newConn. The later answers and the closing ACK use it,
    // while B keeps bConn throughout.
    const uint32_t newConn = a.stack->NextConnectionId();
    ASSERT_EQ(ZV_SIP_SendInDialog(a.stack, cancel.get(), nullptr, 0, newConn, aConn), 0);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_CANCEL) == 1; }));
    const TestEvent* gotCancel = b.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_CANCEL);
    EXPECT_EQ(gotCancel->conn_id, bConn);
    // An answer with SDP to a CANCEL is refused.
    auto withSdp = MakeResponse(*gotCancel->msg, "200", "OK");
    // One SDP element is enough to make the message count as carrying SDP. The refusal has a code
    // of its own, so call control can tell it from a plain failure of -1.
    withSdp->AddIE(ZV_IE_SDP_VERSION, 0, "0");
    EXPECT_EQ(ZV_SIP_SendMessage(b.stack, withSdp.get(), nullptr, 0, bConn), ZV_SIP_REFUSED_CANCELLED_ANSWER);
    aConn = newConn;
    Answer("200", "OK", gotCancel->msg.get());
    EXPECT_STREQ(a.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200)->msg->GetIEValue(ZV_IE_SIP_CSEQ_METHOD), "CANCEL");
    EXPECT_EQ(a.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200)->conn_id, newConn);
    // This answer is built from the CANCEL too, yet it must go out with the INVITE's CSeq. The
    // stack chooses by what is being answered: the 200 closes the CANCEL and the 487 closes the
    // INVITE.
    Answer("487", "Request Terminated", gotCancel->msg.get());
    const TestEvent* terminated = a.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 487);
    EXPECT_STREQ(terminated->msg->GetIEValue(ZV_IE_SIP_CSEQ_METHOD), "INVITE");
    EXPECT_EQ(sip_CSeqNumber(*terminated->msg), sip_CSeqNumber(*bInvite));
    auto ack = MakeAck(*invite);
    ASSERT_EQ(ZV_SIP_SendMessage(a.stack, ack.get(), nullptr, 0, newConn), 0);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_ACK) == 1; }));
    EXPECT_EQ(a.stack->GetDialogs().GetCount(), 0u);
    EXPECT_EQ(b.stack->GetDialogs().GetCount(), 0u);
}

// Two transactions are open in one dialog at once, one from each side. Answers must be matched to
// their own request and not to the latest one.
TEST_F(SipDialogThreaded, OverlappingRequestsInACallAreAnsweredEachWithItsOwnHeaders)
{
    Connect();
    auto reinvite = MakeRequest("INVITE", a, b);
    // Sending on aConn makes this INVITE part of the existing call. The stack then gives it the
    // next CSeq number and a new branch instead of starting a second dialog.
    ASSERT_EQ(ZV_SIP_SendMessage(a.stack, reinvite.get(), nullptr, 0, aConn), 0);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE) == 2; }));
    // The shared pointer is kept because more events follow before the re-INVITE is answered.
    std::shared_ptr<sip_msg> gotReinvite = b.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE)->msg;
    EXPECT_EQ(b.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE)->conn_id, bConn);
    EXPECT_EQ(sip_CSeqNumber(*gotReinvite), sip_CSeqNumber(*bInvite) + 1);
    EXPECT_STRNE(gotReinvite->GetIEValue(ZV_IE_SIP_VIA_BRANCH, 0), bInvite->GetIEValue(ZV_IE_SIP_VIA_BRANCH, 0));

    // While A's re-INVITE is open, B sends an INFO of its own.
    auto info = MakeRequest("INFO", b, a);
    ASSERT_EQ(ZV_SIP_SendMessage(b.stack, info.get(), nullptr, 0, bConn), 0);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return a.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INFO) == 1; }));
    const TestEvent* gotInfo = a.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INFO);
    EXPECT_EQ(gotInfo->conn_id, aConn);

    // B answers the re-INVITE, A answers the INFO: each response carries its own request's CSeq.
    Answer("200", "OK", gotReinvite.get());
    EXPECT_EQ(sip_CSeqNumber(*a.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200)->msg), sip_CSeqNumber(*gotReinvite));
    auto infoOk = MakeResponse(*gotInfo->msg, "200", "OK");
    ASSERT_EQ(ZV_SIP_SendMessage(a.stack, infoOk.get(), nullptr, 0, aConn), 0);
    // B has sent no other request, so its first 200 can only be the one for the INFO.
    ASSERT_TRUE(PumpUntil(a, b, [&] { return b.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200) == 1; }));
    const TestEvent* gotInfoOk = b.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200);
    EXPECT_STREQ(gotInfoOk->msg->GetIEValue(ZV_IE_SIP_CSEQ_METHOD), "INFO");
    EXPECT_EQ(sip_CSeqNumber(*gotInfoOk->msg), sip_CSeqNumber(*gotInfo->msg));
}

// An idle call must outlive every clean-up of old records. Seven hourly steps make 25,200,000 ms,
// and both sides are checked after each one so that a limit in between would be noticed.
TEST_F(SipDialogThreaded, CallLongerThanSixHoursKeepsItsDialog)
{
    Connect();
    for (int h = 0; h < 7; h++) {
        ZVAdvanceTicks(3600u * 1000u);
        a.Check();
        b.Check();
    }
    EXPECT_EQ(a.stack->GetDialogs().GetCount(), 1u);
    EXPECT_EQ(b.stack->GetDialogs().GetCount(), 1u);
    auto bye = std::make_unique<sip_msg>();
    bye->AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "BYE");
    bye->CopyIEFrom(*invite, ZV_IE_SIP_REQUEST_LINE_URI, 0);
    bye->AddIE(ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
    bye->AddIE(ZV_IE_SIP_VIA_ADDRESS, 0, a.Addr().c_str());
    bye->CopyIEFrom(*invite, ZV_IE_SIP_FROM, 0);
    bye->CopyIEFrom(*invite, ZV_IE_SIP_TO, 0);
    ASSERT_EQ(ZV_SIP_SendMessage(a.stack, bye.get(), nullptr, 0, aConn), 0);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_BYE) == 1; }));
    // Arriving on bConn shows that B still has the working dialog, not just a record that is
    // counted.
    EXPECT_EQ(b.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_BYE)->conn_id, bConn);
}

// The 200 of a re-INVITE must be guarded by the same resend timer as the first one, even though
// the dialog is already connected.
TEST_F(SipDialogThreaded, AnswerToAReInviteIsResentUntilItsAckArrives)
{
    Connect();
    auto reinvite = MakeRequest("INVITE", a, b);
    ASSERT_EQ(ZV_SIP_SendMessage(a.stack, reinvite.get(), nullptr, 0, aConn), 0);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE) == 2; }));
    std::shared_ptr<sip_msg> gotReinvite = b.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE)->msg;
    Answer("200", "OK", gotReinvite.get());
    DropRule rule;
    rule.start = "ACK";
    rule.left = 1;
    a.stack->SetSendFilter(DropByStart, &rule);
    // The ACK is built from the re-INVITE. The helper Ack() would use the first INVITE and so its
    // CSeq number.
    auto ack = MakeAck(*reinvite);
    ASSERT_EQ(ZV_SIP_SendMessage(a.stack, ack.get(), nullptr, 0, aConn), 0);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return rule.dropped.load() == 1; }));
    ZVAdvanceTicks(3000);
    b.Check();
    // The first ACK came from Connect(). The second is the one A's stack repeats when the resent
    // 200 reaches it, as the application's own was dropped.
    ASSERT_TRUE(PumpUntil(a, b, [&] { return b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_ACK) == 2; }));
    const TestEvent* gotAck = b.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_ACK);
    EXPECT_EQ(sip_CSeqNumber(*gotAck->msg), sip_CSeqNumber(*gotReinvite));
    EXPECT_STRNE(gotAck->msg->GetIEValue(ZV_IE_SIP_VIA_BRANCH, 0), gotReinvite->GetIEValue(ZV_IE_SIP_VIA_BRANCH, 0));
    EXPECT_EQ(a.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200), 2);  // the first 200 and the re-INVITE's, once
    // The base is taken after the ACK has arrived. Three more seconds would bring the next resend
    // if the ACK had not stopped the timer.
    const uint64_t sent = b.stack->GetSentCount();
    ZVAdvanceTicks(3000);
    b.Check();
    Settle(a, b);
    EXPECT_EQ(b.stack->GetSentCount(), sent);
}

// A BYE follows the same schedule as an unanswered INVITE. The original and the resends at 3 s and
// 6 s are three sends, and the report follows at 7 s.
TEST_F(SipDialogThreaded, UnansweredByeIsResentThenReportedAndTheDialogEnds)
{
    Connect();
    DropRule rule;
    rule.start = "BYE";
    // More than the three sends expected, so no BYE gets through and B can't answer one.
    rule.left = 10;
    a.stack->SetSendFilter(DropByStart, &rule);
    auto bye = std::make_unique<sip_msg>();
    bye->AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "BYE");
    bye->CopyIEFrom(*invite, ZV_IE_SIP_REQUEST_LINE_URI, 0);
    bye->AddIE(ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
    bye->AddIE(ZV_IE_SIP_VIA_ADDRESS, 0, a.Addr().c_str());
    bye->CopyIEFrom(*invite, ZV_IE_SIP_FROM, 0);
    bye->CopyIEFrom(*invite, ZV_IE_SIP_TO, 0);
    ASSERT_EQ(ZV_SIP_SendMessage(a.stack, bye.get(), nullptr, 0, aConn), 0);
    for (int s = 1; s <= 6; s++) {
        ZVAdvanceTicks(1000);
        a.Check();
    }
    ASSERT_TRUE(PumpUntil(a, b, [&] { return rule.dropped.load() == 3; }));
    EXPECT_EQ(a.Count(ZV_EVENT_SIP_ERROR_NO_RESPONSE_FROM_REMOTE), 0);
    ZVAdvanceTicks(1000);
    a.Check();
    const TestEvent* e = a.Last(ZV_EVENT_SIP_ERROR_NO_RESPONSE_FROM_REMOTE);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->msg && e->msg->IsBye());
    EXPECT_EQ(e->conn_id, aConn);
    // The dialog ends although the far side never confirmed, otherwise a dead peer would leave the
    // record behind.
    EXPECT_EQ(a.stack->GetDialogs().GetCount(), 0u);
}

TEST_F(SipDialogThreaded, UnansweredRequestsAndStrayAcksAreReportedAndRemoved)
{
    // An INVITE the application never answers, and an ACK that matches nothing.
    ASSERT_NE(Invite(), nullptr);
    auto ack = MakeRequest("ACK", a, b);
    // A Call-ID no dialog knows keeps the ACK from being matched to the open INVITE. It gets a
    // record of its own, which makes the count 2.
    ack->AddIE(ZV_IE_SIP_CALLID, 0, "stray-ack");
    ASSERT_EQ(ZV_SIP_SendMessage(a.stack, ack.get(), nullptr, 0, a.stack->NextConnectionId()), 0);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_ACK) == 1; }));
    EXPECT_EQ(b.stack->GetDialogs().GetCount(), 2u);
    // Exactly 180 s is still within the limit, so nothing may be reported yet. One second later
    // both records are reported and removed together.
    ZVAdvanceTicks(180000);
    b.Check();
    EXPECT_EQ(b.Count(ZV_EVENT_SIP_ERROR_NO_RESPONSE_FROM_APP), 0);
    ZVAdvanceTicks(1000);
    b.Check();
    EXPECT_EQ(b.Count(ZV_EVENT_SIP_ERROR_NO_RESPONSE_FROM_APP), 2);
    EXPECT_EQ(b.stack->GetDialogs().GetCount(), 0u);
}

}  // namespace

namespace {

// A plain UDP socket standing in for a proxy that record-routes: it only receives.
class FakeProxy {
public:
    // Binding with port 0 lets the system pick a free port, so parallel runs don't collide.
    // getsockname then reads the chosen port back, and it is stored in host byte order for use in
    // Route().
    FakeProxy()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        socklen_t len = sizeof(sa);
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~FakeProxy() { close(fd); }
    // The next datagram's text; empty when none comes within the wait.
    std::string Receive(int ms = 10000)
    {
        pollfd p{fd, POLLIN, 0};
        // A timeout and a poll error both end as an empty string. Polling first matters because
        // recv on this socket would otherwise block with no limit.
        if (poll(&p, 1, ms) <= 0)
            return std::string();
        char buffer[8192];
        ssize_t n = recv(fd, buffer, sizeof(buffer) - 1, 0);
        return n > 0 ? std::string(buffer, (size_t)n) : std::string();
    }
    // The lr parameter marks a loose router: requests go to this address but keep the remote
    // target as their Request-URI.
    std::string Route() const { return "<sip:127.0.0.1:" + std::to_string(port) + ";lr>"; }

    int fd;
    uint16_t port = 0;
};

// Checks both directions of a recorded route. A learns it from the 200 and B from the INVITE, and
// each must send through the proxy while naming the other's Contact.
TEST_F(SipDialogThreaded, RequestsInsideTheDialogFollowTheRouteSetToTheRemoteTarget)
{
    FakeProxy proxy;
    // The INVITE reaches B with the proxy's Record-Route, as a record-routing proxy passes it on.
    invite = MakeRequest("INVITE", a, b);
    // The header is added by hand and the INVITE goes straight to B. The helper Invite() builds
    // its own message without it, so bInvite and bConn are set here by the test.
    invite->AddIE(ZV_IE_SIP_RECORD_ROUTE, 0, proxy.Route().c_str());
    aConn = a.stack->NextConnectionId();
    ASSERT_EQ(ZV_SIP_SendMessage(a.stack, invite.get(), nullptr, 0, aConn), 0);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE) == 1; }));
    bInvite = b.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE)->msg;
    bConn = b.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE)->conn_id;
    auto ok = MakeResponse(*bInvite, "200", "OK", ("<" + b.Uri("bob") + ">").c_str());
    // A only learns the route if the 200 brings it back, so it is copied from the INVITE into the
    // answer.
    sip_CopyRecordRoute(bInvite.get(), ok.get(), false);
    ASSERT_EQ(ZV_SIP_SendMessage(b.stack, ok.get(), nullptr, 0, bConn), 0);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return a.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200) == 1; }));

    // A's ACK goes to the proxy, naming B's Contact as its Request-URI.
    auto ack = MakeAck(*invite);
    ASSERT_EQ(ZV_SIP_SendMessage(a.stack, ack.get(), nullptr, 0, aConn), 0);
    std::string text = proxy.Receive();
    // rfind with position 0 matches only at the start, so this tests the whole request line as a
    // prefix.
    EXPECT_EQ(text.rfind("ACK " + b.Uri("bob") + " SIP/2.0\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("Route: " + proxy.Route()), std::string::npos) << text;

    // B's BYE goes to the proxy too, for A's Contact.
    auto bye = std::make_unique<sip_msg>();
    bye->AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "BYE");
    bye->AddIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:alice@192.0.2.1");
    bye->AddIE(ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
    bye->AddIE(ZV_IE_SIP_VIA_ADDRESS, 0, b.Addr().c_str());
    bye->CopyIEFrom(*bInvite, ZV_IE_SIP_FROM, 0);
    bye->CopyIEFrom(*bInvite, ZV_IE_SIP_TO, 0);
    // B's dialog is confirmed by an ACK; here B hangs up while its 200 still awaits it, which
    // the dialog refuses.
    EXPECT_EQ(ZV_SIP_SendMessage(b.stack, bye.get(), nullptr, 0, bConn), -1);
    // FakeProxy never forwards, so the test plays its part and builds the ACK B is waiting for. It
    // needs B's To tag, which is taken from the 200 that A received, while the other dialog
    // headers come from the INVITE.
    auto relayedAck = MakeAck(*bInvite);
    relayedAck->PutIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, b.Uri("bob").c_str());
    relayedAck->CopyIEFrom(*a.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200)->msg, ZV_IE_SIP_TO_TAG, 0);
    relayedAck->CopyIEFrom(*bInvite, ZV_IE_SIP_FROM_TAG, 0);
    relayedAck->CopyIEFrom(*bInvite, ZV_IE_SIP_CALLID, 0);
    relayedAck->CopyIEFrom(*bInvite, ZV_IE_SIP_CSEQ_NUMBER, 0);
    relayedAck->PutIE(ZV_IE_SIP_CSEQ_METHOD, 0, "ACK");
    relayedAck->PutIE(ZV_IE_SIP_VIA_BRANCH, 0, "z9hG4bKrelayed");
    ZVAPI::CString relayed;
    ASSERT_EQ(relayedAck->Encode(relayed), 0);
    // Sending the encoded text to B's port by address keeps the stack from routing this ACK to the
    // proxy again.
    ASSERT_EQ(ZV_SIP_SendText(a.stack, relayed.c_str(), (uint32_t)relayed.GetLength(), "127.0.0.1", b.port), 0);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_ACK) == 1; }));
    // The same BYE object that was refused above is accepted once the ACK has confirmed the
    // dialog.
    ASSERT_EQ(ZV_SIP_SendMessage(b.stack, bye.get(), nullptr, 0, bConn), 0);
    text = proxy.Receive();
    EXPECT_EQ(text.rfind("BYE " + a.Uri("alice") + " SIP/2.0\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("Route: " + proxy.Route()), std::string::npos) << text;
}

// A proxy leg of ours behind another proxy: our INVITE carries our own Record-Route on top of the
// caller side's. The answer brings both back; the entries from ours on belong to the caller's side,
// so the leg's ACK goes straight to the callee, not back through the proxy in front.
TEST_F(SipDialogThreaded, LegBehindAProxyLeavesTheCallerSidesRoutesOut)
{
    FakeProxy front;
    const std::string ours = "<sip:" + a.Addr() + ";lr>";
    invite = MakeRequest("INVITE", a, b);
    invite->AddIE(ZV_IE_SIP_RECORD_ROUTE, 0, ours.c_str());
    invite->AddIE(ZV_IE_SIP_RECORD_ROUTE, 1, front.Route().c_str());
    aConn = a.stack->NextConnectionId();
    ASSERT_EQ(ZV_SIP_SendMessage(a.stack, invite.get(), nullptr, 0, aConn), 0);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE) == 1; }));
    bInvite = b.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE)->msg;
    bConn = b.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE)->conn_id;
    // Both entries must reach B in this order, with ours on top. Otherwise the answer would not
    // bring back the list this test is about.
    ASSERT_EQ(bInvite->CountIEValues(ZV_IE_SIP_RECORD_ROUTE), 2);
    ASSERT_EQ(std::string(bInvite->GetIEValue(ZV_IE_SIP_RECORD_ROUTE, 0)), ours);
    auto ok = MakeResponse(*bInvite, "200", "OK", ("<" + b.Uri("bob") + ">").c_str());
    sip_CopyRecordRoute(bInvite.get(), ok.get(), false);
    ASSERT_EQ(ZV_SIP_SendMessage(b.stack, ok.get(), nullptr, 0, bConn), 0);
    ASSERT_TRUE(PumpUntil(a, b, [&] { return a.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200) == 1; }));

    auto ack = MakeAck(*invite);
    ASSERT_EQ(ZV_SIP_SendMessage(a.stack, ack.get(), nullptr, 0, aConn), 0);
    EXPECT_TRUE(PumpUntil(a, b, [&] { return b.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_ACK) == 1; }));
    // Nothing is expected here, so the wait is cut to 200 ms instead of the default 10 s.
    EXPECT_EQ(front.Receive(200), "");
}

}  // namespace
