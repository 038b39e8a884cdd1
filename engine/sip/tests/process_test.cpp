// The stack's event pump (ZV_QUEUE_GetEvent) on a stack without sockets: received records are
// pushed straight into its incoming queue and what it sends stays in its outgoing queue. Time moves
// with the tick offset.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVLog.h"
#include "ZVMemory.h"
#include "ZVSIPBufferPool.h"
#include "ZVSIPAddress.h"
#include "ZVSIPDialogTable.h"
#include "ZVSIPGroup.h"
#include "ZVSIPMessage.h"
#include "ZVSIPMessageUtil.h"
#include "ZVSIPProcess.h"
#include "ZVSocketUtil.h"
#include "temp_log.h"
#include "zvpath.h"
#include "zvtick.h"

namespace {

uint32_t Ip(const char* dotted) { return sip_ResolveHost(dotted); }

class SipProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ZV_SIP_Open(&stack), 0);
        ASSERT_EQ(ZV_QUEUE_Create(0, &queue), 0);
        ASSERT_EQ(ZV_QUEUE_Attach(queue, stack, 0x1234), 0);
    }
    void TearDown() override
    {
        ZV_SIP_Detach(queue, stack);
        ZV_QUEUE_Destroy(queue);
        ZV_SIP_Close(stack);
        ZVSetTickOffset(0);
    }

    // One received datagram from ip:port to 127.0.0.1:5070.
    void Receive(const std::string& text, const char* ip = "192.0.2.7", uint16_t port = 5999)
    {
        char* buffer = static_cast<char*>(ZVMalloc(text.size() + 1));
        memcpy(buffer, text.c_str(), text.size() + 1);
        sip_cmd cmd{Ip(ip), port, Ip("127.0.0.1"), 5070, buffer, (uint32_t)text.size(), 0};
        ASSERT_TRUE(stack->PushIncoming(cmd));
    }

    std::unique_ptr<sip_msg> EventMessage(std::string* address = nullptr, uint16_t* port = nullptr)
    {
        sip_msg* m = nullptr;
        char text[32];
        int size = sizeof(text);
        uint16_t p = 0;
        EXPECT_EQ(ZV_SIP_GetEventMessage(stack, &m, text, &size, &p, nullptr, nullptr), 0);
        if (address)
            *address = text;
        if (port)
            *port = p;
        return std::unique_ptr<sip_msg>(m);
    }

    // Texts waiting in the outgoing queue, taken out.
    std::vector<std::string> Sent()
    {
        std::vector<std::string> out;
        sip_cmd cmd;
        while (stack->PopOutgoing(&cmd)) {
            out.emplace_back(cmd.buffer, cmd.length);
            ZVSIPBufferFree(cmd.buffer);
            stack->OnOutgoingDone();
        }
        return out;
    }

    void AdvanceSeconds(int s) { ZVSetTickOffset(ZVGetTickOffset() + (DWORD)(s * 1000)); }

    sip_group* stack = nullptr;
    CSIPProcessThread* queue = nullptr;
};

std::string Options(const char* callId, const char* via)
{
    return std::string("OPTIONS sip:bob@127.0.0.1:5070 SIP/2.0\r\n") + "Via: " + via + "\r\n" +
           "From: <sip:alice@192.0.2.7>;tag=f1\r\nTo: <sip:bob@127.0.0.1:5070>\r\nCall-ID: " + callId +
           "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

TEST_F(SipProcess, TwoMessagesOfOneDatagramGiveTwoEventsWithTheTopViaRepaired)
{
    Receive(Options("a1", "SIP/2.0/UDP 192.0.2.7:5999;rport;branch=z9hG4bKa") +
            Options("a2", "SIP/2.0/UDP 192.0.2.7:5999;rport=7000;branch=z9hG4bKb"));
    ZVSIPEvent ev;
    ASSERT_EQ(ZV_QUEUE_GetEvent(queue, 0, &ev), 0);
    EXPECT_EQ(ev.kind, ZV_EVENT_SIP_MESSAGE_REQUEST);
    EXPECT_EQ(ev.code, 0x6000000u);
    EXPECT_EQ(ev.stack, reinterpret_cast<uintptr_t>(stack));
    EXPECT_EQ(ev.user, 0x1234u);
    EXPECT_NE(ev.conn_id, 0u);
    EXPECT_EQ(stack->GetIncomingCount(), 0) << "the record is read off the queue";
    std::string address;
    uint16_t port = 0;
    auto first = EventMessage(&address, &port);
    EXPECT_STREQ(first->GetIEValue(ZV_IE_SIP_CALLID), "a1");
    EXPECT_STREQ(first->GetIEValue(ZV_IE_SIP_VIA_PARAM, 0), "rport=5999");
    EXPECT_STREQ(first->GetIEValue(ZV_IE_SIP_VIA_RECEIVED, 0), "received=192.0.2.7");
    EXPECT_EQ(address, "192.0.2.7");
    EXPECT_EQ(port, 5999);

    ASSERT_EQ(ZV_QUEUE_GetEvent(queue, 0, &ev), 0);
    auto second = EventMessage();
    EXPECT_STREQ(second->GetIEValue(ZV_IE_SIP_CALLID), "a2");
    EXPECT_STREQ(second->GetIEValue(ZV_IE_SIP_VIA_PARAM, 0), "rport=7000");
    EXPECT_EQ(second->FindIEValue(ZV_IE_SIP_VIA_RECEIVED, 0), nullptr);
    EXPECT_EQ(ZV_QUEUE_GetEvent(queue, 0, &ev), -1);
    EXPECT_EQ(ev.kind, 0u);
}

// A puller that takes each event's message over gets the very message a copy would give, with its
// source; the stack keeps nothing of it, and the messages it parses next (into contents handed
// back and forth with the pool's messages) come out whole.
TEST_F(SipProcess, ATakenEventMessageIsWhatACopyWouldBeAndLaterEventsParseWhole)
{
    for (int i = 0; i < 6; i++) {
        std::string text = Options(("t" + std::to_string(i)).c_str(), "SIP/2.0/UDP 192.0.2.7:5999;branch=z9hG4bKt");
        if (i % 2 == 0)  // every other one longer, so that elements of both sizes go round
            text.insert(text.find("Content-Length"), "Subject: s" + std::to_string(i) + "\r\nAccept: application/sdp\r\n");
        Receive(text);
        ZVSIPEvent ev;
        ASSERT_EQ(ZV_QUEUE_GetEvent(queue, 0, &ev), 0);
        auto copy = EventMessage();
        sip_msg* taken = nullptr;
        char address[32];
        int size = sizeof(address);
        uint16_t port = 0;
        ASSERT_EQ(ZV_SIP_TakeEventMessage(stack, &taken, address, &size, &port), 0);
        ASSERT_NE(taken, nullptr);
        EXPECT_STREQ(address, "192.0.2.7");
        EXPECT_EQ(port, 5999);
        EXPECT_EQ(taken->src_port, 5999);
        std::string a, b;
        EXPECT_EQ(copy->EncodeTo(a), 0);
        EXPECT_EQ(taken->EncodeTo(b), 0);
        EXPECT_EQ(a, b);
        EXPECT_STREQ(taken->GetIEValue(ZV_IE_SIP_CALLID), ("t" + std::to_string(i)).c_str());
        EXPECT_EQ(queue->GetCurrentMessage().GetIECount(), 0);
        ZV_SIP_FreeMessage(taken);
    }
}

TEST_F(SipProcess, RequestsWithoutAUsableViaAndStrayResponsesGiveNoEvent)
{
    Receive("OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:bob@127.0.0.1>\r\n"
            "Call-ID: nv\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    Receive("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKx\r\nFrom: <sip:a@b>;tag=1\r\n"
            "To: <sip:c@d>;tag=2\r\nCall-ID: nobody\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    ZVSIPEvent ev;
    EXPECT_EQ(ZV_QUEUE_GetEvent(queue, 0, &ev), -1);
    EXPECT_EQ(stack->GetIncomingCount(), 0);
    EXPECT_EQ(stack->GetDialogs().GetCount(), 0u);
}

TEST_F(SipProcess, DatagramThatIsNotSipIsLoggedOnceWithItsSourceAndDropped)
{
    TempLog log;
    Receive("hello\r\nthis is\r\nnot SIP\r\n", "198.51.100.9", 4242);
    Receive("\r\n\r\n", "198.51.100.9", 4242);  // a keep-alive
    Receive("INVITE\r\n\r\n", "198.51.100.10", 4343);  // a start line without URI and version
    Receive(Options("ok1", "SIP/2.0/UDP 192.0.2.7:5999;branch=z9hG4bKc"));
    ZVSIPEvent ev;
    ASSERT_EQ(ZV_QUEUE_GetEvent(queue, 0, &ev), 0) << "the good message behind the bad ones";
    EXPECT_STREQ(EventMessage()->GetIEValue(ZV_IE_SIP_CALLID), "ok1");
    std::vector<std::string> refused;
    for (const std::string& l : log.Lines())
        if (l.find("not a SIP message") != std::string::npos)
            refused.push_back(l);
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_NE(refused[0].find("198.51.100.9:4242"), std::string::npos) << refused[0];
    EXPECT_NE(refused[1].find("198.51.100.10:4343"), std::string::npos) << refused[1];
}

// A request whose first Via has a sent-protocol longer than an element holds, behind and before
// good ones in the same datagram: it is dropped for its Via and nothing leaves the stack for it.
TEST_F(SipProcess, RequestWithAnOverlongViaProtocolIsDroppedWithItsReason)
{
    TempLog log;
    const std::string via = "SIP/2.0/" + std::string(600, 'w') + "UDP 192.0.2.7:5999;branch=z9hG4bKl";
    const std::string bad = Options("long1", via.c_str());
    for (int round = 0; round < 3; round++)
        Receive(bad);
    Receive(Options("ok2", "SIP / 2.0 / UDP 192.0.2.7:5999;branch=z9hG4bKg"));
    ZVSIPEvent ev;
    ASSERT_EQ(ZV_QUEUE_GetEvent(queue, 0, &ev), 0);
    auto good = EventMessage();
    EXPECT_STREQ(good->GetIEValue(ZV_IE_SIP_CALLID), "ok2");
    EXPECT_STREQ(good->GetIEValue(ZV_IE_SIP_VIA_PROTOCOL, 0), "SIP/2.0/UDP");
    EXPECT_EQ(ZV_QUEUE_GetEvent(queue, 0, &ev), -1);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(log.LinesWith("SIP message refused: Via sent-protocol longer than an element holds").size(), 3u);
}

// A request refused because a header holds more than its elements can is answered 400 with the
// header's name when its Via, From, To, Call-ID and CSeq were read, so that its sender stops
// retransmitting; one whose answer cannot be addressed, and an ACK, are dropped. None is an event.
TEST_F(SipProcess, RequestRefusedForSizeIsAnswered400NamingTheHeader)
{
    TempLog log;
    const std::string longName(600, 'r');
    const std::string head = "INVITE sip:bob@127.0.0.1:5070 SIP/2.0\r\n";
    const std::string via = "Via: SIP/2.0/UDP 192.0.2.7:5999;branch=z9hG4bKb1\r\n";
    const std::string rest = "From: <sip:alice@192.0.2.7>;tag=f1\r\nTo: <sip:bob@127.0.0.1:5070>\r\n"
                             "Call-ID: big1\r\nCSeq: 7 INVITE\r\nContent-Length: 0\r\n\r\n";
    struct Case {
        const char* name;
        std::string text;
        const char* status;  // null: no answer
    } cases[] = {
        {"route entry", head + via + "Route: <sip:" + longName + ";lr>\r\n" + rest,
         "SIP/2.0 400 Bad Request (Route too long)"},
        {"record-route entry", head + via + "Record-Route: <sip:" + longName + ";lr>\r\n" + rest,
         "SIP/2.0 400 Bad Request (Record-Route too long)"},
        {"a later Via's branch",
         head + via + "Via: SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK" + longName + "\r\n" + rest,
         "SIP/2.0 400 Bad Request (Via too long)"},
        {"request URI", "INVITE sip:" + longName + "@127.0.0.1 SIP/2.0\r\n" + via + rest,
         "SIP/2.0 400 Bad Request (Request-URI too long)"},
        {"the only Via", head + "Via: SIP/2.0/UDP 192.0.2.7:5999;branch=z9hG4bK" + longName + "\r\n" + rest,
         nullptr},
        {"no Call-ID", head + via + "Route: <sip:" + longName + ";lr>\r\nFrom: <sip:a@b.c>;tag=1\r\n"
                       "To: <sip:b@c.d>\r\nCSeq: 1 INVITE\r\n\r\n", nullptr},
        {"an ACK", "ACK sip:bob@127.0.0.1:5070 SIP/2.0\r\n" + via + "Route: <sip:" + longName + ";lr>\r\n" +
                       "From: <sip:alice@192.0.2.7>;tag=f1\r\nTo: <sip:bob@127.0.0.1:5070>;tag=t\r\n"
                       "Call-ID: big1\r\nCSeq: 7 ACK\r\nContent-Length: 0\r\n\r\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receive(c.text);
        ZVSIPEvent ev;
        EXPECT_EQ(ZV_QUEUE_GetEvent(queue, 0, &ev), -1);
        sip_cmd cmd;
        std::vector<std::string> sent;
        std::vector<uint16_t> ports;
        while (stack->PopOutgoing(&cmd)) {
            sent.emplace_back(cmd.buffer, cmd.length);
            ports.push_back(cmd.dst_port);
            ZVSIPBufferFree(cmd.buffer);
            stack->OnOutgoingDone();
        }
        if (!c.status) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(ports[0], 5999);
        const std::string& r = sent[0];
        EXPECT_EQ(r.substr(0, r.find("\r\n")), c.status);
        for (const char* line : {"Via: SIP/2.0/UDP 192.0.2.7:5999;branch=z9hG4bKb1", "From: <sip:alice@192.0.2.7>;tag=f1",
                                 "To: <sip:bob@127.0.0.1:5070>;tag=", "Call-ID: big1", "CSeq: 7 INVITE"})
            EXPECT_NE(r.find(line), std::string::npos) << line << " in\n" << r;
        EXPECT_EQ(r.find(longName), std::string::npos);
    }
    // The next request is read whole, as before.
    Receive(Options("after", "SIP/2.0/UDP 192.0.2.7:5999;branch=z9hG4bKa"));
    ZVSIPEvent ev;
    ASSERT_EQ(ZV_QUEUE_GetEvent(queue, 0, &ev), 0);
    EXPECT_STREQ(EventMessage()->GetIEValue(ZV_IE_SIP_CALLID), "after");
}

std::unique_ptr<sip_msg> Request(const char* method)
{
    auto m = std::make_unique<sip_msg>();
    m->AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, method);
    m->AddIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:bob@192.0.2.7:5999");
    m->AddIE(ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
    m->AddIE(ZV_IE_SIP_VIA_PROTOCOL, 0, "SIP/2.0/UDP");
    m->AddIE(ZV_IE_SIP_VIA_ADDRESS, 0, "127.0.0.1:5070");
    m->AddIE(ZV_IE_SIP_FROM, 0, "<sip:alice@127.0.0.1:5070>");
    m->AddIE(ZV_IE_SIP_TO, 0, "<sip:bob@192.0.2.7:5999>");
    m->AddIE(ZV_IE_SIP_MAX_FORWARDS, 0, "70");
    return m;
}

TEST_F(SipProcess, TimeOutEventsComeFirstAndTheCheckRunsOncePerSecond)
{
    auto invite = Request("INVITE");
    ASSERT_EQ(ZV_SIP_SendMessage(stack, invite.get(), nullptr, 0, 9), 0);
    EXPECT_EQ(Sent().size(), 1u);
    ZVSIPEvent ev;
    AdvanceSeconds(3);
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(ZV_QUEUE_GetEvent(queue, 0, &ev), -1);
    EXPECT_EQ(Sent().size(), 1u) << "one resend however often the pump runs within the second";
    for (int s = 0; s < 5 && queue->GetQueuedEventCount() == 0; s++) {
        AdvanceSeconds(1);
        ZV_QUEUE_GetEvent(queue, 0, &ev);
    }
    ASSERT_EQ(queue->GetQueuedEventCount(), 1);
    Receive(Options("later", "SIP/2.0/UDP 192.0.2.7:5999;branch=z9hG4bKd"));
    ASSERT_EQ(ZV_QUEUE_GetEvent(queue, 0, &ev), 0);
    EXPECT_EQ(ev.kind, ZV_EVENT_SIP_ERROR_NO_RESPONSE_FROM_REMOTE);
    EXPECT_EQ(ev.conn_id, 9u);
    EXPECT_EQ(ev.msg, nullptr);
    EXPECT_TRUE(EventMessage()->IsInvite());
    ASSERT_EQ(ZV_QUEUE_GetEvent(queue, 0, &ev), 0);
    EXPECT_EQ(ev.kind, ZV_EVENT_SIP_MESSAGE_REQUEST);
    EXPECT_STREQ(EventMessage()->GetIEValue(ZV_IE_SIP_CALLID), "later");
}

// A challenge to a request that carried credentials of a nonce.
struct ChallengeCase {
    const char* method;
    int status;
    const char* nonce;  // of the challenge; the request answered "n1"
    uint32_t kind;      // event handed out
    bool ack;           // an ACK goes out for it
    size_t dialogs;     // records left
};

class SipChallenge : public SipProcess, public ::testing::WithParamInterface<ChallengeCase> {};

TEST_P(SipChallenge, SecondChallengeWithTheSameNonceEndsTheAttempt)
{
    const ChallengeCase& c = GetParam();
    const bool proxy = c.status == 407;
    auto req = Request(c.method);
    req->AddIE(proxy ? ZV_IE_SIP_PROXY_AUTH_RESP_TYPE : ZV_IE_SIP_WWW_AUTH_RESP_TYPE, 0, "Digest");
    req->AddIE(proxy ? ZV_IE_SIP_PROXY_AUTH_RESP_USERNAME : ZV_IE_SIP_WWW_AUTH_RESP_USERNAME, 0, "alice");
    req->AddIE(proxy ? ZV_IE_SIP_PROXY_AUTH_RESP_REALM : ZV_IE_SIP_WWW_AUTH_RESP_REALM, 0, "r");
    req->AddIE(proxy ? ZV_IE_SIP_PROXY_AUTH_RESP_NONCE : ZV_IE_SIP_WWW_AUTH_RESP_NONCE, 0, "n1");
    req->AddIE(proxy ? ZV_IE_SIP_PROXY_AUTH_RESP_PASSWORD : ZV_IE_SIP_WWW_AUTH_RESP_PASSWORD, 0, "secret");
    ASSERT_EQ(ZV_SIP_SendMessage(stack, req.get(), nullptr, 0, 5), 0);
    Sent();

    auto challenge = std::make_unique<sip_msg>();
    challenge->AddIE(ZV_IE_SIP_RESPONSE_LINE_STATUS_CODE, 0, std::to_string(c.status).c_str());
    challenge->AddIE(ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING, 0, "Unauthorized");
    ASSERT_EQ(sip_FillResponseHeaders(req.get(), challenge.get(), nullptr), 0);
    challenge->AddIE(ZV_IE_SIP_TO_TAG, 0, "t9");
    for (uint32_t t : {ZV_IE_SIP_FROM_TAG, ZV_IE_SIP_CALLID, ZV_IE_SIP_CSEQ_NUMBER, ZV_IE_SIP_CSEQ_METHOD})
        challenge->CopyIEFrom(*req, t, 0);
    challenge->AddIE(proxy ? ZV_IE_SIP_PROXY_AUTH_REQ_TYPE : ZV_IE_SIP_WWW_AUTH_REQ_TYPE, 0, "Digest");
    challenge->AddIE(proxy ? ZV_IE_SIP_PROXY_AUTH_REQ_REALM : ZV_IE_SIP_WWW_AUTH_REQ_REALM, 0, "r");
    challenge->AddIE(proxy ? ZV_IE_SIP_PROXY_AUTH_REQ_NONCE : ZV_IE_SIP_WWW_AUTH_REQ_NONCE, 0, c.nonce);
    ZVAPI::CString text;
    ASSERT_EQ(challenge->Encode(text), 0);
    Receive(text.c_str());

    ZVSIPEvent ev;
    ASSERT_EQ(ZV_QUEUE_GetEvent(queue, 0, &ev), 0);
    EXPECT_EQ(ev.kind, c.kind);
    EXPECT_EQ(ev.code, (uint32_t)c.status);
    EXPECT_EQ(ev.conn_id, 5u);
    EXPECT_EQ(EventMessage()->GetStatusCode(), c.status);
    std::vector<std::string> sent = Sent();
    EXPECT_EQ(sent.size(), c.ack ? 1u : 0u);
    if (c.ack && !sent.empty()) {
        EXPECT_EQ(sent[0].rfind("ACK sip:bob@192.0.2.7:5999 SIP/2.0\r\n", 0), 0u) << sent[0];
        EXPECT_NE(sent[0].find(";tag=t9"), std::string::npos) << sent[0];
        EXPECT_NE(sent[0].find(" ACK\r\n"), std::string::npos) << sent[0];
    }
    EXPECT_EQ(stack->GetDialogs().GetCount(), c.dialogs);
    if (c.ack) {
        // The challenge repeated gets the same ACK and no second event.
        Receive(text.c_str());
        EXPECT_EQ(ZV_QUEUE_GetEvent(queue, 0, &ev), -1);
        EXPECT_EQ(Sent().size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Nonces, SipChallenge,
    ::testing::Values(
        ChallengeCase{"REGISTER", 401, "n1", ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_INVALID_MESSAGE, false, 0},
        ChallengeCase{"INVITE", 407, "n1", ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_INVALID_MESSAGE, true, 0},
        ChallengeCase{"INVITE", 401, "n1", ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_INVALID_MESSAGE, true, 0},
        // A new nonce (stale credentials) is a challenge to answer.
        ChallengeCase{"REGISTER", 401, "n2", ZV_EVENT_SIP_MESSAGE_RESPONSE, false, 0},
        ChallengeCase{"INVITE", 407, "n2", ZV_EVENT_SIP_MESSAGE_RESPONSE, false, 1}));

}  // namespace
