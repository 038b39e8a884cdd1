// The process's list of its own addresses: read once for many sessions, again when old, and again
// for an unknown address at most once a second.
#include <gtest/gtest.h>

#include <vector>

#include "ZVRTPLocalAddresses.h"

using ZVRTP::CRTPLocalAddresses;

namespace {

std::vector<uint32_t> g_interfaces;
bool g_readFails = false;

bool FakeReader(std::vector<uint32_t>& ips)
{
    if (g_readFails)
        return false;
    ips = g_interfaces;
    return true;
}

constexpr uint32_t kOurs = 0x0A000001;     // 10.0.0.1
constexpr uint32_t kAdded = 0x0A000002;    // 10.0.0.2, appears later
constexpr uint32_t kStranger = 0xC0000201; // 192.0.2.1

class RTPLocalAddresses : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_interfaces = {kOurs};
        g_readFails = false;
    }
};

TEST_F(RTPLocalAddresses, ReadsOnceForManyLookupsAndAtMostOnceASecondForStrangers)
{
    CRTPLocalAddresses list(&FakeReader);
    const uint64_t t0 = 50000000;
    EXPECT_EQ(list.Reads(), 0u);
    EXPECT_TRUE(list.Contains(kOurs, t0));
    EXPECT_EQ(list.Reads(), 1u);
    // Known addresses and strangers within the first second: no further read.
    for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(list.Contains(kOurs, t0 + i * 100));
        EXPECT_FALSE(list.Contains(kStranger, t0 + i * 100));
    }
    EXPECT_EQ(list.Reads(), 1u);
    // A stranger after a second costs one read, and the next one within the second none.
    EXPECT_FALSE(list.Contains(kStranger, t0 + CRTPLocalAddresses::kMinRereadUs));
    EXPECT_EQ(list.Reads(), 2u);
    EXPECT_FALSE(list.Contains(kStranger, t0 + CRTPLocalAddresses::kMinRereadUs + 1));
    EXPECT_EQ(list.Reads(), 2u);
}

TEST_F(RTPLocalAddresses, AnAddressAddedOrRemovedLaterIsSeen)
{
    struct Case {
        const char* name;
        uint64_t afterUs;     // since the first read
        uint32_t asked;
        bool expected;
        uint64_t reads;       // in all, after the question
    };
    const Case cases[] = {
        // Not on the list read at the start, but soon enough after it: not read again.
        {"added, asked at once", 10, kAdded, false, 1},
        // An unknown address a second later reads the interfaces again and finds it.
        {"added, asked a second later", CRTPLocalAddresses::kMinRereadUs, kAdded, true, 2},
        // A known address is answered from the list until the list grows old.
        {"removed, list still young", CRTPLocalAddresses::kMaxAgeUs - 1, kOurs, true, 1},
        {"removed, list old", CRTPLocalAddresses::kMaxAgeUs, kOurs, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_interfaces = {kOurs};
        CRTPLocalAddresses list(&FakeReader);
        const uint64_t t0 = 7000000;
        ASSERT_FALSE(list.Contains(kStranger, t0));
        if (c.asked == kAdded)
            g_interfaces = {kOurs, kAdded};
        else
            g_interfaces = {kAdded};
        EXPECT_EQ(list.Contains(c.asked, t0 + c.afterUs), c.expected);
        EXPECT_EQ(list.Reads(), c.reads);
    }
}

TEST_F(RTPLocalAddresses, AFailedReadKeepsTheLastListAndWaitsBeforeTheNext)
{
    CRTPLocalAddresses list(&FakeReader);
    const uint64_t t0 = 3000000;
    EXPECT_TRUE(list.Contains(kOurs, t0));
    g_readFails = true;
    EXPECT_TRUE(list.Contains(kOurs, t0 + CRTPLocalAddresses::kMaxAgeUs));
    EXPECT_EQ(list.Reads(), 2u);
    EXPECT_FALSE(list.Contains(kStranger, t0 + CRTPLocalAddresses::kMaxAgeUs + 10));
    EXPECT_EQ(list.Reads(), 2u);
    // A clock behind the last read (another session's) counts as no time gone by.
    EXPECT_TRUE(list.Contains(kOurs, 1));
    EXPECT_EQ(list.Reads(), 2u);
}

TEST_F(RTPLocalAddresses, TheProcessListHoldsEveryInterfaceAddress)
{
    std::vector<uint32_t> ips;
    ASSERT_TRUE(CRTPLocalAddresses::ReadInterfaces(ips));
    ASSERT_FALSE(ips.empty());
    for (uint32_t ip : ips)
        EXPECT_TRUE(CRTPLocalAddresses::Process().Contains(ip, 1000000000));
}

}  // namespace
