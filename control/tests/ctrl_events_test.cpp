// The control's events: queued from the engine's side, fired to the host's sink by the pump, in
// order, with their arguments; handlers that call back, re-enter or release the control; the caps.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ZVLog.h"
#include "ctrl_test_util.h"
#include "zvtick.h"

namespace {

using Lines = std::vector<std::string>;

class CtrlEvents : public ZVCtrlTest {
protected:
    void SetUp() override
    {
        ZVCtrlTest::SetUp();
        Advise(ctrl, &sink);
    }
    CZVEventSink sink;
};

TEST_F(CtrlEvents, EachQueueOperationFiresItsEvent)
{
    struct Case {
        std::function<bool(CQuorvelCtrl*)> queue;
        Lines fired;
    } cases[] = {
        {[](CQuorvelCtrl* c) { return c->QueueCallConnected(3); }, {"OnCallConnected(3)"}},
        {[](CQuorvelCtrl* c) { return c->QueueCallOffered(2, "alice", "bob", "sip:bob@d", "SIP/2.0/UDP v", "10.0.0.9", 5070); },
         {"OnCallOffered(2,alice,bob,sip:bob@d,SIP/2.0/UDP v,10.0.0.9,s5070)"}},
        {[](CQuorvelCtrl* c) { return c->QueueCallDialing(1, "me", "you"); }, {"OnCallDialing(1,me,you)"}},
        {[](CQuorvelCtrl* c) { return c->QueueCallIdle(4, 486, "Busy Here"); },
         {"OnCallIdle(4)", "OnCallIdleEx(4,486,Busy Here)"}},
        {[](CQuorvelCtrl* c) { return c->QueueCallRinging(5); }, {"OnCallRinging(5)"}},
        {[](CQuorvelCtrl* c) { return c->QueueSIPRegStatus(2, 200, 3600); }, {"OnSIPRegStatus(2,200,3600)"}},
        {[](CQuorvelCtrl* c) { return c->QueueSIPRegStatus(1, -1, 0); }, {"OnSIPRegStatus(1,-1,0)"}},
        {[](CQuorvelCtrl* c) { return c->QueueCallHolding(6, 1); }, {"OnCallHolding(6,1)"}},
        {[](CQuorvelCtrl* c) { return c->QueueCallTransfering(7, "sip:t@h", "callid", "from", "to"); },
         {"OnCallTransfering(7,sip:t@h)"}},
        {[](CQuorvelCtrl* c) { return c->QueuePhoneReady(1); }, {"OnPhoneReady(1)"}},
        {[](CQuorvelCtrl* c) { return c->QueueSimpleMsgSummary("yes", "sip:vm@h", "2/8"); },
         {"OnNotifySimpleMsgSummary(yes,sip:vm@h,2/8)"}},
        {[](CQuorvelCtrl* c) { return c->QueueCallSessionProgress(8); }, {"OnCallSessionProgress(8)"}},
        // The port is cut to 16 bits when queued, and the interface's short carries it.
        {[](CQuorvelCtrl* c) { return c->QueueCallOffered(0, "", "", "", "", "", 70000); },
         {"OnCallOffered(0,,,,,,s4464)"}},
        {[](CQuorvelCtrl* c) { return c->QueueCallOffered(0, nullptr, nullptr, nullptr, nullptr, nullptr, 40000); },
         {"OnCallOffered(0,,,,,,s-25536)"}},
    };
    for (Case& c : cases) {
        sink.events.clear();
        ASSERT_TRUE(c.queue(Object()));
        EXPECT_TRUE(sink.events.empty());  // nothing before the tick
        EXPECT_EQ(Pump(), 1);
        EXPECT_EQ(sink.events, c.fired);
    }
    EXPECT_EQ(Pump(), 0);
}

TEST_F(CtrlEvents, TextsAreCutTo255BytesOnACharacterBoundary)
{
    const std::string caller(300, 'c');
    const std::string accented = std::string(254, 'a') + "\xC3\xA9";  // the é would end at byte 256
    const std::string euro = std::string(253, 'b') + "\xE2\x82\xAC";  // 3 bytes from byte 253
    Object()->QueueCallDialing(1, caller.c_str(), accented.c_str());
    Object()->QueueCallTransfering(2, euro.c_str(), "", "", "");
    Pump();
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0], "OnCallDialing(1," + caller.substr(0, 255) + "," + std::string(254, 'a') + ")");
    EXPECT_EQ(sink.events[1], "OnCallTransfering(2," + std::string(253, 'b') + ")");
}

TEST_F(CtrlEvents, EventsBetweenTwoTicksFireInOrder)
{
    for (int i = 0; i < 45; i++)
        ASSERT_TRUE(Object()->QueueCallRinging(i));
    EXPECT_EQ(Pump(), 45);
    ASSERT_EQ(sink.events.size(), 45u);
    for (int i = 0; i < 45; i++)
        EXPECT_EQ(sink.events[i], "OnCallRinging(" + std::to_string(i) + ")");
}

TEST_F(CtrlEvents, HandlerAnswersTheOfferedCallBetweenTwoEvents)
{
    Call("Start");
    ZVTestPanelLog().Take();
    sink.handler = [this](DISPID id, const std::vector<VARIANT>& args) {
        if (id == QUORVEL_EVENT_ONCALLOFFERED)
            EXPECT_EQ(Call("AnswerCall", {L(args[0].lVal)}), S_OK);
        if (id == QUORVEL_EVENT_ONCALLCONNECTED)
            ZVTestPanelLog().Add("host saw connected");
    };
    Object()->QueueCallOffered(4, "a", "b", "", "", "", 5060);
    Object()->QueueCallConnected(4);
    Pump();
    EXPECT_EQ(ZVTestPanelLog().Take(), (Lines{"AnswerCall 4", "host saw connected"}));
}

TEST_F(CtrlEvents, PassIsNotReenteredByAHandlersModalLoop)
{
    Call("Start");
    ZVTestPanelLog().Take();
    int nested = -1;
    sink.handler = [&](DISPID id, const std::vector<VARIANT>&) {
        if (id == QUORVEL_EVENT_ONCALLRINGING && nested < 0) {
            // A modal dialog's loop ticks the timer: the pass already running is not entered.
            Object()->QueueCallConnected(9);
            nested = Pump();
            Call("Stop");
        }
    };
    Object()->QueueCallRinging(1);
    Object()->QueueCallRinging(2);
    EXPECT_EQ(Pump(), 3);
    EXPECT_EQ(nested, 0);
    EXPECT_EQ(sink.events, (Lines{"OnCallRinging(1)", "OnCallRinging(2)", "OnCallConnected(9)"}));
    EXPECT_EQ(ZVTestPanelLog().Take(), (Lines{"Stop"}));
}

TEST_F(CtrlEvents, HandlerMayReleaseTheLastReference)
{
    Call("Start");
    ZVTestPanelLog().Take();
    IDispatch* host = ctrl;
    ctrl = nullptr;  // the handler drops the host's only reference
    CQuorvelCtrl* object = static_cast<CQuorvelCtrl*>(host);
    sink.handler = [&](DISPID id, const std::vector<VARIANT>&) {
        if (id == QUORVEL_EVENT_ONCALLIDLE && host) {
            IDispatch* h = host;
            host = nullptr;
            h->Release();
        }
    };
    object->QueueCallIdle(1, 200, "OK");
    object->QueueCallRinging(2);
    object->FireQueuedEvents();
    // The pass ended with what it had popped; the engine stopped before the panel went.
    EXPECT_EQ(sink.events, (Lines{"OnCallIdle(1)", "OnCallIdleEx(1,200,OK)", "OnCallRinging(2)"}));
    EXPECT_EQ(ZVTestPanelLog().Take(), (Lines{"Stop", "~panel"}));
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(CtrlEvents, QueuesAreCappedAndCountWhatTheyDrop)
{
    for (int i = 0; i < QUORVEL_EVENT_QUEUE_LIMIT; i++)
        ASSERT_TRUE(Object()->QueueCallRinging(i));
    EXPECT_FALSE(Object()->QueueCallRinging(-1));
    EXPECT_FALSE(Object()->QueuePhoneReady(1));
    EXPECT_EQ(Object()->DroppedEvents(), 2u);
    EXPECT_EQ(Pump(), QUORVEL_EVENT_QUEUE_LIMIT);
    EXPECT_EQ(sink.events.back(), "OnCallRinging(" + std::to_string(QUORVEL_EVENT_QUEUE_LIMIT - 1) + ")");
    // Room again once the host's loop ran.
    EXPECT_TRUE(Object()->QueueCallRinging(1));

    for (int i = 0; i < QUORVEL_CFG_QUEUE_LIMIT + 5; i++)
        Call("SetConfigValue", {B("k" + std::to_string(i)), B("v")});
    EXPECT_EQ(Object()->QueuedConfigs(), QUORVEL_CFG_QUEUE_LIMIT);
    EXPECT_EQ(Object()->DroppedConfigs(), 5u);
}

TEST(CtrlTexts, NumbersAndCopies)
{
    struct {
        const char* text;
        int value;
    } numbers[] = {
        {"486", 486}, {"-1", -1}, {" 42", 42}, {"12abc", 12}, {"", 0}, {"abc", 0},
        {"2147483647", 2147483647}, {"2147483648", 0}, {"-2147483649", 0}, {"99999999999999999999", 0},
    };
    for (const auto& n : numbers)
        EXPECT_EQ(QuorvelParseInt(n.text), n.value) << n.text;
    EXPECT_EQ(QuorvelParseInt(nullptr), 0);

    struct {
        std::string text;
        size_t size;
        std::string copied;
    } copies[] = {
        {"abc", 4, "abc"},
        {"abcd", 4, "abc"},
        {"ab\xC3\xA9", 4, "ab"},            // cut inside é: before it
        {"a\xC3\xA9", 4, "a\xC3\xA9"},      // fits
        {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80x", 4, ""},        // a four-byte character that does not fit
        {"\xA9\xA9\xA9\xA9\xA9", 3, "\xA9\xA9"},  // not UTF-8: cut where it stands
    };
    for (const auto& c : copies) {
        char buf[8];
        memset(buf, 'X', sizeof(buf));
        QuorvelCopyText(buf, c.size, c.text.data(), c.text.size());
        EXPECT_EQ(std::string(buf), c.copied) << c.text;
        for (size_t i = c.copied.size(); i < c.size; i++)
            EXPECT_EQ(buf[i], 0);
    }
}

// Four engine threads queue events while the host's thread fires them and a handler calls back.
class CtrlEventsThreaded : public CtrlEvents {};

TEST_F(CtrlEventsThreaded, EngineThreadsQueueWhileTheHostFires)
{
    Call("Start");
    ZVTestPanelLog().Take();
    std::atomic<int> answered{0};
    sink.handler = [&](DISPID id, const std::vector<VARIANT>& args) {
        if (id == QUORVEL_EVENT_ONCALLOFFERED) {
            Call("AnswerCall", {L(args[0].lVal)});
            answered++;
        }
    };
    constexpr int kThreads = 4, kEach = 500;
    std::atomic<int> done{0};
    std::vector<std::thread> engines;
    for (int t = 0; t < kThreads; t++)
        engines.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                if (i % 2)
                    Object()->QueueCallOffered(t * kEach + i, "caller", "callee", "", "", "", 5060);
                else
                    Object()->QueueCallIdle(t * kEach + i, 200, "OK");
            }
            done++;
        });
    int popped = 0;
    while (done.load() < kThreads)
        popped += Pump();
    for (std::thread& e : engines)
        e.join();
    popped += Pump();
    EXPECT_EQ(popped, kThreads * kEach);
    EXPECT_EQ(answered.load(), kThreads * kEach / 2);
    EXPECT_EQ(ZVTestPanelLog().Take().size(), (size_t)(kThreads * kEach / 2));
    // Each thread's events arrive in the order it queued them.
    std::vector<int> last(kThreads, -1);
    for (const std::string& e : sink.events) {
        if (e.rfind("OnCallIdleEx", 0) == 0)  // the second event of an idle record
            continue;
        size_t open = e.find('(');
        int ch = std::stoi(e.substr(open + 1));
        int t = ch / kEach;
        EXPECT_GT(ch, last[t]) << e;
        last[t] = ch;
    }
}

}  // namespace

namespace {

// A log file of the test's own; its lines once closed.
class CtrlLog : public CtrlEvents {
protected:
    void SetUp() override
    {
        CtrlEvents::SetUp();
        char tmpl[] = "/tmp/zvctrllogXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder = tmpl;
        name = folder + "/ctrl.log";
        ZVLogSetConsoleEcho(false);
        ZVLogOpen(name.c_str(), 4, 1 << 20);
    }
    void TearDown() override
    {
        ZVLogClose();
        ZVLogOpen("/dev/null", 4, 1 << 20);  // later lines are not ours
        ZVLogClose();
        std::system(("rm -rf '" + folder + "'").c_str());
        CtrlEvents::TearDown();
    }
    std::vector<std::string> Matching(const std::string& text)
    {
        ZVLogClose();
        std::ifstream in(name);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos)
                out.push_back(line);
        return out;
    }
    std::string folder, name;
};

// A host whose loop stalls while the engine keeps queueing: the drops are counted, and the log
// gets one line a second, not one a record.
TEST_F(CtrlLog, DropsAreLoggedAtMostOnceASecond)
{
    const DWORD start = GetTickCount();
    ZVHoldThreadTicks(start);
    for (int i = 0; i < QUORVEL_EVENT_QUEUE_LIMIT; i++)
        ASSERT_TRUE(Object()->QueueCallRinging(i));
    for (int i = 0; i < 5000; i++)
        Object()->QueueCallRinging(i);
    ZVHoldThreadTicks(start + 999);
    Object()->QueueCallRinging(0);
    ZVHoldThreadTicks(start + 1000);
    for (int i = 0; i < 7; i++)
        Object()->QueueCallRinging(i);
    ZVReleaseThreadTicks();
    EXPECT_EQ(Object()->DroppedEvents(), 5008u);
    // A refused SetZone and a call from another thread are logged with their reason.
    Call("SetZone", {B("a\\b")});
    Call("MakeCall", {L(1), B("1001"), B("")});
    std::thread other([this] { Call(ctrl, "Stop"); });
    other.join();
    std::vector<std::string> lines = Matching("queue full");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("event queue full, 1 records dropped (1 in all)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("5001 records dropped (5002 in all)"), std::string::npos) << lines[1];
    EXPECT_EQ(Matching("MakeCall ignored: the phone is not started").size(), 1u);
    EXPECT_EQ(Matching("SetZone refused: the name holds a backslash").size(), 1u);
    EXPECT_EQ(Matching("Stop refused: called from a thread other than the control's").size(), 1u);
}

}  // namespace
