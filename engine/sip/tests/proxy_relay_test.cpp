// The proxy's media relay on a running server: which address and port the forwarded offer and
// the relayed answer name, and when the relay pair goes back to the pool.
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

class ProxyRelayThreaded : public ServerFixture {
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
    CZVSIPProxySite* site = nullptr;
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

}  // namespace
