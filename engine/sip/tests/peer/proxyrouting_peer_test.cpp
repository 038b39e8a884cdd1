// Calls of sipp through a proxy site that the environment routes late or to a channel: a call to
// a contact "sip:undefined" waits until the environment names sipp's UAS, and a call given to a
// local channel is forwarded from there to the UAS by a transfer. Both end as whole calls.
#include <mutex>
#include <string>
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

}  // namespace
