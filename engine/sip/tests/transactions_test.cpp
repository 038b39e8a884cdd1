// The stack's memory of transactions on its own: which received request names which transaction
// (CSeq numbers and methods as they mean, not as written), a request that names a remembered one
// anew, INVITEs an ACK or a CANCEL finds, and the sent ACKs a repeated final response finds,
// across entries replaced and swept away.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ZVSIPEvent.h"
#include "ZVSIPTransactions.h"

namespace {

struct RequestParts {
    const char* method = "INVITE";  // request line
    const char* cseq = "1 INVITE";
    const char* branch = "z9hG4bK-long-enough-to-live-on-the-heap-1";
    const char* callId = "call-id-long-enough-to-live-on-the-heap@host";
    const char* fromTag = "from-tag-1";
};

sip_msg_ref Request(const RequestParts& p)
{
    const std::string text = std::string(p.method) + " sip:bob@127.0.0.1 SIP/2.0\r\n" +
                             "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=" + p.branch + "\r\n" +
                             "From: <sip:alice@127.0.0.1>;tag=" + p.fromTag + "\r\n" +
                             "To: <sip:bob@127.0.0.1>\r\n" + "Call-ID: " + p.callId + "\r\n" +
                             "CSeq: " + p.cseq + "\r\n" + "Content-Length: 0\r\n\r\n";
    auto m = std::make_shared<sip_msg>();
    ZVSIPEvent ev;
    m->Parse(text.c_str(), &ev);
    EXPECT_EQ(ev.kind, (uint32_t)ZV_EVENT_SIP_MESSAGE_REQUEST) << text;
    return m;
}

// Marks txn answered with a final response at now, as a sent response does.
void Finish(CSIPServerTransactions& table, sip_server_txn* txn, int64_t now)
{
    const std::string text = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-x\r\n"
                             "From: <sip:alice@127.0.0.1>;tag=a\r\nTo: <sip:bob@127.0.0.1>;tag=b\r\n"
                             "Call-ID: c\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
    sip_msg ok;
    ZVSIPEvent ev;
    ok.Parse(text.c_str(), &ev);
    ASSERT_EQ(ok.GetStatusCode(), 200);
    table.OnResponseSent(txn, ok, std::string(text), now);
    ASSERT_EQ(txn->t_final, now);
}

TEST(SipServerTransactions, RequestsNameTheTransactionByMeaning)
{
    struct Case {
        const char* name;
        RequestParts stored;
        RequestParts looked;
        bool same;
    };
    RequestParts base;
    auto with = [&base](auto change) {
        RequestParts p = base;
        change(p);
        return p;
    };
    const Case cases[] = {
        {"identical", base, base, true},
        {"CSeq number with leading zeros", base, with([](RequestParts& p) { p.cseq = "0001 INVITE"; }), true},
        {"CSeq method in lower case", base, with([](RequestParts& p) { p.cseq = "1 invite"; }), true},
        {"other CSeq number", base, with([](RequestParts& p) { p.cseq = "2 INVITE"; }), false},
        {"other branch", base, with([](RequestParts& p) { p.branch = "z9hG4bK-long-enough-to-live-on-the-heap-2"; }),
         false},
        {"other From tag", base, with([](RequestParts& p) { p.fromTag = "from-tag-2"; }), false},
        {"other Call-ID", base, with([](RequestParts& p) { p.callId = "another-call-id-long-enough@host"; }), false},
        {"other method", base, with([](RequestParts& p) { p.method = "BYE", p.cseq = "1 BYE"; }), false},
        // Parts run together differently must not make one key.
        {"text moved between Call-ID and tag", with([](RequestParts& p) { p.callId = "ab", p.fromTag = "c"; }),
         with([](RequestParts& p) { p.callId = "a", p.fromTag = "bc"; }), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSIPServerTransactions table;
        sip_server_txn* stored = table.Add(Request(c.stored), 7, 1000);
        ASSERT_NE(stored, nullptr);
        auto looked = Request(c.looked);
        EXPECT_EQ(table.Find(*looked), c.same ? stored : nullptr);
        EXPECT_EQ(CSIPServerTransactions::KeyOf(*looked) == stored->key, c.same);
    }
}

TEST(SipServerTransactions, TransactionKeepsItsBranchMethodAndInviteKey)
{
    CSIPServerTransactions table;
    RequestParts invite;
    invite.cseq = "0042 invite";
    sip_server_txn* txn = table.Add(Request(invite), 1, 0);
    ASSERT_NE(txn, nullptr);
    EXPECT_EQ(txn->Branch(), invite.branch);
    EXPECT_EQ(txn->method, "INVITE");
    EXPECT_EQ(txn->cseq, 42u);
    EXPECT_EQ(txn->InviteKey(), std::string(invite.callId) + '\x01' + invite.fromTag + "\x01" "42");

    RequestParts bye;
    bye.method = "BYE";
    bye.cseq = "43 BYE";
    sip_server_txn* other = table.Add(Request(bye), 1, 0);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->method, "BYE");
    EXPECT_TRUE(other->InviteKey().empty()) << "only an INVITE is found by its ACK";
}

// A request that names a remembered transaction again replaces it; the older entry's text is
// gone then, so every index must find the newer one by its own text, before and after the
// older INVITE's sweep.
TEST(SipServerTransactions, ReplacedEntriesLeaveIndexesWhole)
{
    CSIPServerTransactions table;
    RequestParts p;
    sip_server_txn* first = table.Add(Request(p), 1, 0);
    Finish(table, first, 0);
    sip_server_txn* again = table.Add(Request(p), 2, 10);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(table.GetCount(), 1u);

    RequestParts otherBranch = p;
    otherBranch.branch = "z9hG4bK-long-enough-to-live-on-the-heap-3";
    sip_server_txn* third = table.Add(Request(otherBranch), 3, ZV_SIP_TXN_LINGER_MS);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(table.GetCount(), 2u);

    RequestParts ack = p;
    ack.method = "ACK";
    ack.cseq = "1 ACK";
    auto ackMsg = Request(ack);
    EXPECT_EQ(table.FindInviteFor(*ackMsg, false), third) << "the latest INVITE of the Call-ID, tag and CSeq";
    EXPECT_EQ(table.FindInviteFor(*Request(p), true), nullptr) << "a CANCEL names its INVITE's branch too";
    EXPECT_EQ(table.FindInviteFor(*Request(otherBranch), true), third);

    Finish(table, again, 20);
    table.Sweep(20 + ZV_SIP_TXN_LINGER_MS + 1);
    EXPECT_EQ(table.GetCount(), 1u);
    EXPECT_EQ(table.Find(*Request(p)), nullptr);
    EXPECT_EQ(table.Find(*Request(otherBranch)), third);
    EXPECT_EQ(table.FindInviteFor(*ackMsg, false), third);

    Finish(table, third, ZV_SIP_TXN_LINGER_MS);
    table.Sweep(2 * ZV_SIP_TXN_LINGER_MS + 1);
    EXPECT_EQ(table.GetCount(), 0u);
    EXPECT_EQ(table.FindInviteFor(*ackMsg, false), nullptr);
    EXPECT_EQ(table.Find(*Request(otherBranch)), nullptr);
}

// The table's bound is kMaxEntries; a small one drops the oldest by the same path.
TEST(SipServerTransactions, FullTableDropsTheOldestAndKeepsFindingTheRest)
{
    EXPECT_EQ(CSIPServerTransactions().GetMaxEntries(), CSIPServerTransactions::kMaxEntries);
    constexpr size_t kBound = 64;
    CSIPServerTransactions table(kBound);
    auto request = [](size_t i) {
        static std::string callId;
        callId = "call-" + std::to_string(i) + "-long-enough-to-live-on-the-heap";
        RequestParts p;
        p.callId = callId.c_str();
        return Request(p);
    };
    const size_t extra = 3;
    for (size_t i = 0; i < kBound + extra; i++)
        ASSERT_NE(table.Add(request(i), (uint32_t)(i % 50 + 1), 0), nullptr);
    EXPECT_EQ(table.GetCount(), kBound);
    for (size_t i = 0; i < extra; i++)
        EXPECT_EQ(table.Find(*request(i)), nullptr) << i;
    for (size_t i = extra; i < kBound + extra; i++) {
        sip_server_txn* t = table.Find(*request(i));
        ASSERT_NE(t, nullptr) << i;
        EXPECT_EQ(table.FindInviteFor(*request(i), true), t) << i;
    }
}

// Each transaction goes by its own times, whatever lies before it in the table: one left
// unanswered stays 200 s without holding back those behind it, and one answered late stays 32 s
// from its answer.
TEST(SipServerTransactions, SweepForgetsEachTransactionByItsOwnTimes)
{
    CSIPServerTransactions table;
    const char* branches[] = {"z9hG4bK-unanswered-long-enough-for-the-heap", "z9hG4bK-answered-at-once-long-enough-heap",
                              "z9hG4bK-answered-late-long-enough-for-heap", "z9hG4bK-received-later-long-enough-heap"};
    auto request = [&](int i) {
        RequestParts p;
        p.branch = branches[i];
        p.method = "OPTIONS";
        p.cseq = i == 0 ? "1 OPTIONS" : i == 1 ? "2 OPTIONS" : i == 2 ? "3 OPTIONS" : "4 OPTIONS";
        return Request(p);
    };
    auto held = [&] {
        std::vector<int> out;
        for (int i = 0; i < 4; i++)
            if (table.Find(*request(i)))
                out.push_back(i);
        return out;
    };
    table.Add(request(0), 1, 0);
    Finish(table, table.Add(request(1), 2, 10), 10);
    sip_server_txn* late = table.Add(request(2), 3, 20);
    Finish(table, late, 5000);

    table.Sweep(10 + ZV_SIP_TXN_LINGER_MS);
    EXPECT_EQ(held(), (std::vector<int>{0, 1, 2}));
    table.Sweep(10 + ZV_SIP_TXN_LINGER_MS + 1);
    EXPECT_EQ(held(), (std::vector<int>{0, 2}));
    table.Sweep(5000 + ZV_SIP_TXN_LINGER_MS + 1);
    EXPECT_EQ(held(), (std::vector<int>{0}));

    Finish(table, table.Add(request(3), 4, 40000), 40000);
    table.Sweep(ZV_SIP_TXN_UNANSWERED_MS);
    EXPECT_EQ(held(), (std::vector<int>{0}));
    table.Sweep(ZV_SIP_TXN_UNANSWERED_MS + 1);
    EXPECT_TRUE(held().empty());
    EXPECT_EQ(table.GetCount(), 0u);
}

// An ACK sent again counts from then: the sweep forgets an older one behind it on time.
TEST(SipSentAcks, AnAckSentAgainStaysWhileAnOlderOneGoes)
{
    CSIPSentAcks acks;
    auto ack = [](const char* fromTag) {
        RequestParts p;
        p.method = "ACK";
        p.cseq = "1 ACK";
        p.fromTag = fromTag;
        return Request(p);
    };
    auto answer = [](const char* fromTag) {
        RequestParts p;
        p.cseq = "1 INVITE";
        p.fromTag = fromTag;
        return Request(p);
    };
    acks.Remember(ack("tag-a"), 0);
    acks.Remember(ack("tag-b"), 50);
    acks.Remember(ack("tag-a"), 100);
    acks.Sweep(50 + ZV_SIP_TXN_LINGER_MS + 1);
    EXPECT_EQ(acks.GetCount(), 1u);
    EXPECT_NE(acks.Find(*answer("tag-a")), nullptr);
    EXPECT_EQ(acks.Find(*answer("tag-b")), nullptr);
    acks.Sweep(100 + ZV_SIP_TXN_LINGER_MS + 1);
    EXPECT_EQ(acks.GetCount(), 0u);
}

TEST(SipSentAcks, RememberedAckIsFoundUntilSwept)
{
    CSIPSentAcks acks;
    RequestParts p;
    p.method = "ACK";
    p.cseq = "1 ACK";
    auto first = Request(p);
    auto second = Request(p);
    acks.Remember(first, 0);
    acks.Remember(second, 100);  // the same INVITE's ACK again: one entry, the newer message
    EXPECT_EQ(acks.GetCount(), 1u);

    RequestParts answer = p;
    answer.cseq = "01 INVITE";  // a response to the INVITE names it by its CSeq
    auto response = Request(answer);
    EXPECT_EQ(acks.Find(*response), second.get());
    RequestParts other = p;
    other.fromTag = "from-tag-2";
    EXPECT_EQ(acks.Find(*Request(other)), nullptr);

    acks.Sweep(100 + ZV_SIP_TXN_LINGER_MS);
    EXPECT_EQ(acks.Find(*response), second.get());
    acks.Sweep(100 + ZV_SIP_TXN_LINGER_MS + 1);
    EXPECT_EQ(acks.GetCount(), 0u);
    EXPECT_EQ(acks.Find(*response), nullptr);
    acks.Remember(first, 200);
    EXPECT_EQ(acks.Find(*response), first.get());
}

}  // namespace
