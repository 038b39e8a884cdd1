// Calls through a proxy site against sipp: a UAC calls bob, a user provisioned with his contact at
// a sipp UAS, through the server's record-routing site. Fifty calls in a row; a CANCEL before the
// answer; an answer crossing the CANCEL (acknowledged and ended by BYE); a ringing call that
// nobody answers, ended by the proxy's time-out; and a callee that never answers at all.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVSIPProxySession.h"
#include "ZVSIPProxySite.h"
#include "peer_util.h"
#include "sip_peer_procs.h"
#include "sipserver_fixture.h"

using namespace ZVPeer;
using namespace sipserver_test;

namespace {

std::mutex g_mutex;
std::vector<std::string> g_offered;

// No routing text: the call goes to the callee's registered contact.
void AnswerNewCall(int, uint32_t, sip_msg*, const char*, const char*, int, int, int, const char*, int, int,
                   std::string* answer)
{
    answer->clear();
}

void RecordOffered(int, uint32_t, const char*, const char*, const char*, const char*, const char*, int64_t, int64_t,
                   int state, int code, const char* reason)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_offered.push_back(std::to_string(state) + "|" + std::to_string(code) + "|" + reason);
}

const ZVSIPAPI::ZVSIPProxyHooks kHooks = {nullptr, RecordOffered, AnswerNewCall, nullptr};

class ProxyCallPeer : public ServerFixture {
protected:
    void SetUp() override
    {
        if (!HaveProgram(CSippRuns::kSipp))
            GTEST_SKIP() << "sipp is not installed";
        ServerFixture::SetUp();
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_offered.clear();
        }
        ZVSIPAPI::ZVSIPSetProxyHooks(&kHooks);
        SetKey("zvsrv.sip.proxy.sites.num", "1");
        SetKey("zvsrv.sip.proxy.site1.domain", "127.0.0.1");
        SetKey("zvsrv.sip.proxy.site1.recordroute", "1");
        StartServer();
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
    std::string Diagnostics() { return "lines:\n" + lines.All() + sipps.Logs(); }
    std::string Scenario(const char* name) { return std::string(ZV_SIP_TEST_DATA_DIR) + "/sipp/" + name; }
    std::string Proxy() { return "127.0.0.1:" + std::to_string(server->GetSIPPort()); }

    // bob at a sipp UAS on a free port.
    uint16_t ProvisionBob()
    {
        const uint16_t port = FreeUdpPort();
        const std::string contact = "<sip:bob@127.0.0.1:" + std::to_string(port) + ">";
        EXPECT_EQ(server->ProxySetUser(0, "bob", "bob-secret", server->Now(), 3600, contact.c_str(), "", "", -1,
                                       "127.0.0.1", port),
                  1);
        return port;
    }
    int Sessions()
    {
        ZVAPI::CMutexLock lock(server->GetServerMutex());
        auto* m = server->GetProxySite(0)->GetSessionManager();
        return m ? m->GetCount() : 0;
    }
    int FirstState()
    {
        ZVAPI::CMutexLock lock(server->GetServerMutex());
        auto* m = server->GetProxySite(0)->GetSessionManager();
        return m && m->GetCount() > 0 ? m->At(0)->GetState() : 0;
    }
    bool WaitFor(const std::function<bool()>& cond, int ms = 20000)
    {
        const uint64_t start = ZVMonotonicMs();
        while (!cond()) {
            if (ZVMonotonicMs() - start > (uint64_t)ms)
                return false;
            ZVSleep(20);
        }
        return true;
    }
    std::vector<std::string> Offered()
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_offered;
    }

    CTempDir dir;
    CSippRuns sipps{dir};
};

TEST_F(ProxyCallPeer, FiftyCallsFromUacToUasAllSucceed)
{
    const uint16_t bob = ProvisionBob();
    // The answerer sends its 200 once: sent again (a loaded machine can hold the ACK past its
    // 500 ms), it draws a second ACK, which the built-in scenario takes for an unexpected message
    // once the call has ended.
    CPeerProcess* uas = sipps.StartBuiltIn("uas", bob, {"-m", "50", "-nr"});
    ASSERT_NE(uas, nullptr);
    CPeerProcess* uac = sipps.StartBuiltIn("uac", FreeUdpPort(), {Proxy(), "-s", "bob", "-m", "50", "-r", "10", "-d",
                                                                  "100"});
    ASSERT_NE(uac, nullptr);
    EXPECT_EQ(uac->Wait(60000), 0) << Diagnostics();
    EXPECT_EQ(uas->Wait(10000), 0) << Diagnostics();
    EXPECT_TRUE(WaitFor([&] { return Sessions() == 0; })) << Diagnostics();
    const std::vector<std::string> offered = Offered();
    EXPECT_EQ(offered.size(), 50u);
    for (const std::string& o : offered)
        EXPECT_EQ(o, "26|0|Success");
}

struct CancelRow {
    const char* name;
    const char* uas;
    const char* offered;
};

TEST_F(ProxyCallPeer, CallerCancelsWhileTheCalleeRings)
{
    const CancelRow rows[] = {
        {"the callee takes the CANCEL", "proxy_uas_ringing.xml", "29|0|Call cancelled"},
        {"the callee's 200 crosses the CANCEL", "proxy_uas_crossing.xml", "29|0|Call cancelled"},
    };
    for (const CancelRow& r : rows) {
        SCOPED_TRACE(r.name);
        const uint16_t bob = ProvisionBob();
        CPeerProcess* uas = sipps.Start(Scenario(r.uas), bob, {});
        ASSERT_NE(uas, nullptr);
        const size_t uacRun = sipps.Count();
        CPeerProcess* uac = sipps.Start(Scenario("proxy_uac_cancel.xml"), FreeUdpPort(), {Proxy(), "-s", "bob"});
        ASSERT_NE(uac, nullptr);
        uac->Wait(30000);
        EXPECT_EQ(uas->Wait(30000), 0) << Diagnostics();
        // The caller saw its CANCEL answered and its INVITE ended with 487, never a 200 to it.
        const std::string seen = sipps.Messages(uacRun);
        EXPECT_NE(seen.find("SIP/2.0 487"), std::string::npos) << Diagnostics();
        EXPECT_EQ(seen.find("CSeq: 1 INVITE\r\nContact: <sip:127.0.0.1"), std::string::npos) << Diagnostics();
        EXPECT_TRUE(WaitFor([&] { return Sessions() == 0; })) << Diagnostics();
        ASSERT_FALSE(Offered().empty());
        EXPECT_EQ(Offered().back(), r.offered);
    }
}

TEST_F(ProxyCallPeer, RingingCallNobodyAnswersEndsWith408)
{
    const uint16_t bob = ProvisionBob();
    CPeerProcess* uas = sipps.Start(Scenario("proxy_uas_ringing.xml"), bob, {});
    ASSERT_NE(uas, nullptr);
    CPeerProcess* uac = sipps.Start(Scenario("proxy_uac_timeout.xml"), FreeUdpPort(), {Proxy(), "-s", "bob"});
    ASSERT_NE(uac, nullptr);
    ASSERT_TRUE(WaitFor([&] { return FirstState() == 7; })) << Diagnostics();
    server->AdvanceClock(121);
    // The caller gets 408 and acknowledges it; the callee's ringing ends with the proxy's CANCEL.
    EXPECT_EQ(uac->Wait(30000), 0) << Diagnostics();
    EXPECT_EQ(uas->Wait(30000), 0) << Diagnostics();
    EXPECT_TRUE(WaitFor([&] { return Sessions() == 0; })) << Diagnostics();
    ASSERT_FALSE(Offered().empty());
    EXPECT_EQ(Offered().back(), "7|408|Request Timeout");
}

// bob takes the INVITE and says nothing, not even ringing. The caller hears 408 either when the
// stack gives up on the silent callee (seconds) or when the session's two minutes pass first;
// bob, who never answered, gets no CANCEL.
struct SilentRow {
    const char* name;
    bool advance;  // the session's own time-out, before the stack gives up
};

TEST_F(ProxyCallPeer, CalleeThatNeverAnswersGives408)
{
    const SilentRow rows[] = {{"the stack gives up on the callee", false}, {"the session's time-out comes first", true}};
    for (const SilentRow& r : rows) {
        SCOPED_TRACE(r.name);
        const uint16_t bob = ProvisionBob();
        const size_t uasRun = sipps.Count();
        CPeerProcess* uas = sipps.Start(Scenario("proxy_uas_silent.xml"), bob, {});
        ASSERT_NE(uas, nullptr);
        CPeerProcess* uac = sipps.Start(Scenario("proxy_uac_silent.xml"), FreeUdpPort(), {Proxy(), "-s", "bob"});
        ASSERT_NE(uac, nullptr);
        ASSERT_TRUE(WaitFor([&] { return FirstState() == 3; })) << Diagnostics();
        if (r.advance)
            server->AdvanceClock(121);
        EXPECT_EQ(uac->Wait(30000), 0) << Diagnostics();
        EXPECT_TRUE(WaitFor([&] { return Sessions() == 0; })) << Diagnostics();
        EXPECT_EQ(uas->Wait(30000), 0) << Diagnostics();
        EXPECT_EQ(sipps.Messages(uasRun).find("CANCEL sip:"), std::string::npos) << Diagnostics();
        ASSERT_FALSE(Offered().empty());
        EXPECT_EQ(Offered().back(), "3|408|Request Timeout");
    }
}

}  // namespace
