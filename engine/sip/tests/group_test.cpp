// The group object over the stack's entry table: forwarding and its refusals without a table, the
// event queue, the Via and route operations, the public address it announces, and a send the
// socket refuses reported as an event.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>

#include "ZVSIPBufferPool.h"
#include "ZVSIPDialogTable.h"
#include "ZVSIPEntryTable.h"
#include "ZVSIPGroup.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "ZVSIPProcess.h"
#include "zvtick.h"
#include "zvwaker.h"

using ZVSIPAPI::CZVSIPGroup;

namespace {

TEST(SipGroup, WithoutAnEntryTableEveryMethodRefusesAndCloseSucceeds)
{
    ZVSIPClearEntryTable();
    {
        CZVSIPGroup unbound(1);
        EXPECT_TRUE(unbound.IsUnbound());
        EXPECT_EQ(unbound.Open(), -1);
        EXPECT_EQ(unbound.Close(), 0);
        EXPECT_EQ(unbound.CreateEventQueue(), -1);
        ZVSIPEvent ev;
        EXPECT_EQ(unbound.GetEvent(0, &ev), -1);
        sip_msg* m = nullptr;
        EXPECT_EQ(unbound.AllocMessage(&m), -1);
        uint32_t id = 0;
        EXPECT_EQ(unbound.NextConnectionId(&id), -1);
    }
    // A group built later fills the table, and an unbound one then reaches the stack through it.
    CZVSIPGroup bound(0);
    CZVSIPGroup unbound(1);
    ASSERT_EQ(unbound.Open(), 0);
    EXPECT_EQ(unbound.CreateEventQueue(), 0);
    uint32_t a = 0, b = 0;
    EXPECT_EQ(unbound.NextConnectionId(&a), 0);
    EXPECT_EQ(unbound.NextConnectionId(&b), 0);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    ZVSIPEvent ev;
    EXPECT_EQ(unbound.GetEvent(0, &ev), -1);
    EXPECT_EQ(unbound.DestroyEventQueue(), 0);
    EXPECT_EQ(unbound.DestroyEventQueue(), -2) << "twice: the queue is gone, detaching it fails";
    EXPECT_EQ(unbound.Close(), 0);
    EXPECT_EQ(unbound.GetStack(), nullptr);
    EXPECT_EQ(unbound.DestroyEventQueue(), -1) << "no stack";
}

TEST(SipGroup, PushViaKeepsEachViaWholeAndRoutesMoveInOrder)
{
    CZVSIPGroup g;
    sip_msg m;
    m.AddIE(ZV_IE_SIP_VIA_PROTOCOL, 0, "SIP/2.0/UDP");
    m.AddIE(ZV_IE_SIP_VIA_ADDRESS, 0, "10.0.0.1:5060");
    m.AddIE(ZV_IE_SIP_VIA_BRANCH, 0, "z9hG4bK0");
    m.AddIE(ZV_IE_SIP_VIA_PROTOCOL, 1, "SIP/2.0/UDP");
    m.AddIE(ZV_IE_SIP_VIA_ADDRESS, 1, "10.0.0.2:5060");
    m.AddIE(ZV_IE_SIP_VIA_RECEIVED, 1, "received=10.9.9.9");
    ASSERT_EQ(g.PushVia(&m, "192.0.2.1:5070"), 0);
    EXPECT_STREQ(m.GetIEValue(ZV_IE_SIP_VIA_ADDRESS, 0), "192.0.2.1:5070");
    EXPECT_STREQ(m.GetIEValue(ZV_IE_SIP_VIA_PROTOCOL, 0), "SIP/2.0/UDP");
    EXPECT_EQ(m.FindIEValue(ZV_IE_SIP_VIA_BRANCH, 0), nullptr);
    EXPECT_STREQ(m.GetIEValue(ZV_IE_SIP_VIA_ADDRESS, 1), "10.0.0.1:5060");
    EXPECT_STREQ(m.GetIEValue(ZV_IE_SIP_VIA_BRANCH, 1), "z9hG4bK0");
    EXPECT_EQ(m.FindIEValue(ZV_IE_SIP_VIA_RECEIVED, 1), nullptr);
    EXPECT_STREQ(m.GetIEValue(ZV_IE_SIP_VIA_ADDRESS, 2), "10.0.0.2:5060");
    EXPECT_STREQ(m.GetIEValue(ZV_IE_SIP_VIA_RECEIVED, 2), "received=10.9.9.9");
    EXPECT_EQ(m.CountIEValues(ZV_IE_SIP_VIA_ADDRESS), 3);

    for (int i = 0; i < 3; i++)
        m.AddIE(ZV_IE_SIP_ROUTE, i, ("<sip:r" + std::to_string(i) + ";lr>").c_str());
    ASSERT_EQ(g.PopRoute(&m), 0);
    EXPECT_EQ(m.CountIEValues(ZV_IE_SIP_ROUTE), 2);
    EXPECT_STREQ(m.GetIEValue(ZV_IE_SIP_ROUTE, 0), "<sip:r1;lr>");
    EXPECT_STREQ(m.GetIEValue(ZV_IE_SIP_ROUTE, 1), "<sip:r2;lr>");
    g.PopRoute(&m);
    g.PopRoute(&m);
    EXPECT_EQ(m.FindIE(ZV_IE_SIP_ROUTE), nullptr);

    m.AddIE(ZV_IE_SIP_RECORD_ROUTE, 0, "<sip:a;lr>");
    ASSERT_EQ(g.PushRecordRoute(&m, "<sip:b;lr>"), 0);
    EXPECT_STREQ(m.GetIEValue(ZV_IE_SIP_RECORD_ROUTE, 0), "<sip:b;lr>");
    EXPECT_STREQ(m.GetIEValue(ZV_IE_SIP_RECORD_ROUTE, 1), "<sip:a;lr>");

    ASSERT_EQ(g.SetOrAddIE(&m, ZV_IE_SIP_CALLID, 0, "one"), 0);
    ASSERT_EQ(g.SetOrAddIE(&m, ZV_IE_SIP_CALLID, 0, "two"), 0);
    EXPECT_STREQ(m.GetIEValue(ZV_IE_SIP_CALLID), "two");
}

// What Start announces: the public address setting ("0" counts as none), else the local address
// (with use-NAT-address, or through the STUN report when no server is configured).
struct AddressCase {
    const char* setting;
    int useNat;
    const char* address;
    bool natSuffix;  // the STUN report ran and tagged the user agent
};

class SipGroupAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(SipGroupAddress, StartAnnouncesTheAddressAndTheBoundPort)
{
    const AddressCase& c = GetParam();
    CZVSIPGroup g;
    ASSERT_EQ(g.Open(), 0);
    zv_sip_transport_cfg cfg{};
    g.GetConfig(&cfg);
    strcpy(cfg.local_address, "127.0.0.1");
    cfg.local_port = 0;
    g.SetConfig(&cfg);
    g.SetPublicAddressSetting(c.setting);
    g.SetUseNatAddress(c.useNat);
    g.SetUserAgent("Ostrell-SIP-SDK");
    ASSERT_EQ(g.Start(), 0);
    EXPECT_STREQ(g.GetPublicAddress(), c.address);
    EXPECT_EQ(g.GetPublicPort(), g.GetStack()->GetBoundPort());
    EXPECT_NE(g.GetPublicPort(), 0);
    EXPECT_STREQ(g.GetUserAgent(), c.natSuffix ? "Ostrell-SIP-SDK-N0P0H0" : "Ostrell-SIP-SDK");
    EXPECT_EQ(g.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Settings, SipGroupAddress,
                         ::testing::Values(AddressCase{"203.0.113.5", 0, "203.0.113.5", false},
                                           AddressCase{"0", 0, "127.0.0.1", true},
                                           AddressCase{"", 1, "127.0.0.1", false}));

TEST(SipGroup, MessageTheWriterRefusesIsNotSentAndTheCallerHearsOfIt)
{
    CZVSIPGroup g;
    ASSERT_EQ(g.Open(), 0);
    sip_msg* m = nullptr;
    ASSERT_EQ(g.AllocMessage(&m), 0);
    g.AddIE(m, ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "OPTIONS");
    g.AddIE(m, ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:bob@192.0.2.7:5999");  // no version: no start line
    g.AddIE(m, ZV_IE_SIP_VIA_ADDRESS, 0, "127.0.0.1:5070");
    g.AddIE(m, ZV_IE_SIP_FROM, 0, "<sip:alice@127.0.0.1>");
    g.AddIE(m, ZV_IE_SIP_TO, 0, "<sip:bob@192.0.2.7>");
    EXPECT_EQ(g.SendMessage(m, nullptr, 0, 3), -1);
    g.FreeMessage(m);
    EXPECT_FALSE(g.GetStack()->HasOutgoing());
    EXPECT_EQ(g.GetStack()->GetDialogs().GetCount(), 0u);
}

// The thread that pulls the stack's events waits on a line: a received record and a failed send
// ring it, the queue tells whether a pull would find work, and the dialog check's due time
// follows the stack clock (moved by the tick offset); an empty table has nothing to check.
TEST(SipGroup, ReceivedRecordsAndFailedSendsRingThePullersLine)
{
    CZVSIPGroup g;
    ASSERT_EQ(g.Open(), 0);
    ASSERT_EQ(g.CreateEventQueue(), 0);
    sip_group* stack = g.GetStack();
    CSIPProcessThread* queue = g.GetQueue();
    ASSERT_NE(stack, nullptr);
    ASSERT_NE(queue, nullptr);
    ZVWaker line;
    stack->SetIncomingLine(&line);
    // This thread reads a clock that moves only when the test moves it.
    const DWORD t0 = GetTickCount();
    ZVHoldThreadTicks(t0);
    ZVSIPEvent ev;
    auto drain = [&] {
        for (int i = 0; i < 100 && (g.GetEvent(0, &ev) == 0 || queue->HasPendingWork()); i++) {
        }
    };
    drain();
    line.Clear();
    EXPECT_FALSE(queue->HasPendingWork());
    EXPECT_TRUE(queue->HasNothingToCheck()) << "no dialog, transaction or ACK yet";

    const std::string text = "OPTIONS sip:a@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5062\r\n"
                             "From: <sip:b@127.0.0.1>;tag=1\r\nTo: <sip:a@127.0.0.1>\r\nCall-ID: ring-1\r\n"
                             "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    char* buffer = ZVSIPBufferAlloc(text.size() + 1);
    ASSERT_NE(buffer, nullptr);
    memcpy(buffer, text.c_str(), text.size() + 1);
    const sip_cmd cmd{htonl(0x7f000001), 5062, htonl(0x7f000001), 5060, buffer, (uint32_t)text.size(), 0};
    ASSERT_TRUE(stack->PushIncoming(cmd));
    EXPECT_TRUE(line.IsRung()) << "a received record";
    EXPECT_TRUE(queue->HasPendingWork());
    drain();
    EXPECT_FALSE(queue->HasPendingWork());
    EXPECT_FALSE(queue->HasNothingToCheck()) << "the request's record is the check's to age";

    line.Clear();
    stack->OnSendFailed(htonl(0x7f000001), 5062, ECONNREFUSED);
    EXPECT_TRUE(line.IsRung()) << "a failed send";
    EXPECT_TRUE(queue->HasPendingWork());
    drain();

    // Nothing received: the pull ran the check of this second, the next is due within a second.
    const int64_t left = queue->MsUntilCheck();
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 1000);
    ZVHoldThreadTicks(t0 + (DWORD)left - 1);
    EXPECT_EQ(queue->MsUntilCheck(), 1);
    ZVHoldThreadTicks(t0 + (DWORD)left);
    EXPECT_EQ(queue->MsUntilCheck(), 0);
    EXPECT_NE(g.GetEvent(0, &ev), 0);
    EXPECT_EQ(queue->MsUntilCheck(), 1000) << "the check of the new second ran";
    ZVReleaseThreadTicks();
    stack->SetIncomingLine(nullptr);
}

TEST(SipGroupThreaded, DatagramTheSocketRefusesIsReportedOnItsDialog)
{
    CZVSIPGroup g;
    ASSERT_EQ(g.Open(), 0);
    ASSERT_EQ(g.CreateEventQueue(), 0);
    zv_sip_transport_cfg cfg{};
    g.GetConfig(&cfg);
    strcpy(cfg.local_address, "127.0.0.1");
    cfg.local_port = 0;
    g.SetConfig(&cfg);
    g.SetPublicAddressSetting("127.0.0.1");
    ASSERT_EQ(g.Start(), 0);
    const std::string self = "127.0.0.1:" + std::to_string(g.GetPublicPort());

    // Larger than any UDP datagram: the writer takes it, the socket refuses it.
    sip_msg* m = nullptr;
    ASSERT_EQ(g.AllocMessage(&m), 0);
    g.AddIE(m, ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "MESSAGE");
    g.AddIE(m, ZV_IE_SIP_REQUEST_LINE_URI, 0, ("sip:bob@" + self).c_str());
    g.AddIE(m, ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
    g.AddIE(m, ZV_IE_SIP_VIA_ADDRESS, 0, self.c_str());
    g.AddIE(m, ZV_IE_SIP_FROM, 0, ("<sip:alice@" + self + ">").c_str());
    g.AddIE(m, ZV_IE_SIP_TO, 0, ("<sip:bob@" + self + ">").c_str());
    g.AddIE(m, ZV_IE_SIP_MESSAGE_TEXT, 0, std::string(65500, 'x').c_str());
    uint32_t conn = 0;
    g.NextConnectionId(&conn);
    ASSERT_EQ(g.SendMessage(m, nullptr, 0, conn), 0);
    g.FreeMessage(m);

    ZVSIPEvent ev;
    bool got = false;
    const uint64_t end = ZVMonotonicMs() + 20000;
    while (!got && ZVMonotonicMs() < end) {
        if (g.GetEvent(0, &ev) == 0)
            got = ev.kind == ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_UNREACHABLE_HOST;
        else
            ZVSleep(5);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(ev.conn_id, conn);
    sip_msg* failed = nullptr;
    char address[32];
    int size = sizeof(address);
    uint16_t port = 0;
    ASSERT_EQ(g.GetEventMessage(&failed, address, &size, &port), 0);
    EXPECT_TRUE(failed->IsMessage());
    g.FreeMessage(failed);
    EXPECT_EQ(g.GetStack()->GetDialogs().GetCount(), 0u) << "the request is given up";
    g.Stop();
}

}  // namespace
