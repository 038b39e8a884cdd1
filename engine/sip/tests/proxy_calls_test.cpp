// A proxy site's new calls against stacks on loopback: the caller sends an INVITE to the site's
// group, the environment's routing answer decides, and the caller, the callee and a bystander
// look at what arrived.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVSIPGroupObject.h"
#include "ZVSIPProxySession.h"
#include "ZVSIPProxySite.h"
#include "sip_stack_test_util.h"

using ZVSIPAPI::CZVSIPGroup;
using ZVSIPAPI::CZVSIPProxySession;
using ZVSIPAPI::CZVSIPProxySite;

namespace {

// Shared by every test through the hook below: a test sets it before Offer, which is when the site
// asks for a route, and it stays in force for later calls until changed.
std::string g_answer;
std::vector<std::string> g_offered;

// Ignores who calls whom, so the outcome of a call depends on g_answer alone. An empty g_answer
// stands for an environment that names no target.
void AnswerNewCall(int, uint32_t, sip_msg*, const char*, const char*, int, int, int, const char*, int, int,
                   std::string* answer)
{
    *answer = g_answer;
}

void RecordOffered(int, uint32_t, const char*, const char*, const char*, const char*, const char* target, int64_t,
                   int64_t, int state, int code, const char* reason)
{
    // Fields are joined as state|code|reason|target, for example "35|486|Busy Here|". The target
    // comes last, so a call that never got one ends in a bare bar.
    g_offered.push_back(std::to_string(state) + "|" + std::to_string(code) + "|" + reason + "|" + target);
}

// Kept at namespace scope because its address is what gets installed; it has to outlive every call
// the site makes through it.
const ZVSIPAPI::ZVSIPProxyHooks kHooks = {nullptr, RecordOffered, AnswerNewCall, nullptr};

// No server loop runs behind this fixture, the test plays it: Deliver takes one request off the
// group's queue, Offer hands it to the site, Settle moves the remaining traffic, and session
// timers advance only where a test calls ProcessProxySessions with a time of its choosing.
class ProxyCalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_answer.clear();
        g_offered.clear();
        ZVSIPAPI::ZVSIPSetProxyHooks(&kHooks);
        ASSERT_EQ(group.Open(), 0);
        // The queue is set up before Start because Deliver and Settle see the group's traffic only
        // through it. TearDown undoes the steps in reverse.
        ASSERT_EQ(group.CreateEventQueue(), 0);
        zv_sip_transport_cfg cfg{};
        // Reads the current settings first, so that only the address, port and transport below
        // change.
        group.GetConfig(&cfg);
        snprintf(cfg.local_address, sizeof(cfg.local_address), "127.0.0.1");
        // Port 0 lets the system choose a free port, so test runs do not collide. The real number
        // is known only after Start, through GetPublicPort.
        cfg.local_port = 0;
        cfg.transport = ZV_SIP_TRANSPORT_UDP;
        group.SetConfig(&cfg);
        group.SetPublicAddressSetting("127.0.0.1");
        ASSERT_EQ(group.Start(), 0);
        // The same host that SiteUri writes, so a call to SiteUri("bob") is addressed to the
        // site's own domain.
        site.SetDomains("127.0.0.1");
    }
    void TearDown() override
    {
        // The last delivered INVITE is still held here and goes back while the group is open.
        if (received)
            group.FreeMessage(received);
        group.Stop();
        group.DestroyEventQueue();
        group.Close();
        ZVSIPAPI::ZVSIPSetProxyHooks(nullptr);
    }

    std::string SiteUri(const char* user) const
    {
        return std::string("sip:") + user + "@127.0.0.1:" + std::to_string(group.GetPublicPort());
    }

    // The caller's INVITE to the site, delivered; false when it did not arrive.
    bool Deliver(const char* requestUri, const std::vector<std::string>& routes = {})
    {
        // Built with the caller at both ends; the Request-URI and To are then overwritten, while
        // From remains the caller's.
        auto m = MakeRequest("INVITE", caller, caller);
        m->PutIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, requestUri);
        m->PutIE(ZV_IE_SIP_TO, 0, (std::string("<") + requestUri + ">").c_str());
        for (size_t i = 0; i < routes.size(); i++)
            m->AddIE(ZV_IE_SIP_ROUTE, (int)i, routes[i].c_str());
        // The request goes to the site whatever its Request-URI and Route say.
        if (ZV_SIP_SendMessage(caller.stack, m.get(), "127.0.0.1", group.GetPublicPort(),
                               caller.stack->NextConnectionId()) != 0)
            return false;
        // Ten seconds is only the limit for a failing run, as the loop returns at the first
        // request. A monotonic clock keeps changes of the wall clock out of it.
        const uint64_t start = ZVMonotonicMs();
        while (ZVMonotonicMs() - start < 10000) {
            caller.Pump();
            ZVSIPEvent ev;
            if (group.GetEvent(10, &ev) == 0 && ev.kind == ZV_EVENT_SIP_MESSAGE_REQUEST) {
                char address[64];
                int size = sizeof(address);
                uint16_t port = 0;
                // Only one message is held at a time, so tests that deliver several INVITEs do not
                // leak the earlier ones.
                if (received)
                    group.FreeMessage(received);
                // Cleared before the fetch, so that after a failure TearDown does not free the old
                // message a second time.
                received = nullptr;
                if (group.GetEventMessage(&received, address, &size, &port) != 0)
                    return false;
                // The key for finding this call's session later. The next delivery overwrites it,
                // so it always names the latest call.
                connId = ev.conn_id;
                return true;
            }
        }
        return false;
    }

    // Needs a successful Deliver first, since received is dereferenced without a check. The result
    // is the site's own: the cases below show -1 for a call meant for a local channel, 0 for a
    // refusal and 1 for a call the site dealt with.
    int Offer()
    {
        int authenticated = -1;
        return site.OnProxyNewCallSession(&group, connId, received, received->GetIEValue(ZV_IE_SIP_FROM), 0, 0, 0,
                                          "127.0.0.1", caller.port, "127.0.0.1", &authenticated);
    }

    // Pumps every stack for a while and the group's events.
    void Settle(int ms = 300)
    {
        const uint64_t start = ZVMonotonicMs();
        // Runs for the whole time instead of stopping at the first arrival, because the tests also
        // check that something did not arrive or came just once.
        while (ZVMonotonicMs() - start < (uint64_t)ms) {
            caller.Pump();
            callee.Pump();
            bystander.Pump();
            ZVSIPEvent ev;
            // Events taken here are dropped. A callee's answer that a test wants to hand to the
            // site must be fetched with CalleeAnswers before the next Settle.
            group.GetEvent(2, &ev);
        }
    }

    std::string CalleeUri() const { return callee.Uri("bob"); }

    CZVSIPGroup group;
    CZVSIPProxySite site{nullptr, 0};
    TestStack caller, callee, bystander;
    // Owned by the fixture: freed by the next Deliver or by TearDown, and only lent to the site in
    // Offer.
    sip_msg* received = nullptr;
    uint32_t connId = 0;
};

struct AnswerCase {
    const char* name;
    std::string answer;
    int result;
    int callerStatus;  // the final (or only) answer the caller gets; 0 none
    bool calleeGetsInvite;
    // In these cases 3 is a call whose INVITE went to the callee and 35 one still waiting for the
    // environment's address.
    int sessionState;  // 0 no session
};

TEST_F(ProxyCalls, RoutingAnswerDecidesWhereTheCallGoes)
{
    const std::string bob = CalleeUri();
    // A result of 1 does not mean that a call went out: the empty answer gives 1 too, yet the
    // caller gets 404 and no session remains. The "channel" case is the opposite, with -1 and not
    // a single response to the caller.
    const AnswerCase cases[] = {
        {"an address", bob, 1, 100, true, 3},
        {"to a local channel", "channel", -1, 0, false, 0},
        {"rejected", "REJECTED", 0, 403, false, 0},
        {"challenged", "unauthorized", 0, 407, false, 0},
        {"route items", "To<" + bob + ">|User<bob>|Password<pw>", 1, 100, true, 3},
        {"waits for the environment", "sip:undefined", 1, 100, false, 35},
        // No target and bob is no user of the site.
        {"no answer", "", 1, 404, false, 0},
        {"a text without address is no target", "somewhere", 1, 404, false, 0},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so without this an INVITE or 100 from an earlier case would
        // be counted again.
        caller.events.clear();
        callee.events.clear();
        g_answer = c.answer;
        ASSERT_TRUE(Deliver(SiteUri("bob").c_str()));
        EXPECT_EQ(Offer(), c.result);
        Settle();
        if (c.callerStatus) {
            EXPECT_NE(caller.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, c.callerStatus), nullptr);
        } else {
            EXPECT_EQ(caller.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE), 0);
        }
        // An exact count, so an INVITE forwarded twice fails just as a missing one does.
        EXPECT_EQ(callee.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE), c.calleeGetsInvite ? 1 : 0);
        CZVSIPProxySession* s = site.FindProxySession(connId);
        // A missing session reads as state 0, which lets one comparison cover both outcomes.
        EXPECT_EQ(s ? s->GetState() : 0, c.sessionState);
        if (s)
            site.ReleaseProxySession(s, 487, "Request Terminated");
    }
}

TEST_F(ProxyCalls, ForwardedInviteCarriesOurViaAndOneHopLess)
{
    // The answer may also replace the caller's identity: the From item is what the callee must
    // see.
    g_answer = "To<" + CalleeUri() + ">|From<sip:gateway@127.0.0.1>";
    ASSERT_TRUE(Deliver(SiteUri("bob").c_str()));
    ASSERT_EQ(Offer(), 1);
    Settle();
    const TestEvent* e = callee.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->msg->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI)), CalleeUri());
    // The caller's INVITE starts with 70 and the proxy takes one off.
    EXPECT_STREQ(e->msg->GetIEValue(ZV_IE_SIP_MAX_FORWARDS), "69");
    // Index 0 is the topmost Via. The proxy puts its own above the caller's, so that responses
    // come back through it before they go on to the caller.
    EXPECT_EQ(std::string(e->msg->GetIEValue(ZV_IE_SIP_VIA_ADDRESS, 0)),
              "127.0.0.1:" + std::to_string(group.GetPublicPort()));
    EXPECT_EQ(std::string(e->msg->GetIEValue(ZV_IE_SIP_VIA_ADDRESS, 1)), caller.Addr());
    EXPECT_STREQ(e->msg->GetIEValue(ZV_IE_SIP_FROM), "<sip:gateway@127.0.0.1>");
    CZVSIPProxySession* s = site.FindProxySession(connId);
    ASSERT_NE(s, nullptr);
    // The target keeps the angle brackets of the To item, while the request line above carries the
    // bare URI.
    EXPECT_EQ(s->target, "<" + CalleeUri() + ">");
    EXPECT_NE(s->calleeConnId, 0u);
    // Both legs' connection ids lead to the same session; the callee's responses arrive under the
    // second one.
    EXPECT_EQ(site.FindProxySession(s->calleeConnId), s);
}

TEST_F(ProxyCalls, HostileInvitesAreRefused)
{
    // No user part: nobody to call.
    g_answer = CalleeUri();
    ASSERT_TRUE(Deliver(("sip:127.0.0.1:" + std::to_string(group.GetPublicPort())).c_str()));
    EXPECT_EQ(Offer(), 0);
    Settle();
    EXPECT_NE(caller.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 485), nullptr);

    // A preloaded Route to a bystander does not make us an open relay: the call goes where the
    // environment said, and the bystander hears nothing.
    const std::string foreign = "<sip:127.0.0.1:" + std::to_string(bystander.port) + ";lr>";
    ASSERT_TRUE(Deliver(SiteUri("bob").c_str(), {foreign}));
    EXPECT_EQ(Offer(), 1);
    Settle();
    EXPECT_EQ(bystander.received, 0);
    const TestEvent* e = callee.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE);
    ASSERT_NE(e, nullptr);
    // The caller's Route is removed as well as ignored, so the callee does not receive it either.
    EXPECT_FALSE(e->msg->HasIEValue(ZV_IE_SIP_ROUTE, 0));
}

TEST_F(ProxyCalls, CallsBeyondTheSiteCapGet503)
{
    site.SetMaxSessions(2);
    g_answer = CalleeUri();
    // With a cap of 2 the first two calls stay open and the third is the one refused.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(Deliver(SiteUri("bob").c_str()));
        // Holds for the refused call too, as the site answers the 503 itself.
        EXPECT_EQ(Offer(), 1);
    }
    Settle();
    EXPECT_EQ(site.GetSessionManager()->GetCount(), 2);
    EXPECT_EQ(callee.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE), 2);
    EXPECT_NE(caller.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 503), nullptr);
    // Stops the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(g_offered.empty());
    // The target is empty because the third call was turned away before it was given one.
    EXPECT_EQ(g_offered.back(), "1|503|Service Unavailable - too many calls in progress|");
}

TEST_F(ProxyCalls, WaitingCallFollowsTheLateAnswer)
{
    g_answer = "sip:undefined";
    ASSERT_TRUE(Deliver(SiteUri("bob").c_str()));
    ASSERT_EQ(Offer(), 1);
    // An id that belongs to no waiting call is reported as false and must not disturb the real
    // one.
    EXPECT_FALSE(site.SetNewCallSessionAddr(connId + 1000, CalleeUri().c_str()));
    ASSERT_TRUE(site.SetNewCallSessionAddr(connId, CalleeUri().c_str()));
    site.ProcessProxySessions(time(nullptr), &group);
    Settle();
    EXPECT_EQ(callee.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE), 1);
    CZVSIPProxySession* s = site.FindProxySession(connId);
    ASSERT_NE(s, nullptr);
    // The same state as when the address is given at once: the call moved from 35 to 3.
    EXPECT_EQ(s->GetState(), 3);
}

TEST_F(ProxyCalls, LateAnswerForALocalChannelWithoutOneIsBusy)
{
    g_answer = "sip:undefined";
    ASSERT_TRUE(Deliver(SiteUri("bob").c_str()));
    ASSERT_EQ(Offer(), 1);
    // Given at once, "channel" makes Offer return -1 and leaves the call to whoever asked. Here
    // Offer has long returned 1, so the site has to answer the caller itself.
    ASSERT_TRUE(site.SetNewCallSessionAddr(connId, "channel"));
    site.ProcessProxySessions(time(nullptr), &group);
    Settle();
    EXPECT_NE(caller.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 486), nullptr);
    EXPECT_EQ(site.FindProxySession(connId), nullptr);
    EXPECT_EQ(g_offered.back(), "35|486|Busy Here|");
}

TEST_F(ProxyCalls, UnansweredCallEndsWith408AfterTwoMinutes)
{
    g_answer = CalleeUri();
    ASSERT_TRUE(Deliver(SiteUri("bob").c_str()));
    ASSERT_EQ(Offer(), 1);
    const int64_t now = time(nullptr);
    // The time is passed in, so two minutes go by without waiting. At 60 seconds the call must
    // still be there.
    site.ProcessProxySessions(now + 60, &group);
    ASSERT_NE(site.FindProxySession(connId), nullptr);
    // Two seconds past the limit of 120, which leaves room for rounding to whole seconds.
    site.ProcessProxySessions(now + 122, &group);
    Settle();
    EXPECT_EQ(site.FindProxySession(connId), nullptr);
    EXPECT_NE(caller.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 408), nullptr);
    EXPECT_EQ(g_offered.back(), "3|408|Request Timeout|<" + CalleeUri() + ">");
}

// The callee's answer, sent from the callee's stack to the site and taken from the group's
// events: the message (the test frees it) and its connection id.
struct GroupEvent {
    // Null tells the test that no answer came through.
    sip_msg* message = nullptr;
    uint32_t connId = 0;
};

class ProxyRelay : public ProxyCalls {
protected:
    GroupEvent CalleeAnswers(const char* code, const char* reason)
    {
        // Answers the newest INVITE the callee holds, so the test must Settle after Offer to let
        // it arrive.
        const TestEvent* invite = callee.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE);
        EXPECT_NE(invite, nullptr);
        // ASSERT macros cannot be used in a function that returns a value, and EXPECT carries on,
        // hence the explicit check.
        if (!invite)
            return {};
        auto response = MakeResponse(*invite->msg, code, reason, ("<" + callee.Uri("bob") + ">").c_str());
        // No address is given: the response travels back by the connection id the INVITE came in
        // on.
        if (ZV_SIP_SendMessage(callee.stack, response.get(), nullptr, 0, invite->conn_id) != 0)
            return {};
        return NextGroupEvent(ZV_EVENT_SIP_MESSAGE_RESPONSE);
    }
    GroupEvent NextGroupEvent(uint32_t kind)
    {
        const uint64_t start = ZVMonotonicMs();
        while (ZVMonotonicMs() - start < 10000) {
            caller.Pump();
            callee.Pump();
            ZVSIPEvent ev;
            // Events of other kinds are dropped while waiting.
            if (group.GetEvent(10, &ev) == 0 && ev.kind == kind) {
                GroupEvent e;
                char address[64];
                int size = sizeof(address);
                uint16_t port = 0;
                if (group.GetEventMessage(&e.message, address, &size, &port) != 0)
                    return {};
                e.connId = ev.conn_id;
                return e;
            }
        }
        return {};
    }
};

TEST_F(ProxyRelay, CalleeAnswersReachTheCallerAndAnAnsweredCallLeavesTheProxy)
{
    g_answer = CalleeUri();
    ASSERT_TRUE(Deliver(SiteUri("bob").c_str()));
    ASSERT_EQ(Offer(), 1);
    Settle();
    CZVSIPProxySession* s = site.FindProxySession(connId);
    ASSERT_NE(s, nullptr);
    GroupEvent ringing = CalleeAnswers("180", "Ringing");
    ASSERT_NE(ringing.message, nullptr);
    EXPECT_EQ(ringing.connId, s->calleeConnId);
    // The site does not take over the message; the test frees it after the call.
    EXPECT_EQ(site.OnCalleeResponse(&group, s, ringing.message, ringing.connId), 1);
    group.FreeMessage(ringing.message);
    EXPECT_EQ(s->GetState(), 7);
    GroupEvent ok = CalleeAnswers("200", "OK");
    ASSERT_NE(ok.message, nullptr);
    // Do not use s after this: the 200 ends the session, as the lookup below confirms.
    EXPECT_EQ(site.OnCalleeResponse(&group, s, ok.message, ok.connId), 1);
    group.FreeMessage(ok.message);
    Settle();
    EXPECT_NE(caller.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 180), nullptr);
    const TestEvent* answered = caller.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200);
    ASSERT_NE(answered, nullptr);
    // The callee's own Contact arrives unchanged, so the caller's further requests can go straight
    // to the callee.
    EXPECT_EQ(std::string(answered->msg->GetIEValue(ZV_IE_SIP_CONTACT)), "<" + callee.Uri("bob") + ">");
    // Without record-route the proxy is out of the dialog once the call is answered.
    EXPECT_EQ(site.FindProxySession(connId), nullptr);
    EXPECT_EQ(g_offered.back(), "9|0|Succeed|<" + CalleeUri() + ">");
}

TEST_F(ProxyRelay, AnswerCrossingTheCallersCancelIsAcknowledgedAndEnded)
{
    g_answer = CalleeUri();
    ASSERT_TRUE(Deliver(SiteUri("bob").c_str()));
    ASSERT_EQ(Offer(), 1);
    Settle();
    CZVSIPProxySession* s = site.FindProxySession(connId);
    ASSERT_NE(s, nullptr);
    GroupEvent ringing = CalleeAnswers("180", "Ringing");
    ASSERT_NE(ringing.message, nullptr);
    site.OnCalleeResponse(&group, s, ringing.message, ringing.connId);
    group.FreeMessage(ringing.message);
    // The caller's CANCEL, as the group would hand it over under the caller's connection id.
    sip_msg cancel;
    // A CANCEL must match its INVITE, so it starts as a copy and only the method changes, in the
    // request line and in CSeq.
    ASSERT_EQ(cancel.Copy(*received), 0);
    cancel.PutIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "CANCEL");
    cancel.PutIE(ZV_IE_SIP_CSEQ_METHOD, 0, "CANCEL");
    // Only the caller leg cancels.
    EXPECT_EQ(site.OnCallerCancel(&group, s, &cancel, s->calleeConnId), 0);
    EXPECT_EQ(site.OnCallerCancel(&group, s, &cancel, connId), 1);
    // The session lives on in state 29 until the callee's final answer is in.
    EXPECT_EQ(s->GetState(), 29);
    // The callee answers 200 before the CANCEL reaches it.
    GroupEvent ok = CalleeAnswers("200", "OK");
    ASSERT_NE(ok.message, nullptr);
    // A 200 may also answer the CANCEL; the CSeq method shows that this one accepts the call.
    EXPECT_STREQ(ok.message->GetIEValue(ZV_IE_SIP_CSEQ_METHOD), "INVITE");
    EXPECT_EQ(site.OnCalleeResponse(&group, s, ok.message, ok.connId), 1);
    group.FreeMessage(ok.message);
    Settle();
    EXPECT_NE(caller.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 487), nullptr);
    // The callee's stack answers the CANCEL behind its final answer itself.
    EXPECT_EQ(callee.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_CANCEL), 0);
    // The 200 set up a dialog at the callee that the caller no longer wants. The proxy
    // acknowledges it and ends it with a BYE, otherwise the callee would be left in a call with
    // nobody.
    EXPECT_EQ(callee.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_ACK), 1);
    EXPECT_EQ(callee.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_BYE), 1);
    // The caller, which cancelled, never hears of the answer.
    for (const TestEvent& e : caller.events) {
        // A 200 to the CANCEL itself is allowed, so only those for the INVITE count as a failure.
        if (e.msg && e.msg->GetStatusCode() == 200) {
            EXPECT_STRNE(e.msg->GetIEValue(ZV_IE_SIP_CSEQ_METHOD), "INVITE");
        }
    }
    EXPECT_EQ(site.FindProxySession(connId), nullptr);
    EXPECT_EQ(g_offered.back(), "29|0|Call cancelled|<" + CalleeUri() + ">");
}

}  // namespace
