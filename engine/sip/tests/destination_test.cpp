// Where messages go: reply targets of requests, destinations of URIs and routes, remote targets
// of Contacts.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "ZVSIPDestination.h"
#include "ZVSIPMessage.h"

namespace {

TEST(SipDestination, ReplyTargetFollowsRportAndReceived)
{
    struct Case {
        const char* rport;
        const char* received;
        const char* expected;
    } cases[] = {
        {nullptr, nullptr, "10.0.0.5:5070"},
        {"rport", nullptr, "sip:192.0.2.9:4000"},
        {"rport=6000", "received=198.51.100.1", "sip:198.51.100.1:6000"},
        {"rport=6000", nullptr, "10.0.0.5:5070"},
    };
    for (const Case& c : cases) {
        sip_msg m;
        m.AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "OPTIONS");
        m.AddIE(ZV_IE_SIP_VIA_ADDRESS, 0, "10.0.0.5:5070");
        if (c.rport)
            m.AddIE(ZV_IE_SIP_VIA_PARAM, 0, c.rport);
        if (c.received)
            m.AddIE(ZV_IE_SIP_VIA_RECEIVED, 0, c.received);
        // The address is passed in network byte order, as inet_addr returns it, but the port as a
        // plain 4000.
        m.SetAddresses(inet_addr("192.0.2.9"), 4000, 0, 0);
        std::string target;
        ASSERT_EQ(sip_SetReceivedRport(&m, &target), 0) << c.expected;
        EXPECT_EQ(target, c.expected);
    }
    // A response is no request to reply to, so the call fails with -1.
    sip_msg response;
    response.AddIE(ZV_IE_SIP_RESPONSE_LINE_PROTVERSION, 0, "SIP/2.0");
    response.AddIE(ZV_IE_SIP_RESPONSE_LINE_STATUS_CODE, 0, "200");
    response.AddIE(ZV_IE_SIP_VIA_ADDRESS, 0, "10.0.0.5");
    EXPECT_EQ(sip_SetReceivedRport(&response, nullptr), -1);
}

TEST(SipDestination, TargetsSplitIntoHostAndPort)
{
    struct Case {
        const char* text;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"sip:bob@192.0.2.1:5070;transport=udp", "192.0.2.1", 5070},
        {"<sip:192.0.2.2;lr>", "192.0.2.2", 5060},
        {"sip:192.0.2.3:0", "192.0.2.3", 5060},
        {"192.0.2.4:99999", "192.0.2.4", 5060},
    };
    // Port 5060 stands in when the port is missing, zero or out of range. 99999 must be caught
    // before it is narrowed, because a uint16_t would turn it into 34463.
    for (const Case& c : cases) {
        std::string host;
        uint16_t port = 0;
        ASSERT_EQ(sip_SplitTarget(c.text, &host, &port), 0) << c.text;
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
    EXPECT_EQ(sip_SplitTarget("", nullptr, nullptr), -1);
    EXPECT_EQ(sip_SplitTarget(nullptr, nullptr, nullptr), -1);
}

TEST(SipDestination, ContactGivesTheRemoteTarget)
{
    // Inside angle brackets the parameters belong to the URI and stay. Without brackets they
    // belong to the header, so expires is cut off.
    EXPECT_EQ(sip_ContactURI("\"Bob\" <sip:bob@192.0.2.1:5070;transport=udp>;expires=60"), "sip:bob@192.0.2.1:5070;transport=udp");
    EXPECT_EQ(sip_ContactURI("sip:bob@192.0.2.1;expires=60"), "sip:bob@192.0.2.1");
    EXPECT_EQ(sip_ContactURI("*"), "");
    EXPECT_EQ(sip_ContactURI(" "), "");
    EXPECT_EQ(sip_ContactURI(nullptr), "");
    // With no closing bracket, the rest of the text is taken as the URI.
    EXPECT_EQ(sip_ContactURI("<sip:unclosed@192.0.2.1"), "sip:unclosed@192.0.2.1");
}

}  // namespace
