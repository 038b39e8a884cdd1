// Two stack instances on loopback for the transport and dialog tests: each pulls its received
// datagrams through the parser and the dialog table the way the stack's event pump does, and
// keeps the events the application would see. Time moves with the tick offset.
#pragma once
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVSIPDialogTable.h"
#include "ZVSIPEvent.h"
#include "ZVSIPGroup.h"
#include "ZVSIPMessage.h"
#include "ZVSIPMessageUtil.h"
#include "ZVMemory.h"
#include "ZVSIPBufferPool.h"
#include "zvtick.h"

struct TestEvent {
    uint32_t kind = 0;
    uint32_t code = 0;
    uint32_t conn_id = 0;
    std::shared_ptr<sip_msg> msg;
};

class TestStack {
public:
    explicit TestStack(uint32_t transport = ZV_SIP_TRANSPORT_UDP)
    {
        EXPECT_EQ(ZV_SIP_Open(&stack), 0);
        zv_sip_transport_cfg cfg;
        ZV_SIP_GetConfig(stack, &cfg);
        snprintf(cfg.local_address, sizeof(cfg.local_address), "127.0.0.1");
        cfg.local_port = 0;
        cfg.transport = transport;
        ZV_SIP_SetConfig(stack, &cfg);
        EXPECT_EQ(ZV_SIP_Start(stack), 0);
        port = stack->GetBoundPort();
        EXPECT_NE(port, 0);
    }
    ~TestStack() { ZV_SIP_Close(stack); }
    TestStack(const TestStack&) = delete;
    TestStack& operator=(const TestStack&) = delete;

    // Parses every received record and hands what the dialogs accept to the event list.
    void Pump()
    {
        sip_cmd cmd;
        while (stack->PopIncoming(&cmd)) {
            const char* p = cmd.buffer;
            const char* end = cmd.buffer + cmd.length;
            while (p < end) {
                sip_msg m;
                ZVSIPEvent ev;
                const char* next = m.Parse(p, &ev, ZV_SIP_FRAMING_DATAGRAM);
                p = next > p ? next : end;
                if (ev.kind != ZV_EVENT_SIP_MESSAGE_REQUEST && ev.kind != ZV_EVENT_SIP_MESSAGE_RESPONSE)
                    continue;
                m.SetAddresses(cmd.src_ip, cmd.src_port, cmd.dst_ip, cmd.dst_port);
                if (m.IsRequest() && strcmp(m.GetIEValue(ZV_IE_SIP_VIA_PARAM, 0), "rport") == 0) {
                    char text[64];
                    snprintf(text, sizeof(text), "rport=%d", cmd.src_port);
                    m.PutIE(ZV_IE_SIP_VIA_PARAM, 0, text);
                    m.PutIE(ZV_IE_SIP_VIA_RECEIVED, 0, "received=127.0.0.1");
                }
                received++;
                uint32_t conn = 0;
                if (!stack->GetDialogs().SaveDialog(&m, &conn))
                    continue;
                TestEvent e;
                e.kind = ev.kind;
                e.code = ev.code;
                e.conn_id = conn;
                e.msg = std::make_shared<sip_msg>();
                e.msg->Copy(m);
                events.push_back(e);
            }
            ZVSIPBufferFree(cmd.buffer);
        }
    }

    // Runs the dialog check and keeps its events.
    void Check()
    {
        std::vector<ZVSIPEvent> out;
        stack->GetDialogs().CheckDialogs(out);
        for (ZVSIPEvent& ev : out) {
            TestEvent e;
            e.kind = ev.kind;
            e.code = ev.code;
            e.conn_id = ev.conn_id;
            e.msg.reset(ev.msg);
            events.push_back(e);
        }
    }

    // Events of a kind whose message is a request of method (or a response of status).
    int Count(uint32_t kind, int methodOrStatus = 0) const
    {
        int n = 0;
        for (const TestEvent& e : events)
            if (e.kind == kind && (methodOrStatus == 0 || (e.msg && (e.msg->GetMethod() == methodOrStatus ||
                                                                      e.msg->GetStatusCode() == methodOrStatus))))
                n++;
        return n;
    }
    // The last event of a kind and method or status.
    const TestEvent* Last(uint32_t kind, int methodOrStatus = 0) const
    {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->kind == kind && (methodOrStatus == 0 || (it->msg && (it->msg->GetMethod() == methodOrStatus ||
                                                                         it->msg->GetStatusCode() == methodOrStatus))))
                return &*it;
        return nullptr;
    }

    std::string Uri(const char* user) const { return "sip:" + std::string(user) + "@127.0.0.1:" + std::to_string(port); }
    std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }

    sip_group* stack = nullptr;
    uint16_t port = 0;
    int received = 0;
    std::vector<TestEvent> events;
};

// Polls both stacks until cond holds; generous, for loaded machines.
template <class Cond>
bool PumpUntil(TestStack& a, TestStack& b, Cond cond, int ms = 10000)
{
    const uint64_t start = ZVMonotonicMs();
    for (;;) {
        a.Pump();
        b.Pump();
        if (cond())
            return true;
        if (ZVMonotonicMs() - start > (uint64_t)ms)
            return false;
        ZVSleep(1);
    }
}

// Lets datagrams in flight arrive (both stacks pumped for a moment).
inline void Settle(TestStack& a, TestStack& b, int ms = 150)
{
    const uint64_t start = ZVMonotonicMs();
    while (ZVMonotonicMs() - start < (uint64_t)ms) {
        a.Pump();
        b.Pump();
        ZVSleep(2);
    }
}

// A request from one stack to another, as call control would build it.
inline std::unique_ptr<sip_msg> MakeRequest(const char* method, const TestStack& from, const TestStack& to)
{
    auto m = std::make_unique<sip_msg>();
    m->AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, method);
    m->AddIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, to.Uri("bob").c_str());
    m->AddIE(ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
    m->AddIE(ZV_IE_SIP_VIA_PROTOCOL, 0, "SIP/2.0/UDP");
    m->AddIE(ZV_IE_SIP_VIA_ADDRESS, 0, from.Addr().c_str());
    m->AddIE(ZV_IE_SIP_VIA_PARAM, 0, "rport");
    m->AddIE(ZV_IE_SIP_TO, 0, ("<" + to.Uri("bob") + ">").c_str());
    m->AddIE(ZV_IE_SIP_FROM, 0, ("<" + from.Uri("alice") + ">").c_str());
    m->AddIE(ZV_IE_SIP_CONTACT, 0, ("<" + from.Uri("alice") + ">").c_str());
    m->AddIE(ZV_IE_SIP_MAX_FORWARDS, 0, "70");
    return m;
}

// A request outside any dialog from a test stack to a target URI (a server under test): request
// line, Via, To, From and Max-Forwards, nothing else.
inline std::unique_ptr<sip_msg> MakeRequestTo(const char* method, const TestStack& from, const std::string& target,
                                              const char* user)
{
    auto m = std::make_unique<sip_msg>();
    m->AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, method);
    m->AddIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, target.c_str());
    m->AddIE(ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
    m->AddIE(ZV_IE_SIP_VIA_PROTOCOL, 0, "SIP/2.0/UDP");
    m->AddIE(ZV_IE_SIP_VIA_ADDRESS, 0, from.Addr().c_str());
    m->AddIE(ZV_IE_SIP_TO, 0, ("<" + target + ">").c_str());
    m->AddIE(ZV_IE_SIP_FROM, 0, ("<" + from.Uri(user) + ">").c_str());
    m->AddIE(ZV_IE_SIP_MAX_FORWARDS, 0, "70");
    return m;
}

// A response to a request, as the builders make it: no Call-ID tag or CSeq of its own.
inline std::unique_ptr<sip_msg> MakeResponse(const sip_msg& request, const char* code, const char* reason,
                                             const char* contact = nullptr)
{
    auto m = std::make_unique<sip_msg>();
    m->AddIE(ZV_IE_SIP_RESPONSE_LINE_STATUS_CODE, 0, code);
    m->AddIE(ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING, 0, reason);
    sip_FillResponseHeaders(&request, m.get(), nullptr);
    if (contact)
        m->AddIE(ZV_IE_SIP_CONTACT, 0, contact);
    return m;
}

// The ACK as the builder makes it from the INVITE that was answered.
inline std::unique_ptr<sip_msg> MakeAck(const sip_msg& invite)
{
    auto m = std::make_unique<sip_msg>();
    m->AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "ACK");
    m->CopyIEFrom(invite, ZV_IE_SIP_REQUEST_LINE_URI, 0);
    m->CopyIEFrom(invite, ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0);
    m->CopyIEFrom(invite, ZV_IE_SIP_FROM, 0);
    m->CopyIEFrom(invite, ZV_IE_SIP_TO, 0);
    m->CopyViaSet(invite);
    m->CopyIEFrom(invite, ZV_IE_SIP_MAX_FORWARDS, 0);
    return m;
}

// Drops outgoing datagrams whose text begins with a given start (a method or "SIP/2.0 200"),
// as many times as asked.
struct DropRule {
    std::string start;
    std::atomic<int> left{0};
    std::atomic<int> dropped{0};
};

inline bool DropByStart(void* user, const char* data, uint32_t length, uint32_t, uint16_t)
{
    DropRule* rule = static_cast<DropRule*>(user);
    if (rule->left.load() <= 0 || length < rule->start.size() || strncmp(data, rule->start.c_str(), rule->start.size()) != 0)
        return false;
    rule->left.fetch_sub(1);
    rule->dropped.fetch_add(1);
    return true;
}

// Tick offset back to 0 after each test.
class StackClockTest : public ::testing::Test {
protected:
    void TearDown() override { ZVSetTickOffset(0); }
};
