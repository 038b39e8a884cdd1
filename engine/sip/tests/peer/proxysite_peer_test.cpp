// The registrar of a proxy site against real user agents: sipp registering through the Digest
// challenge with the right password is recorded at its contact, with a wrong one it is challenged
// again and nothing is stored; two baresip users register through 407 and 401, refresh (an old
// nonce answered rightly gets stale=true and a new one) and are removed when they quit.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVSIPProxySite.h"
#include "baresip_user.h"
#include "peer_util.h"
#include "sip_peer_procs.h"
#include "sipserver_fixture.h"

using namespace ZVPeer;
using namespace sipserver_test;

namespace {

class RegistrarPeer : public ServerFixture {
protected:
    void SetUp() override
    {
        // A skip leaves SetUp at once and the test body is not run, but gtest still calls
        // TearDown, so its steps also run with no server started.
        if (!HaveProgram(CSippRuns::kSipp))
            GTEST_SKIP() << "sipp is not installed";
        ServerFixture::SetUp();
        SetKey("zvsrv.sip.proxy.sites.num", "1");
        SetKey("zvsrv.sip.proxy.site1.domain", "127.0.0.1");
    }
    void TearDown() override
    {
        StopServer();
        sipps.StopAll();
        SetKey("zvsrv.sip.proxy.sites.num", "0");
        ServerFixture::TearDown();
    }
    // gtest evaluates the streamed text only when a check fails, so the logs are not read in a
    // passing run.
    std::string Diagnostics() { return "lines:\n" + lines.All() + sipps.Logs(); }

    // Must stay declared before sipps, which keeps a reference to it: members are destroyed in
    // reverse order, so the runs are stopped while the folder still exists.
    CTempDir dir;
    CSippRuns sipps{dir};
};

TEST_F(RegistrarPeer, SippRegistersThroughTheChallengeOnlyWithTheRightPassword)
{
    StartServer();
    // 51 characters, so the right password is also a long one.
    const std::string password = "a-long-password-of-more-than-thirty-nine-characters";
    ASSERT_EQ(server->ProxySetUser(0, "alice", password.c_str(), 0, 0, "", "", "", -1, "", 0), 1);
    struct Case {
        std::string password;
        bool stored;
    } cases[] = {{"wrong", false}, {password, true}};
    // The wrong password goes first: once the right one has stored a contact, a lookup could no
    // longer show that the failed attempt stored nothing.
    for (const Case& c : cases) {
        const uint16_t port = FreeUdpPort();
        CPeerProcess* sipp = sipps.Start(std::string(ZV_SIP_TEST_DATA_DIR) + "/sipp/register_uac_auth.xml", port,
                                         {"127.0.0.1:" + std::to_string(server->GetSIPPort()), "-key", "user",
                                          "alice", "-au", "alice", "-ap", c.password});
        // Null means the process could not be started. A sipp that failed to bind in all three
        // attempts still comes back as a stopped run, not as null.
        ASSERT_NE(sipp, nullptr);
        // Exit status 0 is expected for the wrong password too, so it cannot tell the two cases
        // apart; the record read below does.
        EXPECT_EQ(sipp->Wait(30000), 0) << Diagnostics();
        char contact[512];
        const int state = server->GetProxySite(0)->GetToUserContactInfo("alice", contact, sizeof(contact), nullptr);
        if (c.stored) {
            EXPECT_EQ(state, 1) << Diagnostics();
            // The port is new for each case, so a match ties the contact to this very run.
            EXPECT_EQ(std::string(contact), "<sip:alice@127.0.0.1:" + std::to_string(port) + ">");
        } else {
            EXPECT_EQ(state, -10) << Diagnostics();
        }
    }
}

TEST_F(RegistrarPeer, SippCannotRegisterTheServerItselfAndACallToSuchAUserEndsAtOnce)
{
    StartServer();
    const std::string password = "alice-secret";
    ASSERT_EQ(server->ProxySetUser(0, "alice", password.c_str(), 0, 0, "", "", "", -1, "", 0), 1);
    const std::string remote = "127.0.0.1:" + std::to_string(server->GetSIPPort());
    // Through the challenge with the right password, the server's own address as the contact: 403.
    CPeerProcess* reg = sipps.Start(std::string(ZV_SIP_TEST_DATA_DIR) + "/sipp/register_uac_self.xml", FreeUdpPort(),
                                    {remote, "-key", "user", "alice", "-au", "alice", "-ap", password});
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->Wait(30000), 0) << Diagnostics();
    char contact[512];
    // The password was right, so -10 here shows that the refused contact itself was not kept.
    EXPECT_EQ(server->GetProxySite(0)->GetToUserContactInfo("alice", contact, sizeof(contact), nullptr), -10);
    // A user the environment gave the server's own address as contact, and an environment that
    // leaves the routing to the site: the call ends in 482.
    static const ZVSIPAPI::ZVSIPProxyHooks kRouteToContact = {
        nullptr, nullptr,
        [](int, uint32_t, sip_msg*, const char*, const char*, int, int, int, const char*, int, int,
           std::string* answer) { answer->clear(); },
        nullptr};
    ZVSIPAPI::ZVSIPSetProxyHooks(&kRouteToContact);
    const std::string self = "<sip:loop@" + remote + ">";
    ASSERT_EQ(server->ProxySetUser(0, "loop", "loop-secret", server->Now(), 3600, self.c_str(), "", "", -1,
                                   "127.0.0.1", server->GetSIPPort()),
              1);
    CPeerProcess* call = sipps.Start(std::string(ZV_SIP_TEST_DATA_DIR) + "/sipp/invite_uac_loop.xml", FreeUdpPort(),
                                     {remote, "-key", "user", "loop"});
    // Not an ASSERT, which would return from the test here and leave the hooks installed for later
    // tests.
    EXPECT_NE(call, nullptr);
    if (call)
        EXPECT_EQ(call->Wait(30000), 0) << Diagnostics();
    ZVSIPAPI::ZVSIPSetProxyHooks(nullptr);
}

class RegistrarBaresip : public ServerFixture {
protected:
    void SetUp() override
    {
        if (!HaveProgram("/usr/bin/baresip"))
            GTEST_SKIP() << "baresip is not installed";
        ServerFixture::SetUp();
        SetKey("zvsrv.sip.proxy.sites.num", "1");
        SetKey("zvsrv.sip.proxy.site1.domain", "127.0.0.1");
    }
    // The test body leaves qop and opaque at 1 after its second round, or wherever a failed ASSERT
    // ends it, so they are reset here and not in the body.
    void TearDown() override
    {
        StopServer();
        SetKey("zvsrv.sip.proxy.sites.num", "0");
        SetKey("zvsrv.sip.proxy.site1.register.qop", "0");
        SetKey("zvsrv.sip.proxy.site1.register.opaque", "0");
        ServerFixture::TearDown();
    }
    // Waits until `until` holds for user's record.
    template <typename Until>
    bool Wait(const char* user, Until until, int ms)
    {
        const uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
        while (ZVMonotonicMs() < end) {
            // A new copy for each poll, so the condition never sees values left from an earlier
            // one.
            ZVSIPAPI::CZVSIPProxyUser copy;
            server->GetProxySite(0)->FindProxyUser(user, &copy);
            if (until(copy))
                return true;
            ZVSleep(50);
        }
        // The condition is not tried once more after the deadline; with ms at 0 it is not tried at
        // all.
        return false;
    }
};

TEST_F(RegistrarBaresip, TwoUsersRegisterThroughBothChallengesRefreshAndLeave)
{
    struct Case {
        const char* qop;
        const char* opaque;
    } cases[] = {{"0", "0"}, {"1", "1"}};
    // One round with both options off and one with both on. The keys are set while no server runs,
    // and each round has its own server, users and baresip processes.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("qop ") + c.qop + " opaque " + c.opaque);
        SetKey("zvsrv.sip.proxy.site1.register.qop", c.qop);
        SetKey("zvsrv.sip.proxy.site1.register.opaque", c.opaque);
        StartServer();
        ASSERT_EQ(server->ProxySetUser(0, "alice", "alice-pass", 0, 0, "", "", "", -1, "", 0), 1);
        ASSERT_EQ(server->ProxySetUser(0, "bob", "bob-pass-with-more-than-thirty-nine-characters!", 0, 0, "", "", "",
                                       -1, "", 0),
                  1);
        ASSERT_EQ(server->ProxySetUserStatus(0, "bob", 1), 1);  // bob gets 401, alice 407
        auto alice = std::make_unique<BaresipUser>();
        auto bob = std::make_unique<BaresipUser>();
        ASSERT_TRUE(alice->Start("alice", "alice-pass", server->GetSIPPort(), 8));
        ASSERT_TRUE(bob->Start("bob", "bob-pass-with-more-than-thirty-nine-characters!", server->GetSIPPort(), 8));
        auto registered = [](const ZVSIPAPI::CZVSIPProxyUser& u) { return u.expiry > 0 && u.contact[0]; };
        EXPECT_TRUE(Wait("alice", registered, 15000)) << alice->Log();
        EXPECT_TRUE(Wait("bob", registered, 15000)) << bob->Log();
        ZVSIPAPI::CZVSIPProxyUser first;
        server->GetProxySite(0)->FindProxyUser("alice", &first);
        // Finding alice's own SIP port in the contact shows that the record came from this
        // baresip.
        EXPECT_NE(std::string(first.contact).find(std::to_string(alice->sipPort)), std::string::npos) << first.contact;
        // The refresh is accepted too (a nonce it reuses has aged: stale, then a new one).
        const int64_t firstTime = first.regTime;
        // A later regTime alone would not do: expiry must also still be above 0, so that a renewal
        // is seen and not a removal.
        EXPECT_TRUE(Wait(
            "alice", [&](const ZVSIPAPI::CZVSIPProxyUser& u) { return u.regTime > firstTime && u.expiry > 0; }, 20000))
            << alice->Log();
        // Leaving removes the contacts.
        ASSERT_TRUE(alice->events.Send("quit"));
        ASSERT_TRUE(bob->events.Send("quit"));
        // The exact opposite of registered: both the expiry and the contact must be cleared.
        auto removed = [](const ZVSIPAPI::CZVSIPProxyUser& u) { return u.expiry == 0 && !u.contact[0]; };
        EXPECT_TRUE(Wait("alice", removed, 10000)) << alice->Log();
        EXPECT_TRUE(Wait("bob", removed, 10000)) << bob->Log();
        // The processes are stopped only after the waits for removal, since stopping them sooner
        // could cut off their own unregistering. Each gets up to 3 s to exit by itself, and Stop
        // then ends one that has not.
        alice->process.Wait(3000);
        bob->process.Wait(3000);
        alice->events.Stop();
        bob->events.Stop();
        alice->process.Stop();
        bob->process.Stop();
        // Last in the round, as the server has to be running to take the unregistering; the next
        // round starts it again with the other keys.
        StopServer();
    }
}

}  // namespace
