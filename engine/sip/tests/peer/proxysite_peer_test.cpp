// The registrar of a proxy site against sipp: a user agent registering through the Digest
// challenge with the right password is recorded at its contact; with a wrong one it is challenged
// again and nothing is stored.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVSIPProxySite.h"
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
    std::string Diagnostics() { return "lines:\n" + lines.All() + sipps.Logs(); }

    CTempDir dir;
    CSippRuns sipps{dir};
};

TEST_F(RegistrarPeer, SippRegistersThroughTheChallengeOnlyWithTheRightPassword)
{
    StartServer();
    const std::string password = "a-long-password-of-more-than-thirty-nine-characters";
    ASSERT_EQ(server->ProxySetUser(0, "alice", password.c_str(), 0, 0, "", "", "", -1, "", 0), 1);
    struct Case {
        std::string password;
        bool stored;
    } cases[] = {{"wrong", false}, {password, true}};
    for (const Case& c : cases) {
        const uint16_t port = FreeUdpPort();
        CPeerProcess* sipp = sipps.Start(std::string(ZV_SIP_TEST_DATA_DIR) + "/sipp/register_uac_auth.xml", port,
                                         {"127.0.0.1:" + std::to_string(server->GetSIPPort()), "-key", "user",
                                          "alice", "-au", "alice", "-ap", c.password});
        ASSERT_NE(sipp, nullptr);
        EXPECT_EQ(sipp->Wait(30000), 0) << Diagnostics();
        char contact[512];
        const int state = server->GetProxySite(0)->GetToUserContactInfo("alice", contact, sizeof(contact), nullptr);
        if (c.stored) {
            EXPECT_EQ(state, 1) << Diagnostics();
            EXPECT_EQ(std::string(contact), "<sip:alice@127.0.0.1:" + std::to_string(port) + ">");
        } else {
            EXPECT_EQ(state, -10) << Diagnostics();
        }
    }
}

}  // namespace
