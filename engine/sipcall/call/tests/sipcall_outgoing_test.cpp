// Placing a call: the INVITE that MakeCall and MakeCallEx send (From, To, Contact, request URI,
// next hop, extra headers), the texts they refuse, and how the call goes on through the answers:
// a final refusal, a 2xx without usable media, early media, the trying timer, digest challenges.
#include <atomic>
#include <functional>
#include <set>

#include "ZVAddress.h"
#include "ZVNameCache.h"
#include "gated_resolver.h"
#include "ZVSIPAccount.h"
#include "outgoing_fixture.h"
#include "sdp_test_util.h"

using namespace outgoing_test;

namespace {

class OutgoingCall : public OutgoingFixture {
protected:
    // Ends a call whose INVITE the peer holds with 486, as the far end would; the call must be
    // idle with that code afterwards.
    void Refuse(const std::string& invite)
    {
        peer.Reply(invite, 486, "Busy Here");
        EXPECT_NE(peer.WaitRequest("ACK"), "") << "a final refusal is acknowledged";
        EXPECT_TRUE(WaitStatus(ZV_CALL_IDLE));
        EXPECT_TRUE(WaitLine("Idle CH 0|CODE 486|DESC Busy Here\n")) << LastLine("Idle CH 0");
        peer.received.clear();
    }
    std::string Callee(const char* user = "bob") const { return "<" + peer.Uri(user) + ">"; }

    RawPeer peer;
};

TEST_F(OutgoingCall, InviteFormsOfMakeCallAndMakeCallEx)
{
    const std::string bob = Callee();
    const std::string peerHost = "127.0.0.1:" + std::to_string(peer.port);
    struct Case {
        const char* name;
        std::function<int()> make;
        std::string from, to, contact, uri;
    };
    const Case cases[] = {
        {"no caller, no account",
         [&] { return cc->MakeCall("", bob.c_str()); },
         "<sip:VUVUZUVAZA@" + Ours() + ">", bob, "<sip:VUVUZUVAZA@" + Ours() + ">", peer.Uri("bob")},
        {"caller given as it stands; Contact takes its user",
         [&] { return cc->MakeCall("\"Alice\" <sip:alice@example.org>", bob.c_str()); },
         "\"Alice\" <sip:alice@example.org>", bob, "<sip:alice@" + Ours() + ">", peer.Uri("bob")},
        {"callee without brackets: the URI is rebuilt from its parts",
         [&] { return cc->MakeCall("sip:carol@192.0.2.1", peer.Uri("bob").c_str()); },
         "sip:carol@192.0.2.1", peer.Uri("bob"), "<sip:carol@" + Ours() + ">", peer.Uri("bob")},
        {"MakeCallEx: URI and Contact as given",
         [&] {
             return cc->MakeCallEx("<sip:dave@example.org>", "<sip:erin@example.net>", peer.Uri("erin").c_str(),
                                   "<sip:dave@192.0.2.9:5999>", "", "", "", 0);
         },
         "<sip:dave@example.org>", "<sip:erin@example.net>", "<sip:dave@192.0.2.9:5999>", peer.Uri("erin")},
        {"MakeCallEx: next hop given, the URI from the To",
         [&] {
             return cc->MakeCallEx("<sip:dave@example.org>", "<sip:erin@192.0.2.77>", "", "", "", "", "127.0.0.1",
                                   peer.port);
         },
         "<sip:dave@example.org>", "<sip:erin@192.0.2.77>", "<sip:dave@" + Ours() + ">", "sip:erin@192.0.2.77"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.make(), 1);
        EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_DIALING);
        EXPECT_EQ(SubState(), ZV_SIPSUB_INVITE_SENT);
        const std::string invite = peer.WaitRequest("INVITE");
        ASSERT_NE(invite, "");
        EXPECT_EQ(RequestURI(invite), c.uri);
        EXPECT_EQ(WithoutTag(Header(invite, "From")), c.from);
        EXPECT_EQ(Header(invite, "To"), c.to);
        EXPECT_EQ(Header(invite, "Contact"), c.contact);
        EXPECT_EQ(Header(invite, "Via").rfind("SIP/2.0/UDP " + Ours(), 0), 0u) << Header(invite, "Via");
        EXPECT_NE(invite.find("m=audio "), std::string::npos) << "the INVITE carries our offer";
        Refuse(invite);
    }
}

TEST_F(OutgoingCall, AccountGivesFromContactAndProxy)
{
    // An account whose display name needs escaping, reached through a proxy (the peer).
    const std::string proxy = "127.0.0.1:" + std::to_string(peer.port);
    ASSERT_NE(server->AddAccount("Al \"the\" \\ pal", "alice", "example.org", proxy.c_str(), "alice-auth", "pw",
                                 3600, 0, 0, 10, 1),
              nullptr);
    ASSERT_EQ(cc->MakeCall("", "<sip:bob@example.org>"), 1);
    const std::string invite = peer.WaitRequest("INVITE");
    ASSERT_NE(invite, "") << "the INVITE goes to the account's proxy";
    EXPECT_EQ(RequestURI(invite), "sip:bob@example.org");
    EXPECT_EQ(WithoutTag(Header(invite, "From")), "\"Al \\\"the\\\" \\\\ pal\"<sip:alice@example.org>");
    EXPECT_EQ(Header(invite, "Contact"), "<sip:alice@" + Ours() + ">");
    Refuse(invite);
}

TEST_F(OutgoingCall, RefusedTextsPlaceNoCall)
{
    const std::string longHost(300, 'h');
    struct Case {
        const char* name;
        std::function<int()> make;
    };
    const Case cases[] = {
        {"callee without a host", [&] { return cc->MakeCall("", "bob"); }},
        {"null caller", [&] { return cc->MakeCall(nullptr, Callee().c_str()); }},
        {"port 0", [&] { return cc->MakeCall("", "<sip:bob@127.0.0.1:0>"); }},
        {"port 65536", [&] { return cc->MakeCall("", "<sip:bob@127.0.0.1:65536>"); }},
        {"port 99999999999", [&] { return cc->MakeCall("", "<sip:bob@127.0.0.1:99999999999>"); }},
        {"port with letters", [&] { return cc->MakeCall("", "<sip:bob@127.0.0.1:50x0>"); }},
        {"caller port out of range", [&] { return cc->MakeCall("<sip:a@192.0.2.1:70000>", Callee().c_str()); }},
        {"host too long", [&] { return cc->MakeCall("", ("<sip:bob@" + longHost + ">").c_str()); }},
        {"MakeCallEx without From", [&] { return cc->MakeCallEx(nullptr, Callee().c_str(), "", "", "", "", "", 0); }},
        {"MakeCallEx without To", [&] { return cc->MakeCallEx("<sip:a@b.c>", "", "", "", "", "", "", 0); }},
        {"MakeCallEx without a host",
         [&] { return cc->MakeCallEx("<sip:a@192.0.2.1>", "<sip:bob>", "", "", "", "", "", 0); }},
        {"MakeCallEx next-hop port out of range",
         [&] { return cc->MakeCallEx("<sip:a@192.0.2.1>", Callee().c_str(), "", "", "", "", "127.0.0.1", 70000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.make(), 0);
        EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_IDLE);
        EXPECT_EQ(SubState(), ZV_SIPSUB_IDLE);
    }
    peer.Drain(100);
    EXPECT_TRUE(peer.received.empty()) << "nothing was sent";

    // A busy call refuses another.
    ASSERT_EQ(cc->MakeCall("", Callee().c_str()), 1);
    EXPECT_EQ(cc->MakeCall("", Callee("carol").c_str()), 0);
    Refuse(peer.WaitRequest("INVITE"));
}

// A callee named by a host name: the call shows Dialing while the name server keeps it waiting
// (MakeCall does not wait for it), the INVITE goes out when the answer comes, and a name that does
// not resolve ends the call Idle with the reason. A call hung up meanwhile sends nothing.
TEST_F(OutgoingCall, CalleeHostNameIsLookedUpWhileTheCallShowsDialing)
{
    ZVForgetNames();
    const ZVHostResolver previous = ZVSetHostResolver(&GatedResolver::Resolve);
    const std::string port = std::to_string(peer.port);
    GatedResolver::SetOpen(false);

    const std::string callee = "<sip:bob@peer.example:" + port + ">";
    ASSERT_EQ(cc->MakeCall("", callee.c_str()), 1);
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_DIALING);
    const uint64_t shown = ZVMonotonicMs() + 5000;
    while (LastLine("Dialing CH 0|").empty() && ZVMonotonicMs() < shown)
        ZVSleep(2);
    EXPECT_NE(LastLine("Dialing CH 0|").find("|Callee " + callee), std::string::npos) << LastLine("Dialing CH 0|");
    peer.Drain(50);
    EXPECT_TRUE(peer.received.empty());
    GatedResolver::SetOpen(true);
    const std::string invite = peer.WaitRequest("INVITE");
    ASSERT_NE(invite, "");
    EXPECT_EQ(RequestURI(invite), "sip:bob@peer.example:" + port);
    {
        // The INVITE leaves under the channel mutex, before the sub-state is written.
        ZVAPI::CMutexLock lock(cc->GetChannelMutex());
        EXPECT_EQ(SubState(), ZV_SIPSUB_INVITE_SENT);
    }
    Refuse(invite);

    GatedResolver::SetOpen(false);
    ASSERT_EQ(cc->MakeCall("", ("<sip:bob@bad.example:" + port + ">").c_str()), 1);
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_DIALING);
    GatedResolver::SetOpen(true);
    EXPECT_TRUE(WaitStatus(ZV_CALL_IDLE));
    EXPECT_TRUE(WaitLine("Idle CH 0|CODE 503|DESC Host bad.example not found\n")) << LastLine("Idle CH 0");
    // The failure is kept: the next call to that host ends at once, the same way.
    ASSERT_EQ(cc->MakeCall("", ("<sip:bob@bad.example:" + port + ">").c_str()), 1);
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_IDLE);
    EXPECT_TRUE(WaitLine("Idle CH 0|CODE 503|DESC Host bad.example not found\n")) << LastLine("Idle CH 0");

    GatedResolver::SetOpen(false);
    ASSERT_EQ(cc->MakeCall("", ("<sip:bob@slow.example:" + port + ">").c_str()), 1);
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_DIALING);
    cc->Disconnect();
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_IDLE);
    GatedResolver::SetOpen(true);
    peer.Drain(200);
    EXPECT_TRUE(peer.Requests("INVITE").empty());
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_IDLE);
    const uint64_t end = ZVMonotonicMs() + 10000;
    while (ZVGetNameLookupsRunning() > 0 && ZVMonotonicMs() < end)
        ZVSleep(1);
    ZVSetHostResolver(previous);
    ZVForgetNames();
}

// A flood of requests whose Contacts and Record-Routes name hosts, while the name server never
// answers: every request is answered, and no text of a peer costs a lookup.
TEST_F(OutgoingCall, PeersHostNamesCostNoLookupAndEveryRequestIsAnswered)
{
    ZVForgetNames();
    const ZVHostResolver previous = ZVSetHostResolver(&GatedResolver::Resolve);
    GatedResolver::lookups = 0;
    GatedResolver::SetOpen(false);
    const uint16_t ours = server->GetSIPPort();
    const std::string port = std::to_string(peer.port);
    auto request = [&](const char* method, const std::string& callId, const std::string& body) {
        return std::string(method) + " sip:bob@127.0.0.1:" + std::to_string(ours) + " SIP/2.0\r\n" +
               "Via: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=z9hG4bK" + callId + ";rport\r\n" +
               "From: <sip:alice@far.example.org>;tag=" + callId + "\r\nTo: <sip:bob@near.example.net>\r\n" +
               "Call-ID: " + callId + "\r\nCSeq: 1 " + method + "\r\n" +
               "Contact: <sip:alice@alice-phone.example.org:" + port + ">\r\n" +
               "Record-Route: <sip:edge.example.com;lr>, <sip:core.example.com;lr>\r\n" +
               "Max-Forwards: 70\r\n" + (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    std::vector<std::string> ids;
    for (int i = 0; i < 550; i++) {
        const bool invite = i % 11 == 10;
        ids.push_back((invite ? "inv" : "opt") + std::to_string(i));
        peer.SendTo(request(invite ? "INVITE" : "OPTIONS", ids.back(),
                            invite ? Sdp(peer.port + 2, "0", "a=rtpmap:0 PCMU/8000\r\n") : ""),
                    ours);
    }
    std::set<std::string> answered;
    const uint64_t end = ZVMonotonicMs() + 20000;
    size_t read = 0;
    while (answered.size() < ids.size() && ZVMonotonicMs() < end) {
        peer.Drain(20);
        for (; read < peer.received.size(); read++) {
            const std::string& r = peer.received[read];
            if (r.rfind("SIP/2.0 ", 0) == 0)
                answered.insert(Header(r, "Call-ID"));
        }
    }
    EXPECT_EQ(answered.size(), ids.size());
    EXPECT_EQ(GatedResolver::lookups.load(), 0);
    GatedResolver::SetOpen(true);
    ZVSetHostResolver(previous);
    ZVForgetNames();
}

TEST_F(OutgoingCall, AssertedIdentityAndExtraHeadersWholeOrNotAtAll)
{
    EXPECT_TRUE(cc->SetAssertedIdentity("<sip:+15551234@example.org>"));
    EXPECT_TRUE(cc->SetExtraHeaders("X-Case: 17\r\nX-Other: yes"));
    ASSERT_EQ(cc->MakeCall("", Callee().c_str()), 1);
    std::string invite = peer.WaitRequest("INVITE");
    EXPECT_EQ(Header(invite, "P-Asserted-Identity"), "<sip:+15551234@example.org>");
    EXPECT_EQ(Header(invite, "X-Case"), "17");
    EXPECT_EQ(Header(invite, "X-Other"), "yes");
    Refuse(invite);

    // The texts belonged to that call; over-long or broken ones are refused, never cut.
    EXPECT_FALSE(cc->SetAssertedIdentity(("<sip:" + std::string(600, 'p') + "@example.org>").c_str()));
    EXPECT_FALSE(cc->SetAssertedIdentity("<sip:a@b>\r\nX-Injected: 1"));
    EXPECT_FALSE(cc->SetExtraHeaders(std::string(70000, 'x').c_str()));
    EXPECT_STREQ(cc->GetAssertedIdentity(), "");
    EXPECT_STREQ(cc->GetExtraHeaders(), "");
    ASSERT_EQ(cc->MakeCall("", Callee().c_str()), 1);
    invite = peer.WaitRequest("INVITE");
    EXPECT_EQ(Header(invite, "P-Asserted-Identity"), "");
    EXPECT_EQ(Header(invite, "X-Injected"), "");
    Refuse(invite);
}

// A 2xx whose answer we cannot use: the peer has taken the call up, so it gets ACK and BYE (a
// CANCEL would come too late), and the call ends 488.
TEST_F(OutgoingCall, AnswerWithoutCommonCodecIsAckedAndEndedByBye)
{
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"no common codec", Sdp(40000, "99", "a=rtpmap:99 x-unknown/8000\r\n")},
        {"no SDP at all", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.received.clear();
        ASSERT_EQ(cc->MakeCall("", Callee().c_str()), 1);
        const std::string invite = peer.WaitRequest("INVITE");
        ASSERT_NE(invite, "");
        peer.Reply(invite, 200, "OK", "", c.body);
        EXPECT_NE(peer.WaitRequest("ACK"), "");
        const std::string bye = peer.WaitRequest("BYE");
        ASSERT_NE(bye, "");
        EXPECT_EQ(peer.Requests("CANCEL").size(), 0u);
        EXPECT_EQ(Header(bye, "Call-ID"), Header(invite, "Call-ID"));
        EXPECT_NE(Header(bye, "To").find(";tag=peer1"), std::string::npos);
        peer.Reply(bye, 200, "OK");
        EXPECT_TRUE(WaitStatus(ZV_CALL_IDLE));
        EXPECT_TRUE(WaitLine("Idle CH 0|CODE 488|DESC Not Acceptable Here\n")) << LastLine("Idle CH 0");
        EXPECT_EQ(cc->IsRTPSessionOpen(), 0);
    }
}

// Early media: a 183 opens the RTP session; a 200 with the same codec keeps it, one with another
// codec opens it again for that codec. A 200 with Record-Route leaves the route set reversed.
TEST_F(OutgoingCall, EarlyMediaSessionKeptOrReopenedByTheAnswer)
{
    struct Case {
        const char* name;
        const char* answerFormat;
        const char* answerLine;
        int codecAfter;
        bool reopened;
        int early;  // 183, or a 180 that carries SDP (early media all the same)
    };
    const Case cases[] = {
        {"same codec", "0", "a=rtpmap:0 PCMU/8000\r\n", 0, false, 183},
        {"another codec", "8", "a=rtpmap:8 PCMA/8000\r\n", 8, true, 183},
        {"180 with SDP", "0", "a=rtpmap:0 PCMU/8000\r\n", 0, false, 180},
    };
    const std::string nearHop = "<sip:127.0.0.1:" + std::to_string(peer.port) + ";lr>";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.received.clear();
        ASSERT_EQ(cc->MakeCall("", Callee().c_str()), 1);
        const std::string invite = peer.WaitRequest("INVITE");
        ASSERT_NE(invite, "");
        peer.Reply(invite, c.early, c.early == 183 ? "Session Progress" : "Ringing", "",
                   Sdp(40010, "0", "a=rtpmap:0 PCMU/8000\r\n"));
        ASSERT_TRUE(WaitSubState(ZV_SIPSUB_PROGRESS_RECEIVED));

        ASSERT_TRUE(cc->IsRTPSessionOpen());
        const void* early = cc->GetRTPSession();
        EXPECT_EQ(cc->GetAudioCodec(), 0);
        {
            sdp_test::LogCapture log;
            // The proxy nearest to the peer first, the one nearest to us (the peer again) last.
            peer.Reply(invite, 200, "OK", "Record-Route: <sip:192.0.2.200;lr>\r\nRecord-Route: " + nearHop + "\r\n",
                       Sdp(40020, c.answerFormat, c.answerLine));
            ASSERT_TRUE(WaitStatus(ZV_CALL_CONNECTED));
            EXPECT_EQ(log.Count("RTP session stopped successfully!"), c.reopened ? 1 : 0);
        }
        EXPECT_EQ(SubState(), ZV_SIPSUB_CONNECTED);
        EXPECT_TRUE(cc->IsRTPSessionOpen());
        if (!c.reopened) {
            EXPECT_EQ(cc->GetRTPSession(), early);
        }
        EXPECT_EQ(cc->GetAudioCodec(), c.codecAfter);
        EXPECT_EQ(cc->GetRemoteRTPPort(), 40020);
        ASSERT_EQ(cc->GetRouteCount(), 2);
        EXPECT_EQ(cc->GetRoute(0), nearHop);
        EXPECT_STREQ(cc->GetRoute(1), "<sip:192.0.2.200;lr>");
        const std::string ack = peer.WaitRequest("ACK");
        ASSERT_NE(ack, "");
        EXPECT_EQ(RequestURI(ack), peer.Uri("bob")) << "the ACK of a 2xx goes to the peer's Contact";
        const std::vector<std::string> routes = HeaderLines(ack, "Route");
        ASSERT_FALSE(routes.empty());
        EXPECT_NE(routes[0].find(nearHop), std::string::npos) << routes[0];
        ASSERT_EQ(cc->Disconnect(), 1);
        const std::string bye = peer.WaitRequest("BYE");
        ASSERT_NE(bye, "");
        peer.Reply(bye, 200, "OK");
        EXPECT_TRUE(WaitStatus(ZV_CALL_IDLE));
    }
}

TEST_F(OutgoingCall, TryingWithoutAnswerIsCancelledByTheTimer)
{
    ASSERT_EQ(cc->MakeCall("", Callee().c_str()), 1);
    const std::string invite = peer.WaitRequest("INVITE");
    ASSERT_NE(invite, "");
    peer.Reply(invite, 100, "Trying");
    ASSERT_TRUE(WaitSubState(ZV_SIPSUB_TRYING_RECEIVED));
    Advance(ZV_SIP_TIMER_TRYING_MS - 100);
    EXPECT_EQ(SubState(), ZV_SIPSUB_TRYING_RECEIVED);
    Advance(200);
    const std::string cancel = peer.WaitRequest("CANCEL");
    ASSERT_NE(cancel, "");
    EXPECT_EQ(Header(cancel, "Call-ID"), Header(invite, "Call-ID"));
    EXPECT_EQ(RequestURI(cancel), RequestURI(invite));
    peer.Reply(cancel, 200, "OK");
    peer.Reply(invite, 487, "Request Terminated");
    EXPECT_NE(peer.WaitRequest("ACK"), "");
    EXPECT_TRUE(WaitStatus(ZV_CALL_IDLE));
    EXPECT_TRUE(WaitLine("Idle CH 0|CODE 504|DESC Trying Time-out\n")) << LastLine("Idle CH 0");
}

// Digest challenges to our INVITE: the second INVITE carries the credentials over the request
// URI with qop "auth" where the challenge asked for it; a challenge we cannot answer, or the
// same nonce challenged again, ends the call with the challenge's code.
TEST_F(OutgoingCall, DigestChallengeAnsweredOnceOverTheRequestURI)
{
    const std::string proxy = "127.0.0.1:" + std::to_string(peer.port);
    ASSERT_NE(server->AddAccount("", "alice", "127.0.0.1", proxy.c_str(), "alice-auth", "secret", 3600, 0, 0, 10, 1),
              nullptr);
    struct Case {
        const char* name;
        int code;
        const char* qop;           // the challenge's, null for none
        const char* answeredQop;   // in our answer, null for none; "-" the challenge is refused
        bool challengeAgain;       // the peer challenges the answer with the same nonce
        bool ex;                   // placed by MakeCallEx with its own credentials and a URI
    };
    const Case cases[] = {
        {"401 qop auth", 401, "auth", "qop=auth", false, false},
        {"401 qop auth-int answered auth", 401, "auth-int", "qop=auth", false, false},
        {"407 without qop", 407, nullptr, nullptr, false, false},
        {"407 to MakeCallEx: the digest covers its URI, not its To", 407, "auth", "qop=auth", false, true},
        {"401 qop x-token refused", 401, "x-token", "-", false, false},
        {"401 same nonce again", 401, "auth", "qop=auth", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.received.clear();
        sdp_test::LogCapture log;
        if (c.ex)
            ASSERT_EQ(cc->MakeCallEx("<sip:alice@example.org>", "\"Bob\" <sip:bob@example.net>",
                                     peer.Uri("bob").c_str(), "", "alice-auth", "secret", "", 0),
                      1);
        else
            ASSERT_EQ(cc->MakeCall("", Callee().c_str()), 1);
        const std::string first = peer.WaitRequest("INVITE");
        ASSERT_NE(first, "");
        const char* header = c.code == 401 ? "WWW-Authenticate" : "Proxy-Authenticate";
        std::string challenge = std::string(header) + ": Digest realm=\"test.example\", nonce=\"n0nce1\"";
        if (c.qop)
            challenge += std::string(", qop=\"") + c.qop + "\"";
        challenge += ", algorithm=MD5\r\n";
        const char* reason = c.code == 401 ? "Unauthorized" : "Proxy Authentication Required";
        peer.Reply(first, c.code, reason, challenge);
        EXPECT_NE(peer.WaitRequest("ACK"), "");
        if (c.answeredQop && std::string(c.answeredQop) == "-") {
            EXPECT_TRUE(WaitStatus(ZV_CALL_IDLE));
            EXPECT_TRUE(WaitLine("Idle CH 0|CODE 401|DESC Unauthorized\n")) << LastLine("Idle CH 0");
            peer.Drain(200);
            EXPECT_EQ(peer.Requests("INVITE").size(), 1u) << "no second INVITE";
            EXPECT_EQ(log.Count(std::string("QOP(") + c.qop + ") is not supported!"), 1);
            continue;
        }
        const std::string second = peer.WaitRequest("INVITE", 2);
        ASSERT_NE(second, "") << "the challenged INVITE is sent again";
        const std::string credentials =
            Header(second, c.code == 401 ? "Authorization" : "Proxy-Authorization");
        ASSERT_NE(credentials, "");
        EXPECT_NE(credentials.find("username=\"alice-auth\""), std::string::npos) << credentials;
        EXPECT_NE(credentials.find("uri=\"" + RequestURI(second) + "\""), std::string::npos) << credentials;
        EXPECT_NE(credentials.find("nonce=\"n0nce1\""), std::string::npos);
        if (c.answeredQop) {
            EXPECT_NE(credentials.find(c.answeredQop), std::string::npos) << credentials;
            EXPECT_NE(credentials.find("nc=00000001"), std::string::npos) << credentials;
            EXPECT_NE(credentials.find("cnonce="), std::string::npos) << credentials;
        } else {
            EXPECT_EQ(credentials.find("qop="), std::string::npos) << credentials;
        }
        EXPECT_EQ(Header(second, "Call-ID"), Header(first, "Call-ID"));
        EXPECT_EQ(WithoutTag(Header(second, "From")), WithoutTag(Header(first, "From")));
        EXPECT_EQ(atoi(Header(second, "CSeq").c_str()), atoi(Header(first, "CSeq").c_str()) + 1);
        // The status goes back to DIALING once the new INVITE is out (the server thread is quick).
        EXPECT_TRUE(WaitStatus(ZV_CALL_DIALING));
        if (c.challengeAgain) {
            peer.Reply(second, c.code, reason, challenge);
            EXPECT_TRUE(WaitStatus(ZV_CALL_IDLE));
            EXPECT_TRUE(WaitLine("Idle CH 0|CODE 401|DESC Unauthorized\n")) << LastLine("Idle CH 0");
            peer.Drain(200);
            EXPECT_EQ(peer.Requests("INVITE").size(), 2u) << "no third INVITE";
            continue;
        }
        Refuse(second);
    }
}

}  // namespace

namespace {

// A connected call that the test hangs up: a BYE challenged by the peer goes again once with
// credentials; a BYE challenged again with the same nonce ends the call all the same.
TEST_F(OutgoingCall, ChallengedByeSentAgainWithCredentials)
{
    const std::string proxy = "127.0.0.1:" + std::to_string(peer.port);
    ASSERT_NE(server->AddAccount("", "alice", "127.0.0.1", proxy.c_str(), "alice-auth", "secret", 3600, 0, 0, 10, 1),
              nullptr);
    ASSERT_EQ(cc->MakeCall("", Callee().c_str()), 1);
    const std::string invite = peer.WaitRequest("INVITE");
    ASSERT_NE(invite, "");
    peer.Reply(invite, 200, "OK", "", Sdp(40030, "0", "a=rtpmap:0 PCMU/8000\r\n"));
    ASSERT_TRUE(WaitStatus(ZV_CALL_CONNECTED));
    ASSERT_EQ(cc->Disconnect(), 1);
    const std::string bye = peer.WaitRequest("BYE");
    ASSERT_NE(bye, "");
    EXPECT_EQ(Header(bye, "Authorization"), "");
    peer.Reply(bye, 401, "Unauthorized",
               "WWW-Authenticate: Digest realm=\"test.example\", nonce=\"bye-nonce\", qop=\"auth\"\r\n");
    const std::string again = peer.WaitRequest("BYE", 2);
    ASSERT_NE(again, "") << "the challenged BYE goes again";
    const std::string credentials = Header(again, "Authorization");
    EXPECT_NE(credentials.find("uri=\"" + RequestURI(again) + "\""), std::string::npos) << credentials;
    EXPECT_NE(credentials.find("nonce=\"bye-nonce\""), std::string::npos) << credentials;
    EXPECT_EQ(Header(again, "Call-ID"), Header(invite, "Call-ID"));
    EXPECT_EQ(SubState(), ZV_SIPSUB_BYE_SENT);
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_DISCONNECTING);
    peer.Reply(again, 200, "OK");
    EXPECT_TRUE(WaitStatus(ZV_CALL_IDLE));
}

// A redirection is followed only when the setting says so; a Contact with a user alone is that
// user at the host called.
// A followed redirection places the call again, on this channel, to its target from the same
// caller; one not followed leaves nothing to place.
TEST_F(OutgoingCall, RedirectionPlacesTheCallToItsTarget)
{
    struct Case {
        const char* setting;
        int code;
        std::string contact;
        std::string target;  // empty: not followed
    };
    // A followed target is this peer: an address nobody answers may fail at once on a host whose
    // network refuses it, ending the redirected call before it is seen.
    const std::string carol = "<sip:carol@127.0.0.1:" + std::to_string(peer.port) + ">";
    const std::string dave = "<sip:dave@192.0.2.31>";
    const Case cases[] = {
        {"1", 302, carol, carol},
        {"1", 300, "<sip:carol>", "<sip:carol@127.0.0.1:" + std::to_string(peer.port) + ">"},
        {"1", 301, dave, ""},
        {"0", 302, dave, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.contact + " handle.3xx=" + c.setting);
        Set("zvsrv.sip.callcontrol.handle.3xx", c.setting, "0");
        peer.received.clear();
        ASSERT_EQ(cc->MakeCall("<sip:alice@192.0.2.1>", Callee().c_str()), 1);
        const std::string invite = peer.WaitRequest("INVITE");
        ASSERT_NE(invite, "");
        peer.Reply(invite, c.code, "Moved", "Contact: " + c.contact + "\r\n");
        EXPECT_NE(peer.WaitRequest("ACK"), "");
        if (!c.target.empty()) {
            const uint64_t start = ZVMonotonicMs();
            while ((CalleeNow() != c.target || cc->GetCallStatus() != ZV_CALL_DIALING) &&
                   ZVMonotonicMs() - start < 5000)
                ZVSleep(2);
            EXPECT_EQ(CalleeNow(), c.target);
            EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_DIALING);
            EXPECT_EQ(WithoutTag(CallerNow()), "<sip:alice@192.0.2.1>");
            // The new INVITE reaches this peer: refused, so that no retransmission of it
            // reaches the next case.
            const std::string again = peer.WaitRequest("INVITE", 2);
            ASSERT_NE(again, "");
            EXPECT_EQ(RequestURI(again), "sip:carol@127.0.0.1:" + std::to_string(peer.port));
            EXPECT_EQ(Header(again, "Call-ID").empty(), false);
            EXPECT_NE(Header(again, "Call-ID"), Header(invite, "Call-ID"));
            peer.Reply(again, 486, "Busy Here");
        } else {
            EXPECT_NE(CalleeNow(), dave);
        }
        EXPECT_TRUE(WaitStatus(ZV_CALL_IDLE));
    }
}

}  // namespace

namespace {

// "zvsrv.sip.outbound.via.type" 2: every INVITE goes to the proxy of "zvsrv.sip.outbound.via.proxy"
// whatever its URI names, and that proxy becomes the remote SIP host.
class OutgoingViaProxy : public OutgoingCall {
protected:
    void SetUp() override
    {
        Set("zvsrv.sip.outbound.via.type", "2", "0");
        Set("zvsrv.sip.outbound.via.proxy", "127.0.0.1:" + std::to_string(peer.port), "");
        OutgoingCall::SetUp();
    }
};

TEST_F(OutgoingViaProxy, InviteGoesToTheConfiguredProxy)
{
    sdp_test::LogCapture log;
    ASSERT_EQ(cc->MakeCall("", "<sip:bob@192.0.2.88>"), 1);
    const std::string invite = peer.WaitRequest("INVITE");
    ASSERT_NE(invite, "");
    EXPECT_EQ(RequestURI(invite), "sip:bob@192.0.2.88");
    EXPECT_STREQ(cc->GetRemoteSIPAddress(), "127.0.0.1");
    EXPECT_EQ(cc->GetRemoteSIPPort(), peer.port);
    Refuse(invite);
    EXPECT_EQ(log.Count("RURIVIDOZIZ::UdovOZIVeradozIvu 127.0.0.1:" + std::to_string(peer.port)), 1);
}

}  // namespace
