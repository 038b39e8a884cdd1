// A proxy site's sessions: which ones the once-a-second pass ends and how, the cap on their
// number, lookup by either leg, and what the environment hears when one ends.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ZVSIPMessage.h"
#include "ZVSIPProxyRoute.h"
#include "ZVSIPProxySession.h"
#include "ZVSIPProxySite.h"

namespace {

using ZVSIPAPI::CZVSIPProxySession;
using ZVSIPAPI::CZVSIPProxySessionManager;
using ZVSIPAPI::ZVProxySessionDue;

std::vector<std::string> g_reports;

void RecordOffered(int site, uint32_t connId, const char* from, const char* to, const char* uri, const char* via,
                   const char* target, int64_t created, int64_t reported, int state, int code, const char* reason)
{
    g_reports.push_back(std::to_string(site) + "|" + std::to_string(connId) + "|" + from + "|" + to + "|" + uri +
                        "|" + via + "|" + target + "|" + std::to_string(created) + "|" + std::to_string(reported) +
                        "|" + std::to_string(state) + "|" + std::to_string(code) + "|" + reason);
}

const ZVSIPAPI::ZVSIPProxyHooks kHooks = {nullptr, RecordOffered, nullptr, nullptr};

class ProxySessions : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_reports.clear();
        ZVSIPAPI::ZVSIPSetProxyHooks(&kHooks);
    }
    void TearDown() override { ZVSIPAPI::ZVSIPSetProxyHooks(nullptr); }

    static CZVSIPProxySession* NewSession(uint32_t caller, uint32_t callee, int state, int64_t since)
    {
        auto* s = new CZVSIPProxySession();
        s->callerConnId = caller;
        s->calleeConnId = callee;
        s->created = 1000;
        s->SetState(state, since);
        s->callerRequest = std::make_unique<sip_msg>();
        s->callerRequest->AddIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:bob@example.net");
        s->callerRequest->AddIE(ZV_IE_SIP_FROM, 0, "<sip:alice@example.net>;tag=1");
        s->callerRequest->AddIE(ZV_IE_SIP_TO, 0, "<sip:bob@example.net>");
        s->callerRequest->AddIE(ZV_IE_SIP_VIA_ADDRESS, 0, "192.0.2.10:5060");
        s->target = "<sip:bob@192.0.2.20:5060>";
        return s;
    }
};

struct DueCase {
    int state;
    int64_t age;
    bool answered;
    ZVProxySessionDue due;
};

TEST_F(ProxySessions, OncePerSecondPassEndsWhatWaitsTooLong)
{
    using D = ZVProxySessionDue;
    const DueCase cases[] = {
        {1, 121, false, D::kUnansweredTimeout}, {2, 121, false, D::kUnansweredTimeout},
        {3, 121, false, D::kUnansweredTimeout}, {7, 121, false, D::kUnansweredTimeout},
        {3, 120, false, D::kNothing},           {12, 10000, false, D::kNothing},
        {23, 121, false, D::kByeTimeout},       {26, 121, false, D::kByeTimeout},
        {23, 120, false, D::kNothing},          {35, 121, false, D::kRoutingTimeout},
        {35, 0, true, D::kRoutingReady},        {35, 500, true, D::kRoutingReady},
        {35, 120, false, D::kNothing},
        // A relayed challenge or a CANCEL exchange that never ends still ends.
        {8, 121, false, D::kStuckTimeout},      {11, 121, false, D::kStuckTimeout},
        {27, 121, false, D::kStuckTimeout},     {29, 121, false, D::kStuckTimeout},
        {32, 121, false, D::kStuckTimeout},     {34, 121, false, D::kStuckTimeout},
        {36, 121, false, D::kStuckTimeout},     {8, 120, false, D::kNothing},
        {13, 121, false, D::kNothing},          {22, 121, false, D::kNothing},
        // An established call without traffic through us for hours is ended (a lost BYE).
        {12, 4 * 3600, false, D::kNothing},     {12, 4 * 3600 + 1, false, D::kIdleTimeout},
        {20, 4 * 3600 + 1, false, D::kIdleTimeout}, {37, 121, false, D::kNothing},
        {37, 4 * 3600 + 1, false, D::kIdleTimeout},
        // A routing answer means nothing outside the waiting state.
        {3, 10, true, D::kNothing},
    };
    for (const DueCase& c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.state) + " age " + std::to_string(c.age));
        CZVSIPProxySession s;
        s.SetState(c.state, 5000);
        if (c.answered) {
            ASSERT_TRUE(s.SetRoutingAnswer("sip:bob@192.0.2.20"));
        }
        EXPECT_EQ(CZVSIPProxySessionManager::DueAction(s, 5000 + c.age), c.due);
    }
}

TEST_F(ProxySessions, PassReleasesAndReportsEachEndOnce)
{
    CZVSIPProxySessionManager manager(2);
    ASSERT_TRUE(manager.Add(NewSession(11, 12, 3, 100)));   // unanswered
    ASSERT_TRUE(manager.Add(NewSession(21, 22, 24, 100)));  // BYE unanswered
    ASSERT_TRUE(manager.Add(NewSession(31, 32, 12, 100)));  // established: stays
    ASSERT_TRUE(manager.Add(NewSession(41, 0, 35, 100)));   // routing never answered
    CZVSIPProxySession* ready = NewSession(51, 0, 35, 100);
    ASSERT_TRUE(ready->SetRoutingAnswer("channel"));
    ASSERT_TRUE(manager.Add(ready));
    std::vector<CZVSIPProxySession*> continued;
    manager.Process(221, nullptr, nullptr, &continued);
    EXPECT_EQ(continued, std::vector<CZVSIPProxySession*>{ready});
    ASSERT_EQ(manager.GetCount(), 2);
    EXPECT_NE(manager.Find(31), nullptr);
    EXPECT_EQ(manager.Find(11), nullptr);
    const std::string head = "|<sip:alice@example.net>;tag=1|<sip:bob@example.net>|sip:bob@example.net|192.0.2.10:5060|"
                             "<sip:bob@192.0.2.20:5060>|1000|221|";
    EXPECT_EQ(g_reports, (std::vector<std::string>{"2|11" + head + "3|408|Request Timeout",
                                                   "2|21" + head + "24|408|Request Timeout - Bye response timeout",
                                                   "2|41" + head + "35|408|Request Timeout"}));
    std::string answer;
    EXPECT_TRUE(ready->TakeRoutingAnswer(&answer));
    EXPECT_EQ(answer, "channel");
    EXPECT_FALSE(ready->TakeRoutingAnswer(&answer)) << "an answer is taken once";
    g_reports.clear();
    manager.Process(10000, nullptr, nullptr, &continued);
    EXPECT_EQ(manager.GetCount(), 1) << "the waiting session without answer times out in its turn";
}

TEST_F(ProxySessions, SessionsPerSiteAreCapped)
{
    CZVSIPProxySessionManager manager(0, 3);
    for (uint32_t i = 1; i <= 3; i++)
        ASSERT_TRUE(manager.Add(NewSession(i, 100 + i, 3, 0)));
    EXPECT_TRUE(manager.IsFull());
    std::unique_ptr<CZVSIPProxySession> refused(NewSession(4, 104, 3, 0));
    EXPECT_FALSE(manager.Add(refused.get()));
    EXPECT_EQ(manager.GetCount(), 3);
    EXPECT_EQ(manager.Find(4), nullptr);
    manager.Release(manager.Find(2), 487, "Request Terminated", 5, nullptr);
    EXPECT_FALSE(manager.IsFull());
    EXPECT_TRUE(manager.Add(refused.release()));
}

TEST_F(ProxySessions, LookupMatchesEitherLegAndKeptRequests)
{
    CZVSIPProxySessionManager manager;
    CZVSIPProxySession* a = NewSession(5, 6, 3, 0);
    CZVSIPProxySession* b = NewSession(7, 0, 35, 0);
    ASSERT_TRUE(manager.Add(a));
    ASSERT_TRUE(manager.Add(b));
    // Ids a session takes on are filed at its next change of state, as the relay always makes one.
    a->cancelRequest.message = std::make_unique<sip_msg>();
    a->cancelRequest.connId = 9;
    a->SetState(4, 0);
    EXPECT_EQ(manager.Find(5), a);
    EXPECT_EQ(manager.Find(6), a);
    EXPECT_EQ(manager.Find(9), a);
    EXPECT_EQ(manager.Find(7), b);
    // A leg not yet opened (id 0) belongs to no session.
    EXPECT_EQ(manager.Find(0), nullptr);
    EXPECT_EQ(manager.Find(8), nullptr);
    // The callee leg moves to a CANCEL's id: the old id no longer leads to the session.
    a->calleeConnId = 10;
    a->SetState(32, 0);
    EXPECT_EQ(manager.Find(10), a);
    EXPECT_EQ(manager.Find(6), nullptr);
    // Released, none of its ids finds anything, and the other session is still found.
    manager.Release(a, 0, "Call cancelled", 1, nullptr);
    for (uint32_t id : {5u, 6u, 9u, 10u})
        EXPECT_EQ(manager.Find(id), nullptr) << id;
    EXPECT_EQ(manager.Find(7), b);
    // A session the cap refused was never filed.
    CZVSIPProxySessionManager small(0, 1);
    ASSERT_TRUE(small.Add(NewSession(20, 21, 3, 0)));
    std::unique_ptr<CZVSIPProxySession> refused(NewSession(22, 23, 3, 0));
    ASSERT_FALSE(small.Add(refused.get()));
    refused->SetState(4, 0);
    EXPECT_EQ(small.Find(22), nullptr);
    EXPECT_EQ(small.Find(23), nullptr);
}

TEST_F(ProxySessions, RoutingAnswerIsBoundedAndJoinedPeersForgetAReleasedSession)
{
    CZVSIPProxySessionManager manager;
    CZVSIPProxySession* a = NewSession(5, 6, 12, 0);
    CZVSIPProxySession* b = NewSession(7, 8, 12, 0);
    ASSERT_TRUE(manager.Add(a));
    ASSERT_TRUE(manager.Add(b));
    EXPECT_FALSE(a->SetRoutingAnswer(std::string(CZVSIPProxySession::kMaxAnswer + 1, 'x').c_str()));
    EXPECT_FALSE(a->HasRoutingAnswer());
    EXPECT_TRUE(a->SetRoutingAnswer(std::string(CZVSIPProxySession::kMaxAnswer, 'x').c_str()));
    a->peer = b;
    b->peer = a;
    manager.Release(a, 0, "Success", 9, nullptr);
    EXPECT_EQ(b->peer, nullptr);
    // An unmanaged session is freed too (the caller's refused one).
    manager.Release(NewSession(70, 0, 1, 0), 503, "Service Unavailable", 9, nullptr);
    EXPECT_EQ(g_reports.size(), 2u);
}

}  // namespace
