/*
 * Checks the socket helpers: classifying address text as private, turning error codes into text,
 * choosing a local address for a remote one, and probing a UDP port. The local address list is
 * state shared across the module, so the tests that replace it run on a fixture that starts the
 * module, copies the list before the body and writes the copy back afterwards.
 */
#include <gtest/gtest.h>

#include <string>

#include "ZVSocket.h"
#include "ZVSocketUtil.h"

namespace {

// Keeps the module's local address list as it was.
class LocalAddresses : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Startup comes before the copy, so the list read below is the one in force once the
        // module is up.
        ZVSocketStartup();
        for (int i = 0; i < ZVGetLocalAddressCount(); i++)
            saved.emplace_back(ZVGetLocalAddress(i));
    }
    void TearDown() override
    {
        std::vector<const char*> list;
        for (const std::string& s : saved)
            list.push_back(s.c_str());
        ZVSetLocalAddresses(list.data(), (int)list.size());
    }
    std::vector<std::string> saved;
};

TEST(SocketUtil, PrivateAddressRanges)
{
    // Bounds are tested from both sides: 172.16 to 172.31 is private, 172.15 and 172.32 are not.
    // Within 169.254, a third octet of 0 or 255 is refused.
    struct {
        const char* text;
        bool isPrivate;
        const char* prefix;
    } cases[] = {
        {"10.0.0.1", true, "10."},          {"192.168.1.1", true, "192.168."},
        {"172.16.0.1", true, "172."},       {"172.31.255.255", true, "172."},
        {"172.32.0.1", false, ""},          {"172.15.0.1", false, ""},
        {"169.254.1.1", true, "169.254."},  {"169.254.0.5", false, ""},
        {"169.254.255.1", false, ""},       {"127.0.0.1", true, "127.0.0.1"},
        {"127.0.0.2", false, ""},           {"8.8.8.8", false, ""},
        {"", false, ""},                    {"172.", false, ""},
    };
    for (const auto& c : cases) {
        // Emptied on each round, so a refused address must leave no prefix behind from the case
        // before it.
        char prefix[16] = "";
        EXPECT_EQ(ZVIsPrivateAddress(c.text, prefix, sizeof(prefix)), c.isPrivate) << c.text;
        EXPECT_STREQ(prefix, c.prefix) << c.text;
    }
    EXPECT_FALSE(ZVIsPrivateAddress(nullptr));
    EXPECT_TRUE(ZVIsPrivateAddress("10.1.1.1", nullptr));
    // A prefix buffer smaller than the text still ends terminated.
    char tiny[4];
    EXPECT_TRUE(ZVIsPrivateAddress("192.168.0.1", tiny, sizeof(tiny)));
    EXPECT_STREQ(tiny, "192");
}

TEST(SocketUtil, ErrorTexts)
{
    EXPECT_STREQ(ZVSocketErrorText(10061), "Connection refused.");
    EXPECT_STREQ(ZVSocketErrorText(10048), "Address already in use.");
    EXPECT_STREQ(ZVSocketErrorText(11004), "Valid name, no data record of requested type.");
    EXPECT_STREQ(ZVSocketErrorText(12345), "Winsock error code: 12345");
    // The value is in network order: on a little-endian host its bytes lie in memory as 7f 00 00
    // 01.
    EXPECT_STREQ(ZVInetNtoa(0x0100007f), "127.0.0.1");
}

TEST_F(LocalAddresses, BestLocalAddressForARemote)
{
    const char* list[] = {"192.168.1.5", "192.168.2.7", "10.0.0.3", "10.0.0.4"};
    ZVSetLocalAddresses(list, 4);
    struct {
        const char* remote;
        const char* local;
    } cases[] = {
        {"192.168.2.100", "192.168.2.7"},
        {"192.168.1.9", "192.168.1.5"},
        {"10.0.0.9", "10.0.0.3"},  // a tie goes to the earlier address
        {"172.16.0.1", nullptr},   // private, but no local address with its prefix
        {"8.8.8.8", nullptr},      // public
    };
    for (const auto& c : cases) {
        const char* got = ZVFindLocalAddressFor(c.remote);
        if (c.local)
            EXPECT_STREQ(got, c.local) << c.remote;
        else
            EXPECT_EQ(got, nullptr) << c.remote;
    }
    EXPECT_TRUE(ZVIsLocalAddress("10.0.0.4"));
    EXPECT_FALSE(ZVIsLocalAddress("10.0.0.5"));
    EXPECT_TRUE(ZVIsLocalPrivateAddress("192.168.1.5"));
    ZVSetLocalAddresses(nullptr, 0);
    EXPECT_EQ(ZVFindLocalAddressFor("192.168.2.100"), nullptr);
}

TEST_F(LocalAddresses, StartupListsTheHostsAddressesAndAtMost32)
{
    // SetUp has already started the module, so a repeated startup must succeed too.
    ASSERT_TRUE(ZVSocketStartup());
    ASSERT_GT((int)saved.size(), 0);
    for (const std::string& a : saved)
        EXPECT_TRUE(ZVIsLocalAddress(a.c_str())) << a;
    CZVSocketHolder holder;
    EXPECT_TRUE(holder.IsStarted());

    std::vector<std::string> many;
    std::vector<const char*> ptrs;
    for (int i = 0; i < 40; i++)
        many.push_back("10.1.0." + std::to_string(i));
    // Pointers are taken only once the vector is full, because growth moves the strings and can
    // leave earlier c_str() results dangling.
    for (const std::string& s : many)
        ptrs.push_back(s.c_str());
    ZVSetLocalAddresses(ptrs.data(), (int)ptrs.size());
    // Of the 40 entries the surplus is dropped, and the limit itself is already an invalid index.
    EXPECT_EQ(ZVGetLocalAddressCount(), ZV_MAX_LOCAL_ADDRESSES);
    EXPECT_EQ(ZVGetLocalAddress(ZV_MAX_LOCAL_ADDRESSES), nullptr);
}

TEST(SocketUtil, UdpPortFreeOnlyWhileNobodyHoldsIt)
{
    CUDPSocket held;
    ASSERT_TRUE(held.Create());
    // Port 0 lets the system pick a free port, which is then read back for the probes.
    ASSERT_TRUE(held.Bind(0, "127.0.0.1"));
    uint16_t port = 0;
    held.GetLocalAddr(nullptr, &port);
    EXPECT_FALSE(ZVIsUdpPortFree(port, "127.0.0.1"));
    EXPECT_FALSE(ZVIsUdpPortFree(port, nullptr));
    held.Close();
    EXPECT_TRUE(ZVIsUdpPortFree(port, "127.0.0.1"));
    EXPECT_FALSE(ZVIsUdpPortFree(port, "localhost"));
}

}  // namespace
