// Calls through a proxy site of a running server: two user agents written by hand on loopback,
// alice calling bob (a user provisioned with his contact), the call set up, acknowledged,
// renegotiated and ended by either side through the server when it record-routes, and handed
// over to the two ends when it does not; hostile calls that the server refuses or caps.
#include <strings.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ZVDigest.h"
#include "ZVSIPProxySession.h"
#include "ZVSIPProxySite.h"
#include "proxy_dialog_side.h"
#include "raw_sip_ua.h"
#include "proxy_site_fixture.h"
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

class ProxyRoadThreaded : public ProxySiteFixture {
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
    std::string BobUri() { return "sip:bob@127.0.0.1:" + std::to_string(Port()); }

    std::string Invite(const std::string& callId, int maxForwards = 70, const std::string& uri = "")
    {
        return InviteFrom(alice, uri.empty() ? BobUri() : uri, callId, Sdp("1"), maxForwards);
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
    // The flood below fills the site's cap twice over. At the default cap a loaded machine takes
    // longer than an unanswered session lives (kSessionTimeout), and the first sessions would go
    // before the last arrive: a smaller cap, set before the site makes its sessions, tries the
    // same path.
    EXPECT_EQ(site->GetMaxSessions(), ZVSIPAPI::CZVSIPProxySessionManager::kDefaultMaxSessions);
    constexpr int cap = 100;
    {
        ZVAPI::CMutexLock lock(server->GetServerMutex());
        site->SetMaxSessions(cap);
    }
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
            if (StatusOf(r) == 503) {
                refused.insert(id);
                EXPECT_EQ(Header(r, "Retry-After"), "10");
            }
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

TEST_F(ProxyRoadThreaded, CallToAUserWhoseContactIsTheServerGetsAFinalAnswerAtOnce)
{
    // The environment provisioned a user whose contact is this server: every call to it comes
    // back here. Whether the site stays in the path or not, the caller gets 482 (or 483 when the
    // hops ran out first) at once, and no session stays behind.
    for (int recordRoute : {0, 1}) {
        for (bool uriIsContact : {false, true}) {
            SCOPED_TRACE("recordroute " + std::to_string(recordRoute) + (uriIsContact ? ", URI = contact" : ""));
            Start(recordRoute);
            const std::string self = "sip:loop@127.0.0.1:" + std::to_string(Port());
            ASSERT_EQ(server->ProxySetUser(0, "loop", "loop-secret", server->Now(), 3600, ("<" + self + ">").c_str(),
                                           "", "", -1, "127.0.0.1", Port()),
                      1);
            const std::string id = "loop-" + std::to_string(recordRoute) + (uriIsContact ? "c" : "d");
            alice.ua.SendTo(Port(), Invite(id, 70, uriIsContact ? self : "sip:loop@127.0.0.1"));
            std::string final;
            for (std::string r; final.empty() && !(r = alice.ua.Wait("SIP/2.0 ", 1000)).empty();)
                if (StatusOf(r) >= 200)
                    final = r;
            ASSERT_FALSE(final.empty());
            EXPECT_TRUE(StatusOf(final) == 482 || StatusOf(final) == 483) << final;
            EXPECT_EQ(Header(final, "Call-ID"), id);
            alice.ua.SendTo(Port(), "ACK " + self + " SIP/2.0\r\nVia: SIP/2.0/UDP " + alice.ua.Addr() +
                                        ";branch=z9hG4bK" + id + ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:alice@127.0.0.1>;tag=a-" +
                                        id + "\r\nTo: " + Header(final, "To") + "\r\nCall-ID: " + id +
                                        "\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
            const uint64_t start = ZVMonotonicMs();
            while (SessionCount() > 0 && ZVMonotonicMs() - start < 5000)
                ZVSleep(10);
            EXPECT_EQ(SessionCount(), 0);
            StopServer();
        }
    }
}

// bob's answer with more Vias than any message of ours can hold (in compact form: the datagram
// stays within what the transport reads).
std::string WithVias(std::string reply, int total)
{
    std::string more;
    for (int i = (int)Headers(reply, "Via").size(); i < total; i++)
        more += "v: SIP/2.0/UDP 192.0.2." + std::to_string(i % 250 + 1) + ";branch=z9hG4bK" + std::to_string(i) +
                "\r\n";
    return reply.insert(reply.find("\r\nFrom:") + 2, more);
}

TEST_F(ProxyRoadThreaded, CalleeAnswerThatCannotBeRelayedGives502AtOnce)
{
    const std::string huge(6000, 'x');
    const struct {
        const char* name;
        int code;
        const char* reason;
        bool manyVias;        // else 6 KB challenge fields
        const char* toBob[2]; // what the server sends bob after it
    } cases[] = {
        {"486 with 300 Vias", 486, "Busy Here", true, {"ACK ", nullptr}},
        {"407 with 6 KB fields", 407, "Proxy Authentication Required", false, {"ACK ", nullptr}},
        {"180 with 300 Vias", 180, "Ringing", true, {"CANCEL ", nullptr}},
        {"200 with 300 Vias", 200, "OK", true, {"ACK ", "BYE "}},
    };
    for (int recordRoute : {0, 1}) {
        Start(recordRoute);
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", recordroute " + std::to_string(recordRoute));
            const std::string id = "bad-gateway-" + std::to_string(recordRoute) + "-" + std::to_string(n++);
            alice.ua.SendTo(Port(), Invite(id));
            const std::string invite = bob.ua.Wait("INVITE ");
            ASSERT_FALSE(invite.empty());
            std::string reply = bob.Reply(invite, c.code, c.reason, "b-tag", c.code == 200 ? Sdp("1") : "");
            if (c.manyVias)
                reply = WithVias(reply, 300);
            else
                reply.insert(reply.find("Content-Length"), "Proxy-Authenticate: Digest realm=\"" + huge +
                                                                "\", nonce=\"" + huge + "\", algorithm=MD5\r\n");
            bob.ua.SendTo(Port(), reply);
            const std::string answer = alice.ua.Wait("SIP/2.0 5", 2000);
            EXPECT_EQ(StatusOf(answer), 502) << answer;
            EXPECT_EQ(Header(answer, "Call-ID"), id);
            for (const char* expected : c.toBob) {
                if (!expected)
                    continue;
                const std::string request = bob.ua.Wait(expected);
                EXPECT_FALSE(request.empty()) << expected;
                if (std::string(expected) != "ACK ")
                    bob.ua.SendTo(Port(), bob.Reply(request, 200, "OK", "b-tag"));
            }
            if (c.code < 200)
                bob.ua.SendTo(Port(), bob.Reply(invite, 487, "Request Terminated", "b-tag"));
            EXPECT_TRUE(WaitState(0));
            EXPECT_EQ(SessionCount(), 0);
            EXPECT_NE(LastOffered().find("|502|Bad Gateway"), std::string::npos) << LastOffered();
        }
        StopServer();
    }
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
// offering the other caller's media. A caller that takes it talks to the other caller from then
// on: its callee is sent away with a BYE, and its own BYE ends the join (the other caller gets
// ours). A caller that refuses stays in its call, joined to nobody.
struct JoinCase {
    const char* name;
    bool secondRefuses;
};

TEST_F(ProxyRoadThreaded, JoiningTwoEstablishedCallsHandsEachCallerTheOther)
{
    const JoinCase cases[] = {{"both callers take the join", false}, {"the second caller refuses it", true}};
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(c.name);
        Start(1);
        const std::vector<std::string> callIds = {"join-1", "join-2"};
        // alice's dialog of each call, and bob's Call-ID of it.
        std::map<std::string, std::string> bobCallIds;
        struct Saved {
            std::string local, remote, target;
            std::vector<std::string> routes;
            int cseq;
        };
        std::map<std::string, Saved> aliceOf;
        for (const std::string& id : callIds) {
            SetUpCall(id);
            ASSERT_FALSE(HasFatalFailure());
            alice.ua.SendTo(Port(), alice.Request("ACK", 1));
            ASSERT_FALSE(bob.ua.Wait("ACK ").empty());
            bobCallIds[id] = bob.callId;
            aliceOf[id] = {alice.local, alice.remote, alice.target, alice.routes, alice.cseq};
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
        // Both INVITEs first (a wait for one message drops the others), then the answers.
        std::vector<std::string> invites, seen;
        for (int i = 0; i < 2; i++) {
            invites.push_back(alice.ua.Wait("INVITE "));
            ASSERT_FALSE(invites.back().empty());
        }
        for (const std::string& invite : invites) {
            const std::string id = Header(invite, "Call-ID");
            seen.push_back(id);
            const std::string sdp = Body(invite);
            EXPECT_NE(sdp.find("c=IN IP4 127.0.0.1"), std::string::npos) << sdp;
            EXPECT_NE(sdp.find("m=audio 40000 RTP/AVP 18 101"), std::string::npos) << sdp;
            EXPECT_NE(sdp.find("a=fmtp:18 annexb=no"), std::string::npos) << sdp;
            // In alice's own dialog: her tag is the To tag.
            EXPECT_NE(Header(invite, "To").find("tag=a-" + id), std::string::npos) << invite;
            if (c.secondRefuses && id == "join-2")
                alice.ua.SendTo(Port(), alice.Reply(invite, 488, "Not Acceptable Here", ""));
            else
                alice.ua.SendTo(Port(), alice.Reply(invite, 200, "OK", "", Sdp("9")));
        }
        std::set<std::string> acked;
        for (int i = 0; i < 2; i++) {
            const std::string ack = alice.ua.Wait("ACK ");
            ASSERT_FALSE(ack.empty());
            acked.insert(Header(ack, "Call-ID"));
        }
        EXPECT_EQ(acked, std::set<std::string>(callIds.begin(), callIds.end()));
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, callIds);
        // Each callee whose caller took the join is sent away, in its own dialog (a BYE that
        // waited while alice answered comes again: the same one).
        std::set<std::string> byes;
        for (int quiet = 0; quiet < 2;) {
            const std::string bye = bob.ua.Wait("BYE ", quiet ? 300 : 5000);
            if (bye.empty()) {
                quiet++;
                continue;
            }
            byes.insert(Header(bye, "Call-ID"));
            EXPECT_NE(Header(bye, "To").find("tag=b-tag"), std::string::npos) << bye;
            bob.ua.SendTo(Port(), bob.Reply(bye, 200, "OK", ""));
            if (byes.size() == (c.secondRefuses ? 1u : 2u))
                quiet = 1;
        }
        std::set<std::string> expected = {bobCallIds["join-1"]};
        if (!c.secondRefuses)
            expected.insert(bobCallIds["join-2"]);
        EXPECT_EQ(byes, expected);
        const int secondState = c.secondRefuses ? 12 : 37;
        const uint64_t start = ZVMonotonicMs();
        for (;;) {
            {
                ZVAPI::CMutexLock lock(server->GetServerMutex());
                if (first->GetState() == 37 && second->GetState() == secondState)
                    break;
            }
            ASSERT_LT(ZVMonotonicMs() - start, 5000u);
            ZVSleep(10);
        }
        // alice hangs up the first call: the join ends, and with it the other joined caller.
        const Saved& one = aliceOf["join-1"];
        alice.callId = "join-1";
        alice.local = one.local;
        alice.remote = one.remote;
        alice.target = one.target;
        alice.routes = one.routes;
        alice.cseq = one.cseq;
        alice.ua.SendTo(Port(), alice.Request("BYE"));
        const std::string ok = alice.ua.Wait("SIP/2.0 200");
        EXPECT_EQ(Header(ok, "Call-ID"), "join-1");
        if (c.secondRefuses) {
            EXPECT_TRUE(alice.ua.Wait("BYE ", 500).empty());
            EXPECT_TRUE(WaitOffered("23|0|Succeed"));
            EXPECT_EQ(SessionCount(), 1);
            EXPECT_EQ(SessionState(), 12);
        } else {
            const std::string bye = alice.ua.Wait("BYE ");
            ASSERT_FALSE(bye.empty());
            EXPECT_EQ(Header(bye, "Call-ID"), "join-2");
            EXPECT_NE(Header(bye, "From").find("tag=b-tag"), std::string::npos) << bye;
            alice.ua.SendTo(Port(), alice.Reply(bye, 200, "OK", ""));
            EXPECT_TRUE(WaitOffered("23|0|Succeed"));
            EXPECT_EQ(SessionCount(), 0);
            std::lock_guard<std::mutex> lock(g_mutex);
            ASSERT_GE(g_offered.size(), 2u);
            EXPECT_EQ(g_offered[g_offered.size() - 2], "37|0|Succeed");
        }
        StopServer();
    }
}

// A challenge to our joining INVITE is answered once, with the server's own account on a
// caller's leg and with the routing credentials on a callee's; the join then goes on as if the
// INVITE had been taken at once. A second challenge, with a fresh nonce or with the one our
// credentials answered, refuses the join: that call stays as it was.
struct JoinChallengeCase {
    const char* name;
    int leg;
    int status;
    int again;  // 0 the credentials are taken, 1 a fresh challenge, 2 the same nonce again
};

TEST_F(ProxyRoadThreaded, ChallengedJoiningInviteIsAnsweredOnce)
{
    const JoinChallengeCase cases[] = {
        {"caller's leg, 401, account credentials", 0, 401, 0},
        {"callee's leg, 407, routing credentials", 1, 407, 0},
        {"second challenge with a fresh nonce", 0, 401, 1},
        {"second challenge repeating the nonce", 1, 407, 2},
    };
    for (const JoinChallengeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Start(1);
        ASSERT_NE(server->AddAccount("", "acct", "127.0.0.1", "", "acct-auth", "acct-secret", 3600, 0, 0, 10, 1),
                  nullptr);
        SetAnswer("To<" + UriOf(bob.Contact()) + ">|User<gateway>|Password<gw-secret>");
        for (const std::string id : {"jc-1", "jc-2"}) {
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
            ASSERT_EQ(site->BuildInviteWithSDP(server->GetGroup(), first, c.leg, second, c.leg), 0);
        }
        Side& joined = c.leg == 0 ? alice : bob;
        std::vector<std::string> invites;
        for (int i = 0; i < 2; i++) {
            invites.push_back(joined.ua.Wait("INVITE "));
            ASSERT_FALSE(invites.back().empty());
        }
        const bool proxy = c.status == 407;
        const std::string ask = proxy ? "Proxy-Authenticate" : "WWW-Authenticate";
        const std::string answerHeader = proxy ? "Proxy-Authorization" : "Authorization";
        auto challenge = [&](const std::string& invite, const std::string& nonce) {
            std::string r = joined.Reply(invite, c.status, proxy ? "Proxy Authentication Required" : "Unauthorized", "");
            r.insert(r.find("Content-Length"),
                     ask + ": Digest realm=\"far.example\", nonce=\"" + nonce + "\", algorithm=MD5\r\n");
            return r;
        };
        joined.ua.SendTo(Port(), challenge(invites[0], "jn-1"));
        joined.ua.SendTo(Port(), joined.Reply(invites[1], 200, "OK", "", Sdp("9")));
        // The ACKs and the INVITE sent again come in any order.
        std::string again;
        int acks = 0;
        for (const uint64_t start = ZVMonotonicMs(); (again.empty() || acks < 2) && ZVMonotonicMs() - start < 5000;) {
            const std::string m = joined.ua.Wait("", 200);
            if (m.rfind("ACK ", 0) == 0)
                acks++;
            else if (m.rfind("INVITE ", 0) == 0 && !Header(m, answerHeader).empty())
                again = m;
        }
        EXPECT_EQ(acks, 2);
        ASSERT_FALSE(again.empty());
        EXPECT_EQ(Header(again, "Call-ID"), Header(invites[0], "Call-ID"));
        EXPECT_EQ(Header(again, "To"), Header(invites[0], "To"));
        EXPECT_EQ(Body(again), Body(invites[0]));
        const std::string credentials = Header(again, answerHeader);
        const std::string user = c.leg == 0 ? "acct-auth" : "gateway";
        const std::string password = c.leg == 0 ? "acct-secret" : "gw-secret";
        EXPECT_EQ(Param(credentials, "username"), user);
        EXPECT_EQ(Param(credentials, "realm"), "far.example");
        char ha1[ZV_MD5_HEX_SIZE], response[ZV_MD5_HEX_SIZE];
        ZVDigestHA1("MD5", user.c_str(), "far.example", password.c_str(), "jn-1", "", ha1, sizeof(ha1));
        ZVDigestResponse(ha1, "jn-1", "", "", "", "INVITE", Param(credentials, "uri").c_str(), "", response,
                         sizeof(response));
        EXPECT_EQ(Param(credentials, "response"), response) << credentials;
        EXPECT_EQ(again.find(password), std::string::npos);
        if (c.again == 0)
            joined.ua.SendTo(Port(), joined.Reply(again, 200, "OK", "", Sdp("9")));
        else
            joined.ua.SendTo(Port(), challenge(again, c.again == 1 ? "jn-2" : "jn-1"));
        EXPECT_FALSE(joined.ua.Wait("ACK ").empty());
        // Taken: both calls are joined. Refused: the challenged call is back as it was.
        const std::multiset<int> expected = c.again == 0 ? std::multiset<int>{37, 37} : std::multiset<int>{12, 37};
        std::multiset<int> states;
        for (const uint64_t start = ZVMonotonicMs(); ZVMonotonicMs() - start < 5000; ZVSleep(10)) {
            ZVAPI::CMutexLock lock(server->GetServerMutex());
            states = {first->GetState(), second->GetState()};
            if (states == expected)
                break;
        }
        EXPECT_EQ(states, expected);
        EXPECT_TRUE(joined.ua.Wait("INVITE ", 300).empty());
        StopServer();
    }
}

// A re-INVITE challenged by the far end: the challenge goes back to the sender, its ACK reaches
// the challenger inside the same transaction, and the INVITE sent again with credentials gets
// through with them.
struct ReChallengeCase {
    const char* name;
    bool fromCaller;
    int status;
    const char* challengeHeader;
    const char* credentialsHeader;
};

TEST_F(ProxyRoadThreaded, ChallengedReInviteIsAnsweredByItsSender)
{
    Start(1);
    SetUpCall("rechallenge-1");
    ASSERT_FALSE(HasFatalFailure());
    alice.ua.SendTo(Port(), alice.Request("ACK", 1));
    ASSERT_FALSE(bob.ua.Wait("ACK ").empty());
    ASSERT_TRUE(WaitState(12));
    const ReChallengeCase cases[] = {
        {"the caller's re-INVITE, 407", true, 407, "Proxy-Authenticate", "Proxy-Authorization"},
        {"the callee's re-INVITE, 401", false, 401, "WWW-Authenticate", "Authorization"},
    };
    for (const ReChallengeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Side& from = c.fromCaller ? alice : bob;
        Side& to = c.fromCaller ? bob : alice;
        from.ua.SendTo(Port(), from.Request("INVITE", 0, Sdp("5")));
        const std::string reinvite = to.ua.Wait("INVITE ");
        ASSERT_FALSE(reinvite.empty());
        const std::string challengeValue = "Digest realm=\"far.example\", nonce=\"far-nonce-" +
                                           std::to_string(c.status) + "\", algorithm=MD5";
        std::string challenge = to.Reply(reinvite, c.status, c.status == 407 ? "Proxy Authentication Required"
                                                                             : "Unauthorized", "");
        challenge.insert(challenge.find("Content-Length"), std::string(c.challengeHeader) + ": " + challengeValue + "\r\n");
        to.ua.SendTo(Port(), challenge);
        const std::string relayed = from.ua.Wait("SIP/2.0 " + std::to_string(c.status));
        ASSERT_EQ(StatusOf(relayed), c.status);
        EXPECT_EQ(Param(Header(relayed, c.challengeHeader), "nonce"), "far-nonce-" + std::to_string(c.status));
        EXPECT_EQ(Param(Header(relayed, c.challengeHeader), "realm"), "far.example");
        EXPECT_EQ(Header(relayed, "Call-ID"), from.callId);
        EXPECT_EQ(Header(relayed, "CSeq"), std::to_string(from.cseq) + " INVITE");
        EXPECT_TRUE(WaitState(16));
        // The ACK of a refusal belongs to the INVITE's transaction: same branch as the INVITE.
        from.ua.SendTo(Port(), from.Request("ACK", from.cseq));
        const std::string ack = to.ua.Wait("ACK ");
        ASSERT_FALSE(ack.empty());
        EXPECT_EQ(Param(Header(ack, "Via"), "branch"), Param(Header(reinvite, "Via"), "branch"));
        EXPECT_TRUE(WaitState(12));
        // Again, with credentials: they reach the challenger untouched.
        const std::string credentials = "Digest username=\"" + from.user + "\", realm=\"far.example\", nonce=\"far-nonce-" +
                                        std::to_string(c.status) + "\", uri=\"" + from.target +
                                        "\", response=\"0123456789abcdef0123456789abcdef\"";
        std::string again = from.Request("INVITE", 0, Sdp("6"));
        again.insert(again.find("Content-Type"), std::string(c.credentialsHeader) + ": " + credentials + "\r\n");
        from.ua.SendTo(Port(), again);
        const std::string second = to.ua.Wait("INVITE ");
        ASSERT_FALSE(second.empty());
        EXPECT_NE(Header(second, c.credentialsHeader).find("far-nonce-" + std::to_string(c.status)), std::string::npos)
            << second;
        EXPECT_EQ(Param(Header(second, c.credentialsHeader), "username"), from.user);
        to.ua.SendTo(Port(), to.Reply(second, 200, "OK", "", Sdp("6")));
        ASSERT_EQ(StatusOf(from.ua.Wait("SIP/2.0 200")), 200);
        from.ua.SendTo(Port(), from.Request("ACK", from.cseq));
        EXPECT_FALSE(to.ua.Wait("ACK ").empty());
        EXPECT_TRUE(WaitState(12));
    }
}

// A callee that challenges the CANCEL and then the INVITE itself: a CANCEL cannot be answered
// with credentials, so the challenge to it changes nothing; the INVITE's challenge is its final
// answer, acknowledged, and the call ends once.
struct CancelChallengeCase {
    const char* name;
    bool timeout;  // the CANCEL is ours after two minutes of ringing, else alice's
    int status;
    const char* header;
    const char* ended;
};

TEST_F(ProxyRoadThreaded, ChallengedCancelEndsTheCallOnce)
{
    const CancelChallengeCase cases[] = {
        {"alice's CANCEL, 407", false, 407, "Proxy-Authenticate", "29|0|Call cancelled - OnProxyAuthenicationRequired#7"},
        {"alice's CANCEL, 401", false, 401, "WWW-Authenticate", "29|0|Call cancelled - VOZAREVudazIdor::OvIvavevozirod#7"},
        {"our CANCEL after the time-out, 401", true, 401, "WWW-Authenticate", "7|408|Request Timeout"},
    };
    for (const CancelChallengeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Start(1);
        const std::string invite = Invite(std::string("cancel-challenged-") + (c.timeout ? "t" : "c") +
                                          std::to_string(c.status));
        alice.ua.SendTo(Port(), invite);
        const std::string forwarded = bob.ua.Wait("INVITE ");
        ASSERT_FALSE(forwarded.empty());
        bob.ua.SendTo(Port(), bob.Reply(forwarded, 180, "Ringing", "b-tag"));
        ASSERT_EQ(StatusOf(alice.ua.Wait("SIP/2.0 180")), 180);
        ASSERT_TRUE(WaitState(7));
        if (c.timeout) {
            server->AdvanceClock(121);
            EXPECT_EQ(StatusOf(alice.ua.Wait("SIP/2.0 408")), 408);
        } else {
            alice.ua.SendTo(Port(), CancelOf(invite));
            EXPECT_EQ(StatusOf(alice.ua.Wait("SIP/2.0 487")), 487);
        }
        const std::string cancel = bob.ua.Wait("CANCEL ");
        ASSERT_FALSE(cancel.empty());
        auto challenged = [&](const std::string& request) {
            std::string r = bob.Reply(request, c.status, c.status == 407 ? "Proxy Authentication Required"
                                                                         : "Unauthorized", "b-tag");
            r.insert(r.find("Content-Length"),
                     std::string(c.header) + ": Digest realm=\"bob.example\", nonce=\"bob-nonce\"\r\n");
            return r;
        };
        bob.ua.SendTo(Port(), challenged(cancel));
        EXPECT_TRUE(bob.ua.Wait("ACK ", 300).empty()) << "a CANCEL's answer is not acknowledged";
        EXPECT_EQ(SessionCount(), 1);
        bob.ua.SendTo(Port(), challenged(forwarded));
        const std::string ack = bob.ua.Wait("ACK ");
        ASSERT_FALSE(ack.empty());
        EXPECT_EQ(Header(ack, "CSeq"), "1 ACK");
        EXPECT_TRUE(WaitState(0));
        EXPECT_TRUE(bob.ua.Wait("BYE ", 300).empty());
        EXPECT_TRUE(alice.ua.Wait("SIP/2.0 " + std::to_string(c.status), 300).empty())
            << "the caller, who is gone, hears nothing of it";
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            ASSERT_FALSE(g_offered.empty());
            EXPECT_EQ(g_offered.back(), c.ended);
            EXPECT_EQ(std::count(g_offered.begin(), g_offered.end(), c.ended), 1);
        }
        StopServer();
    }
}

// A call whose ends fell silent (a BYE lost on the way) is ended by us after hours without any
// request through us, each relayed request starting the wait again: both ends get a BYE and the
// session's place is free.
TEST_F(ProxyRoadThreaded, SilentEstablishedCallIsEndedAfterHours)
{
    Start(1);
    SetUpCall("idle-1");
    ASSERT_FALSE(HasFatalFailure());
    alice.ua.SendTo(Port(), alice.Request("ACK", 1));
    ASSERT_FALSE(bob.ua.Wait("ACK ").empty());
    ASSERT_TRUE(WaitState(12));
    constexpr int64_t kHour = 3600;
    server->AdvanceClock(3 * kHour);
    alice.ua.SendTo(Port(), alice.Request("INFO"));
    const std::string info = bob.ua.Wait("INFO ");
    ASSERT_FALSE(info.empty());
    bob.ua.SendTo(Port(), bob.Reply(info, 200, "OK", ""));
    ASSERT_EQ(StatusOf(alice.ua.Wait("SIP/2.0 200")), 200);
    ASSERT_TRUE(WaitState(12));
    // Two hours after the INFO (five after the call began) the call still stands.
    server->AdvanceClock(2 * kHour);
    EXPECT_TRUE(bob.ua.Wait("BYE ", 1500).empty());
    EXPECT_EQ(SessionState(), 12);
    server->AdvanceClock(2 * kHour + 1);
    const std::string toBob = bob.ua.Wait("BYE ");
    ASSERT_FALSE(toBob.empty());
    EXPECT_EQ(Header(toBob, "Call-ID"), bob.callId);
    EXPECT_NE(Header(toBob, "To").find("tag=b-tag"), std::string::npos) << toBob;
    const std::string toAlice = alice.ua.Wait("BYE ");
    ASSERT_FALSE(toAlice.empty());
    EXPECT_EQ(Header(toAlice, "Call-ID"), alice.callId);
    EXPECT_NE(Header(toAlice, "To").find("tag=a-idle-1"), std::string::npos) << toAlice;
    EXPECT_TRUE(WaitState(0));
    EXPECT_EQ(LastOffered(), "12|408|Request Timeout - Session idle timeout");
}

}  // namespace
