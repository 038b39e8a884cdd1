// The event pump and dispatch: at most 1001 events a pass with 1500 queued, the kinds that are
// only logged or ignored, an exception inside a handler; and, under ThreadSanitizer, events of a
// call's old connection id racing a thread that ends calls and starts new ones on the channel.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZVSIPGroup.h"
#include "sipevent_fixture.h"

using namespace sipevent_test;

namespace {

class SIPEventPump : public ::testing::Test {
protected:
    void SetUp() override
    {
        PrepareLoopbackServer();
        ZVBindObjectMaker(CreateObjectByType, DestroyObjectByType);
        ZVSetObjectFactory(&m_record);
        // The stack open, but no server thread: the test pumps.
        server = new ZVSIPAPI::CZVSIPServer();
        ASSERT_TRUE(server->Init());
        ZVAPI::CMutexLock lock(server->GetServerMutex());
        ASSERT_EQ(server->OpenSIP(), 1);
    }
    void TearDown() override
    {
        if (server) {
            {
                ZVAPI::CMutexLock lock(server->GetServerMutex());
                server->CloseSIP();
            }
            server->DestroyAll();
            delete server;
        }
        ZVSetObjectFactory(nullptr);
        ZVBindObjectMaker(nullptr, nullptr);
    }
    static ZVSIPEvent Event(uint32_t kind, uint32_t code = 0)
    {
        ZVSIPEvent e;
        e.kind = kind;
        e.code = code;
        e.conn_id = 77;
        return e;
    }

    ZVSIPAPI::CZVSIPServer* server = nullptr;
    TestStack peer;

private:
    ZVObjectFactory m_record{ZVCreateObject, ZVDestroyObject};
};

TEST_F(SIPEventPump, OnePassTakesAtMost1001Events)
{
    ZVSIPAPI::CZVSIPGroup* group = server->GetGroup();
    sip_group* stack = group->GetStack();
    const std::string target = "sip:x@127.0.0.1:" + std::to_string(server->GetSIPPort());
    for (int i = 0; i < 1500; i++) {
        auto m = MakeRequestTo("OPTIONS", peer, target, "ivan");
        ASSERT_EQ(ZV_SIP_SendMessage(peer.stack, m.get(), nullptr, 0, peer.stack->NextConnectionId()), 0);
        // In steps, so that the socket's buffer never overflows before our transport reads it.
        if (i % 100 == 99) {
            const uint64_t start = ZVMonotonicMs();
            while (stack->GetIncomingCount() < i + 1 && ZVMonotonicMs() - start < 10000)
                ZVSleep(1);
        }
    }
    ASSERT_EQ(stack->GetIncomingCount(), 1500);
    ASSERT_EQ(stack->GetIncomingDropped(), 0u);
    CountingHandler handler;
    {
        ZVAPI::CMutexLock lock(server->GetServerMutex());
        handler.PollSIPEvents(group);
    }
    EXPECT_EQ(CountingHandler::Count(), 1001u);
    EXPECT_EQ(stack->GetIncomingCount(), 499);
    {
        ZVAPI::CMutexLock lock(server->GetServerMutex());
        handler.PollSIPEvents(group);
    }
    EXPECT_EQ(CountingHandler::Count(), 1500u);
    // Every one was answered: our stack sent 1500 answers. (1500 datagrams at once overflow the
    // peer's socket on a loaded machine, so what the peer counts proves less.)
    const uint64_t start = ZVMonotonicMs();
    while (stack->GetSentCount() < 1500u && ZVMonotonicMs() - start < 30000) {
        peer.Pump();
        ZVSleep(2);
    }
    EXPECT_GE(stack->GetSentCount(), 1500u);
    peer.Pump();
    EXPECT_GT(peer.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200), 0);
}

// Event lines of passes that follow one another closely leave together: the first pass's at once,
// a later pass's when the linger since the last send runs out, or at once when asked to.
TEST_F(SIPEventPump, EventLinesOfSteadyPassesLeaveTogetherWhenDue)
{
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> received;
        std::vector<size_t> sentAt;  // how many lines had come when each send ran
        static void Receive(void* context, int, const char* line)
        {
            auto* self = static_cast<Lines*>(context);
            std::lock_guard<std::mutex> lock(self->mutex);
            self->received.push_back(line);
        }
        static void Send(void* context)
        {
            auto* self = static_cast<Lines*>(context);
            std::lock_guard<std::mutex> lock(self->mutex);
            self->sentAt.push_back(self->received.size());
        }
        std::vector<size_t> Sends()
        {
            std::lock_guard<std::mutex> lock(mutex);
            return sentAt;
        }
    } lines;
    ZV_EVT_SetReceiver(&Lines::Receive, &lines);
    ASSERT_TRUE(ZV_EVT_SetReceiverFlush(&Lines::Receive, &lines, &Lines::Send));
    class Announcing : public ZVSIPAPI::CZVSIPEventHandler {
    public:
        int ProcessSIPEvent_REQUEST_OPTIONS(ZVSIPAPI::CZVSIPGroup* group, const ZVSIPEvent& event) override
        {
            ZV_EVT_Broadcast(0, "Ringing CH 0\n");
            return ZVSIPAPI::CZVSIPEventHandler::ProcessSIPEvent_REQUEST_OPTIONS(group, event);
        }
    } handler;
    handler.SetLinesLingerUs(60000000);
    ZVSIPAPI::CZVSIPGroup* group = server->GetGroup();
    sip_group* stack = group->GetStack();
    const std::string target = "sip:x@127.0.0.1:" + std::to_string(server->GetSIPPort());
    int sent = 0;
    auto pass = [&](int options) {
        for (int i = 0; i < options; i++) {
            auto m = MakeRequestTo("OPTIONS", peer, target, "ivan");
            ASSERT_EQ(ZV_SIP_SendMessage(peer.stack, m.get(), nullptr, 0, peer.stack->NextConnectionId()), 0);
        }
        sent += options;
        const uint64_t start = ZVMonotonicMs();
        while (stack->GetIncomingCount() < options && ZVMonotonicMs() - start < 10000)
            ZVSleep(1);
        ASSERT_EQ(stack->GetIncomingCount(), options);
        ZVAPI::CMutexLock lock(server->GetServerMutex());
        handler.PollSIPEvents(group);
    };

    const uint64_t before = ZVMonotonicUs();
    pass(2);
    EXPECT_EQ(lines.Sends(), (std::vector<size_t>{2}));  // after a quiet spell: at once
    EXPECT_EQ(handler.LinesDueUs(), 0u);
    pass(1);
    pass(0);
    EXPECT_EQ(lines.Sends(), (std::vector<size_t>{2}));
    const uint64_t due = handler.LinesDueUs();
    EXPECT_GE(due, before + 60000000);
    EXPECT_LE(due, ZVMonotonicUs() + 60000000);
    pass(1);  // joins the waiting lines; the time they are due stays
    EXPECT_EQ(handler.LinesDueUs(), due);
    handler.SendDueLines(due - 1, false);
    EXPECT_EQ(lines.Sends(), (std::vector<size_t>{2}));
    handler.SendDueLines(due, false);
    EXPECT_EQ(lines.Sends(), (std::vector<size_t>{2, 4}));
    EXPECT_EQ(handler.LinesDueUs(), 0u);
    // Sent less than the linger ago: the next lines wait again, unless forced (the server's stop).
    pass(1);
    EXPECT_NE(handler.LinesDueUs(), 0u);
    handler.SendDueLines(0, true);
    EXPECT_EQ(lines.Sends(), (std::vector<size_t>{2, 4, 5}));
    // A pass with no lines sends nothing, and one past the due time sends what waits.
    pass(0);
    EXPECT_EQ(lines.Sends().size(), 3u);
    handler.SetLinesLingerUs(300000);
    pass(1);
    // (On a slow machine this pass may come after the linger; its lines then left at once.)
    if (const uint64_t due2 = handler.LinesDueUs()) {
        EXPECT_EQ(lines.Sends().size(), 3u);
        while (ZVMonotonicUs() < due2)
            ZVSleep(10);
        pass(0);
    }
    EXPECT_EQ(lines.Sends(), (std::vector<size_t>{2, 4, 5, 6}));
    EXPECT_EQ(sent, 6);
    ZV_EVT_ClearReceiver(&Lines::Receive, &lines);
}

TEST_F(SIPEventPump, KindsOnlyLoggedOrIgnoredChangeNothing)
{
    ZVSIPAPI::CZVSIPEventHandler handler;
    ZVSIPAPI::CZVSIPGroup* group = server->GetGroup();
    EXPECT_EQ(handler.ProcessSIPEvent(group, Event(ZV_EVENT_QUEUE_SHUTDOWN)), 0);
    EXPECT_EQ(handler.ProcessSIPEvent(group, Event(ZV_EVENT_QUEUE_TIMEOUT)), 0);
    EXPECT_EQ(handler.ProcessSIPEvent(group, Event(ZV_EVENT_SIP_EXTERNAL_MESSAGE)), 0);
    EXPECT_EQ(handler.ProcessSIPEvent(group, Event(0x1234)), 0);
    // A method number outside 1 to 12.
    EXPECT_EQ(handler.ProcessSIPEvent(group, Event(ZV_EVENT_SIP_MESSAGE_REQUEST, 13u << 24)), 0);
    // Provisional codes outside the table give their code back and nothing else happens.
    EXPECT_EQ(handler.ProcessSIPEvent(group, Event(ZV_EVENT_SIP_MESSAGE_RESPONSE, 181)), 181);
    EXPECT_EQ(handler.ProcessSIPEvent(group, Event(ZV_EVENT_SIP_MESSAGE_RESPONSE, 182)), 182);
    // Without a stack group nothing is pumped.
    EXPECT_NE(handler.PollSIPEvents(nullptr), 0);
}

TEST_F(SIPEventPump, ExceptionInAHandlerIsCaught)
{
    class Throwing : public ZVSIPAPI::CZVSIPEventHandler {
    public:
        int ProcessSIPEvent_REQUEST_OPTIONS(ZVSIPAPI::CZVSIPGroup*, const ZVSIPEvent&) override
        {
            throw std::runtime_error("handler fault");
        }
    } handler;
    EXPECT_EQ(handler.ProcessSIPEvent(server->GetGroup(), Event(ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_CODE_OPTIONS)),
              0);
}

// A command ends the call on channel 0 and starts another one there (a new connection id) again and
// again, while the peer's INFOs of the old call keep coming: an event of the old call that the
// channel search found just before the switch must not reach the new call.
class SIPEventReuseThreaded : public EventFixture {};

TEST_F(SIPEventReuseThreaded, OldCallsEventsNeverReachTheNextCall)
{
    const uint32_t old = Offer();
    AnswerAndAck(old, "200", ZV_SIPSUB_OK_SENT);
    SetSubState(ZV_SIPSUB_CONNECTED);
    std::atomic<bool> done{false};
    std::atomic<int> switches{0}, overwritten{0};
    std::thread command([&] {
        int next = 0x70000000;
        while (!done.load()) {
            const int fresh = next++;
            {
                ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
                cc[0]->SetCallID(fresh);
                cc[0]->SetSubState(ZV_SIPSUB_CONNECTED);
            }
            std::this_thread::yield();
            {
                ZVAPI::CMutexLock lock(cc[0]->GetChannelMutex());
                if (cc[0]->GetCallID() != fresh)
                    overwritten++;
                cc[0]->SetCallID((int)old);
            }
            switches++;
            std::this_thread::yield();
        }
    });
    const size_t mark = CountingHandler::Count();
    const int kInfos = 200;
    for (int i = 0; i < kInfos; i++) {
        auto m = std::make_unique<sip_msg>();
        m->AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "INFO");
        m->AddIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, OurUri("x").c_str());
        m->AddIE(ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
        m->AddIE(ZV_IE_SIP_VIA_PROTOCOL, 0, "SIP/2.0/UDP");
        m->AddIE(ZV_IE_SIP_VIA_ADDRESS, 0, peer.Addr().c_str());
        m->AddIE(ZV_IE_SIP_VIA_PARAM, 0, "rport");
        m->AddIE(ZV_IE_SIP_FROM, 0, ("<" + peer.Uri("ivan") + ">").c_str());
        m->AddIE(ZV_IE_SIP_TO, 0, ("<" + OurUri("x") + ">").c_str());
        m->AddIE(ZV_IE_SIP_MAX_FORWARDS, 0, "70");
        ASSERT_EQ(ZV_SIP_SendMessage(peer.stack, m.get(), nullptr, 0, inviteConnId), 0);
        peer.Pump();
        if (i % 20 == 19)
            ZVSleep(2);
    }
    const uint64_t start = ZVMonotonicMs();
    size_t handled = 0;
    while (ZVMonotonicMs() - start < 20000) {
        peer.Pump();
        handled = 0;
        {
            std::lock_guard<std::mutex> lock(CountingHandler::Mutex());
            for (size_t i = mark; i < CountingHandler::Events().size(); i++)
                handled += CountingHandler::Events()[i].code == ZV_SIP_CODE_INFO ? 1 : 0;
        }
        if (handled >= (size_t)kInfos)
            break;
        ZVSleep(2);
    }
    done = true;
    command.join();
    EXPECT_EQ(handled, (size_t)kInfos);
    EXPECT_GT(switches.load(), 0);
    EXPECT_EQ(overwritten.load(), 0) << "an old call's event was bound to the new call";
    int dtmf = 0;
    for (const SlotCall& c : cc[0]->Calls()) {
        EXPECT_EQ(c.callId, (int)old) << c.name << " ran on the new call";
        EXPECT_TRUE(c.locked) << c.name;
        dtmf += c.name == "OnInfoDTMF" ? 1 : 0;
    }
    EXPECT_GT(dtmf, 0) << "the old call still got its INFOs while it held the channel";
    // Every INFO was answered, by the call or as one outside any call.
    const uint64_t answered = ZVMonotonicMs();
    while (peer.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200) < kInfos && ZVMonotonicMs() - answered < 10000) {
        peer.Pump();
        ZVSleep(2);
    }
    EXPECT_GE(peer.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200), kInfos);
}

}  // namespace
