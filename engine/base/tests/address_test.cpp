#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "ZVAddress.h"
#include "zvtick.h"

namespace {

// Stands in for the system resolver: knows two names, counts its calls.
int g_lookups = 0;
bool FakeResolver(const char* name, uint32_t* address)
{
    g_lookups++;
    if (strcmp(name, "proxy.example") != 0 && strcmp(name, "pbx") != 0)
        return false;
    if (address)
        *address = htonl(0x0A000001);
    return true;
}

class Address : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_lookups = 0;
        m_previous = ZVSetHostResolver(&FakeResolver);
    }
    void TearDown() override { ZVSetHostResolver(m_previous); }
    ZVHostResolver m_previous = nullptr;
};

TEST_F(Address, DottedAddressesParseStrictly)
{
    uint32_t a = 0;
    EXPECT_TRUE(ZVParseIPv4("192.168.1.20", &a));
    EXPECT_EQ(ntohl(a), 0xC0A80114u);
    for (const char* bad : {"1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.", "1..2.3", "1.2.3.4x", "1234.1.1.1", ""})
        EXPECT_FALSE(ZVParseIPv4(bad, nullptr)) << bad;
    EXPECT_TRUE(ZVResolveHostName("proxy.example", &a));
    EXPECT_EQ(ntohl(a), 0x0A000001u);
    EXPECT_FALSE(ZVResolveHostName("nowhere.example", &a));
    EXPECT_FALSE(ZVResolveHostName("", &a));
}

// Host or user by the text's syntax alone (RFC 3261 section 25.1): no text costs a lookup. The
// comments mark the texts whose kind a lookup decided before (a name that resolved was a host,
// one that did not a user).
TEST_F(Address, HostTextClassification)
{
    struct {
        const char* text;
        int kind;
    } cases[] = {
        {"1.2.3.4", ZV_HOSTTEXT_HOST},
        {"alice", ZV_HOSTTEXT_USER},
        {"pbx", ZV_HOSTTEXT_USER},                 // no dot: a user, though the name resolves
        {"localhost", ZV_HOSTTEXT_USER},           // was a host wherever it resolved
        {"extension42", ZV_HOSTTEXT_USER},
        {"proxy.example", ZV_HOSTTEXT_HOST},
        {"a.b", ZV_HOSTTEXT_HOST},                 // was a user: it does not resolve
        {"nowhere.example", ZV_HOSTTEXT_HOST},     // was a user: it does not resolve
        {"pbx-2.example.net.", ZV_HOSTTEXT_HOST},  // a final dot
        {"[2001:db8::1]", ZV_HOSTTEXT_HOST},
        {"[::ffff:10.0.0.1]", ZV_HOSTTEXT_HOST},
        {"[2001:db8::1", ZV_HOSTTEXT_USER},
        {"[not-an-address]", ZV_HOSTTEXT_USER},
        {"1.2.3", ZV_HOSTTEXT_USER},               // the top label must begin with a letter
        {"300.1.1.1", ZV_HOSTTEXT_USER},
        {"example.123", ZV_HOSTTEXT_USER},
        {"-pbx.example", ZV_HOSTTEXT_USER},
        {"pbx-.example", ZV_HOSTTEXT_USER},
        {"pbx..example", ZV_HOSTTEXT_USER},
        {".example", ZV_HOSTTEXT_USER},
        {"alice_smith.example", ZV_HOSTTEXT_USER},
        {"alice@example.com", ZV_HOSTTEXT_USER},
        {"", ZV_HOSTTEXT_USER},
    };
    for (const auto& c : cases) {
        int kind = 0;
        EXPECT_EQ(ZVClassifyHostText(c.text, &kind), 1);
        EXPECT_EQ(kind, c.kind) << c.text;
    }
    EXPECT_EQ(g_lookups, 0);
    int kind = 0;
    EXPECT_EQ(ZVClassifyHostText(nullptr, &kind), 0);
}

TEST_F(Address, SipAddressTexts)
{
    struct {
        const char* text;
        const char* user;
        const char* host;
        const char* port;
    } cases[] = {
        {"sip:alice@10.0.0.5:5070;transport=udp", "alice", "10.0.0.5", "5070"},
        {"\"Alice\" <sip:alice@10.0.0.5>;tag=abc", "alice", "10.0.0.5", ""},
        {"<sip:alice@proxy.example;user=phone>", "alice", "proxy.example", ""},
        {"<sip:alice@proxy.example;rinstance=77ab>", "alice", "proxy.example", ""},
        {"SIP:Bob@1.2.3.4", "Bob", "1.2.3.4", ""},
        {"sip:alice:secret@1.2.3.4:5062", "alice:secret", "1.2.3.4", "5062"},
        {"sip:1.2.3.4:5062", "", "1.2.3.4", "5062"},
        {"sip:1001", "1001", "", ""},
        {"proxy.example:5080", "", "proxy.example", "5080"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        char *user = nullptr, *host = nullptr, *port = nullptr;
        ASSERT_EQ(ZVParseSipAddress("sip:", text.data(), &user, &host, &port), 1);
        ASSERT_TRUE(user && host && port);
        EXPECT_STREQ(user, c.user) << c.text;
        EXPECT_STREQ(host, c.host) << c.text;
        EXPECT_STREQ(port, c.port) << c.text;
    }
    char text[] = "sip:a@b";
    char *user, *host, *port;
    EXPECT_EQ(ZVParseSipAddress(nullptr, text, &user, &host, &port), 0);
    EXPECT_EQ(ZVParseSipAddress("sip:", text, nullptr, &host, &port), 0);
}

}  // namespace

namespace {

// The system resolver, on the one name every host resolves from its own files.
TEST(SystemResolver, ResolvesWithinItsTimeLimitAndGivesUpAfterIt)
{
    uint32_t a = 0;
    ASSERT_TRUE(ZVResolveHostName("localhost", &a));
    EXPECT_EQ(ntohl(a), 0x7F000001u);
    // With no time at all, most lookups are still under way when the caller stops waiting: each
    // returns at once, and the lookups it left finish and free themselves later. A lookup of this
    // name ends within milliseconds, so a caller that waited for it, with or without a limit,
    // would never give up: the give-ups show the caller did not wait, however slowly a loaded
    // machine starts the lookup threads.
    const int before = ZVSetResolveTimeLimit(0);
    EXPECT_EQ(before, ZV_RESOLVE_TIME_LIMIT_MS);
    int gaveUp = 0;
    for (int i = 0; i < 50; i++)
        gaveUp += ZVResolveHostName("localhost", nullptr) ? 0 : 1;
    EXPECT_GT(gaveUp, 0);
    ZVSetResolveTimeLimit(before);
    const uint64_t end = ZVMonotonicMs() + 20000;
    while (ZVGetLookupsUnderWay() > 0 && ZVMonotonicMs() < end)
        ZVSleep(5);
    EXPECT_EQ(ZVGetLookupsUnderWay(), 0);
    EXPECT_TRUE(ZVResolveHostName("localhost", &a));
}

}  // namespace
