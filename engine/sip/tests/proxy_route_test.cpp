// A proxy site's routing: the overrides read from a routing answer, and the route operations on
// a request it forwards (its own Route taken off, foreign ones dropped, Record-Route, loose and
// strict next hops).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ZVAddress.h"
#include "ZVSIPEvent.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "ZVSIPProxyRoute.h"
#include "ZVSocketUtil.h"

namespace {

using ZVSIPAPI::CZVSIPProxyRoute;
using ZVSIPAPI::ZVProxyRouteSettings;

// Reads the values of one header in index order, starting at 0 and stopping at the first empty
// index, so a value behind a gap would not appear. Tests can therefore compare a whole header,
// order included, with a plain list.
std::vector<std::string> Values(const sip_msg& m, uint32_t type)
{
    std::vector<std::string> out;
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && m.HasIEValue(type, i); i++)
        out.push_back(m.GetIEValue(type, i));
    return out;
}

// The position in the list becomes the header index, so routes[0] is the topmost Route, the one
// the route operations look at first. It expects a message that has no Route yet.
void SetRoutes(sip_msg& m, const std::vector<std::string>& routes)
{
    for (size_t i = 0; i < routes.size(); i++)
        m.AddIE(ZV_IE_SIP_ROUTE, (int)i, routes[i].c_str());
}

ZVProxyRouteSettings Settings(int recordRoute = 1)
{
    ZVProxyRouteSettings s;
    s.recordRoute = recordRoute;
    s.localAddress = "10.0.0.1";
    s.localPort = 5062;
    s.publicAddress = "203.0.113.4";
    s.publicPort = 5070;
    return s;
}

// One routing answer and the fields expected after parsing it. An empty string or a 0 means that
// the answer sets nothing there, so each row also checks that an item does not spill into a
// neighbouring field.
struct ItemsCase {
    const char* answer;
    const char* to;
    const char* from;
    const char* user;
    const char* password;
    const char* requestUri;
    const char* destAddress;
    int destPort;
    int newSession;
};

TEST(ProxyRouteItems, OverridesComeFromTheirItems)
{
    const ItemsCase cases[] = {
        {"To<sip:bob@10.0.0.9:5070>|User<bob>|Password<s3cret>", "<sip:bob@10.0.0.9:5070>", "", "bob", "s3cret", "",
         "", 0, 0},
        // A bare item is the target; From keeps its brackets; NewSession is a flag.
        {"sip:carol@10.0.0.7|From<sip:gw@example.net>|NewSession", "sip:carol@10.0.0.7", "<sip:gw@example.net>", "",
         "", "", "", 0, 1},
        {"DestIP<192.0.2.9>|DestPort<5080>|RequestURI<sip:bob@example.net>", "", "", "", "", "sip:bob@example.net",
         "192.0.2.9", 5080, 0},
        // The last target wins; empty items are nothing.
        {"To<sip:a@h1>||To<sip:b@h2>|", "<sip:b@h2>", "", "", "", "", "", 0, 0},
        // A password may hold any character but '|' and '>'.
        {"User<u>|Password<p<w d=1;x>", "", "", "u", "p<w d=1;x", "", "", 0, 0},
        // A password holding "To<" sets no target.
        {"User<u>|Password<aTo<b>", "", "", "u", "aTo<b", "", "", 0, 0},
    };
    for (const ItemsCase& c : cases) {
        SCOPED_TRACE(c.answer);
        // A new object for each answer, so that a value left from the previous row cannot satisfy
        // or spoil this one.
        CZVSIPProxyRoute route;
        ASSERT_TRUE(route.ParseItems(c.answer));
        EXPECT_STREQ(route.to, c.to);
        EXPECT_STREQ(route.from, c.from);
        EXPECT_STREQ(route.user, c.user);
        EXPECT_STREQ(route.password, c.password);
        EXPECT_STREQ(route.requestUri, c.requestUri);
        EXPECT_STREQ(route.destAddress, c.destAddress);
        EXPECT_EQ(route.destPort, c.destPort);
        EXPECT_EQ(route.newSession, c.newSession);
        // No item in these answers sets the attempt count, so parsing has to leave it at zero.
        EXPECT_EQ(route.attempts, 0);
    }
}

// A single bad item refuses the whole answer: "To<sip:bob@h>|DestPort<0>" has a good target and
// still fails. The ports cover zero, above 65535, trailing text and empty; the long texts check
// that an oversized value is rejected instead of being stored shortened, which would give a wrong
// password or address.
TEST(ProxyRouteItems, AnswerThatDoesNotFitIsRefusedNotCut)
{
    std::string manyItems;
    // Forty items that are each valid alone, so the refusal can come only from their number.
    for (int i = 0; i < 40; i++)
        manyItems += "NewSession|";
    const std::string refused[] = {
        "To<sip:bob@h>|DestPort<0>",
        "DestPort<70000>",
        "DestPort<50x>",
        "DestPort<>",
        "User<bob>|Password<" + std::string(200, 'p') + ">",
        "To<sip:" + std::string(300, 'b') + "@h>",
        "DestIP<" + std::string(80, '1') + ">",
        manyItems,
    };
    for (const std::string& answer : refused) {
        // The trace is cut to 60 characters because some answers run to hundreds.
        SCOPED_TRACE(answer.substr(0, 60));
        CZVSIPProxyRoute route;
        EXPECT_FALSE(route.ParseItems(answer.c_str()));
    }
    // The longest texts that fit are kept whole.
    CZVSIPProxyRoute route;
    // One less than the buffer size leaves room for the terminating zero, so this is the longest
    // password that can be stored whole.
    const std::string password(CZVSIPProxyRoute::kCredentialSize - 1, 'p');
    ASSERT_TRUE(route.ParseItems(("Password<" + password + ">").c_str()));
    EXPECT_EQ(route.password, password);
}

// This machine's addresses for the duration of a test: one in 192.168.7.0/24 and the configured one.
class ProxyRouteOperations : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The address list is shared by the whole process, so it has to be read out before the
        // test list replaces it; afterwards the machine's real addresses could not be put back.
        for (int i = 0; i < ZVGetLocalAddressCount(); i++)
            m_saved.push_back(ZVGetLocalAddress(i));
        const char* const list[] = {"10.0.0.1", "192.168.7.2"};
        ZVSetLocalAddresses(list, 2);
    }
    void TearDown() override
    {
        // The pointers borrow the text held in m_saved, which stays unchanged until the list has
        // been handed over.
        std::vector<const char*> list;
        for (const std::string& a : m_saved)
            list.push_back(a.c_str());
        ZVSetLocalAddresses(list.data(), (int)list.size());
    }

private:
    std::vector<std::string> m_saved;
};

struct OwnRouteCase {
    const char* route;
    bool ours;
};

TEST_F(ProxyRouteOperations, OnlyOurOwnFirstRouteIsTakenOff)
{
    const OwnRouteCase cases[] = {
        {"<sip:10.0.0.1:5062;lr>", true},       // configured address and port
        {"<sip:203.0.113.4:5070;lr>", true},    // public address and port
        {"<sip:192.168.7.2:5062;lr>", true},    // one of this machine's addresses
        {"sip:192.168.7.2:5062;lr", true},      // without brackets
        {"<sip:10.0.0.1;lr>", false},           // 5060 is not our port
        {"<sip:203.0.113.4:5062;lr>", false},   // the public address with another port
        {"<sip:198.51.100.7:5062;lr>", false},  // another host
        {"<sip:;lr>", false},
    };
    for (const OwnRouteCase& c : cases) {
        SCOPED_TRACE(c.route);
        sip_msg m;
        // The foreign second Route shows that at most the first is removed: with an own first
        // Route one value remains, otherwise both do, and in either case the last is 198.51.100.8.
        SetRoutes(m, {c.route, "<sip:198.51.100.8;lr>"});
        EXPECT_EQ(ZVSIPAPI::ZVProxyRouteIsOurs(c.route, Settings()), c.ours);
        EXPECT_EQ(ZVSIPAPI::ZVProxyProcessRoute(&m, Settings()), c.ours ? 1 : 0);
        EXPECT_EQ(Values(m, ZV_IE_SIP_ROUTE).size(), c.ours ? 1u : 2u);
        EXPECT_EQ(Values(m, ZV_IE_SIP_ROUTE).back(), "<sip:198.51.100.8;lr>");
    }
}

TEST_F(ProxyRouteOperations, NewRequestKeepsNoForeignRoute)
{
    sip_msg m;
    SetRoutes(m, {"<sip:10.0.0.1:5062;lr>", "<sip:127.0.0.3:5060;lr>", "<sip:198.51.100.8>"});
    EXPECT_EQ(ZVSIPAPI::ZVProxyProcessRoute(&m, Settings()), 1);
    EXPECT_EQ(ZVSIPAPI::ZVProxyDropForeignRoutes(&m, 9), 2);
    EXPECT_FALSE(m.HasIEValue(ZV_IE_SIP_ROUTE, 0));
    // Nothing to apply: the request goes where the proxy decides.
    EXPECT_EQ(ZVSIPAPI::ZVProxyApplyRoute(&m), 0);
}

// One Route set, the result of applying it, and the Request-URI and Routes expected afterwards.
// Result 1 is a loose next hop, 2 a strict one and -1 a refusal that leaves the message as it was;
// 0, for no Route at all, is checked in the test above.
struct ApplyCase {
    const char* name;
    std::vector<std::string> routes;
    int result;
    const char* uri;
    std::vector<std::string> after;
};

TEST_F(ProxyRouteOperations, NextHopIsLooseOrStrict)
{
    const char* kUri = "sip:bob@10.0.0.9:5070";
    const ApplyCase cases[] = {
        {"loose keeps the Request-URI and the Route", {"<sip:10.0.0.5;lr>"}, 1, kUri, {"<sip:10.0.0.5;lr>"}},
        {"lr among other parameters", {"<sip:10.0.0.5:5080;transport=udp;lr>", "<sip:10.0.0.6;lr>"}, 1, kUri,
         {"<sip:10.0.0.5:5080;transport=udp;lr>", "<sip:10.0.0.6;lr>"}},
        {"lr with a value", {"<sip:10.0.0.5;lr=on>"}, 1, kUri, {"<sip:10.0.0.5;lr=on>"}},
        {"strict moves the Request-URI last",
         {"<sip:10.0.0.5;transport=udp>", "<sip:10.0.0.6;lr>"},
         2,
         "sip:10.0.0.5;transport=udp",
         {"<sip:10.0.0.6;lr>", "<sip:bob@10.0.0.9:5070>"}},
        {"a host named like the parameter is no parameter", {"<sip:lr.example.net>"}, 2, "sip:lr.example.net",
         {"<sip:bob@10.0.0.9:5070>"}},
        {"a parameter that only begins with lr", {"<sip:10.0.0.5;lrx>"}, 2, "sip:10.0.0.5;lrx",
         {"<sip:bob@10.0.0.9:5070>"}},
        {"no URI in the Route", {"garbage"}, -1, kUri, {"garbage"}},
    };
    for (const ApplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        sip_msg m;
        m.AddIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, kUri);
        SetRoutes(m, c.routes);
        EXPECT_EQ(ZVSIPAPI::ZVProxyApplyRoute(&m), c.result);
        EXPECT_STREQ(m.GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI), c.uri);
        EXPECT_EQ(Values(m, ZV_IE_SIP_ROUTE), c.after);
    }
}

TEST_F(ProxyRouteOperations, StrictRouteWithAFullRouteSetIsRefused)
{
    sip_msg m;
    m.AddIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:bob@10.0.0.9");
    std::vector<std::string> routes;
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES; i++)
        routes.push_back("<sip:10.0.1." + std::to_string(i + 1) + ">");
    SetRoutes(m, routes);
    EXPECT_EQ(ZVSIPAPI::ZVProxyApplyRoute(&m), -1);
    EXPECT_STREQ(m.GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI), "sip:bob@10.0.0.9");
    EXPECT_EQ(Values(m, ZV_IE_SIP_ROUTE), routes);
}

// A strict Route becomes part of the request line, where spaces separate the fields: "<sip:x y>"
// would give "INVITE sip:x y SIP/2.0", with one field too many. Missing hosts, stray quotes or
// brackets, and a tel URI are refused as well, while an upper-case scheme or a missing pair of
// brackets is accepted.
TEST_F(ProxyRouteOperations, StrictRouteIsFollowedOnlyToAURIThatReadsBack)
{
    // Each Route is refused (nothing changed) or leads to a request line our parser reads back.
    const struct {
        const char* route;
        bool followed;
    } cases[] = {
        {"<sip:x y>", false},
        {"<sip:>", false},
        {"<si,:h>", false},
        {"<sip:@>", false},
        {"<sip:bob@>", false},
        {"<sip::5060>", false},
        {"<sip:h\"q>", false},
        {"<sip:a@b<c>", false},
        {"<tel:+4930123>", false},
        {"<sip:10.0.0.5\tx>", false},
        {"<sip:10.0.0.5;transport=udp>", true},
        {"<sip:proxy.example.net:5080>", true},
        {"<SIP:carol@10.0.0.5>", true},
        {"sip:10.0.0.7", true},
    };
    const char* kUri = "sip:bob@10.0.0.9:5070";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        sip_msg m;
        // The method and version are set too because the message is encoded below, and the parser
        // needs a complete request line to recognise a request.
        m.AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "INVITE");
        m.AddIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, kUri);
        m.AddIE(ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
        SetRoutes(m, {c.route, "<sip:10.0.0.6;lr>"});
        const int result = ZVSIPAPI::ZVProxyApplyRoute(&m);
        if (!c.followed) {
            EXPECT_EQ(result, -1);
            EXPECT_STREQ(m.GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI), kUri);
            // The refused Route must still be first, since a refusal may not consume it.
            EXPECT_EQ(Values(m, ZV_IE_SIP_ROUTE), (std::vector<std::string>{c.route, "<sip:10.0.0.6;lr>"}));
            continue;
        }
        // The encode and parse steps below make sense only after a strict rewrite, so the test
        // stops here on any other result.
        ASSERT_EQ(result, 2);
        EXPECT_EQ(Values(m, ZV_IE_SIP_ROUTE), (std::vector<std::string>{"<sip:10.0.0.6;lr>", "<sip:bob@10.0.0.9:5070>"}));
        ZVAPI::CString text;
        ASSERT_EQ(m.Encode(text), 0);
        sip_msg back;
        ZVSIPEvent event;
        back.Parse(text.c_str(), &event);
        EXPECT_EQ(event.kind, (uint32_t)ZV_EVENT_SIP_MESSAGE_REQUEST) << text.c_str();
        EXPECT_STREQ(back.GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI), m.GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI));
    }
}

// A request as it reaches the proxy, and the copy the proxy sends on with its own Via.
sip_msg* LoopRequest(const char* uri)
{
    // The caller owns the returned message; the test below puts it into a unique_ptr at once.
    auto* m = new sip_msg;
    m->AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "INVITE");
    m->AddIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, uri);
    m->AddIE(ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
    m->AddIE(ZV_IE_SIP_VIA_PROTOCOL, 0, "SIP/2.0/UDP");
    m->AddIE(ZV_IE_SIP_VIA_ADDRESS, 0, "192.0.2.10:5060");
    m->AddIE(ZV_IE_SIP_VIA_BRANCH, 0, "z9hG4bKcaller");
    m->AddIE(ZV_IE_SIP_FROM, 0, "<sip:alice@example.net>");
    m->AddIE(ZV_IE_SIP_FROM_TAG, 0, "a-tag");
    m->AddIE(ZV_IE_SIP_TO, 0, "<sip:bob@example.net>");
    m->AddIE(ZV_IE_SIP_CALLID, 0, "loop-call");
    m->AddIE(ZV_IE_SIP_CSEQ_NUMBER, 0, "1");
    m->AddIE(ZV_IE_SIP_CSEQ_METHOD, 0, "INVITE");
    return m;
}

void Forward(ZVSIPAPI::CZVSIPGroup& group, sip_msg& m, const char* uri)
{
    // The branch is computed from the request as it arrived, before the Request-URI is replaced.
    // Computed afterwards, it would already match the rewritten request, and the first pass to a
    // new target would be taken for a loop.
    const std::string branch = ZVSIPAPI::ZVProxyBranchFor(&m);
    m.PutIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, uri);
    group.PushVia(&m, "10.0.0.1:5062");
    // PushVia puts our Via on top, at index 0, so the branch must be set after it; set earlier, it
    // would land on the previous hop's Via.
    m.PutIE(ZV_IE_SIP_VIA_BRANCH, 0, branch.c_str());
    // A Call-ID of the leg's own (record-routing) does not hide the loop.
    m.PutIE(ZV_IE_SIP_CALLID, 0, "leg-call");
}

TEST_F(ProxyRouteOperations, RequestThatComesBackUnchangedLoops)
{
    ZVSIPAPI::CZVSIPGroup group(1);
    std::unique_ptr<sip_msg> m(LoopRequest("sip:bob@example.net"));
    EXPECT_FALSE(ZVSIPAPI::ZVProxyLooped(m.get()));
    // To a contact that is ourselves: the Request-URI changed once, so it spirals first ...
    Forward(group, *m, "sip:bob@10.0.0.1:5062");
    EXPECT_FALSE(ZVSIPAPI::ZVProxyLooped(m.get()));
    // ... and the second time round it comes back as it left.
    Forward(group, *m, "sip:bob@10.0.0.1:5062");
    EXPECT_TRUE(ZVSIPAPI::ZVProxyLooped(m.get()));
    // Another request (a later CSeq) through the same hops is no loop of the first.
    std::unique_ptr<sip_msg> other(LoopRequest("sip:bob@example.net"));
    other->PutIE(ZV_IE_SIP_CSEQ_NUMBER, 0, "2");
    Forward(group, *other, "sip:bob@example.net");
    // The Request-URI is the same as when it was forwarded, so the CSeq number alone has to keep
    // the two requests apart.
    other->PutIE(ZV_IE_SIP_CSEQ_NUMBER, 0, "3");
    EXPECT_FALSE(ZVSIPAPI::ZVProxyLooped(other.get()));
    // A branch that only looks like ours is not ours.
    std::unique_ptr<sip_msg> forged(LoopRequest("sip:bob@example.net"));
    forged->PutIE(ZV_IE_SIP_VIA_BRANCH, 0, "z9hG4bKx-zl0123456789abcdef");
    EXPECT_FALSE(ZVSIPAPI::ZVProxyLooped(forged.get()));
}

// Stands in for name lookup so that the test needs no DNS. It knows one name, which leads to our
// configured address, and fails for others. The address pointer may be null when only the
// existence of the name is asked for.
bool ResolveOurName(const char* name, uint32_t* address)
{
    if (strcmp(name, "pbx.example.net") != 0)
        return false;
    if (address)
        ZVParseIPv4("10.0.0.1", address);
    return true;
}

// A Contact may list several addresses, and one of ours is enough. The comma inside the quoted
// name "Al, ice" must not split the list. A name that resolves to us still needs our port, so
// pbx.example.net:5063 is not ours; "*", an empty text and a name that does not resolve are not
// ours either.
TEST_F(ProxyRouteOperations, ContactNamingThisServerIsOurs)
{
    // The resolver is shared by the whole process, so the previous one is kept and put back at the
    // end. The checks in the loop use EXPECT, since an ASSERT would leave the test before that
    // happens.
    const ZVHostResolver before = ZVSetHostResolver(ResolveOurName);
    const struct {
        const char* contact;
        bool ours;
    } cases[] = {
        {"<sip:alice@10.0.0.1:5062>", true},
        {"\"Alice\" <sip:alice@203.0.113.4:5070;transport=udp>;expires=60", true},
        {"sip:alice@pbx.example.net:5062", true},
        {"<sip:bob@198.51.100.7:5062>, \"Al, ice\" <sip:alice@10.0.0.1:5062>", true},
        {"<sip:alice@10.0.0.1:5063>", false},
        {"<sip:alice@pbx.example.net:5063>", false},
        {"<sip:alice@198.51.100.7:5062>", false},
        {"<sip:alice@unknown.example.net:5062>", false},
        {"*", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contact);
        EXPECT_EQ(ZVSIPAPI::ZVProxyContactIsOurs(c.contact, Settings()), c.ours);
    }
    ZVSetHostResolver(before);
}

// The switch, the configured address and the host the request goes to, with the Record-Route list
// expected from them. An empty localAddress means that none is configured.
struct RecordRouteCase {
    const char* name;
    int recordRoute;
    const char* localAddress;
    const char* host;
    std::vector<std::string> after;
};

TEST_F(ProxyRouteOperations, RecordRouteNamesTheSideFacingTheHost)
{
    const RecordRouteCase cases[] = {
        {"off", 0, "10.0.0.1", "198.51.100.7", {"<sip:192.0.2.77;lr>"}},
        {"a public host: the configured address", 1, "10.0.0.1", "198.51.100.7",
         {"<sip:10.0.0.1:5062;lr>", "<sip:192.0.2.77;lr>"}},
        {"nothing configured: the public address", 1, "", "198.51.100.7",
         {"<sip:203.0.113.4:5070;lr>", "<sip:192.0.2.77;lr>"}},
        {"a host in our own network: our address there", 1, "10.0.0.1", "192.168.7.50",
         {"<sip:192.168.7.2:5062;lr>", "<sip:192.0.2.77;lr>"}},
    };
    for (const RecordRouteCase& c : cases) {
        SCOPED_TRACE(c.name);
        ZVProxyRouteSettings s = Settings(c.recordRoute);
        s.localAddress = c.localAddress;
        sip_msg m;
        m.AddIE(ZV_IE_SIP_RECORD_ROUTE, 0, "<sip:192.0.2.77;lr>");
        // The call returns 1 when it adds an entry and 0 when it does not, which for these rows
        // equals the switch itself.
        EXPECT_EQ(ZVSIPAPI::ZVProxyAddRecordRouteTo(&m, c.host, s), c.recordRoute);
        EXPECT_EQ(Values(m, ZV_IE_SIP_RECORD_ROUTE), c.after);
    }
}

TEST_F(ProxyRouteOperations, FirstRecordRouteIsOursOnlyTowardsOurNetwork)
{
    sip_msg m;
    m.AddIE(ZV_IE_SIP_RECORD_ROUTE, 0, "<sip:10.0.0.1:5062;lr>");
    m.AddIE(ZV_IE_SIP_RECORD_ROUTE, 1, "<sip:192.0.2.77;lr>");
    EXPECT_EQ(ZVSIPAPI::ZVProxyAddRecordRoute(&m, "198.51.100.7", Settings()), 0);
    EXPECT_EQ(ZVSIPAPI::ZVProxyAddRecordRoute(&m, "192.168.7.50", Settings(0)), 0);
    EXPECT_STREQ(m.GetIEValue(ZV_IE_SIP_RECORD_ROUTE, 0), "<sip:10.0.0.1:5062;lr>");
    EXPECT_EQ(ZVSIPAPI::ZVProxyAddRecordRoute(&m, "192.168.7.50", Settings()), 1);
    EXPECT_EQ(Values(m, ZV_IE_SIP_RECORD_ROUTE),
              (std::vector<std::string>{"<sip:192.168.7.2:5062;lr>", "<sip:192.0.2.77;lr>"}));
}

// Result 1 means that a Record-Route with our address in the host's network was written. Result 2
// means that the host is outside it and our Via was pushed instead, on top of the sender's, so the
// number of Record-Routes stays at one.
TEST_F(ProxyRouteOperations, PushRecordRouteFallsBackToOurVia)
{
    ZVSIPAPI::CZVSIPGroup group(1);
    sip_msg m;
    m.AddIE(ZV_IE_SIP_VIA_PROTOCOL, 0, "SIP/2.0/UDP");
    m.AddIE(ZV_IE_SIP_VIA_ADDRESS, 0, "198.51.100.7:5060");
    EXPECT_EQ(ZVSIPAPI::ZVProxyPushRecordRoute(&group, &m, "192.168.7.50", Settings()), 1);
    EXPECT_EQ(Values(m, ZV_IE_SIP_RECORD_ROUTE), (std::vector<std::string>{"<sip:192.168.7.2:5062;lr>"}));
    EXPECT_EQ(ZVSIPAPI::ZVProxyPushRecordRoute(&group, &m, "198.51.100.7", Settings()), 2);
    EXPECT_EQ(Values(m, ZV_IE_SIP_VIA_ADDRESS), (std::vector<std::string>{"10.0.0.1:5062", "198.51.100.7:5060"}));
    EXPECT_EQ(Values(m, ZV_IE_SIP_RECORD_ROUTE).size(), 1u);
}

}  // namespace
