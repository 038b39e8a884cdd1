// The SIP event handler at work: a SIP server started on loopback with real boards, spans and
// channels, whose call controls (type 261 of a test factory) record each slot the handler calls,
// with the sub-state of the moment and whether the channel mutex was held; a handler (type 6) that
// keeps the events it processed; and a second stack playing the peer.
#pragma once
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ZVCallState.h"
#include "ZVChannel.h"
#include "ZVConfig.h"
#include "ZVEventLines.h"
#include "ZVObjectFactory.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPEvent.h"
#include "ZVSIPEventHandler.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "ZVSIPObjectFactory.h"
#include "ZVSIPServer.h"
#include "sip_stack_test_util.h"
#include "zvtick.h"

namespace sipevent_test {

inline void SetKey(const char* key, const std::string& value) { CZVCfgInterface::SetString(key, value.c_str()); }

struct SlotCall {
    std::string name;
    bool locked;   // the channel mutex was held (by the caller) when the slot ran
    int subState;  // at the call
    int callId;    // at the call
};

// A call control that records the slots the event handler calls. Slots that answer or end the call
// run the real code as well; the ones later flows fill are only recorded.
class RecordingCC : public CZVSIPAPICC {
public:
    void OnTrying() override { Record("OnTrying"); }
    void OnRinging() override { Record("OnRinging"); }
    void OnSessionProgress() override { Record("OnSessionProgress"); }
    void OnAnswered() override { Record("OnAnswered"); }
    int OnOffered(const char* caller, const char* callee) override
    {
        Record("OnOffered");
        Inner inner(this);
        return CZVSIPAPICC::OnOffered(caller, callee);
    }
    void AutoAnswer() override
    {
        Record("AutoAnswer");
        Inner inner(this);
        CZVSIPAPICC::AutoAnswer();
    }
    void OnConnAck() override
    {
        Record("OnConnAck");
        Inner inner(this);
        CZVSIPAPICC::OnConnAck();
    }
    void OnRemoteDisconnected() override
    {
        Record("OnRemoteDisconnected");
        Inner inner(this);
        CZVSIPAPICC::OnRemoteDisconnected();
    }
    void ReleaseCall() override
    {
        Record("ReleaseCall");
        Inner inner(this);
        CZVSIPAPICC::ReleaseCall();
    }
    int Disconnect() override
    {
        Record("Disconnect");
        Inner inner(this);
        return CZVSIPAPICC::Disconnect();
    }
    void ResetCallInfo() override
    {
        Record("Reset");
        Inner inner(this);
        CZVSIPAPICC::ResetCallInfo();
    }
    void OnFinalReplyAcked() override
    {
        Record("OnFinalReplyAcked");
        Inner inner(this);
        CZVSIPAPICC::OnFinalReplyAcked();
    }
    int SendSIPAck() override
    {
        Record("SendSIPAck");
        Inner inner(this);
        return CZVSIPAPICC::SendSIPAck();
    }
    int SendByeAfterAck() override
    {
        Record("SendByeAfterAck");
        Inner inner(this);
        return CZVSIPAPICC::SendByeAfterAck();
    }
    int ApplyAckSDP() override
    {
        Record("ApplyAckSDP");
        if (!realAckSDP.load())
            return 1;
        Inner inner(this);
        return CZVSIPAPICC::ApplyAckSDP();
    }
    int ApplyAnswerSDP() override
    {
        Record("ApplyAnswerSDP");
        if (!realHold.load())
            return 1;
        Inner inner(this);
        return CZVSIPAPICC::ApplyAnswerSDP();
    }
    int OnReInvite() override
    {
        Record("OnReInvite");
        if (!realHold.load())
            return 1;
        Inner inner(this);
        return CZVSIPAPICC::OnReInvite();
    }
    int OnRefer() override { return Record("OnRefer"), 1; }
    int OnReferNotify() override { return Record("OnReferNotify"), 1; }
    int OnInfoDTMF() override { return Record("OnInfoDTMF"), 1; }
    int CompleteTransfer() override { return Record("CompleteTransfer"), 0; }
    int Hold() override
    {
        Record("Hold");
        if (!realHold.load())
            return 1;
        Inner inner(this);
        return CZVSIPAPICC::Hold();
    }
    int On3xxResponse(ZVSIPAPI::CZVSIPGroup*, const ZVSIPEvent&) override { return Record("On3xxResponse"), 0; }
    int AnswerDigestChallenge(ZVSIPAPI::CZVSIPGroup*) override
    {
        Record("AnswerDigestChallenge");
        return answerChallenge.load();
    }
    int RemakeCall() override { return Record("RemakeCall"), 1; }
    int ResentByeWithCredit(ZVSIPAPI::CZVSIPGroup*) override { return Record("ResentByeWithCredit"), 1; }
    int SendSIPRefer(ZVSIPAPI::CZVSIPGroup*, const char*, int) override { return Record("SendSIPRefer"), 1; }
    int SendSIPNotify(ZVSIPAPI::CZVSIPGroup*, const char* event, const char* state, const char*, const char* code,
                      const char*) override
    {
        Record(std::string("SendSIPNotify(") + event + "," + state + "," + code + ")");
        return 1;
    }
    void ReportHolding(int status) override
    {
        Record("ReportHolding(" + std::to_string(status) + ")");
        CZVSIPAPICC::ReportHolding(status);
    }
    int IsAutoTransfer() override { return autoTransfer.load(); }

    // The slots called since the last Clear, by name ("Name" or "Name!" when the channel mutex was
    // not held).
    std::vector<std::string> Names()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (const SlotCall& c : m_calls)
            out.push_back(c.locked ? c.name : c.name + "!");
        return out;
    }
    std::vector<SlotCall> Calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
    }

    std::atomic<int> answerChallenge{1};
    std::atomic<int> autoTransfer{0};
    // The ACK's answer to our offer is read by the real slot (tests of the incoming call).
    std::atomic<bool> realAckSDP{false};
    // Hold, the answer to our re-INVITE and the peer's re-INVITE run the real slots.
    std::atomic<bool> realHold{false};
    // Records only the slots called from outside, not those the real code calls in turn.
    std::atomic<bool> recording{true};

private:
    class Inner {
    public:
        explicit Inner(RecordingCC* cc) : m_cc(cc) { m_cc->m_depth++; }
        ~Inner() { m_cc->m_depth--; }

    private:
        RecordingCC* m_cc;
    };

    void Record(const std::string& name)
    {
        if (m_depth > 0 || !recording.load())
            return;
        // The mutex is re-entrant for its owner: whether it is held shows from another thread.
        ZVAPI::CMutex* mutex = GetChannelMutex();
        bool free = false;
        std::thread probe([&] {
            free = mutex->Lock(0);
            if (free)
                mutex->Unlock();
        });
        probe.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back({name, !free, GetSubState(), GetCallID()});
    }

    std::mutex m_mutex;
    std::vector<SlotCall> m_calls;
    thread_local static int m_depth;
};

inline thread_local int RecordingCC::m_depth = 0;

struct HandledEvent {
    uint32_t kind;
    uint32_t code;
    uint32_t connId;
};

// The real handler, keeping each event it processed.
class CountingHandler : public ZVSIPAPI::CZVSIPEventHandler {
public:
    int ProcessSIPEvent(ZVSIPAPI::CZVSIPGroup* group, const ZVSIPEvent& event) override
    {
        const int r = ZVSIPAPI::CZVSIPEventHandler::ProcessSIPEvent(group, event);
        std::lock_guard<std::mutex> lock(Mutex());
        Events().push_back({event.kind, event.code, event.conn_id});
        return r;
    }
    static std::mutex& Mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<HandledEvent>& Events()
    {
        static std::vector<HandledEvent> e;
        return e;
    }
    static size_t Count()
    {
        std::lock_guard<std::mutex> lock(Mutex());
        return Events().size();
    }
    static bool Seen(size_t from, uint32_t kind, uint32_t code, uint32_t connId)
    {
        std::lock_guard<std::mutex> lock(Mutex());
        for (size_t i = from; i < Events().size(); i++) {
            const HandledEvent& e = Events()[i];
            if (e.kind == kind && (code == 0 || e.code == code) && (connId == 0 || e.connId == connId))
                return true;
        }
        return false;
    }
};

inline void* CreateForTest(int type)
{
    if (type == ZV_OBJ_SIP_CALLCONTROL)
        return static_cast<CZVCallControl*>(new RecordingCC());
    if (type == ZV_OBJ_EVENTHANDLER)
        return static_cast<ZVAPI::CZVEventHandler*>(new CountingHandler());
    return CreateObjectByType(type);
}

// Lines of the event interface (Idle, NotifySMS, ...).
struct EventLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    static void Receive(void* context, int, const char* line)
    {
        auto* self = static_cast<EventLines*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.push_back(line);
    }
    std::string Last(const char* prefix)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->rfind(prefix, 0) == 0)
                return *it;
        return "";
    }
};

// The settings of a server on the loopback at a port of the system's choosing, without
// registrations, keep-alives or a switch group; and the handlers' record of events emptied.
inline void PrepareLoopbackServer()
{
    SetKey("zvsrv.set.process.priority", "0");
    SetKey("zvsrv.sip.ip.address", "127.0.0.1");
    SetKey("zvsrv.sip.ip.port", "0");
    SetKey("zvsrv.sip.public.ip.in.rtp", "127.0.0.1");
    SetKey("zvsrv.sip.keep.alive.msg", "0");
    SetKey("zvsrv.sip.reg.client.num", "0");
    SetKey("zvsrv.sip.udp.switch.group", "0");
    std::lock_guard<std::mutex> lock(CountingHandler::Mutex());
    CountingHandler::Events().clear();
}

class EventFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        PrepareLoopbackServer();
        SetKey("zvsrv.sip.server.model", "1");
        ZVBindObjectMaker(CreateForTest, DestroyObjectByType);
        ZVSetObjectFactory(&m_record);
        ZVSetNetCmdServer("127.0.0.1", 0, 0);
        ZV_EVT_SetReceiver(&EventLines::Receive, &lines);
        server = new ZVSIPAPI::CZVSIPServer();
        ASSERT_TRUE(server->Init());
        ASSERT_TRUE(server->StartAll());
        ASSERT_EQ(server->GetChannelCount(), 2);
        group = server->GetGroup();
        for (int i = 0; i < 2; i++) {
            cc[i] = dynamic_cast<RecordingCC*>(server->GetChannelByIndex(i)->GetCallControl());
            ASSERT_NE(cc[i], nullptr);
        }
    }

    void TearDown() override
    {
        if (server) {
            server->StopAll();
            server->DestroyAll();
            delete server;
            server = nullptr;
        }
        ZV_EVT_ClearReceiver(&EventLines::Receive, &lines);
        ZVClearNetCmdServer();
        CZVSIPAPICC::ClearAbandoned();
        ZVSetObjectFactory(nullptr);
        ZVBindObjectMaker(nullptr, nullptr);
        ZVSetTickOffset(0);
    }

    std::string OurUri(const char* user) const
    {
        return "sip:" + std::string(user) + "@127.0.0.1:" + std::to_string(server->GetSIPPort());
    }

    // Pumps the peer until the handler has processed an event of the kind (and status or method
    // code, and connection id, when not 0) after the mark.
    bool WaitHandled(size_t mark, uint32_t kind, uint32_t code = 0, uint32_t connId = 0, int ms = 10000)
    {
        const uint64_t start = ZVMonotonicMs();
        while (ZVMonotonicMs() - start < (uint64_t)ms) {
            peer.Pump();
            if (CountingHandler::Seen(mark, kind, code, connId))
                return true;
            ZVSleep(2);
        }
        return false;
    }
    // Pumps the peer until it received a response of status (or request of method) after the mark.
    bool PeerGets(size_t mark, uint32_t kind, int methodOrStatus, int ms = 10000)
    {
        const uint64_t start = ZVMonotonicMs();
        while (ZVMonotonicMs() - start < (uint64_t)ms) {
            peer.Pump();
            for (size_t i = mark; i < peer.events.size(); i++) {
                const TestEvent& e = peer.events[i];
                if (e.kind == kind && e.msg &&
                    (kind == ZV_EVENT_SIP_MESSAGE_REQUEST ? e.msg->GetMethod() : e.msg->GetStatusCode()) ==
                        methodOrStatus)
                    return true;
            }
            ZVSleep(2);
        }
        return false;
    }
    // What the peer received after the mark, as "METHOD" or "status" texts in order.
    std::vector<std::string> PeerSaw(size_t mark)
    {
        std::vector<std::string> out;
        for (size_t i = mark; i < peer.events.size(); i++) {
            const TestEvent& e = peer.events[i];
            if (!e.msg)
                continue;
            if (e.kind == ZV_EVENT_SIP_MESSAGE_REQUEST)
                out.push_back(e.msg->GetIEValue(ZV_IE_SIP_REQUEST_LINE_METHOD));
            else if (e.kind == ZV_EVENT_SIP_MESSAGE_RESPONSE)
                out.push_back(std::to_string(e.msg->GetStatusCode()));
        }
        return out;
    }
    const TestEvent* PeerLast(uint32_t kind, int methodOrStatus, size_t mark)
    {
        for (size_t i = peer.events.size(); i > mark; i--) {
            const TestEvent& e = peer.events[i - 1];
            if (e.kind == kind && e.msg &&
                (kind == ZV_EVENT_SIP_MESSAGE_REQUEST ? e.msg->GetMethod() : e.msg->GetStatusCode()) == methodOrStatus)
                return &e;
        }
        return nullptr;
    }

    // Our call on channel 0 sends a request of method to the peer, in sub-state with call status;
    // the peer's copy of it. The call's connection id is a new one.
    TestEvent PlaceRequest(const char* method, int subState, int status = ZV_CALL_DIALING)
    {
        RecordingCC* c = cc[0];
        TestEvent seen;
        uint32_t connId = 0;
        EXPECT_EQ(group->NextConnectionId(&connId), 0);
        const size_t mark = peer.events.size();
        {
            ZVAPI::CMutexLock lock(c->GetChannelMutex());
            c->recording = false;
            c->ResetCallInfo();
            c->SetCallID((int)connId);
            c->SetOutgoing(1);
            const std::string from = "<" + OurUri("alice") + ">";
            const std::string to = "<" + peer.Uri("bob") + ">";
            c->SetDialogParties(from.c_str(), to.c_str());
            c->SetRemoteSIP("127.0.0.1", peer.port);
            EXPECT_EQ(c->SendSIPRequest(method, from.c_str(), to.c_str(), peer.Uri("bob").c_str(), c->GetOwnContact(),
                                        0, 0, "127.0.0.1", peer.port),
                      0);
            c->SetCallStatus(status);
            c->SetSubState(subState);
            c->recording = true;
            c->Clear();
        }
        const int code = (int)(sip_MethodCode(method) >> 24);
        EXPECT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_REQUEST, code)) << method;
        if (const TestEvent* e = PeerLast(ZV_EVENT_SIP_MESSAGE_REQUEST, code, mark))
            seen = *e;
        return seen;
    }

    // The peer answers a request of ours; true when the handler processed the answer. raw: the
    // text goes out as written, past the peer's transaction (which would rebuild the Via).
    bool PeerAnswers(const TestEvent& request, int status, const char* reason,
                     const std::function<void(sip_msg*)>& more = nullptr, bool raw = false)
    {
        if (!request.msg)
            return false;
        auto r = MakeResponse(*request.msg, std::to_string(status).c_str(), reason);
        r->PutIE(ZV_IE_SIP_CALLID, 0, request.msg->GetIEValue(ZV_IE_SIP_CALLID));
        r->PutIE(ZV_IE_SIP_CSEQ_NUMBER, 0, request.msg->GetIEValue(ZV_IE_SIP_CSEQ_NUMBER));
        r->PutIE(ZV_IE_SIP_CSEQ_METHOD, 0, request.msg->GetIEValue(ZV_IE_SIP_CSEQ_METHOD));
        r->PutIE(ZV_IE_SIP_FROM_TAG, 0, request.msg->GetIEValue(ZV_IE_SIP_FROM_TAG));
        if (status > 100)
            r->PutIE(ZV_IE_SIP_TO_TAG, 0, "peer-tag");
        r->PutIE(ZV_IE_SIP_CONTACT, 0, ("<" + peer.Uri("bob") + ">").c_str());
        if (more)
            more(r.get());
        const size_t mark = CountingHandler::Count();
        if (raw) {
            ZVAPI::CString text;
            if (r->Encode(text) != 0 ||
                ZV_SIP_SendText(peer.stack, text.c_str(), (uint32_t)text.GetLength(), "127.0.0.1",
                                server->GetSIPPort()) != 0)
                return false;
        } else if (ZV_SIP_SendMessage(peer.stack, r.get(), nullptr, 0, request.conn_id) != 0) {
            return false;
        }
        return WaitHandled(mark, ZV_EVENT_SIP_MESSAGE_RESPONSE, (uint32_t)status);
    }

    // The peer sends a request of its own (method, with the headers more adds) on its connection
    // id (a new one when 0); the connection id our stack gave it, 0 when it was not handled.
    uint32_t PeerSends(const char* method, uint32_t peerConnId = 0,
                       const std::function<void(sip_msg*)>& more = nullptr)
    {
        auto m = std::make_unique<sip_msg>();
        m->AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, method);
        m->AddIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, OurUri("x").c_str());
        m->AddIE(ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
        m->AddIE(ZV_IE_SIP_VIA_PROTOCOL, 0, "SIP/2.0/UDP");
        m->AddIE(ZV_IE_SIP_VIA_ADDRESS, 0, peer.Addr().c_str());
        m->AddIE(ZV_IE_SIP_VIA_PARAM, 0, "rport");
        m->AddIE(ZV_IE_SIP_TO, 0, ("<" + OurUri("x") + ">").c_str());
        m->AddIE(ZV_IE_SIP_FROM, 0, ("<" + peer.Uri("ivan") + ">").c_str());
        m->AddIE(ZV_IE_SIP_CONTACT, 0, ("<" + peer.Uri("ivan") + ">").c_str());
        m->AddIE(ZV_IE_SIP_MAX_FORWARDS, 0, "70");
        if (more)
            more(m.get());
        const size_t mark = CountingHandler::Count();
        const uint32_t id = peerConnId ? peerConnId : peer.stack->NextConnectionId();
        if (ZV_SIP_SendMessage(peer.stack, m.get(), nullptr, 0, id) != 0)
            return 0;
        lastPeerRequest = std::make_shared<sip_msg>();
        lastPeerRequest->Copy(*m);
        lastPeerConnId = id;
        const uint32_t code = sip_MethodCode(method);
        if (!WaitHandled(mark, ZV_EVENT_SIP_MESSAGE_REQUEST, code))
            return 0;
        std::lock_guard<std::mutex> lock(CountingHandler::Mutex());
        for (size_t i = CountingHandler::Events().size(); i > mark; i--)
            if (CountingHandler::Events()[i - 1].code == code)
                return CountingHandler::Events()[i - 1].connId;
        return 0;
    }

    // An incoming call from the peer offered on channel 0 (which rings: sub-state 2).
    uint32_t Offer()
    {
        const size_t mark = peer.events.size();
        uint32_t id = PeerSends("INVITE");
        EXPECT_NE(id, 0u);
        invite = lastPeerRequest;
        inviteConnId = lastPeerConnId;
        EXPECT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_RESPONSE, 180));
        EXPECT_EQ(cc[0]->GetCallID(), (int)id);
        return id;
    }

    // The offered call answered by us with code (200 or a final error) and the peer's ACK handled
    // in sub-state; the call's connection id.
    uint32_t AnswerAndAck(uint32_t id, const char* code, int subState)
    {
        RecordingCC* c = cc[0];
        const size_t mark = peer.events.size();
        {
            ZVAPI::CMutexLock lock(c->GetChannelMutex());
            EXPECT_EQ(group->SIP_SendResponse(c->GetInvite(), id, code, code[0] == '2' ? "OK" : "Busy Here"), 1);
            c->SetSubState(subState);
            c->Clear();
        }
        EXPECT_TRUE(PeerGets(mark, ZV_EVENT_SIP_MESSAGE_RESPONSE, atoi(code)));
        const TestEvent* answer = PeerLast(ZV_EVENT_SIP_MESSAGE_RESPONSE, atoi(code), mark);
        if (!answer)
            return 0;
        auto ack = MakeAck(*invite);
        ack->PutIE(ZV_IE_SIP_TO_TAG, 0, answer->msg->GetIEValue(ZV_IE_SIP_TO_TAG));
        const size_t handled = CountingHandler::Count();
        EXPECT_EQ(ZV_SIP_SendMessage(peer.stack, ack.get(), nullptr, 0, inviteConnId), 0);
        EXPECT_TRUE(WaitHandled(handled, ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_CODE_ACK, id));
        return id;
    }

    // Sets the call of channel 0 to a sub-state (and status) and forgets what it recorded.
    void SetSubState(int subState, int status = -1)
    {
        ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
        cc[0]->recording = false;
        cc[0]->SetSubState(subState);
        if (status >= 0)
            cc[0]->SetCallStatus(status);
        cc[0]->recording = true;
        cc[0]->Clear();
    }

    ZVSIPAPI::CZVSIPServer* server = nullptr;
    ZVSIPAPI::CZVSIPGroup* group = nullptr;
    RecordingCC* cc[2] = {};
    TestStack peer;
    EventLines lines;
    std::shared_ptr<sip_msg> invite;
    uint32_t inviteConnId = 0;
    std::shared_ptr<sip_msg> lastPeerRequest;
    uint32_t lastPeerConnId = 0;

private:
    ZVObjectFactory m_record{ZVCreateObject, ZVDestroyObject};
};

}  // namespace sipevent_test
