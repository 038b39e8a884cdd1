// The NAT-type test and the NAT report against coturn as a STUN-only server on loopback. With two
// listening addresses it can answer from another address and port: our host is "Open". With one
// it refuses CHANGE-REQUEST with an error, and answers that never come from elsewhere make it a
// firewall.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "ZVStun.h"
#include "ZVSocketUtil.h"
#include "ZVStunReport.h"
#include "peer_util.h"
#include "zvsocket.h"
#include "zvtick.h"

namespace {

const char* kTurnServer = "/usr/bin/turnserver";

uint32_t Loopback() { return 0x7F000001; }

bool PortsFree(uint16_t p)
{
    for (uint16_t port : {p, (uint16_t)(p + 1)}) {
        for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
            SOCKET s = ZVSockOpen(AF_INET, SOCK_DGRAM, 0);
            uint32_t n = 0;
            ZVSockParseIPv4(address, &n);
            bool ok = s != INVALID_SOCKET && ZVSockBind(s, n, port) == 0;
            if (s != INVALID_SOCKET)
                ZVSockClose(s);
            if (!ok)
                return false;
        }
    }
    return true;
}

class CoturnPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ZVPeer::HaveProgram(kTurnServer))
            GTEST_SKIP() << "coturn is not installed";
    }

    // Starts coturn on P and P + 1 of the given addresses; true once it answers a binding.
    bool Start(bool twoAddresses)
    {
        for (int tries = 0; tries < 20 && port == 0; tries++) {
            uint16_t p = ZVPeer::FreeUdpPort();
            if (p > 1024 && p < 65000 && PortsFree(p))
                port = p;
        }
        if (port == 0)
            return false;
        std::vector<std::string> argv = {kTurnServer, "-n", "--stun-only", "-L", "127.0.0.1"};
        if (twoAddresses) {
            argv.push_back("-L");
            argv.push_back("127.0.0.2");
        }
        for (const char* a : {"--no-tcp", "--no-tls", "--no-dtls", "--no-cli", "--log-file", "stdout", "--simple-log"})
            argv.push_back(a);
        argv.push_back("-p");
        argv.push_back(std::to_string(port));
        argv.push_back("--alt-listening-port");
        argv.push_back(std::to_string(port + 1));
        argv.push_back("--userdb");
        argv.push_back(dir.File("turndb"));
        if (!process.Start(argv, dir.File("coturn.log"), dir.Path()))
            return false;
        stun_Endpoint server{port, Loopback()};
        uint64_t end = ZVMonotonicMs() + 15000;
        while (ZVMonotonicMs() < end) {
            stun_Endpoint mapped{};
            SOCKET s = stun_Binding(server, &mapped, 0, nullptr, false);
            if (s != INVALID_SOCKET) {
                ZVSockClose(s);
                return true;
            }
            if (process.Wait(0) >= 0)
                return false;
        }
        return false;
    }

    uint16_t ClientPort()
    {
        for (;;) {
            uint16_t p = ZVPeer::FreeUdpPort();
            if (p > 1024 && p < 65000 && PortsFree(p))
                return p;
        }
    }

    ZVPeer::CTempDir dir;
    ZVPeer::CPeerProcess process;
    uint16_t port = 0;
};

TEST_F(CoturnPeer, TwoAddressesMakeOurHostOpenWithHairpinAndThePortIsFreeAfterwards)
{
    ASSERT_TRUE(Start(true)) << ZVPeer::ReadFile(dir.File("coturn.log"));
    uint16_t sip = ClientPort();
    stun_Endpoint server{port, Loopback()};
    stun_Endpoint iface{0, Loopback()};
    bool preserves = false, hairpin = false;
    EXPECT_EQ(stun_NatType(server, false, &preserves, &hairpin, sip, &iface), ZV_STUN_NAT_OPEN);
    EXPECT_TRUE(preserves);
    EXPECT_TRUE(hairpin) << "our own request sent to our mapped address comes back";
    EXPECT_EQ(iface.address, Loopback());
    EXPECT_EQ(iface.port, sip);

    ZVStunNatReport r{};
    snprintf(r.servers[0], sizeof(r.servers[0]), "127.0.0.1:%u", port);
    snprintf(r.userAgent, sizeof(r.userAgent), "Quorvel");
    ZVStunReportNATType(&r, "127.0.0.1", sip);
    EXPECT_EQ(r.natType, 0);
    EXPECT_FALSE(r.behindNat);
    EXPECT_STREQ(r.sipAddress, "127.0.0.1");
    EXPECT_EQ(r.sipPort, sip);
    EXPECT_STREQ(r.userAgent, "Quorvel-N0P1H1");
    // The stack binds the SIP port after the report: nothing of ours holds it.
    EXPECT_TRUE(ZVIsUdpPortFree(sip, "127.0.0.1"));
}

TEST_F(CoturnPeer, OneAddressRefusesTheChangeRequestAndReadsAsAFirewall)
{
    ASSERT_TRUE(Start(false)) << ZVPeer::ReadFile(dir.File("coturn.log"));
    EXPECT_EQ(ZVStunDetectNATType(("127.0.0.1:" + std::to_string(port)).c_str(), "127.0.0.1", ClientPort()) & ~0x11,
              10);
}

}  // namespace
