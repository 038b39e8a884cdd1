// Calls of sipp through a proxy site that the environment routes late or to a channel: a call to
// a contact "sip:undefined" waits until the environment names sipp's UAS, and a call given to a
// local channel is forwarded from there to the UAS by a transfer. Both end as whole calls.
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ZVCallControl.h"
#include "ZVCallState.h"
#include "ZVChannel.h"
#include "ZVMutex.h"
#include "ZVSIPProxySite.h"
#include "peer_util.h"
#include "sip_peer_procs.h"
#include "sipserver_fixture.h"

using namespace ZVPeer;
using namespace sipserver_test;

namespace {

struct Routing {
    std::mutex mutex;
    std::string answer;
    std::vector<uint32_t> calls;
};
Routing g_routing;

void AnswerNewCall(int, uint32_t connId, sip_msg*, const char*, const char*, int, int, int, const char*, int, int,
                   std::string* answer)
{
    std::lock_guard<std::mutex> lock(g_routing.mutex);
    g_routing.calls.push_back(connId);
    *answer = g_routing.answer;
}

const ZVSIPAPI::ZVSIPProxyHooks kHooks = {nullptr, nullptr, AnswerNewCall, nullptr};

class ProxyRoutingPeer : public ServerFixture {
protected:
    void SetUp() override
    {
        if (!HaveProgram(CSippRuns::kSipp))
            GTEST_SKIP() << "sipp is not installed";
        ServerFixture::SetUp();
        {
            std::lock_guard<std::mutex> lock(g_routing.mutex);
            g_routing.calls.clear();
        }
        ZVSIPAPI::ZVSIPSetProxyHooks(&kHooks);
        SetKey("zvsrv.sip.proxy.sites.num", "1");
        SetKey("zvsrv.sip.proxy.site1.domain", "127.0.0.1");
        // sipp's UAC sends ACK and BYE where it sent the INVITE: the proxy stays in the dialog.
        SetKey("zvsrv.sip.proxy.site1.recordroute", "1");
    }
    void TearDown() override
    {
        StopServer();
        sipps.StopAll();
        ZVSIPAPI::ZVSIPSetProxyHooks(nullptr);
        SetKey("zvsrv.sip.proxy.sites.num", "0");
        SetKey("zvsrv.sip.proxy.site1.recordroute", "0");
        ServerFixture::TearDown();
    }
    void Answer(const char* text)
    {
        std::lock_guard<std::mutex> lock(g_routing.mutex);
        g_routing.answer = text;
    }
    // The connection id of the first call the environment was asked about; 0 after ms.
    uint32_t FirstCall(int ms = 15000)
    {
        const uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
        while (ZVMonotonicMs() < end) {
            {
                std::lock_guard<std::mutex> lock(g_routing.mutex);
                if (!g_routing.calls.empty())
                    return g_routing.calls.front();
            }
            ZVSleep(20);
        }
        return 0;
    }
    // sipp's UAS, then its UAC calling bob at the site.
    bool StartPair(uint16_t* uasPort)
    {
        *uasPort = FreeUdpPort();
        uas = sipps.StartBuiltIn("uas", *uasPort, {});
        const uint16_t uacPort = FreeUdpPort();
        uac = sipps.StartBuiltIn("uac", uacPort,
                                 {"127.0.0.1:" + std::to_string(server->GetSIPPort()), "-s", "bob"});
        return uas && uac;
    }
    std::string Diagnostics() { return "lines:\n" + lines.All() + sipps.Logs(); }

    CTempDir dir;
    CSippRuns sipps{dir};
    CPeerProcess* uas = nullptr;
    CPeerProcess* uac = nullptr;
};

TEST_F(ProxyRoutingPeer, UndefinedContactCallGoesOnOnceTheEnvironmentNamesTheCallee)
{
    StartServer();
    Answer("sip:undefined");
    uint16_t uasPort = 0;
    ASSERT_TRUE(StartPair(&uasPort));
    const uint32_t id = FirstCall();
    ASSERT_NE(id, 0u) << Diagnostics();
    // The caller waits (100 Trying) while the environment looks the callee up.
    ZVSleep(1500);
    ASSERT_EQ(server->ProxySetNewCallSessionAddr(0, id, ("sip:bob@127.0.0.1:" + std::to_string(uasPort)).c_str()),
              1);
    EXPECT_EQ(uac->Wait(60000), 0) << Diagnostics();
    EXPECT_EQ(uas->Wait(60000), 0) << Diagnostics();
}

TEST_F(ProxyRoutingPeer, CallGivenToAChannelIsOfferedThereAndForwardedByATransfer)
{
    StartServer();
    Answer("channel");
    uint16_t uasPort = 0;
    ASSERT_TRUE(StartPair(&uasPort));
    const uint32_t id = FirstCall();
    ASSERT_NE(id, 0u) << Diagnostics();
    CZVCallControl* call = nullptr;
    const uint64_t end = ZVMonotonicMs() + 15000;
    while (!call && ZVMonotonicMs() < end) {
        for (int i = 0; i < server->GetChannelCount() && !call; i++) {
            CZVChannel* ch = server->GetChannelByIndex(i);
            CZVCallControl* c = ch ? ch->GetCallControl() : nullptr;
            if (!c)
                continue;
            ZVAPI::CMutexLock lock(c->GetChannelMutex());
            if (c->GetCallID() == (int)id && c->GetCallStatus() == ZV_CALL_OFFERED)
                call = c;
        }
        ZVSleep(20);
    }
    ASSERT_NE(call, nullptr) << Diagnostics();
    {
        ZVAPI::CMutexLock lock(call->GetChannelMutex());
        ASSERT_EQ(call->TransferTo(("bob@127.0.0.1:" + std::to_string(uasPort)).c_str(), -1), 1);
    }
    EXPECT_EQ(uac->Wait(60000), 0) << Diagnostics();
    EXPECT_EQ(uas->Wait(60000), 0) << Diagnostics();
    ZVAPI::CMutexLock lock(call->GetChannelMutex());
    EXPECT_EQ(call->GetCallStatus(), ZV_CALL_IDLE);
}

// A watcher subscribing through the site's challenge gets alice's dialog state as dialog-info.
TEST_F(ProxyRoutingPeer, WatcherSubscribesThroughTheChallengeAndGetsTheDialogInfo)
{
    StartServer();
    ASSERT_EQ(server->ProxySetUser(0, "alice", "alice-secret", 0, 0, "", "", "", -1, "", 0), 1);
    ASSERT_EQ(server->ProxySetUser(0, "bob", "bob-secret", 0, 0, "", "", "", -1, "", 0), 1);
    // Both register from their own ports; the watcher subscribes from where it registered.
    const uint16_t alicePort = FreeUdpPort(), bobPort = FreeUdpPort();
    for (const auto& [user, password, port] : {std::tuple<std::string, std::string, uint16_t>{"alice", "alice-secret",
                                                                                               alicePort},
                                               {"bob", "bob-secret", bobPort}}) {
        CPeerProcess* reg = sipps.Start(std::string(ZV_SIP_TEST_DATA_DIR) + "/sipp/register_uac_auth.xml", port,
                                        {"127.0.0.1:" + std::to_string(server->GetSIPPort()), "-key", "user", user,
                                         "-au", user, "-ap", password});
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg->Wait(30000), 0) << Diagnostics();
    }
    CPeerProcess* watcher =
        sipps.Start(std::string(ZV_SIP_TEST_DATA_DIR) + "/sipp/watcher_subscribe_auth.xml", bobPort,
                    {"127.0.0.1:" + std::to_string(server->GetSIPPort()), "-key", "user", "bob", "-au", "bob", "-ap",
                     "bob-secret", "-auth_uri", "alice@127.0.0.1"});
    ASSERT_NE(watcher, nullptr);
    const uint64_t end = ZVMonotonicMs() + 20000;
    while (server->GetProxySite(0)->GetWatcherCount("alice") == 0 && ZVMonotonicMs() < end)
        ZVSleep(20);
    ASSERT_EQ(server->GetProxySite(0)->GetWatcherCount("alice"), 1u) << Diagnostics();
    ASSERT_EQ(server->ProxyNotifyWatchers(0, "alice", "initiator", "confirmed"), 1);
    EXPECT_EQ(watcher->Wait(30000), 0) << Diagnostics();
    const std::string messages = sipps.Messages(2);
    EXPECT_NE(messages.find("Content-Type: application/dialog-info+xml"), std::string::npos) << messages;
    EXPECT_NE(messages.find("<dialog id=\"alice\" direction=\"initiator\">\r\n<state>confirmed</state>"),
              std::string::npos)
        << messages;
}

}  // namespace
