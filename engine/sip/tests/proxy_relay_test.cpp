// The proxy's media relay on a running server: which address and port the forwarded offer and
// the relayed answer name, and when the relay pair goes back to the pool; then whole relayed calls
// between two user agents written by hand, renegotiated inside the call, with media through the
// pair.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZVMutex.h"
#include "ZVSIPMessage.h"
#include "ZVString.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPProxyRelay.h"
#include "ZVSIPProxySession.h"
#include "ZVSIPProxySite.h"
#include "ZVSocketUtil.h"
#include "proxy_dialog_side.h"
#include "raw_sip_ua.h"
#include "proxy_site_fixture.h"
#include "sipserver_fixture.h"

using namespace sipserver_test;
using ZVSIPAPI::CZVSIPProxySession;
using ZVSIPAPI::CZVSIPProxySessionManager;
using ZVSIPAPI::CZVSIPProxySite;

namespace {

// An INVITE or answer carrying an audio offer from address:port.
std::unique_ptr<sip_msg> WithSdp(const char* address, int port)
{
    auto m = std::make_unique<sip_msg>();
    const std::string lines[] = {
        "v=0",
        std::string("o=- 1 1 IN IP4 ") + address,
        "s=-",
        std::string("c=IN IP4 ") + address,
        "t=0 0",
        "m=audio " + std::to_string(port) + " RTP/AVP 0",
        "a=rtpmap:0 PCMU/8000",
    };
    int kind = 0;
    for (const std::string& l : lines)
        m->ParseSDPLine(l.c_str(), kind);
    return m;
}

std::string SdpOf(const sip_msg& m)
{
    ZVAPI::CString out;
    return m.EncodeSDP(out) == 0 ? std::string(out.c_str()) : std::string();
}

// Sets this machine's address list for the nearest-address rule and puts the real one back.
class LocalAddresses {
public:
    explicit LocalAddresses(const std::vector<const char*>& list)
    {
        for (int i = 0; i < ZVGetLocalAddressCount(); i++)
            m_saved.emplace_back(ZVGetLocalAddress(i));
        ZVSetLocalAddresses(list.data(), (int)list.size());
    }
    ~LocalAddresses()
    {
        std::vector<const char*> list;
        for (const std::string& s : m_saved)
            list.push_back(s.c_str());
        ZVSetLocalAddresses(list.data(), (int)list.size());
    }

private:
    std::vector<std::string> m_saved;
};

class ProxyRelayThreaded : public ProxySiteFixture {
protected:
    void Start(int pairs)
    {
        range = FreeUdpRange(64, 42000);
        ASSERT_NE(range, 0);
        SetKey("zvsrv.sip.rtpstartrange", std::to_string(range));
        SetKey("zvsrv.sip.rtpendrange", std::to_string(range + 1000));
        SetKey("zvsrv.sip.udp.switch.group", std::to_string(pairs));
        SetKey("zvsrv.sip.proxy.sites.num", "1");
        SetKey("zvsrv.sip.proxy.site1.domain", "127.0.0.1");
        SetKey("zvsrv.sip.proxy.site1.udp.relay", "1");
        StartServer();
        ASSERT_EQ(server->GetRelayPairCount(), pairs);
        site = server->GetProxySite(0);
        ASSERT_NE(site, nullptr);
    }
    void TearDown() override
    {
        ServerFixture::TearDown();
        SetKey("zvsrv.sip.proxy.sites.num", "0");
        SetKey("zvsrv.sip.proxy.site1.udp.relay", "0");
        SetKey("zvsrv.sip.udp.switch.group", "0");
        SetKey("zvsrv.sip.rtpstartrange", "28400");
        SetKey("zvsrv.sip.rtpendrange", "30000");
    }
    // The local port of pair i's side (0 first, 1 second).
    int LocalPort(int pair, int side) const { return range + 4 * (server->GetChannelCount() + pair) + 2 * side; }
    std::string Public() const { return server->GetGroup()->GetPublicAddress(); }

    int range = 0;
};

TEST_F(ProxyRelayThreaded, OfferAndAnswerNameTheRelayPairByTheNearestAddressRule)
{
    Start(4);
    // 10.1.2.3 and 192.168.5.1 are ours; 127.0.0.2 is no private address at all.
    LocalAddresses local({"127.0.0.1", "10.1.2.3", "192.168.5.1"});
    struct Case {
        const char* name;
        const char* callee;  // the offer's reader
        const char* caller;  // the answer's reader
        bool nearest;        // both legs in our private networks
        const char* offerHost;
        const char* answerHost;
    } cases[] = {
        {"both private", "10.1.2.77", "192.168.5.9", true, "10.1.2.3", "192.168.5.1"},
        {"callee public", "198.51.100.7", "10.1.2.77", false, nullptr, nullptr},
        {"caller public", "10.1.2.77", "203.0.113.4", false, nullptr, nullptr},
        {"loopback other than 127.0.0.1 is public", "127.0.0.2", "127.0.0.1", false, nullptr, nullptr},
        {"a private network we are not in", "172.20.0.9", "10.1.2.77", false, nullptr, nullptr},
    };
    int pair = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CZVSIPProxySession session;
        auto offer = WithSdp(c.caller, 4000);
        auto answer = WithSdp(c.callee, 5000);
        ZVAPI::CMutexLock lock(server->GetServerMutex());
        ASSERT_EQ(site->AllocRelayPort(server->GetGroup(), &session, offer.get(), c.callee, c.caller), pair);
        ASSERT_EQ(site->RewriteSDPForRelay(server->GetGroup(), &session, answer.get(), c.caller, c.callee), pair);
        const std::string offerHost = c.nearest ? c.offerHost : Public();
        const std::string answerHost = c.nearest ? c.answerHost : Public();
        const std::string sdp = SdpOf(*offer), back = SdpOf(*answer);
        // Pool and local ports agree without a NAT mapping.
        EXPECT_NE(sdp.find("m=audio " + std::to_string(LocalPort(pair, 0)) + " RTP/AVP 0"), std::string::npos)
            << sdp;
        EXPECT_NE(sdp.find("c=IN IP4 " + offerHost + "\r\n"), std::string::npos) << sdp;
        EXPECT_NE(sdp.find("o=- 1 1 IN IP4 " + offerHost + "\r\n"), std::string::npos) << sdp;
        EXPECT_NE(back.find("m=audio " + std::to_string(LocalPort(pair, 1)) + " RTP/AVP 0"), std::string::npos)
            << back;
        EXPECT_NE(back.find("c=IN IP4 " + answerHost + "\r\n"), std::string::npos) << back;
        EXPECT_EQ(session.relayIndex, pair);
        // The pair stays the session's: a second offer (a re-INVITE) names the same one.
        auto again = WithSdp(c.caller, 4002);
        EXPECT_EQ(site->AllocRelayPort(server->GetGroup(), &session, again.get(), c.callee, c.caller), pair);
        server->FreeRelayPorts(session.relayIndex);
        session.relayIndex = -1;
        pair = 0;  // freed: the next case takes the same pair
    }
}

TEST_F(ProxyRelayThreaded, ABlockOwnConnectionIsRewrittenTooAndAnAnswerWithoutPairIsLeftAlone)
{
    Start(1);
    auto m = WithSdp("198.51.100.7", 4000);
    int kind = 0;
    std::unique_ptr<sip_msg> own = std::make_unique<sip_msg>();
    for (const char* l : {"v=0", "o=- 1 1 IN IP4 198.51.100.7", "s=-", "t=0 0", "m=audio 4000 RTP/AVP 0",
                          "c=IN IP4 198.51.100.8"})
        own->ParseSDPLine(l, kind);
    ASSERT_TRUE(ZVSIPAPI::ZVProxyRewriteSDP(own.get(), "192.0.2.1", 30000));
    const std::string sdp = SdpOf(*own);
    EXPECT_EQ(sdp.find("198.51.100.8"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("m=audio 30000 "), std::string::npos) << sdp;
    // Nothing to point anywhere: no audio line, no address, no port.
    auto video = std::make_unique<sip_msg>();
    kind = 0;
    for (const char* l : {"v=0", "o=- 1 1 IN IP4 1.2.3.4", "s=-", "c=IN IP4 1.2.3.4", "t=0 0",
                          "m=video 4000 RTP/AVP 96"})
        video->ParseSDPLine(l, kind);
    EXPECT_FALSE(ZVSIPAPI::ZVProxyRewriteSDP(video.get(), "192.0.2.1", 30000));
    EXPECT_FALSE(ZVSIPAPI::ZVProxyRewriteSDP(m.get(), "", 30000));
    EXPECT_FALSE(ZVSIPAPI::ZVProxyRewriteSDP(m.get(), "192.0.2.1", 70000));
    CZVSIPProxySession session;
    ZVAPI::CMutexLock lock(server->GetServerMutex());
    EXPECT_EQ(site->RewriteSDPForRelay(server->GetGroup(), &session, m.get(), "127.0.0.1", "198.51.100.7"), -1);
    EXPECT_NE(SdpOf(*m).find("c=IN IP4 198.51.100.7"), std::string::npos);
}

TEST_F(ProxyRelayThreaded, PairGoesBackWithTheSessionAndAnOfferWithoutAudioHoldsNone)
{
    Start(2);
    ZVAPI::CMutexLock lock(server->GetServerMutex());
    auto take = [&](CZVSIPProxySession* s) {
        auto offer = WithSdp("127.0.0.1", 4000);
        return site->AllocRelayPort(server->GetGroup(), s, offer.get(), "198.51.100.7", "127.0.0.1");
    };
    // An offer without audio (or without SDP) gives the pair straight back.
    {
        CZVSIPProxySession s;
        sip_msg bare;
        EXPECT_EQ(site->AllocRelayPort(server->GetGroup(), &s, &bare, "198.51.100.7", "127.0.0.1"), -1);
        EXPECT_EQ(s.relayIndex, -1);
    }
    CZVSIPProxySessionManager manager(0);
    const int64_t now = server->Now();
    auto* released = new CZVSIPProxySession(&manager);
    auto* timedOut = new CZVSIPProxySession(&manager);
    ASSERT_EQ(take(released), 0);
    ASSERT_EQ(take(timedOut), 1);
    released->SetState(ZVSIPAPI::ZV_PROXY_SESSION_ESTABLISHED, now);
    timedOut->SetState(ZVSIPAPI::ZV_PROXY_SESSION_FORWARDED, now);
    ASSERT_TRUE(manager.Add(released));
    ASSERT_TRUE(manager.Add(timedOut));
    {
        CZVSIPProxySession third;
        EXPECT_EQ(take(&third), -1) << "every pair held";
    }
    // Ended: its pair is the next one handed out.
    manager.Release(released, 0, "Succeed", now, server);
    uint16_t a = 0, b = 0;
    int index = server->TakeRelayPorts(&a, &b);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(a, LocalPort(0, 0));
    server->FreeRelayPorts(index);
    // Unanswered for two minutes: dropped, and its pair with it.
    manager.Process(now + 60, nullptr, server, nullptr);
    EXPECT_EQ(server->TakeRelayPorts(&a, &b), 0);
    EXPECT_EQ(server->TakeRelayPorts(&a, &b), -1);
    server->FreeRelayPorts(0);
    manager.Process(now + 121, nullptr, server, nullptr);
    EXPECT_EQ(manager.GetCount(), 0);
    EXPECT_EQ(server->TakeRelayPorts(&a, &b), 0);
    EXPECT_EQ(server->TakeRelayPorts(&a, &b), 1);
    server->FreeRelayPorts(0);
    server->FreeRelayPorts(1);
}

// What crosses a relayed call is pointed at the side of the pair its reader sends to; an SDP
// that names no place to send to (held by c=0.0.0.0, audio refused by port 0) or no SDP at all is
// left as it came, so that a refused stream is not turned into a live one.
TEST_F(ProxyRelayThreaded, SdpCrossingARelayedCallNamesTheReadersSideUnlessItsMediaAreOff)
{
    Start(1);
    LocalAddresses local({"10.99.0.1"});
    auto parse = [](const std::vector<std::string>& lines) {
        auto m = std::make_unique<sip_msg>();
        int kind = 0;
        for (const std::string& l : lines)
            m->ParseSDPLine(l.c_str(), kind);
        return m;
    };
    struct Case {
        const char* name;
        std::vector<std::string> lines;  // empty: no SDP
        bool towardCallee;
        int result;
        const char* expect;  // a line the rewritten SDP holds
    } cases[] = {
        {"offer to the callee", {"v=0", "o=- 1 1 IN IP4 127.0.0.1", "s=-", "c=IN IP4 127.0.0.1", "t=0 0",
                                 "m=audio 4000 RTP/AVP 0", "a=sendonly"}, true, 1, "a=sendonly"},
        {"answer to the caller", {"v=0", "o=- 1 1 IN IP4 127.0.0.1", "s=-", "c=IN IP4 127.0.0.1", "t=0 0",
                                  "m=audio 5000 RTP/AVP 0"}, false, 1, nullptr},
        {"held the old way", {"v=0", "o=- 1 1 IN IP4 127.0.0.1", "s=-", "c=IN IP4 0.0.0.0", "t=0 0",
                              "m=audio 4000 RTP/AVP 0"}, true, 0, "c=IN IP4 0.0.0.0"},
        {"audio refused", {"v=0", "o=- 1 1 IN IP4 127.0.0.1", "s=-", "c=IN IP4 127.0.0.1", "t=0 0",
                           "m=audio 0 RTP/AVP 0"}, false, 0, "m=audio 0 "},
        {"no SDP", {}, true, 0, nullptr},
    };
    CZVSIPProxySession session;
    session.callerAddress = "127.0.0.1";
    session.calleeRequest = std::make_unique<sip_msg>();
    session.calleeRequest->PutIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:bob@127.0.0.2:5070");
    ZVAPI::CMutexLock lock(server->GetServerMutex());
    ASSERT_EQ(site->HoldRelayPair(&session), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = parse(c.lines);
        const std::string before = SdpOf(*m);
        EXPECT_EQ(site->RelaySDPToLeg(server->GetGroup(), &session, m.get(), c.towardCallee), c.result);
        const std::string after = SdpOf(*m);
        if (c.result == 1) {
            EXPECT_NE(after.find("m=audio " + std::to_string(LocalPort(0, c.towardCallee ? 0 : 1)) + " "),
                      std::string::npos) << after;
            EXPECT_NE(after.find("c=IN IP4 " + Public() + "\r\n"), std::string::npos) << after;
        } else {
            EXPECT_EQ(after, before);
        }
        if (c.expect) {
            EXPECT_NE(after.find(c.expect), std::string::npos) << after;
        }
    }
    server->FreeRelayPorts(session.relayIndex);
}

// Joining a relayed call: its leg already sends to the relay pair, so the engine's offer to it
// names the pair's side that leg reads; a call without a pair gets the other leg's media as they are.
TEST_F(ProxyRelayThreaded, JoiningOfferToARelayedLegNamesItsPair)
{
    Start(1);
    LocalAddresses local({"10.99.0.1"});
    RawUA ua;
    auto established = [&](CZVSIPProxySession& s, const std::string& callId, int mediaPort) {
        auto m = std::make_unique<sip_msg>();
        int kind = 0;
        for (const std::string& l : {std::string("v=0"), std::string("o=- 1 1 IN IP4 127.0.0.1"), std::string("s=-"),
                                     std::string("c=IN IP4 127.0.0.1"), std::string("t=0 0"),
                                     "m=audio " + std::to_string(mediaPort) + " RTP/AVP 0"})
            m->ParseSDPLine(l.c_str(), kind);
        m->PutIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "INVITE");
        m->PutIE(ZV_IE_SIP_FROM, 0, "<sip:alice@127.0.0.1>");
        m->PutIE(ZV_IE_SIP_FROM_TAG, 0, ("a-" + callId).c_str());
        m->PutIE(ZV_IE_SIP_TO, 0, "<sip:bob@127.0.0.1>");
        m->PutIE(ZV_IE_SIP_TO_TAG, 0, "b-tag");
        m->PutIE(ZV_IE_SIP_CALLID, 0, callId.c_str());
        m->PutIE(ZV_IE_SIP_CONTACT, 0, ("<sip:alice@" + ua.Addr() + ">").c_str());
        s.callerRequest = std::move(m);
        s.callerAddress = "127.0.0.1";
        s.calleeRequest = std::make_unique<sip_msg>();
        s.calleeRequest->PutIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:bob@127.0.0.2:5070");
        ASSERT_EQ(server->GetGroup()->NextConnectionId(&s.callerConnId), 0);
        s.SetState(12, server->Now());
    };
    CZVSIPProxySession relayed, direct;
    established(relayed, "join-relayed", 4000);
    established(direct, "join-direct", 5000);
    {
        ZVAPI::CMutexLock lock(server->GetServerMutex());
        ASSERT_EQ(site->HoldRelayPair(&relayed), 0);
        ASSERT_EQ(site->BuildInviteWithSDP(server->GetGroup(), &relayed, 0, &direct, 0), 0);
    }
    std::map<std::string, std::string> sdpOf;
    for (int i = 0; i < 2; i++) {
        const std::string invite = ua.Wait("INVITE ");
        ASSERT_FALSE(invite.empty());
        sdpOf[Header(invite, "Call-ID")] = Body(invite);
    }
    const std::string toRelayed = sdpOf["join-relayed"], toDirect = sdpOf["join-direct"];
    EXPECT_NE(toRelayed.find("m=audio " + std::to_string(LocalPort(0, 1)) + " RTP/AVP 18 101"), std::string::npos)
        << toRelayed;
    EXPECT_NE(toRelayed.find("c=IN IP4 " + Public() + "\r\n"), std::string::npos) << toRelayed;
    EXPECT_EQ(toRelayed.find("m=audio 5000 "), std::string::npos) << toRelayed;
    EXPECT_NE(toDirect.find("m=audio 4000 RTP/AVP 18 101"), std::string::npos) << toDirect;
    EXPECT_NE(toDirect.find("c=IN IP4 127.0.0.1\r\n"), std::string::npos) << toDirect;
    ZVAPI::CMutexLock lock(server->GetServerMutex());
    server->FreeRelayPorts(relayed.relayIndex);
}

// An SDP body as a user agent writes it; extra lines go after the audio line.
std::string SdpBody(const std::string& version, const std::string& address, int port, const std::string& extra = "")
{
    return "v=0\r\no=- 7 " + version + " IN IP4 " + address + "\r\ns=-\r\nc=IN IP4 " + address +
           "\r\nt=0 0\r\nm=audio " + std::to_string(port) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n" + extra;
}

std::string BodyOf(const std::string& message) { return sipserver_test::Body(message); }

// The audio port and connection address an SDP body names.
struct Media {
    std::string address;
    int port = 0;
};
Media MediaOf(const std::string& message)
{
    const std::string body = BodyOf(message);
    Media m;
    const size_t c = body.find("c=IN IP4 ");
    if (c != std::string::npos)
        m.address = body.substr(c + 9, body.find("\r\n", c) - c - 9);
    const size_t a = body.find("m=audio ");
    if (a != std::string::npos)
        m.port = atoi(body.c_str() + a + 8);
    return m;
}

// Sends RTP-shaped datagrams from a to the relay's port toA and from b to toB until each has heard
// the other's; false when either heard nothing within ms.
::testing::AssertionResult MediaCrosses(RawUA& a, uint16_t toA, RawUA& b, uint16_t toB, int ms)
{
    const std::string head("\x80\x00\x00\x01\x00\x00\x00\xa0\x12\x34\x56\x78", 12);
    bool aHeard = false, bHeard = false;
    int rounds = 0;
    const uint64_t start = ZVMonotonicMs();
    while (!(aHeard && bHeard) && ZVMonotonicMs() - start < (uint64_t)ms) {
        rounds++;
        a.SendTo(toA, head + "from-a");
        b.SendTo(toB, head + "from-b");
        for (std::string got; !(got = a.Wait("", 10)).empty();)
            aHeard = aHeard || got.find("from-b") != std::string::npos;
        for (std::string got; !(got = b.Wait("", 10)).empty();)
            bHeard = bHeard || got.find("from-a") != std::string::npos;
    }
    if (aHeard && bHeard)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "after " << rounds << " rounds in " << ms << " ms: a (port " << a.port
                                         << " -> " << toA << ") heard b: " << aHeard << ", b (port " << b.port
                                         << " -> " << toB << ") heard a: " << bHeard;
}

// The environment sends every new call to the callee's registered contact.
void RouteToContact(int, uint32_t, sip_msg*, const char*, const char*, int, int, int, const char*, int, int,
                    std::string* answer)
{
    answer->clear();
}

const ZVSIPAPI::ZVSIPProxyHooks kRouteToContact = {nullptr, nullptr, RouteToContact, nullptr};

// alice calls bob through the site with udp.relay; both are public to the nearest-address rule,
// so every SDP crossing the call names the public address and a port of the one relay pair.
class ProxyRelayCallThreaded : public ProxyRelayThreaded {
protected:
    void StartCall(int recordRoute)
    {
        SetKey("zvsrv.sip.proxy.site1.recordroute", std::to_string(recordRoute));
        ZVSIPAPI::ZVSIPSetProxyHooks(&kRouteToContact);
        Start(1);
        alice.user = "alice";
        bob.user = "bob";
        ASSERT_EQ(server->ProxySetUser(0, "bob", "bob-secret", server->Now(), 3600, bob.Contact().c_str(), "", "", -1,
                                       "127.0.0.1", bob.ua.port),
                  1);
    }
    void TearDown() override
    {
        SetKey("zvsrv.sip.proxy.site1.recordroute", "0");
        ProxyRelayThreaded::TearDown();
        ZVSIPAPI::ZVSIPSetProxyHooks(nullptr);
    }
    std::string Invite(const std::string& callId, const std::string& body)
    {
        return InviteFrom(alice, "sip:bob@127.0.0.1:" + std::to_string(Port()), callId, body);
    }
    // Whether the site's one pair is back in the pool (taken and given back to find out).
    bool PairFree()
    {
        const int index = server->TakeRelayPorts(nullptr, nullptr);
        if (index >= 0)
            server->FreeRelayPorts(index);
        return index >= 0;
    }
    // A re-INVITE from `from` offering offer; the other side answers answer (empty: none, then the
    // ACK carries ackBody). Returns the offer and the answer as each reader got them.
    void Renegotiate(Side& from, Side& to, const std::string& offer, const std::string& answer,
                     const std::string& ackBody, std::string* offered, std::string* answered, std::string* acked)
    {
        from.ua.SendTo(Port(), from.Request("INVITE", 0, offer));
        *offered = to.ua.Wait("INVITE ");
        ASSERT_FALSE(offered->empty());
        to.ua.SendTo(Port(), to.Reply(*offered, 200, "OK", "", answer));
        *answered = from.ua.Wait("SIP/2.0 200");
        ASSERT_EQ(StatusOf(*answered), 200);
        from.ua.SendTo(Port(), from.Request("ACK", from.cseq, ackBody));
        *acked = to.ua.Wait("ACK ");
        ASSERT_FALSE(acked->empty());
        EXPECT_TRUE(WaitState(12));
    }

    Side alice, bob;
};

struct RelayCallCase {
    const char* name;
    int recordRoute;
    bool lateOffer;   // the INVITE has no SDP: the offer comes in bob's 200, the answer in the ACK
    bool earlyMedia;  // bob sends a 183 with his answer before the 200
};

// The pair stays the call's from the INVITE to the BYE, whatever the record-route setting: the
// offer and the answer, each re-INVITE's offer and answer both ways, and a late offer's ACK name
// it; a hold by c=0.0.0.0 crosses untouched; media pass both ways; the BYE gives the pair back.
TEST_F(ProxyRelayCallThreaded, RelayedCallKeepsItsPairThroughRenegotiationsUntilTheBye)
{
    const RelayCallCase cases[] = {
        {"record-routed, early media", 1, false, true},
        {"not record-routed: relayed calls are all the same", 0, false, false},
        {"late offer, not record-routed", 0, true, false},
    };
    for (const RelayCallCase& c : cases) {
        SCOPED_TRACE(c.name);
        StartCall(c.recordRoute);
        ASSERT_FALSE(HasFatalFailure());
        LocalAddresses local({"10.99.0.1"});
        const int toCallee = LocalPort(0, 0), toCaller = LocalPort(0, 1);
        const std::string callId = std::string("relay-") + std::to_string(c.recordRoute) + (c.lateOffer ? "l" : "e");
        alice.ua.SendTo(Port(), Invite(callId, c.lateOffer ? "" : SdpBody("1", "127.0.0.1", 40000)));
        const std::string invite = bob.ua.Wait("INVITE ");
        ASSERT_FALSE(invite.empty());
        // Every in-dialog request has to pass here: the call is record-routed, in two dialogs.
        ASSERT_EQ(Headers(invite, "Record-Route").size(), 1u) << invite;
        EXPECT_NE(Header(invite, "Call-ID"), callId);
        if (c.lateOffer) {
            EXPECT_TRUE(BodyOf(invite).empty()) << invite;
        } else {
            EXPECT_EQ(MediaOf(invite).address, Public()) << invite;
            EXPECT_EQ(MediaOf(invite).port, toCallee) << invite;
        }
        EXPECT_FALSE(PairFree()) << "held from the INVITE on";
        if (c.earlyMedia) {
            bob.ua.SendTo(Port(),
                          bob.Reply(invite, 183, "Session Progress", "b-tag", SdpBody("1", "127.0.0.1", 41000)));
            const std::string early = alice.ua.Wait("SIP/2.0 183");
            ASSERT_EQ(StatusOf(early), 183);
            EXPECT_EQ(MediaOf(early).port, toCaller) << early;
        }
        bob.ua.SendTo(Port(), bob.Reply(invite, 200, "OK", "b-tag", SdpBody("1", "127.0.0.1", 41000)));
        const std::string ok = alice.ua.Wait("SIP/2.0 200");
        ASSERT_EQ(StatusOf(ok), 200);
        EXPECT_EQ(MediaOf(ok).address, Public()) << ok;
        EXPECT_EQ(MediaOf(ok).port, toCaller) << ok;
        alice.callId = callId;
        alice.local = Header(ok, "From");
        alice.remote = Header(ok, "To");
        alice.target = UriOf(Header(ok, "Contact"));
        alice.routes = Headers(ok, "Record-Route");
        alice.cseq = 1;
        bob.callId = Header(invite, "Call-ID");
        bob.local = Header(invite, "To") + ";tag=b-tag";
        bob.remote = Header(invite, "From");
        bob.target = UriOf(Header(invite, "Contact"));
        bob.routes = Headers(invite, "Record-Route");
        ASSERT_EQ(alice.routes.size(), 1u);
        alice.ua.SendTo(Port(), alice.Request("ACK", 1, c.lateOffer ? SdpBody("1", "127.0.0.1", 40000) : ""));
        const std::string ack = bob.ua.Wait("ACK ");
        ASSERT_FALSE(ack.empty());
        if (c.lateOffer) {
            EXPECT_EQ(MediaOf(ack).address, Public()) << ack;
            EXPECT_EQ(MediaOf(ack).port, toCallee) << ack;
        }
        ASSERT_TRUE(WaitState(12)) << "the call is established, not ended at the answer";
        EXPECT_FALSE(PairFree());

        std::string offered, answered, acked;
        // alice holds: the one-way offer names the pair, its direction goes across.
        Renegotiate(alice, bob, SdpBody("2", "127.0.0.1", 40000, "a=sendonly\r\n"),
                    SdpBody("2", "127.0.0.1", 41000, "a=recvonly\r\n"), "", &offered, &answered, &acked);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(MediaOf(offered).port, toCallee) << offered;
        EXPECT_EQ(MediaOf(offered).address, Public()) << offered;
        EXPECT_NE(BodyOf(offered).find("a=sendonly"), std::string::npos) << offered;
        EXPECT_EQ(MediaOf(answered).port, toCaller) << answered;
        EXPECT_NE(BodyOf(answered).find("a=recvonly"), std::string::npos) << answered;
        // bob holds the old way: no address to send to, so nothing to point at the pair.
        Renegotiate(bob, alice, SdpBody("3", "0.0.0.0", 41000), SdpBody("3", "127.0.0.1", 40000), "", &offered,
                    &answered, &acked);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(MediaOf(offered).address, "0.0.0.0") << offered;
        EXPECT_EQ(MediaOf(offered).port, 41000) << offered;
        EXPECT_EQ(MediaOf(answered).address, Public()) << answered;
        EXPECT_EQ(MediaOf(answered).port, toCallee) << answered;
        // bob resumes with an offer-less re-INVITE: alice offers in her 200, bob answers in his ACK.
        Renegotiate(bob, alice, "", SdpBody("4", "127.0.0.1", 40000), SdpBody("4", "127.0.0.1", 41000), &offered,
                    &answered, &acked);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(BodyOf(offered).empty()) << offered;
        EXPECT_EQ(MediaOf(answered).port, toCallee) << answered;
        EXPECT_EQ(MediaOf(acked).address, Public()) << acked;
        EXPECT_EQ(MediaOf(acked).port, toCaller) << acked;
        EXPECT_FALSE(PairFree()) << "the same pair all along";

        // Media through the pair both ways after the renegotiations.
        {
            RawUA aliceMedia, bobMedia;
            EXPECT_TRUE(MediaCrosses(aliceMedia, (uint16_t)toCaller, bobMedia, (uint16_t)toCallee, 15000));
        }

        alice.ua.SendTo(Port(), alice.Request("BYE"));
        EXPECT_EQ(StatusOf(alice.ua.Wait("SIP/2.0 200")), 200);
        const std::string bye = bob.ua.Wait("BYE ");
        ASSERT_FALSE(bye.empty());
        bob.ua.SendTo(Port(), bob.Reply(bye, 200, "OK", ""));
        EXPECT_TRUE(WaitState(0));
        EXPECT_TRUE(PairFree()) << "the BYE gave the pair back";
        StopServer();
    }
}

// With every pair of the pool held the call is not relayed: its SDP goes as it came and, the site
// not record-routing, the call leaves the proxy at the answer.
TEST_F(ProxyRelayCallThreaded, WithoutAFreePairTheCallGoesDirectlyAndLeavesAtTheAnswer)
{
    StartCall(0);
    ASSERT_FALSE(HasFatalFailure());
    LocalAddresses local({"10.99.0.1"});
    const int taken = server->TakeRelayPorts(nullptr, nullptr);
    ASSERT_EQ(taken, 0);
    alice.ua.SendTo(Port(), Invite("relay-none", SdpBody("1", "127.0.0.1", 40000)));
    const std::string invite = bob.ua.Wait("INVITE ");
    ASSERT_FALSE(invite.empty());
    EXPECT_TRUE(Headers(invite, "Record-Route").empty()) << invite;
    EXPECT_EQ(MediaOf(invite).port, 40000) << invite;
    bob.ua.SendTo(Port(), bob.Reply(invite, 200, "OK", "b-tag", SdpBody("1", "127.0.0.1", 41000)));
    const std::string ok = alice.ua.Wait("SIP/2.0 200");
    ASSERT_EQ(StatusOf(ok), 200);
    EXPECT_EQ(MediaOf(ok).port, 41000) << ok;
    EXPECT_TRUE(Headers(ok, "Record-Route").empty()) << ok;
    EXPECT_TRUE(WaitState(0));
    server->FreeRelayPorts(taken);
}

}  // namespace
