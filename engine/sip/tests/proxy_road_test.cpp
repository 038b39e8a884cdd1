// Calls through a proxy site of a running server: two user agents written by hand on loopback,
// alice calling bob (a user provisioned with his contact), the call set up, acknowledged,
// renegotiated and ended by either side through the server when it record-routes, and handed
// over to the two ends when it does not; hostile calls that the server refuses or caps.
#include <strings.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ZVDigest.h"
#include "ZVSIPProxySession.h"
#include "ZVSIPProxySite.h"
#include "proxy_dialog_side.h"
#include "raw_sip_ua.h"
#include "sipserver_fixture.h"

using namespace sipserver_test;
using ZVSIPAPI::CZVSIPProxySite;

namespace {

std::mutex g_mutex;
std::string g_answer;
std::vector<std::string> g_offered;

void AnswerNewCall(int, uint32_t, sip_msg*, const char*, const char*, int, int, int, const char*, int, int,
                   std::string* answer)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    *answer = g_answer;
}

void RecordOffered(int, uint32_t, const char*, const char*, const char*, const char*, const char*, int64_t, int64_t,
                   int state, int code, const char* reason)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_offered.push_back(std::to_string(state) + "|" + std::to_string(code) + "|" + reason);
}

const ZVSIPAPI::ZVSIPProxyHooks kHooks = {nullptr, RecordOffered, AnswerNewCall, nullptr};

std::string Sdp(const std::string& version)
{
    return "v=0\r\no=- 1 " + version + " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
}

class ProxyRoadThreaded : public ServerFixture {
protected:
    void Start(int recordRoute, int maxForwardsCheck = 0)
    {
        (void)maxForwardsCheck;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_answer.clear();
            g_offered.clear();
        }
        ZVSIPAPI::ZVSIPSetProxyHooks(&kHooks);
        SetKey("zvsrv.sip.proxy.sites.num", "1");
        SetKey("zvsrv.sip.proxy.site1.domain", "127.0.0.1");
        SetKey("zvsrv.sip.proxy.site1.recordroute", std::to_string(recordRoute));
        StartServer();
        site = server->GetProxySite(0);
        ASSERT_NE(site, nullptr);
        alice.user = "alice";
        bob.user = "bob";
        ASSERT_EQ(server->ProxySetUser(0, "bob", "bob-secret", server->Now(), 3600, bob.Contact().c_str(), "", "", -1,
                                       "127.0.0.1", bob.ua.port),
                  1);
    }
    void TearDown() override
    {
        ZVSIPAPI::ZVSIPSetProxyHooks(nullptr);
        SetKey("zvsrv.sip.proxy.sites.num", "0");
        SetKey("zvsrv.sip.proxy.site1.recordroute", "0");
        ServerFixture::TearDown();
    }
    uint16_t Port() { return server->GetSIPPort(); }
    std::string BobUri() { return "sip:bob@127.0.0.1:" + std::to_string(Port()); }

    std::string Invite(const std::string& callId, int maxForwards = 70, const std::string& uri = "")
    {
        const std::string u = uri.empty() ? BobUri() : uri;
        std::string t = "INVITE " + u + " SIP/2.0\r\n";
        t += "Via: SIP/2.0/UDP " + alice.ua.Addr() + ";branch=z9hG4bK" + callId + ";rport\r\n";
        t += "Max-Forwards: " + std::to_string(maxForwards) + "\r\n";
        t += "From: <sip:alice@127.0.0.1>;tag=a-" + callId + "\r\nTo: <" + u + ">\r\n";
        t += "Call-ID: " + callId + "\r\nCSeq: 1 INVITE\r\nContact: " + alice.Contact() + "\r\n";
        const std::string body = Sdp("1");
        t += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return t;
    }
    void SetAnswer(const std::string& answer)
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_answer = answer;
    }
    std::string LastOffered()
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_offered.empty() ? "" : g_offered.back();
    }
    bool WaitOffered(const std::string& line, int ms = 5000)
    {
        const uint64_t start = ZVMonotonicMs();
        while (ZVMonotonicMs() - start < (uint64_t)ms) {
            if (LastOffered() == line)
                return true;
            ZVSleep(10);
        }
        return false;
    }
    int SessionCount()
    {
        ZVAPI::CMutexLock lock(server->GetServerMutex());
        return site->GetSessionManager() ? site->GetSessionManager()->GetCount() : 0;
    }
    int SessionState()
    {
        ZVAPI::CMutexLock lock(server->GetServerMutex());
        auto* m = site->GetSessionManager();
        return m && m->GetCount() > 0 ? m->At(0)->GetState() : 0;
    }
    bool WaitState(int state, int ms = 5000)
    {
        const uint64_t start = ZVMonotonicMs();
        while (ZVMonotonicMs() - start < (uint64_t)ms) {
            if (SessionState() == state)
                return true;
            ZVSleep(5);
        }
        return false;
    }

    // alice's INVITE reaches bob, bob rings and answers, alice gets the 200 and both sides know
    // the dialog; the ACK is bob's to receive.
    void SetUpCall(const std::string& callId)
    {
        alice.ua.SendTo(Port(), Invite(callId));
        ASSERT_EQ(StatusOf(alice.ua.Wait("SIP/2.0 100")), 100);
        const std::string invite = bob.ua.Wait("INVITE ");
        ASSERT_FALSE(invite.empty());
        EXPECT_EQ(Header(invite, "Max-Forwards"), "69");
        bob.ua.SendTo(Port(), bob.Reply(invite, 180, "Ringing", "b-tag"));
        ASSERT_EQ(StatusOf(alice.ua.Wait("SIP/2.0 180")), 180);
        bob.ua.SendTo(Port(), bob.Reply(invite, 200, "OK", "b-tag", Sdp("1")));
        const std::string ok = alice.ua.Wait("SIP/2.0 200");
        ASSERT_EQ(StatusOf(ok), 200);
        EXPECT_EQ(Header(ok, "Contact"), bob.Contact());
        // alice's view of the dialog
        alice.callId = callId;
        alice.local = Header(ok, "From");
        alice.remote = Header(ok, "To");
        alice.target = UriOf(Header(ok, "Contact"));
        alice.routes = Headers(ok, "Record-Route");
        alice.cseq = 1;
        // bob's view
        bob.callId = Header(invite, "Call-ID");
        bob.local = Header(invite, "To") + ";tag=b-tag";
        bob.remote = Header(invite, "From");
        bob.target = UriOf(Header(invite, "Contact"));
        bob.routes = Headers(invite, "Record-Route");
        bobInvite = invite;
    }
    // Where a side's in-dialog request goes: through us along the route set, else straight.
    uint16_t NextHop(const Side& from, const Side& to) { return from.routes.empty() ? to.ua.port : Port(); }

    CZVSIPProxySite* site = nullptr;
    Side alice, bob;
    std::string bobInvite;
};

struct RoadCase {
    const char* name;
    int recordRoute;
    bool calleeHangsUp;
};

TEST_F(ProxyRoadThreaded, PlainCallThroughTheProxy)
{
    const RoadCase cases[] = {
        {"record-routed, the caller hangs up", 1, false},
        {"record-routed, the callee hangs up", 1, true},
        {"not record-routed: the ends talk directly once answered", 0, false},
    };
    for (const RoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.recordRoute);
        SetUpCall(std::string("road-") + std::to_string(c.recordRoute) + (c.calleeHangsUp ? "b" : "a"));
        if (HasFatalFailure())
            return;
        if (c.recordRoute) {
            ASSERT_EQ(alice.routes.size(), 1u);
            EXPECT_NE(alice.routes[0].find(":" + std::to_string(Port()) + ";lr"), std::string::npos) << alice.routes[0];
            // The callee leg is a dialog of its own.
            EXPECT_NE(bob.callId, alice.callId);
        } else {
            EXPECT_TRUE(alice.routes.empty());
            EXPECT_TRUE(WaitOffered("9|0|Succeed"));
            EXPECT_EQ(SessionCount(), 0);
        }
        alice.ua.SendTo(NextHop(alice, bob), alice.Request("ACK", 1));
        const std::string ack = bob.ua.Wait("ACK ");
        ASSERT_FALSE(ack.empty());
        EXPECT_EQ(Header(ack, "Call-ID"), bob.callId);
        if (c.recordRoute) {
            EXPECT_TRUE(WaitState(12));
        }
        Side& hangsUp = c.calleeHangsUp ? bob : alice;
        Side& other = c.calleeHangsUp ? alice : bob;
        hangsUp.ua.SendTo(NextHop(hangsUp, other), hangsUp.Request("BYE"));
        EXPECT_EQ(StatusOf(hangsUp.ua.Wait("SIP/2.0 200")), 200);
        const std::string bye = other.ua.Wait("BYE ");
        ASSERT_FALSE(bye.empty());
        EXPECT_EQ(Header(bye, "Call-ID"), other.callId);
        EXPECT_NE(Header(bye, "To").find(other.local.substr(other.local.find(";tag="))), std::string::npos) << bye;
        if (c.recordRoute) {
            other.ua.SendTo(Port(), other.Reply(bye, 200, "OK", ""));
            EXPECT_TRUE(WaitOffered("26|0|Success"));
            EXPECT_EQ(SessionCount(), 0);
        }
        StopServer();
    }
}

TEST_F(ProxyRoadThreaded, ReInviteIsRelayedBothWays)
{
    Start(1);
    SetUpCall("reinvite-1");
    ASSERT_FALSE(HasFatalFailure());
    alice.ua.SendTo(Port(), alice.Request("ACK", 1));
    ASSERT_FALSE(bob.ua.Wait("ACK ").empty());
    ASSERT_TRUE(WaitState(12));
    // alice puts the call on hold: bob answers, alice acknowledges.
    alice.ua.SendTo(Port(), alice.Request("INVITE", 0, Sdp("2")));
    const std::string reinvite = bob.ua.Wait("INVITE ");
    ASSERT_FALSE(reinvite.empty());
    EXPECT_EQ(Header(reinvite, "Call-ID"), bob.callId);
    EXPECT_NE(Body(reinvite).find("o=- 1 2 IN IP4"), std::string::npos);
    bob.ua.SendTo(Port(), bob.Reply(reinvite, 200, "OK", "", Sdp("2")));
    const std::string ok = alice.ua.Wait("SIP/2.0 200");
    ASSERT_EQ(StatusOf(ok), 200);
    EXPECT_EQ(Header(ok, "Call-ID"), alice.callId);
    EXPECT_EQ(Header(ok, "CSeq"), std::to_string(alice.cseq) + " INVITE");
    alice.ua.SendTo(Port(), alice.Request("ACK", alice.cseq));
    ASSERT_FALSE(bob.ua.Wait("ACK ").empty());
    EXPECT_TRUE(WaitState(12));
    // Now bob renegotiates; alice refuses.
    bob.ua.SendTo(Port(), bob.Request("INVITE", 0, Sdp("3")));
    const std::string back = alice.ua.Wait("INVITE ");
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(Header(back, "Call-ID"), alice.callId);
    alice.ua.SendTo(Port(), alice.Reply(back, 488, "Not Acceptable Here", ""));
    EXPECT_EQ(StatusOf(bob.ua.Wait("SIP/2.0 488")), 488);
    bob.ua.SendTo(Port(), bob.Request("ACK", bob.cseq));
    EXPECT_TRUE(WaitState(12));
    // Other requests inside the call go across as well, and their answers come back.
    for (Side* from : {&alice, &bob}) {
        Side* to = from == &alice ? &bob : &alice;
        const char* method = from == &alice ? "INFO" : "MESSAGE";
        from->ua.SendTo(Port(), from->Request(method));
        const std::string request = to->ua.Wait(std::string(method) + " ");
        ASSERT_FALSE(request.empty()) << method;
        EXPECT_EQ(Header(request, "Call-ID"), to->callId);
        EXPECT_TRUE(WaitState(20));
        to->ua.SendTo(Port(), to->Reply(request, 200, "OK", ""));
        const std::string answer = from->ua.Wait("SIP/2.0 200");
        EXPECT_EQ(Header(answer, "CSeq"), std::to_string(from->cseq) + " " + method);
        EXPECT_EQ(Header(answer, "Call-ID"), from->callId);
        EXPECT_TRUE(WaitState(12));
    }
    // The call goes on and ends as usual.
    alice.ua.SendTo(Port(), alice.Request("BYE"));
    EXPECT_EQ(StatusOf(alice.ua.Wait("SIP/2.0 200")), 200);
    const std::string bye = bob.ua.Wait("BYE ");
    ASSERT_FALSE(bye.empty());
    bob.ua.SendTo(Port(), bob.Reply(bye, 200, "OK", ""));
    EXPECT_TRUE(WaitOffered("26|0|Success"));
}

TEST_F(ProxyRoadThreaded, HostileCallsAreRefusedOrCapped)
{
    Start(0);
    // No hops left: refused before any routing.
    alice.ua.SendTo(Port(), Invite("hops-0", 0));
    EXPECT_EQ(StatusOf(alice.ua.Wait("SIP/2.0 4")), 483);
    EXPECT_TRUE(bob.ua.Wait("INVITE ", 300).empty());
    // No user part: nobody to call.
    alice.ua.SendTo(Port(), Invite("no-user", 70, "sip:127.0.0.1:" + std::to_string(Port())));
    EXPECT_EQ(StatusOf(alice.ua.Wait("SIP/2.0 4")), 485);
    // A Route preloaded to steer us elsewhere is dropped: the call goes to bob only.
    {
        RawUA bystander("127.0.0.3");
        std::string routed = Invite("preloaded");
        routed.insert(routed.find("From:"), "Route: <sip:127.0.0.3:" + std::to_string(bystander.port) + ";lr>\r\n");
        alice.ua.SendTo(Port(), routed);
        const std::string forwarded = bob.ua.Wait("INVITE ");
        ASSERT_FALSE(forwarded.empty());
        EXPECT_TRUE(Header(forwarded, "Route").empty()) << forwarded;
        EXPECT_TRUE(bystander.Wait("", 300).empty());
        bob.ua.SendTo(Port(), bob.Reply(forwarded, 486, "Busy Here", "b-tag"));
        EXPECT_EQ(StatusOf(alice.ua.Wait("SIP/2.0 486")), 486);
        EXPECT_FALSE(bob.ua.Wait("ACK ").empty());
        EXPECT_TRUE(WaitState(0));
    }
    // A flood of calls bob never answers: the site holds its cap, the rest get 503.
    const int cap = ZVSIPAPI::CZVSIPProxySessionManager::kDefaultMaxSessions;
    const int total = 2 * cap;
    std::set<std::string> answered, refused;
    // bob rings and never answers; what came so far is read often, as a busy socket drops.
    auto pump = [&](int ms) {
        for (std::string r; !(r = alice.ua.Wait("SIP/2.0 ", ms)).empty();) {
            // Earlier refusals, never acknowledged, come again: only the flood counts.
            const std::string id = Header(r, "Call-ID");
            if (id.rfind("flood-", 0) != 0)
                continue;
            answered.insert(id);
            if (StatusOf(r) == 503)
                refused.insert(id);
        }
        for (std::string r; !(r = bob.ua.Wait("INVITE ", ms)).empty();)
            bob.ua.SendTo(Port(), bob.Reply(r, 180, "Ringing", "b-tag"));
    };
    // In batches, each waited for; an INVITE that got no answer goes again, as a caller's
    // retransmission would: a loaded machine drops datagrams on a full socket.
    constexpr int kBatch = 20;
    for (int first = 0; first < total; first += kBatch) {
        for (int attempt = 0; attempt < 20; attempt++) {
            int missing = 0;
            for (int i = first; i < first + kBatch && i < total; i++) {
                const std::string id = "flood-" + std::to_string(i);
                if (!answered.count(id)) {
                    alice.ua.SendTo(Port(), Invite(id));
                    missing++;
                }
            }
            if (missing == 0)
                break;
            pump(attempt == 0 ? 20 : 200);
        }
    }
    pump(500);
    EXPECT_EQ(answered.size(), (size_t)total);
    EXPECT_EQ(SessionCount(), cap);
    EXPECT_EQ(refused.size(), (size_t)(total - cap));
    EXPECT_EQ(LastOffered(), "1|503|Service Unavailable - too many calls in progress");
}

TEST_F(ProxyRoadThreaded, UnansweredRingingCallEndsWith408AndACancel)
{
    Start(1);
    alice.ua.SendTo(Port(), Invite("ringing-408"));
    const std::string invite = bob.ua.Wait("INVITE ");
    ASSERT_FALSE(invite.empty());
    bob.ua.SendTo(Port(), bob.Reply(invite, 180, "Ringing", "b-tag"));
    ASSERT_EQ(StatusOf(alice.ua.Wait("SIP/2.0 180")), 180);
    ASSERT_TRUE(WaitState(7));
    server->AdvanceClock(121);
    const std::string timeout = alice.ua.Wait("SIP/2.0 408", 5000);
    EXPECT_EQ(StatusOf(timeout), 408);
    const std::string cancel = bob.ua.Wait("CANCEL ");
    ASSERT_FALSE(cancel.empty());
    // The environment hears of the end at once; the callee's 487 is still acknowledged.
    EXPECT_TRUE(WaitOffered("7|408|Request Timeout"));
    bob.ua.SendTo(Port(), bob.Reply(cancel, 200, "OK", "b-tag"));
    bob.ua.SendTo(Port(), bob.Reply(invite, 487, "Request Terminated", "b-tag"));
    const std::string ack = bob.ua.Wait("ACK ");
    ASSERT_FALSE(ack.empty());
    EXPECT_EQ(Header(ack, "CSeq"), "1 ACK");
    EXPECT_TRUE(bob.ua.Wait("BYE ", 300).empty());
    EXPECT_TRUE(WaitState(0));
    EXPECT_EQ(LastOffered(), "7|408|Request Timeout");
}

// alice's CANCEL of the INVITE she sent (same branch and CSeq number).
std::string CancelOf(const std::string& invite)
{
    std::string t = "CANCEL " + invite.substr(7, invite.find(" SIP/2.0") - 7) + " SIP/2.0\r\n";
    t += "Via: " + Header(invite, "Via") + "\r\nMax-Forwards: 70\r\n";
    t += "From: " + Header(invite, "From") + "\r\nTo: " + Header(invite, "To") + "\r\n";
    t += "Call-ID: " + Header(invite, "Call-ID") + "\r\nCSeq: 1 CANCEL\r\nContent-Length: 0\r\n\r\n";
    return t;
}

struct CancelCase {
    const char* name;
    bool calleeAnswersFirst;  // bob's 200 crosses the CANCEL
};

TEST_F(ProxyRoadThreaded, CallerCancelsARingingCall)
{
    const CancelCase cases[] = {{"the callee takes the CANCEL", false}, {"the callee's 200 crosses it", true}};
    for (const CancelCase& c : cases) {
        SCOPED_TRACE(c.name);
        Start(1);
        const std::string callId = std::string("cancel-") + (c.calleeAnswersFirst ? "crossed" : "plain");
        const std::string invite = Invite(callId);
        alice.ua.SendTo(Port(), invite);
        const std::string forwarded = bob.ua.Wait("INVITE ");
        ASSERT_FALSE(forwarded.empty());
        bob.ua.SendTo(Port(), bob.Reply(forwarded, 180, "Ringing", "b-tag"));
        ASSERT_EQ(StatusOf(alice.ua.Wait("SIP/2.0 180")), 180);
        alice.ua.SendTo(Port(), CancelOf(invite));
        // alice hears 487 for her INVITE and 200 for her CANCEL.
        int got487 = 0, got200 = 0;
        for (int i = 0; i < 2; i++) {
            const std::string r = alice.ua.Wait("SIP/2.0 ");
            got487 += StatusOf(r) == 487 ? 1 : 0;
            got200 += StatusOf(r) == 200 && Header(r, "CSeq") == "1 CANCEL" ? 1 : 0;
        }
        EXPECT_EQ(got487, 1);
        EXPECT_EQ(got200, 1);
        const std::string cancel = bob.ua.Wait("CANCEL ");
        ASSERT_FALSE(cancel.empty());
        if (c.calleeAnswersFirst) {
            bob.ua.SendTo(Port(), bob.Reply(forwarded, 200, "OK", "b-tag", Sdp("1")));
            bob.ua.SendTo(Port(), bob.Reply(cancel, 200, "OK", "b-tag"));
            const std::string ack = bob.ua.Wait("ACK ");
            ASSERT_FALSE(ack.empty());
            const std::string bye = bob.ua.Wait("BYE ");
            ASSERT_FALSE(bye.empty());
            EXPECT_NE(Header(bye, "To").find("tag=b-tag"), std::string::npos);
            EXPECT_EQ(Header(bye, "Call-ID"), Header(forwarded, "Call-ID"));
            bob.ua.SendTo(Port(), bob.Reply(bye, 200, "OK", ""));
        } else {
            bob.ua.SendTo(Port(), bob.Reply(cancel, 200, "OK", "b-tag"));
            bob.ua.SendTo(Port(), bob.Reply(forwarded, 487, "Request Terminated", "b-tag"));
            EXPECT_FALSE(bob.ua.Wait("ACK ").empty());
            EXPECT_TRUE(bob.ua.Wait("BYE ", 300).empty());
        }
        // The caller, who cancelled, never hears of an answer.
        EXPECT_TRUE(alice.ua.Wait("SIP/2.0 200", 300).empty());
        EXPECT_TRUE(WaitState(0));
        EXPECT_EQ(LastOffered(), "29|0|Call cancelled");
        StopServer();
    }
}

// The environment routes the call with credentials of its own: bob's first 407 is answered with
// them (and acknowledged), a second one goes to alice like any refusal.
TEST_F(ProxyRoadThreaded, CalleeChallengeIsAnsweredOnceWithTheRoutingCredentials)
{
    Start(1);
    SetAnswer("To<" + UriOf(bob.Contact()) + ">|User<gateway>|Password<gw-secret>");
    alice.ua.SendTo(Port(), Invite("challenged-1"));
    const std::string first = bob.ua.Wait("INVITE ");
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(Header(first, "Proxy-Authorization").empty());
    const std::string nonce = "n0nce-1";
    auto challenge = [&](const std::string& invite) {
        std::string r = bob.Reply(invite, 407, "Proxy Authentication Required", "b-tag");
        r.insert(r.find("Content-Length"), "Proxy-Authenticate: Digest realm=\"bob.example\", nonce=\"" + nonce +
                                               "\", algorithm=MD5\r\n");
        return r;
    };
    bob.ua.SendTo(Port(), challenge(first));
    EXPECT_FALSE(bob.ua.Wait("ACK ").empty());
    const std::string second = bob.ua.Wait("INVITE ");
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(Header(second, "Call-ID"), Header(first, "Call-ID"));
    EXPECT_EQ(Header(second, "CSeq"), "2 INVITE");
    const std::string credentials = Header(second, "Proxy-Authorization");
    EXPECT_EQ(Param(credentials, "username"), "gateway");
    EXPECT_EQ(Param(credentials, "realm"), "bob.example");
    const std::string uri = Param(credentials, "uri");
    char ha1[ZV_MD5_HEX_SIZE], response[ZV_MD5_HEX_SIZE];
    ZVDigestHA1("MD5", "gateway", "bob.example", "gw-secret", nonce.c_str(), "", ha1, sizeof(ha1));
    ZVDigestResponse(ha1, nonce.c_str(), "", "", "", "INVITE", uri.c_str(), "", response, sizeof(response));
    EXPECT_EQ(Param(credentials, "response"), response) << credentials;
    // No credentials of ours leave in any other form.
    EXPECT_EQ(second.find("gw-secret"), std::string::npos);
    bob.ua.SendTo(Port(), challenge(second));
    EXPECT_FALSE(bob.ua.Wait("ACK ").empty());
    EXPECT_EQ(StatusOf(alice.ua.Wait("SIP/2.0 407")), 407);
    EXPECT_TRUE(bob.ua.Wait("INVITE ", 300).empty());
    EXPECT_TRUE(WaitState(0));
    EXPECT_EQ(LastOffered(), "3|407|Proxy Authentication Required");
}

// The engine joins two established calls: each caller gets an INVITE of ours, in its own dialog,
// offering the other caller's media; its answer is acknowledged and the calls stay established.
TEST_F(ProxyRoadThreaded, JoiningTwoEstablishedCallsOffersEachTheOthersMedia)
{
    Start(1);
    std::vector<std::string> callIds = {"join-1", "join-2"};
    for (const std::string& id : callIds) {
        SetUpCall(id);
        ASSERT_FALSE(HasFatalFailure());
        alice.ua.SendTo(Port(), alice.Request("ACK", 1));
        ASSERT_FALSE(bob.ua.Wait("ACK ").empty());
    }
    ZVSIPAPI::CZVSIPProxySession *first = nullptr, *second = nullptr;
    {
        ZVAPI::CMutexLock lock(server->GetServerMutex());
        auto* m = site->GetSessionManager();
        ASSERT_EQ(m->GetCount(), 2);
        first = m->At(0);
        second = m->At(1);
        ASSERT_EQ(first->GetState(), 12);
        ASSERT_EQ(second->GetState(), 12);
        // Only established sessions are joined, and never one with itself.
        EXPECT_EQ(site->BuildInviteWithSDP(server->GetGroup(), first, 0, first, 0), -1);
        EXPECT_EQ(site->BuildInviteWithSDP(server->GetGroup(), first, 0, second, 0), 0);
        EXPECT_EQ(first->GetState(), 36);
        EXPECT_EQ(second->GetState(), 36);
    }
    std::vector<std::string> seen;
    for (int i = 0; i < 2; i++) {
        const std::string invite = alice.ua.Wait("INVITE ");
        ASSERT_FALSE(invite.empty());
        seen.push_back(Header(invite, "Call-ID"));
        const std::string sdp = Body(invite);
        EXPECT_NE(sdp.find("c=IN IP4 127.0.0.1"), std::string::npos) << sdp;
        EXPECT_NE(sdp.find("m=audio 40000 RTP/AVP 18 101"), std::string::npos) << sdp;
        EXPECT_NE(sdp.find("a=fmtp:18 annexb=no"), std::string::npos) << sdp;
        // In alice's own dialog: her tag is the To tag.
        EXPECT_NE(Header(invite, "To").find("tag=a-" + Header(invite, "Call-ID")), std::string::npos) << invite;
        alice.ua.SendTo(Port(), alice.Reply(invite, 200, "OK", "", Sdp("9")));
        EXPECT_FALSE(alice.ua.Wait("ACK ").empty());
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, callIds);
    const uint64_t start = ZVMonotonicMs();
    for (;;) {
        {
            ZVAPI::CMutexLock lock(server->GetServerMutex());
            if (first->GetState() == 12 && second->GetState() == 12)
                break;
        }
        ASSERT_LT(ZVMonotonicMs() - start, 5000u);
        ZVSleep(10);
    }
}

}  // namespace
