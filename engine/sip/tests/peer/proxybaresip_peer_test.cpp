// Calls through a proxy site between real user agents: two baresip users of the site register
// through the challenges, alice calls bob with the site record-routing or not, each hears the
// other's tone, and a hang-up on either side closes both ends; then the same with kamailio in front
// of the site (new requests record-routed there and sent to us, requests in a dialog following the
// route sets); and a call whose media the site relays, held and resumed inside the call.
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVSIPProxySession.h"
#include "ZVSIPProxySite.h"
#include "ZVUDPSwitch.h"
#include "zvtick.h"
#include "baresip_user.h"
#include "peer_util.h"
#include "sip_peer_procs.h"
#include "sipserver_fixture.h"

using namespace ZVPeer;
using namespace sipserver_test;

namespace {

// The environment: a caller is challenged until its credentials pass, then routed to the callee's
// registered contact; what the site reports is kept for the diagnostics.
std::mutex g_reportsLock;
std::vector<std::string> g_reports;

void Report(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_reportsLock);
    g_reports.push_back(line);
}

void RouteAuthenticated(int, uint32_t connId, sip_msg*, const char* user, const char*, int, int, int, const char*, int,
                        int authenticated, std::string* answer)
{
    *answer = authenticated == 1 ? "" : "unauthorized";
    Report("new call " + std::to_string(connId) + " user " + user + " authenticated " + std::to_string(authenticated));
}

void RecordOffered(int, uint32_t connId, const char* from, const char* to, const char*, const char*, const char* target,
                   int64_t, int64_t, int state, int code, const char* reason)
{
    Report("offered " + std::to_string(connId) + " " + from + " -> " + to + " target " + target + " state " +
           std::to_string(state) + " " + std::to_string(code) + " " + reason);
}

void RecordStatus(int, uint32_t connId, int64_t, int64_t, int state, const char* from, const char* to, const char*,
                  const char*, const char* target)
{
    Report("status " + std::to_string(connId) + " " + from + " -> " + to + " target " + target + " state " +
           std::to_string(state));
}

const ZVSIPAPI::ZVSIPProxyHooks kHooks = {nullptr, RecordOffered, RouteAuthenticated, RecordStatus};

// The site's report of the session's end; "" when none came within ms.
std::string WaitForEndReport(int ms)
{
    const uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
    do {
        {
            std::lock_guard<std::mutex> lock(g_reportsLock);
            for (const std::string& r : g_reports)
                if (r.compare(0, 8, "offered ") == 0)
                    return r;
        }
        ZVSleep(20);
    } while (ZVMonotonicMs() < end);
    return "";
}

std::string Reports()
{
    std::lock_guard<std::mutex> lock(g_reportsLock);
    std::string all;
    for (const std::string& r : g_reports)
        all += r + "\n";
    return all;
}

const char* const kAlicePassword = "alice-pass";
const char* const kBobPassword = "bob-pass-with-more-than-thirty-nine-characters!";

class ProxyCallBaresip : public ServerFixture {
protected:
    void SetUp() override
    {
        if (!HaveProgram(BaresipUser::kBaresip))
            GTEST_SKIP() << "baresip is not installed";
        ServerFixture::SetUp();
        {
            std::lock_guard<std::mutex> lock(g_reportsLock);
            g_reports.clear();
        }
        ZVSIPAPI::ZVSIPSetProxyHooks(&kHooks);
        SetKey("zvsrv.sip.proxy.sites.num", "1");
        SetKey("zvsrv.sip.proxy.site1.domain", "127.0.0.1");
    }
    void TearDown() override
    {
        StopServer();
        ZVSIPAPI::ZVSIPSetProxyHooks(nullptr);
        SetKey("zvsrv.sip.proxy.sites.num", "0");
        SetKey("zvsrv.sip.proxy.site1.recordroute", "0");
        SetKey("zvsrv.sip.proxy.site1.udp.relay", "0");
        SetKey("zvsrv.sip.udp.switch.group", "0");
        SetKey("zvsrv.sip.rtpstartrange", "28400");
        SetKey("zvsrv.sip.rtpendrange", "30000");
        ServerFixture::TearDown();
    }

    void StartSite(const char* recordRoute)
    {
        {
            std::lock_guard<std::mutex> lock(g_reportsLock);
            g_reports.clear();
        }
        SetKey("zvsrv.sip.proxy.site1.recordroute", recordRoute);
        StartServer();
        ASSERT_EQ(server->ProxySetUser(0, "alice", kAlicePassword, 0, 0, "", "", "", -1, "", 0), 1);
        ASSERT_EQ(server->ProxySetUser(0, "bob", kBobPassword, 0, 0, "", "", "", -1, "", 0), 1);
        ASSERT_EQ(server->ProxySetUserStatus(0, "bob", 1),
                  1);  // bob is challenged by 401, alice by 407
    }

    bool Registered(const char* user, int ms)
    {
        const uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
        while (ZVMonotonicMs() < end) {
            ZVSIPAPI::CZVSIPProxyUser copy;
            server->GetProxySite(0)->FindProxyUser(user, &copy);
            if (copy.expiry > 0 && copy.contact[0])
                return true;
            ZVSleep(50);
        }
        return false;
    }

    // alice (1 kHz) calls bob (440 Hz) through outboundPort; they talk for a while, then hangUp
    // ("alice" or "bob") ends the call. Each must have heard the other's tone. The site's session
    // ends when the call is answered (state 9) unless it record-routed: then the BYE passes
    // through it and ends the session (state 26).
    void CallAndHangUp(
        uint16_t outboundPort, const std::string& hangUp, bool recordRoute,
        const std::function<std::string()>& extraLog = [] { return std::string(); })
    {
        auto alice = std::make_unique<BaresipUser>();
        auto bob = std::make_unique<BaresipUser>();
        ASSERT_TRUE(alice->Start("alice", kAlicePassword, outboundPort, 60, MakeTone(1000, -13.0, 8.0)));
        ASSERT_TRUE(bob->Start("bob", kBobPassword, outboundPort, 60, MakeTone(440, -23.0, 8.0)));
        auto diagnostics = [&] { return alice->Log() + bob->Log() + "\nsite:\n" + Reports() + extraLog(); };
        ASSERT_TRUE(Registered("alice", 15000)) << diagnostics();
        ASSERT_TRUE(Registered("bob", 15000)) << diagnostics();

        ASSERT_TRUE(alice->events.Send("dial", "sip:bob@127.0.0.1"));
        ASSERT_TRUE(bob->events.WaitFor("CALL_ESTABLISHED", 15000)) << diagnostics();
        ASSERT_TRUE(alice->events.WaitFor("CALL_ESTABLISHED", 15000)) << diagnostics();
        ZVSleep(3000);
        BaresipUser& closer = hangUp == "alice" ? *alice : *bob;
        ASSERT_TRUE(closer.events.Send("hangup"));
        EXPECT_TRUE(alice->events.WaitFor("CALL_CLOSED", 10000)) << diagnostics();
        EXPECT_TRUE(bob->events.WaitFor("CALL_CLOSED", 10000)) << diagnostics();
        const std::string ended = WaitForEndReport(5000);
        EXPECT_NE(ended.find(recordRoute ? " state 26 0 " : " state 9 0 "), std::string::npos) << diagnostics();
        // Files are complete once the call's audio is torn down.
        ZVSleep(500);

        struct Heard {
            BaresipUser* user;
            double frequency, level;
        } heard[] = {{alice.get(), 440.0, -23.0}, {bob.get(), 1000.0, -13.0}};
        for (const Heard& h : heard) {
            SCOPED_TRACE(h.user->name + " hears");
            const std::vector<std::string> files = h.user->Heard();
            ASSERT_EQ(files.size(), 1u) << diagnostics();
            std::vector<int16_t> samples;
            int rate = 0;
            ASSERT_TRUE(ReadWav(files[0], samples, rate));
            const CToneMeasure tone = MeasureTone(samples, rate);
            ASSERT_TRUE(tone.ok) << samples.size();
            EXPECT_GT(tone.samples, (size_t)rate);  // more than a second of it
            printf("%s hears %.2f Hz at %.2f dBFS over %zu samples\n", h.user->name.c_str(), tone.frequency,
                   tone.rmsDbfs, tone.samples);
            EXPECT_NEAR(tone.frequency, h.frequency, 1.0);
            EXPECT_NEAR(tone.rmsDbfs, h.level, 0.5);
        }
        alice->Quit();
        bob->Quit();
    }
};

TEST_F(ProxyCallBaresip, AliceCallsBobWithAndWithoutRecordRouteTheyHearEachOtherAndEitherHangsUp)
{
    struct Case {
        const char* recordRoute;
        const char* hangUp;
    } cases[] = {{"0", "alice"}, {"1", "bob"}, {"1", "alice"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("recordroute ") + c.recordRoute + ", " + c.hangUp + " hangs up");
        StartSite(c.recordRoute);
        CallAndHangUp(server->GetSIPPort(), c.hangUp, c.recordRoute[0] == '1');
        if (HasFatalFailure())
            return;
        StopServer();
    }
}

TEST_F(ProxyCallBaresip, BehindKamailioTheSameUsersRegisterAndCall)
{
    if (!CKamailio::Installed())
        GTEST_SKIP() << "kamailio is not installed";
    struct Case {
        const char* recordRoute;
        const char* hangUp;
    } cases[] = {{"1", "alice"}, {"1", "bob"}, {"0", "bob"}, {"0", "alice"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("recordroute ") + c.recordRoute + ", " + c.hangUp + " hangs up");
        StartSite(c.recordRoute);
        CTempDir dir;
        CKamailio kamailio(dir);
        ASSERT_TRUE(kamailio.Start(std::string(ZV_SIP_TEST_DATA_DIR) + "/kamailio/front.cfg",
                                   {{"@ENGINE@", "127.0.0.1:" + std::to_string(server->GetSIPPort())}}, false))
            << kamailio.Log();
        CallAndHangUp(kamailio.Port(), c.hangUp, c.recordRoute[0] == '1',
                      [&] { return "\nkamailio:\n" + kamailio.Log(); });
        if (HasFatalFailure())
            return;
        // The BYE went the route set kamailio recorded.
        EXPECT_NE(kamailio.Log().find("REQUEST BYE"), std::string::npos) << kamailio.Log();
        kamailio.Stop();
        StopServer();
    }
}

// The port each party of a relay pair was last heard from, 0 when silent for the last second.
// (baresip sends from any address of its host; its port is its own.)
std::vector<int> RecentParties(ZVSwitchGroup* group)
{
    std::vector<int> out;
    CUDPSwitchServerThread* sw = ZVSwitchServer();
    if (!sw || !group)
        return out;
    for (int32_t i = 0; i < group->items.GetCount(); i++) {
        UDPItem_t copy{};
        if (!sw->GetItem(static_cast<UDPItem_t*>(group->items.GetAt(i)), &copy))
            continue;
        const bool recent = copy.partyHeard && (int32_t)(GetTickCount() - copy.lastReceive) < 1000;
        out.push_back(recent ? (int)copy.sourcePort : 0);
    }
    return out;
}

// udp.relay on and bob on 127.0.0.2 (in no private network of ours): the call's SDPs name the
// relay pair and its media cross the switch. alice holds and resumes the call: both re-INVITEs and
// their answers pass the site (a relayed call is record-routed even with the setting off) and are
// pointed at the same pair, so that afterwards both still send through the switch.
TEST_F(ProxyCallBaresip, RelayedCallHeldAndResumedStillSendsThroughTheSwitch)
{
    const int range = FreeUdpRange(64, 46000);
    ASSERT_NE(range, 0);
    SetKey("zvsrv.sip.rtpstartrange", std::to_string(range));
    SetKey("zvsrv.sip.rtpendrange", std::to_string(range + 1000));
    SetKey("zvsrv.sip.udp.switch.group", "2");
    SetKey("zvsrv.sip.proxy.site1.udp.relay", "1");
    StartSite("0");
    ASSERT_FALSE(HasFatalFailure());
    auto alice = std::make_unique<BaresipUser>();
    auto bob = std::make_unique<BaresipUser>();
    ASSERT_TRUE(alice->Start("alice", kAlicePassword, server->GetSIPPort(), 60, MakeTone(1000, -13.0, 30.0)));
    ASSERT_TRUE(bob->Start("bob", kBobPassword, server->GetSIPPort(), 60, MakeTone(440, -23.0, 30.0), "127.0.0.2"));
    auto diagnostics = [&] { return alice->Log() + bob->Log() + "\nsite:\n" + Reports(); };
    ASSERT_TRUE(Registered("alice", 15000)) << diagnostics();
    ASSERT_TRUE(Registered("bob", 15000)) << diagnostics();

    ASSERT_TRUE(alice->events.Send("dial", "sip:bob@127.0.0.1"));
    ASSERT_TRUE(bob->events.WaitFor("CALL_ESTABLISHED", 15000)) << diagnostics();
    ASSERT_TRUE(alice->events.WaitFor("CALL_ESTABLISHED", 15000)) << diagnostics();
    ZVSwitchGroup* pair = nullptr;
    {
        ZVAPI::CMutexLock lock(server->GetServerMutex());
        auto* sessions = server->GetProxySite(0)->GetSessionManager();
        ASSERT_EQ(sessions->GetCount(), 1) << "the relayed call stays a session";
        ASSERT_GE(sessions->At(0)->relayIndex, 0) << diagnostics();
        pair = server->GetRelayGroup(sessions->At(0)->relayIndex);
    }
    ASSERT_NE(pair, nullptr);
    std::vector<int> media = {alice->rtpPort, bob->rtpPort};
    std::sort(media.begin(), media.end());
    std::vector<int> parties;
    auto bothThroughThePair = [&] {
        parties = RecentParties(pair);
        std::sort(parties.begin(), parties.end());
        return parties == media;
    };
    auto partiesText = [&] {
        std::string t = "\nthe pair hears:";
        for (int p : parties)
            t += " " + std::to_string(p);
        return t + "\n";
    };
    auto waitBoth = [&](int ms) {
        const uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
        while (ZVMonotonicMs() < end) {
            if (bothThroughThePair())
                return true;
            ZVSleep(100);
        }
        return false;
    };
    EXPECT_TRUE(waitBoth(5000)) << partiesText() << diagnostics();
    ASSERT_TRUE(alice->events.Send("hold"));
    ZVSleep(2000);
    ASSERT_TRUE(alice->events.Send("resume"));
    ZVSleep(2500);
    // The switch forgets a party after two seconds of silence: both are heard anew, from the
    // same media ports, after the renegotiation. (What baresip heard is not measured here: its
    // decoder dump of a call held and resumed stays empty.)
    EXPECT_TRUE(waitBoth(5000)) << partiesText() << diagnostics();
    ASSERT_TRUE(alice->events.Send("hangup"));
    EXPECT_TRUE(alice->events.WaitFor("CALL_CLOSED", 10000)) << diagnostics();
    EXPECT_TRUE(bob->events.WaitFor("CALL_CLOSED", 10000)) << diagnostics();
    const std::string ended = WaitForEndReport(5000);
    EXPECT_NE(ended.find(" state 26 0 "), std::string::npos) << diagnostics();
    alice->Quit();
    bob->Quit();
}

}  // namespace
