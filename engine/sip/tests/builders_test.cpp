// The group's builders against a second stack on loopback: a request goes from the peer to the
// group, the group answers it (or sends an in-dialog request) through a builder, and the peer
// looks at what arrived.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ZVSIPGroupObject.h"
#include "sip_stack_test_util.h"

using ZVSIPAPI::CZVSIPGroup;

namespace {

// Deliver and PeerGot drive both stacks in turn from the test's thread, so neither side waits for
// the other unserved. A test calls Deliver first: it fills received and groupConn, which the
// builders take, and peerConn, on which the peer can send again. In these tests a builder returns
// 1 when it sent and 0 when it refused.
class Builders : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(group.Open(), 0);
        ASSERT_EQ(group.CreateEventQueue(), 0);
        zv_sip_transport_cfg cfg{};
        group.GetConfig(&cfg);
        snprintf(cfg.local_address, sizeof(cfg.local_address), "127.0.0.1");
        // Names no fixed port; the tests read the real one from GetPublicPort once Start has run,
        // and every group URI is built from it.
        cfg.local_port = 0;
        cfg.transport = ZV_SIP_TRANSPORT_UDP;
        group.SetConfig(&cfg);
        group.SetPublicAddressSetting("127.0.0.1");
        ASSERT_EQ(group.Start(), 0);
        ASSERT_NE(group.GetPublicPort(), 0);
    }
    void TearDown() override
    {
        // The fixture owns the message from Deliver. It goes back while the group is still open,
        // and this also runs after a failed assertion.
        if (received)
            group.FreeMessage(received);
        group.Stop();
        group.DestroyEventQueue();
        group.Close();
    }

    std::string GroupUri(const char* user) const
    {
        return std::string("sip:") + user + "@127.0.0.1:" + std::to_string(group.GetPublicPort());
    }

    // A request from the peer to the group, built as MakeRequest does but addressed to the group.
    std::unique_ptr<sip_msg> Request(const char* method)
    {
        // The request URI and To name the group, while Via, From and Contact name the peer, so
        // that answers and in-dialog requests find their way back. Call-ID, CSeq and the From tag
        // are not set here; tests compare answers with the received copy instead.
        auto m = std::make_unique<sip_msg>();
        m->AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, method);
        m->AddIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, GroupUri("bob").c_str());
        m->AddIE(ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
        m->AddIE(ZV_IE_SIP_VIA_PROTOCOL, 0, "SIP/2.0/UDP");
        m->AddIE(ZV_IE_SIP_VIA_ADDRESS, 0, peer.Addr().c_str());
        m->AddIE(ZV_IE_SIP_TO, 0, ("<" + GroupUri("bob") + ">").c_str());
        m->AddIE(ZV_IE_SIP_FROM, 0, ("<" + peer.Uri("alice") + ">").c_str());
        m->AddIE(ZV_IE_SIP_CONTACT, 0, ("<" + peer.Uri("alice") + ">").c_str());
        m->AddIE(ZV_IE_SIP_MAX_FORWARDS, 0, "70");
        return m;
    }

    // Sends the request from the peer and waits for the group's event of it.
    bool Deliver(sip_msg* request)
    {
        // Taken before sending and kept in peerConn, because the ACK of an INVITE has to go out on
        // the same connection id.
        uint32_t conn = peer.stack->NextConnectionId();
        if (ZV_SIP_SendMessage(peer.stack, request, nullptr, 0, conn) != 0)
            return false;
        peerConn = conn;
        const uint64_t start = ZVMonotonicMs();
        while (ZVMonotonicMs() - start < 10000) {
            peer.Pump();
            ZVSIPEvent ev;
            // Other kinds of event are taken from the queue and dropped. Whatever received held
            // before is overwritten below, so a test that delivers twice must free the first
            // message itself.
            if (group.GetEvent(10, &ev) == 0 && ev.kind == ZV_EVENT_SIP_MESSAGE_REQUEST) {
                char address[64];
                int size = sizeof(address);
                uint16_t port = 0;
                if (group.GetEventMessage(&received, address, &size, &port) != 0)
                    return false;
                groupConn = ev.conn_id;
                return true;
            }
        }
        return false;
    }

    // The last response or request of the kind the peer got, waiting for it.
    const TestEvent* PeerGot(uint32_t kind, int methodOrStatus)
    {
        // An event gathered earlier matches too, so a test that waits for the same status again
        // has to clear peer.events first.
        const uint64_t start = ZVMonotonicMs();
        while (ZVMonotonicMs() - start < 10000) {
            peer.Pump();
            if (const TestEvent* e = peer.Last(kind, methodOrStatus))
                return e;
            // Keeps the group served while the peer waits, but discards what it reads: a request
            // reaching the group during this wait is lost to the test.
            ZVSIPEvent ev;
            group.GetEvent(5, &ev);
        }
        return nullptr;
    }

    CZVSIPGroup group;
    TestStack peer;
    sip_msg* received = nullptr;
    // Two ids for one exchange: this one comes from the group's event and goes to its builders,
    // peerConn belongs to the peer's stack.
    uint32_t groupConn = 0;
    uint32_t peerConn = 0;
};

TEST_F(Builders, ResponsesCarryTheRequestsIdentityAndOurUserAgent)
{
    // Set to differ from the name expected below, which shows that a response carries the fixed
    // name and not this setting.
    group.SetUserAgent("Configured-Agent");
    auto req = Request("OPTIONS");
    req->AddIE(ZV_IE_SIP_RECORD_ROUTE, 0, "<sip:rr1.example;lr>");
    req->AddIE(ZV_IE_SIP_RECORD_ROUTE, 1, "<sip:rr2.example;lr>");
    ASSERT_TRUE(Deliver(req.get()));
    // A missing code or a missing reason is refused with 0; only the call with both counts as
    // sent.
    EXPECT_EQ(group.SIP_Send1xx(received, groupConn, nullptr, "Trying"), 0);
    EXPECT_EQ(group.SIP_Send1xx(received, groupConn, "100", nullptr), 0);
    ASSERT_EQ(group.SIP_Send1xx(received, groupConn, "100", "Trying"), 1);
    ASSERT_EQ(group.SIP_SendResponse(received, groupConn, "486", "Busy Here"), 1);
    const TestEvent* busy = PeerGot(ZV_EVENT_SIP_MESSAGE_RESPONSE, 486);
    ASSERT_NE(busy, nullptr);
    const sip_msg& r = *busy->msg;
    EXPECT_STREQ(r.GetIEValue(ZV_IE_SIP_CALLID), received->GetIEValue(ZV_IE_SIP_CALLID));
    EXPECT_STREQ(r.GetIEValue(ZV_IE_SIP_CSEQ_NUMBER), received->GetIEValue(ZV_IE_SIP_CSEQ_NUMBER));
    EXPECT_STREQ(r.GetIEValue(ZV_IE_SIP_CSEQ_METHOD), "OPTIONS");
    EXPECT_STREQ(r.GetIEValue(ZV_IE_SIP_FROM_TAG), received->GetIEValue(ZV_IE_SIP_FROM_TAG));
    EXPECT_STREQ(r.GetIEValue(ZV_IE_SIP_VIA_BRANCH), received->GetIEValue(ZV_IE_SIP_VIA_BRANCH));
    EXPECT_STREQ(r.GetIEValue(ZV_IE_SIP_USER_AGENT), "VUVUZUVAZA");
    EXPECT_EQ(r.CountIEValues(ZV_IE_SIP_RECORD_ROUTE), 2) << "a final answer repeats the Record-Route";
    // Looked up without waiting: the 486 was sent after the 100 and has already arrived.
    const TestEvent* trying = peer.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 100);
    // The stack may keep a 100 to itself; when it shows, it carries no Record-Route.
    if (trying) {
        EXPECT_EQ(trying->msg->CountIEValues(ZV_IE_SIP_RECORD_ROUTE), 0);
    }
}

TEST_F(Builders, TwoHundredCarriesOurContactTagAndExpires)
{
    auto req = Request("SUBSCRIBE");
    ASSERT_TRUE(Deliver(req.get()));
    ASSERT_EQ(group.SIP_Send200OK(received, groupConn, 1, "tag-of-ours", 300), 1);
    const TestEvent* ok = PeerGot(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200);
    ASSERT_NE(ok, nullptr);
    // The user part is fixed, while the port has to be the one obtained at start.
    const std::string contact = "<sip:VUVUZUVAZA@127.0.0.1:" + std::to_string(group.GetPublicPort()) + ">";
    EXPECT_STREQ(ok->msg->GetIEValue(ZV_IE_SIP_CONTACT), contact.c_str());
    EXPECT_STREQ(ok->msg->GetIEValue(ZV_IE_SIP_EXPIRES), "300");
    EXPECT_STREQ(ok->msg->GetIEValue(ZV_IE_SIP_ALLOW, 0), "INVITE");
    EXPECT_FALSE(std::string(ok->msg->GetIEValue(ZV_IE_SIP_TO_TAG)).empty());
}

TEST_F(Builders, RegisterAnswerNamesTheGrantedExpiryInTheContact)
{
    // The client's own expires is removed wherever it stands and the granted one is appended last,
    // so in the second case q=1 moves ahead of it.
    struct Case {
        const char* contact;
        const char* expected;
    } cases[] = {
        // The client asked for 120 there; what counts is what we granted.
        {"<sip:alice@127.0.0.1:5999>;expires=120", "<sip:alice@127.0.0.1:5999>;expires=600"},
        {"<sip:alice@127.0.0.1:5999>;expires=7200;q=1", "<sip:alice@127.0.0.1:5999>;q=1;expires=600"},
        {"<sip:alice@127.0.0.1:5999>", "<sip:alice@127.0.0.1:5999>;expires=600"},
    };
    for (const Case& c : cases) {
        // Otherwise the 200 of the previous case would satisfy PeerGot at once.
        peer.events.clear();
        if (received)
            group.FreeMessage(received);
        // Cleared so that TearDown does not free the old message again if Deliver fails.
        received = nullptr;
        auto req = Request("REGISTER");
        // Request has already set a Contact at index 0, so this replaces it rather than adding a
        // second.
        req->PutIE(ZV_IE_SIP_CONTACT, 0, c.contact);
        ASSERT_TRUE(Deliver(req.get()));
        ASSERT_EQ(group.SIP_SendRegisterOK(received, groupConn, 600, 0), 1);
        const TestEvent* ok = PeerGot(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200);
        ASSERT_NE(ok, nullptr) << c.contact;
        EXPECT_STREQ(ok->msg->GetIEValue(ZV_IE_SIP_CONTACT), c.expected);
        EXPECT_STREQ(ok->msg->GetIEValue(ZV_IE_SIP_EXPIRES), "600");
    }
    // Without a Contact there is nothing to confirm.
    sip_msg bare;
    bare.AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "REGISTER");
    EXPECT_EQ(group.SIP_SendRegisterOK(&bare, groupConn, 600, 0), 0);
}

TEST_F(Builders, ByeToThePeerGoesToTheUriOfItsFrom)
{
    struct Case {
        const char* from;
        int sent;
    } cases[] = {
        {nullptr, 1},                          // name-addr: the bracketed URI
        {"sip:alice@127.0.0.1;x=1", 1},       // bare URI: the URI before its parameters
        {"Alice <sip:alice@127.0.0.1", 0},   // a bracket left open names nothing
        {"alice", 0},
    };
    auto req = Request("INVITE");
    ASSERT_TRUE(Deliver(req.get()));
    // The dialog is completed first, with 200 and then ACK, before any BYE is tried.
    ASSERT_EQ(group.SIP_Send200OK(received, groupConn, 0, nullptr, -1), 1);
    ASSERT_NE(PeerGot(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200), nullptr);
    // Sent only after PeerGot has returned, since PeerGot would have swallowed the group's event
    // of it.
    auto ack = MakeAck(*req);
    ASSERT_EQ(ZV_SIP_SendMessage(peer.stack, ack.get(), nullptr, 0, peerConn), 0);
    bool acked = false;
    for (const uint64_t start = ZVMonotonicMs(); !acked && ZVMonotonicMs() - start < 10000;) {
        ZVSIPEvent ev;
        // The top byte of the event code holds the method of a request.
        if (group.GetEvent(10, &ev) == 0)
            acked = ev.kind == ZV_EVENT_SIP_MESSAGE_REQUEST && (ev.code >> 24) == ZV_SIP_METHOD_ACK;
        else
            ZVSleep(2);
    }
    ASSERT_TRUE(acked);
    for (const Case& c : cases) {
        sip_msg stored;
        // A fresh copy for each case keeps a changed From out of the next case and out of
        // received.
        stored.Copy(*received);
        if (c.from) {
            std::string from = c.from;
            // Picks out just the bare URI case and gives it the peer's real address, so its BYE
            // can arrive. The open bracket case is excluded by its '<' and "alice" by having no
            // address.
            if (from.find("127.0.0.1") != std::string::npos && from.find('<') == std::string::npos)
                from = "sip:alice@" + peer.Addr() + ";x=1";
            stored.PutIE(ZV_IE_SIP_FROM, 0, from.c_str());
        }
        EXPECT_EQ(group.SIP_SendBye(&stored, 0, groupConn, nullptr, 0), c.sent) << (c.from ? c.from : "name-addr");
    }
    const TestEvent* bye = PeerGot(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_METHOD_BYE);
    ASSERT_NE(bye, nullptr);
    EXPECT_STREQ(bye->msg->GetIEValue(ZV_IE_SIP_CALLID), received->GetIEValue(ZV_IE_SIP_CALLID));
    // rfind from position 0 is a prefix test, which leaves the port open. The user part here is
    // proxy, unlike the Contact of a 200.
    EXPECT_EQ(std::string(bye->msg->GetIEValue(ZV_IE_SIP_CONTACT)).rfind("<sip:proxy@127.0.0.1:", 0), 0u);
}

}  // namespace
