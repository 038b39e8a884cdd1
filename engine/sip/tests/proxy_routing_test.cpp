// Calls through a running server's proxy site that leave the plain road: the environment's late
// routing answer, a call given to a local channel and forwarded from there by a transfer, and a
// call whose media go through the relay.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZVCallControl.h"
#include "ZVCallState.h"
#include "ZVChannel.h"
#include "ZVMutex.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "ZVSIPProxySession.h"
#include "ZVSIPProxySite.h"
#include "ZVSocketUtil.h"
#include "sip_stack_test_util.h"
#include "sipserver_fixture.h"

using namespace sipserver_test;
using ZVSIPAPI::CZVSIPProxySession;
using ZVSIPAPI::CZVSIPProxySite;

namespace {

// What the environment answers and what it heard, shared with the server thread.
struct Environment {
    std::mutex mutex;
    std::string answer;
    std::vector<uint32_t> newCalls;
    std::vector<std::string> offered;  // "state|code|reason"
};
Environment g_env;

void AnswerNewCall(int, uint32_t connId, sip_msg*, const char*, const char*, int, int, int, const char*, int, int,
                   std::string* answer)
{
    std::lock_guard<std::mutex> lock(g_env.mutex);
    g_env.newCalls.push_back(connId);
    *answer = g_env.answer;
}

void RecordOffered(int, uint32_t, const char*, const char*, const char*, const char*, const char*, int64_t, int64_t,
                   int state, int code, const char* reason)
{
    std::lock_guard<std::mutex> lock(g_env.mutex);
    g_env.offered.push_back(std::to_string(state) + "|" + std::to_string(code) + "|" + reason);
}

const ZVSIPAPI::ZVSIPProxyHooks kHooks = {nullptr, RecordOffered, AnswerNewCall, nullptr};

void AddSdp(sip_msg* m, const char* address, int port)
{
    const std::string lines[] = {
        "v=0", std::string("o=- 7 7 IN IP4 ") + address, "s=-", std::string("c=IN IP4 ") + address, "t=0 0",
        "m=audio " + std::to_string(port) + " RTP/AVP 0", "a=rtpmap:0 PCMU/8000",
    };
    int kind = 0;
    for (const std::string& l : lines)
        m->ParseSDPLine(l.c_str(), kind);
    m->PutIE(ZV_IE_SIP_CONTENT_TYPE, 0, "application/sdp");
}

class ProxyRoutingThreaded : public ServerFixture {
protected:
    void Start(int recordRoute = 0, int relayPairs = 0)
    {
        {
            std::lock_guard<std::mutex> lock(g_env.mutex);
            g_env.answer.clear();
            g_env.newCalls.clear();
            g_env.offered.clear();
        }
        ZVSIPAPI::ZVSIPSetProxyHooks(&kHooks);
        if (relayPairs > 0) {
            range = FreeUdpRange(64, 44000);
            ASSERT_NE(range, 0);
            SetKey("zvsrv.sip.rtpstartrange", std::to_string(range));
            SetKey("zvsrv.sip.rtpendrange", std::to_string(range + 1000));
            SetKey("zvsrv.sip.udp.switch.group", std::to_string(relayPairs));
            SetKey("zvsrv.sip.proxy.site1.udp.relay", "1");
        }
        SetKey("zvsrv.sip.proxy.sites.num", "1");
        SetKey("zvsrv.sip.proxy.site1.domain", "127.0.0.1");
        SetKey("zvsrv.sip.proxy.site1.recordroute", std::to_string(recordRoute));
        StartServer();
        site = server->GetProxySite(0);
        ASSERT_NE(site, nullptr);
    }
    void TearDown() override
    {
        ServerFixture::TearDown();
        ZVSIPAPI::ZVSIPSetProxyHooks(nullptr);
        SetKey("zvsrv.sip.proxy.sites.num", "0");
        SetKey("zvsrv.sip.proxy.site1.recordroute", "0");
        SetKey("zvsrv.sip.proxy.site1.udp.relay", "0");
        SetKey("zvsrv.sip.udp.switch.group", "0");
        SetKey("zvsrv.sip.rtpstartrange", "28400");
        SetKey("zvsrv.sip.rtpendrange", "30000");
        SetKey("zvsrv.sip.server.model", "1");
    }
    void Answer(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(g_env.mutex);
        g_env.answer = text;
    }
    std::string SiteUri(const char* user) const
    {
        return std::string("sip:") + user + "@127.0.0.1:" + std::to_string(server->GetSIPPort());
    }
    // The caller's INVITE to bob at the site; the connection id the server gave it (0 when the
    // environment was not asked).
    uint32_t Call(bool withSdp = false)
    {
        {
            std::lock_guard<std::mutex> lock(g_env.mutex);
            g_env.newCalls.clear();
        }
        auto m = MakeRequest("INVITE", caller, caller);
        m->PutIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, SiteUri("bob").c_str());
        m->PutIE(ZV_IE_SIP_TO, 0, ("<" + SiteUri("bob") + ">").c_str());
        if (withSdp)
            AddSdp(m.get(), "192.0.2.10", 4000);
        callerConnId = caller.stack->NextConnectionId();
        if (ZV_SIP_SendMessage(caller.stack, m.get(), "127.0.0.1", server->GetSIPPort(), callerConnId) != 0)
            return 0;
        callerInvite = std::move(m);
        uint32_t id = 0;
        Until([&] {
            std::lock_guard<std::mutex> lock(g_env.mutex);
            id = g_env.newCalls.empty() ? 0 : g_env.newCalls.back();
            return id != 0;
        });
        return id;
    }
    template <class Cond>
    bool Until(Cond cond, int ms = 10000)
    {
        const uint64_t start = ZVMonotonicMs();
        while (ZVMonotonicMs() - start < (uint64_t)ms) {
            caller.Pump();
            callee.Pump();
            if (cond())
                return true;
            ZVSleep(5);
        }
        return false;
    }
    int StateOf(uint32_t connId)
    {
        ZVAPI::CMutexLock lock(server->GetServerMutex());
        CZVSIPProxySession* s = server->FindProxySession(connId);
        return s ? s->GetState() : 0;
    }
    // The site's pass over its sessions, as the server's second pass runs it.
    void SessionPass()
    {
        ZVAPI::CMutexLock lock(server->GetServerMutex());
        site->ProcessProxySessions(server->Now(), server->GetGroup());
    }
    // The callee's answer to the INVITE it got.
    bool CalleeAnswers(const char* code, const char* reason, bool withSdp = false)
    {
        const TestEvent* invite = callee.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE);
        if (!invite)
            return false;
        auto r = MakeResponse(*invite->msg, code, reason, ("<" + callee.Uri("bob") + ">").c_str());
        if (withSdp)
            AddSdp(r.get(), "198.51.100.20", 6000);
        return ZV_SIP_SendMessage(callee.stack, r.get(), nullptr, 0, invite->conn_id) == 0;
    }
    std::string LastOffered()
    {
        std::lock_guard<std::mutex> lock(g_env.mutex);
        return g_env.offered.empty() ? "" : g_env.offered.back();
    }

    // The caller acknowledges the final answer of status to its last INVITE, as its transaction
    // would.
    bool CallerAcks(int status)
    {
        if (!callerInvite || !Until([&] { return caller.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, status) > 0; }))
            return false;
        const TestEvent* answer = caller.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, status);
        auto ack = MakeAck(*callerInvite);
        ack->PutIE(ZV_IE_SIP_TO_TAG, 0, answer->msg->GetIEValue(ZV_IE_SIP_TO_TAG));
        return ZV_SIP_SendMessage(caller.stack, ack.get(), nullptr, 0, callerConnId) == 0;
    }

    TestStack caller, callee;
    std::unique_ptr<sip_msg> callerInvite;
    uint32_t callerConnId = 0;
    CZVSIPProxySite* site = nullptr;
    int range = 0;
};

TEST_F(ProxyRoutingThreaded, UndefinedContactWaitsForTheLateAnswerThroughTheServer)
{
    Start();
    Answer("sip:undefined");
    const uint32_t id = Call();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(Until([&] { return caller.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 100) > 0; }));
    EXPECT_EQ(StateOf(id), ZVSIPAPI::ZV_PROXY_SESSION_WAIT_ROUTING);
    // Nothing goes on before the answer.
    SessionPass();
    EXPECT_FALSE(Until([&] { return callee.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE) > 0; }, 300));
    EXPECT_EQ(server->ProxySetNewCallSessionAddr(0, id + 1000, callee.Uri("bob").c_str()), 0) << "no such session";
    EXPECT_EQ(server->ProxySetNewCallSessionAddr(3, id, callee.Uri("bob").c_str()), 0) << "no such site";
    EXPECT_EQ(server->ProxySetNewCallSessionAddr(0, id, std::string(5000, 'x').c_str()), 0) << "too long";
    EXPECT_EQ(StateOf(id), ZVSIPAPI::ZV_PROXY_SESSION_WAIT_ROUTING);
    ASSERT_EQ(server->ProxySetNewCallSessionAddr(0, id, callee.Uri("bob").c_str()), 1);
    SessionPass();
    ASSERT_TRUE(Until([&] { return callee.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE) > 0; }));
    EXPECT_EQ(StateOf(id), ZVSIPAPI::ZV_PROXY_SESSION_FORWARDED);
    const TestEvent* invite = callee.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE);
    EXPECT_EQ(std::string(invite->msg->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI)), callee.Uri("bob"));
    EXPECT_STREQ(invite->msg->GetIEValue(ZV_IE_SIP_MAX_FORWARDS), "69");
    ASSERT_TRUE(CalleeAnswers("180", "Ringing"));
    EXPECT_TRUE(Until([&] { return caller.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 180) > 0; }));
}

TEST_F(ProxyRoutingThreaded, UnansweredWaitingCallGets408AfterTwoMinutes)
{
    Start();
    Answer("sip:undefined");
    const uint32_t id = Call();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(Until([&] { return caller.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 100) > 0; }));
    server->AdvanceClock(121);
    SessionPass();
    EXPECT_TRUE(Until([&] { return caller.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 408) > 0; }));
    EXPECT_EQ(StateOf(id), 0);
    EXPECT_EQ(LastOffered(), "35|408|Request Timeout");
    EXPECT_EQ(server->ProxySetNewCallSessionAddr(0, id, callee.Uri("bob").c_str()), 0);
}

// "channel" gives the call to an idle channel (its Offered line); a transfer of the offered call
// in the server model forwards it through the site to the target, and the channel is free again.
TEST_F(ProxyRoutingThreaded, ChannelAnswerOffersTheCallAndATransferForwardsIt)
{
    Start();
    struct Case {
        const char* name;
        const char* model;
        bool items;  // the target as route items
        int result;
    } cases[] = {
        {"client model: the call stays offered", "0", false, 0},
        {"server model: forwarded to the target", "1", false, 1},
        {"server model: route items", "1", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        callee.events.clear();
        caller.events.clear();
        Answer("channel");
        const uint32_t id = Call();
        ASSERT_NE(id, 0u);
        // The channel that took the call holds its connection id, offered (its Offered line goes
        // out where the command server reports).
        CZVChannel* channel = nullptr;
        CZVCallControl* call = nullptr;
        Until([&] {
            for (int i = 0; i < server->GetChannelCount(); i++) {
                channel = server->GetChannelByIndex(i);
                call = channel ? channel->GetCallControl() : nullptr;
                if (!call)
                    continue;
                ZVAPI::CMutexLock lock(call->GetChannelMutex());
                if (call->GetCallID() == (int)id && call->GetCallStatus() == ZV_CALL_OFFERED)
                    return true;
            }
            call = nullptr;
            return false;
        });
        ASSERT_NE(call, nullptr);
        SetKey("zvsrv.sip.server.model", c.model);
        const std::string target = c.items ? "To<" + callee.Uri("bob") + ">|NewSession" : callee.Uri("bob");
        int result = -1;
        {
            ZVAPI::CMutexLock lock(call->GetChannelMutex());
            ASSERT_EQ(call->GetCallStatus(), ZV_CALL_OFFERED);
            result = call->TransferTo(target.c_str(), -1);
        }
        SetKey("zvsrv.sip.server.model", "1");
        EXPECT_EQ(result, c.result);
        if (c.result == 1) {
            ASSERT_TRUE(Until([&] { return callee.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE) > 0; }))
                << LastOffered();
            const TestEvent* invite = callee.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE);
            EXPECT_EQ(std::string(invite->msg->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI)), callee.Uri("bob"));
            if (c.items)
                EXPECT_EQ(std::string(invite->msg->GetIEValue(ZV_IE_SIP_TO)), "<" + callee.Uri("bob") + ">");
            {
                ZVAPI::CMutexLock lock(call->GetChannelMutex());
                EXPECT_EQ(call->GetCallStatus(), ZV_CALL_IDLE);
            }
            // The callee's answers reach the caller through the proxy, not the channel.
            ASSERT_TRUE(CalleeAnswers("486", "Busy Here"));
            EXPECT_TRUE(Until([&] { return caller.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 486) > 0; }));
        } else {
            EXPECT_FALSE(
                Until([&] { return callee.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE) > 0; }, 300));
            {
                ZVAPI::CMutexLock lock(call->GetChannelMutex());
                EXPECT_EQ(call->GetCallStatus(), ZV_CALL_OFFERED);
                call->Disconnect();
            }
            // Refused: the caller's ACK ends the call at once, rather than the wait for it.
            EXPECT_TRUE(CallerAcks(486));
        }
        ASSERT_TRUE(Until([&] {
            ZVAPI::CMutexLock lock(call->GetChannelMutex());
            return call->GetCallStatus() == ZV_CALL_IDLE;
        }));
    }
}

// udp.relay with a public leg (no address of ours in its network): the callee reads the relay
// pair's first port in the offer, the caller its second in the answer.
TEST_F(ProxyRoutingThreaded, RelayedCallNamesThePairInOfferAndAnswer)
{
    Start(1, 2);
    // 127.0.0.1 stands for a public peer: no address of ours shares its network.
    struct PublicOnly {
        std::vector<std::string> saved;
        PublicOnly()
        {
            for (int i = 0; i < ZVGetLocalAddressCount(); i++)
                saved.emplace_back(ZVGetLocalAddress(i));
            const char* const list[] = {"10.99.0.1"};
            ZVSetLocalAddresses(list, 1);
        }
        ~PublicOnly()
        {
            std::vector<const char*> list;
            for (const std::string& s : saved)
                list.push_back(s.c_str());
            ZVSetLocalAddresses(list.data(), (int)list.size());
        }
    } publicOnly;
    Answer(callee.Uri("bob"));
    ASSERT_NE(Call(true), 0u);
    ASSERT_TRUE(Until([&] { return callee.Count(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE) > 0; }));
    uint16_t first = 0, second = 0;
    ASSERT_TRUE(server->GetRelayPorts(0, &first, &second));
    const std::string pub = server->GetGroup()->GetPublicAddress();
    const TestEvent* invite = callee.Last(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_INVITE);
    EXPECT_EQ(std::string(invite->msg->GetIEValue(ZV_IE_SDP_CONNECTION_ADDRESS)), pub);
    EXPECT_EQ(atoi(invite->msg->GetIEValue(ZV_IE_SDP_MEDIA_PORT)), first);
    ASSERT_TRUE(CalleeAnswers("200", "OK", true));
    ASSERT_TRUE(Until([&] { return caller.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200) > 0; }));
    const TestEvent* ok = caller.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200);
    EXPECT_EQ(std::string(ok->msg->GetIEValue(ZV_IE_SDP_CONNECTION_ADDRESS)), pub);
    EXPECT_EQ(atoi(ok->msg->GetIEValue(ZV_IE_SDP_MEDIA_PORT)), second);
    // The record-routed call holds its pair: the pool hands out the next one.
    EXPECT_EQ(server->TakeRelayPorts(nullptr, nullptr), 1);
    server->FreeRelayPorts(1);
}

}  // namespace
