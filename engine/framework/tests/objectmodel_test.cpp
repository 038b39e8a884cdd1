/*
 * Builds a small server tree from test boards, spans and call controls and checks its numbering,
 * call states, event lines, channel allocation and object factory. The ObjectModel fixture
 * installs the factory and the line receiver first; Build then creates the tree through Init,
 * which reads its size from g_shape, so a test changes the shape before it calls Build. Event
 * lines end up in Captured, where the tests compare them as text. TearDown takes the tree down
 * while factory and receiver are still in place.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ZVBoard.h"
#include "ZVCallControl.h"
#include "ZVChannel.h"
#include "ZVEventLines.h"
#include "ZVObjectFactory.h"
#include "ZVServer.h"
#include "ZVSpan.h"
#include "zvtick.h"

namespace {

// Shape of the test tree: spans per board and channels per span (by board, span).
struct Shape {
    // Board 0 has spans of 3 and 2 channels, board 1 spans of 0 and 4. That makes 9 channels, with
    // global numbers 0 to 4 on board 0 and 5 to 8 on board 1.
    int boards = 2;
    std::vector<std::vector<int>> channels = {{3, 2}, {0, 4}};
};
// Global because the factory's Create gets only a type and cannot pass a shape on. SetUp resets it
// for each test.
Shape g_shape;

// Stands in for a protocol: a test presets what Disconnect and AcceptCall return, and reads from
// the counters how often trying and ringing were sent.
class TestCallControl : public CZVCallControl {
public:
    int disconnectResult = 1;
    int acceptResult = 1;
    int trying = 0, ringing = 0;
    int Disconnect() override { return disconnectResult; }
    int AcceptCall() override { return acceptResult; }
    int SendTrying() override { return ++trying; }
    int SendRinging() override { return ++ringing; }
};

class TestSpan : public CZVSpan {
public:
    int GetChannelCountToCreate() override
    {
        // The board needs its index before its spans are asked for their channel counts, and the
        // shape needs a row for each board.
        int b = GetBoard()->GetBoardIndex();
        return g_shape.channels[b][GetIndexInBoard()];
    }
};

class TestBoard : public CZVBoard {
public:
    // FirstFreeAllocationHonoursMaskAndBlock asks for this type by number.
    int GetBoardType() override { return 10; }
    int GetSpanCountToCreate() override { return (int)g_shape.channels[GetBoardIndex()].size(); }
};

class TestServer : public CZVServer {
public:
    int GetPlainBoardCount() override { return g_shape.boards; }
};

// The pointer is cast to its base class before it becomes void*, because Destroy casts it back to
// that same base. With another type in between, the address could be wrong.
void* Create(int type)
{
    switch (type) {
    case ZV_OBJ_BOARD: return static_cast<CZVBoard*>(new TestBoard());
    case ZV_OBJ_SPAN: return static_cast<CZVSpan*>(new TestSpan());
    case ZV_OBJ_CHANNEL: return static_cast<CZVChannel*>(new CZVChannel());
    case ZV_OBJ_CALLCONTROL: return static_cast<CZVCallControl*>(new TestCallControl());
    default: return nullptr;
    }
}

void Destroy(int type, void* object)
{
    switch (type) {
    case ZV_OBJ_BOARD: delete static_cast<CZVBoard*>(object); break;
    case ZV_OBJ_SPAN: delete static_cast<CZVSpan*>(object); break;
    case ZV_OBJ_CHANNEL: delete static_cast<CZVChannel*>(object); break;
    case ZV_OBJ_CALLCONTROL: delete static_cast<CZVCallControl*>(object); break;
    default: break;
    }
}

const ZVObjectFactory kFactory = {Create, Destroy};

// Collects event lines with their channel number. The mutex lets lines arrive on another thread
// than the one that reads them.
struct Captured {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
    // Static, so that it fits a plain function pointer; the object comes back through ctx.
    static void Receive(void* ctx, int ch, const char* line)
    {
        auto* c = static_cast<Captured*>(ctx);
        std::lock_guard<std::mutex> lock(c->mutex);
        c->lines.emplace_back(ch, line);
    }
    // Returns a copy, so the comparison needs no lock. The channel numbers are left out.
    std::vector<std::string> Texts()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (auto& l : lines)
            out.push_back(l.second);
        return out;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }
};

class ObjectModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_shape = Shape();
        ZVSetObjectFactory(&kFactory);
        ZV_EVT_SetReceiver(&Captured::Receive, &captured);
        CZVCfgInterfaceSetNoPriority();
    }
    void TearDown() override
    {
        // The server is null in a test that never called Build. Its objects go back through the
        // factory, so the factory is removed only afterwards, and the receiver stays while the
        // teardown may still send lines.
        if (server) {
            server->DestroyAll();
            delete server;
        }
        ZV_EVT_SetReceiver(nullptr, nullptr);
        ZVSetObjectFactory(nullptr);
        ZVClearNetCmdServer();
    }
    // Defined further down, where ZVConfig.h is included. It sets the process priority setting to
    // 0 before a server is initialised.
    static void CZVCfgInterfaceSetNoPriority();
    TestServer* Build(bool reporting)
    {
        // Tests that compare event lines pass true; the command server has to be set before Init.
        if (reporting)
            ZVSetNetCmdServer("127.0.0.1", 0, 0);
        server = new TestServer();
        EXPECT_TRUE(server->Init());
        return server;
    }
    TestCallControl* CallOf(int index)
    {
        // The cast holds because the factory makes no other kind of call control. The index must
        // be that of an existing channel.
        return static_cast<TestCallControl*>(server->GetChannelByIndex(index)->GetCallControl());
    }
    Captured captured;
    TestServer* server = nullptr;
};

}  // namespace

#include "ZVConfig.h"
void ObjectModel::CZVCfgInterfaceSetNoPriority() { CZVCfgInterface::SetString("zvsrv.set.process.priority", "0"); }

namespace {

TEST_F(ObjectModel, CascadeAndGlobalNumbering)
{
    Build(false);
    EXPECT_EQ(server->GetBoardCount(), 2);
    EXPECT_EQ(server->GetSpanCount(), 4);
    // 3 + 2 + 0 + 4 channels; the empty span still counts as one of the 4 spans.
    EXPECT_EQ(server->GetChannelCount(), 9);
    for (int i = 0; i < 9; i++) {
        CZVChannel* ch = server->GetChannelByIndex(i);
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(ch->GetGlobalIndex(), i);
        ASSERT_NE(ch->GetCallControl(), nullptr);
        EXPECT_EQ(ch->GetCallControl()->GetOwnerChannel(), ch);
    }
    EXPECT_EQ(server->GetChannelByIndex(9), nullptr);
    EXPECT_EQ(server->GetChannelByIndex(-1), nullptr);
    // Board 1's span 0 has no channels: its span 1 channel 0 is global 5.
    char line[128];
    server->GetChannelByIndex(5)->FormatPrefixed(line, sizeof(line), "x");
    EXPECT_STREQ(line, "[B:1,S:1,C0,CH5] x");
    // Channels 0 to 2 fill span 0, so global 4 is the second channel of span 1, shown as C1.
    server->GetChannelByIndex(4)->FormatPrefixed(line, sizeof(line), "y");
    EXPECT_STREQ(line, "[B:0,S:1,C1,CH4] y");
    EXPECT_EQ(server->GetSpanByIndex(3)->GetSpanNumber(), 3);
    EXPECT_EQ(server->GetSpanByIndex(4), nullptr);
    // Channels start unavailable; the span puts them in service.
    EXPECT_EQ(CallOf(0)->GetCallStatus(), ZV_CALL_NOT_AVAILABLE);
    server->GetBoard(0)->GetSpan(0)->SetAllInService();
    EXPECT_EQ(CallOf(0)->GetCallStatus(), ZV_CALL_IDLE);
    // Channel 3 is the first of span 1, so putting span 0 in service must not touch it.
    EXPECT_EQ(CallOf(3)->GetCallStatus(), ZV_CALL_NOT_AVAILABLE);
}

// A span that asks for 300 channels is cut to the limit, and Init still succeeds.
TEST_F(ObjectModel, CountsBeyondTheModelLimitsAreClamped)
{
    g_shape.boards = 1;
    g_shape.channels = {{300}};
    Build(false);
    EXPECT_EQ(server->GetChannelCount(), CZVSpan::kMaxChannels);
}

TEST_F(ObjectModel, StateTransitionsAndTheirLines)
{
    Build(true);
    TestCallControl* cc = CallOf(2);
    cc->SetInService();
    // Entering service from NOT_AVAILABLE does send an Idle line, with an empty end reason.
    EXPECT_EQ(captured.Texts(), std::vector<std::string>{"Idle CH 2|CODE 0|DESC \n"});
    // The steps run in order on one channel, so the line expected for a step depends on the status
    // before it: IDLE after RESERVED is silent, IDLE after DISCONNECTING is not.
    struct Step {
        int status;
        const char* line;  // null: no line
    } steps[] = {
        {ZV_CALL_RESERVED, nullptr},
        {ZV_CALL_IDLE, nullptr},  // given back after allocation: no Idle line
        {ZV_CALL_DIALING, "Dialing CH 2|Caller alice|Callee bob\n"},
        {ZV_CALL_RINGING, "Ringing CH 2\n"},
        {ZV_CALL_CONNECTED, "Connected CH 2\n"},
        {ZV_CALL_CONNECTED, nullptr},  // unchanged: nothing
        {ZV_CALL_DISCONNECTING, nullptr},
        {ZV_CALL_IDLE, "Idle CH 2|CODE 486|DESC Busy Here\n"},
        {ZV_CALL_OFFERED, "Offered CH 2|Caller alice|Callee bob|IP 10.0.0.9|Port 5062\n"},
        {ZV_CALL_CONNECTING, nullptr},
        {ZV_CALL_WAIT, nullptr},
    };
    cc->SetCaller("alice");
    cc->SetCallee("bob");
    cc->SetRemoteIP("10.0.0.9");
    cc->SetRemotePort(5062);
    for (const Step& s : steps) {
        captured.Clear();
        // The end reason is set just before the Idle step that reports it, so 486 must come from
        // this call.
        if (s.status == ZV_CALL_IDLE && s.line) {
            cc->SetEndCode(486);
            cc->SetEndDescription("Busy Here");
        }
        cc->SetCallStatus(s.status);
        EXPECT_EQ(cc->GetCallStatus(), s.status);
        auto lines = captured.Texts();
        if (s.line)
            EXPECT_EQ(lines, std::vector<std::string>{s.line}) << ZVCallStatusName(s.status);
        else
            EXPECT_TRUE(lines.empty()) << ZVCallStatusName(s.status) << ": " << (lines.empty() ? "" : lines[0]);
    }
    // The offered line reset the end reason of the previous call.
    EXPECT_EQ(cc->GetEndCode(), 0);
    captured.Clear();
    // These reports send a line without a change of status.
    cc->ReportHolding(1);
    cc->ReportSessionProgress();
    cc->ReportTransfering("carol", "abc@h", "a", "b");
    EXPECT_EQ(captured.Texts(), (std::vector<std::string>{"Holding CH 2|Status 1\n", "SessionProgress CH 2\n",
                                                          "Transfering CH 2|Callee carol|CallID abc@h|From a|To b\n"}));
    // Out of service: every status but NOT_AVAILABLE is refused.
    cc->SetOutOfService();
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_NOT_AVAILABLE);
    cc->SetCallStatus(ZV_CALL_DIALING);
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_NOT_AVAILABLE);
    // 12 is the highest status with a name, so 13 and -1 test both sides of the range.
    EXPECT_STREQ(ZVCallStatusName(13), nullptr);
    EXPECT_STREQ(ZVCallStatusName(-1), nullptr);
    EXPECT_STREQ(ZVCallStatusName(12), "ZV_CALL_WAIT");
}

TEST_F(ObjectModel, CallOperationsOfTheBase)
{
    Build(false);
    TestCallControl* cc = CallOf(0);
    cc->SetInService();
    cc->SetCallStatus(ZV_CALL_RESERVED);
    EXPECT_EQ(cc->MakeCall("a", "b"), 0);  // only from IDLE
    // A refused MakeCall must leave the caller unset.
    EXPECT_STREQ(cc->GetCaller(), "");
    cc->SetIdle();
    EXPECT_EQ(cc->MakeCall("a", "b"), 1);
    EXPECT_STREQ(cc->GetCallee(), "b");

    // Without automatic ringing an offered call gets a trying answer and OnOffered returns 0. With
    // it on and automatic accept off, ringing is sent instead and the result is 1, so the trying
    // count stays at 1.
    cc->SetAutoRing(0);
    EXPECT_EQ(cc->OnOffered("x", "y"), 0);
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_OFFERED);
    EXPECT_EQ(cc->trying, 1);
    EXPECT_EQ(cc->ringing, 0);
    cc->SetAutoRing(1);
    cc->SetAutoAccept(0);
    cc->SetIdle();
    EXPECT_EQ(cc->OnOffered("x", "y"), 1);
    EXPECT_EQ(cc->trying, 1);
    EXPECT_EQ(cc->ringing, 1);

    cc->SetAutoAnswer(1);
    cc->AutoAnswer();
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_CONNECTING);
    // When both accepting and disconnecting fail, the call falls back to IDLE and does not stay in
    // between.
    cc->acceptResult = 0;
    cc->disconnectResult = 0;
    cc->AutoAnswer();
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_IDLE);
    // Automatic answer is still on, so this shows that do-not-disturb wins: the offered call is
    // disconnected.
    cc->SetDoNotDisturb(1);
    cc->disconnectResult = 1;
    cc->SetCallStatus(ZV_CALL_OFFERED);
    cc->AutoAnswer();
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_DISCONNECTING);

    cc->SetIdle();
    EXPECT_EQ(cc->WaitForCall(), 1);
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_WAIT);
    cc->SetIdle();
    // A direction mask of 2 does not let the channel wait for calls.
    cc->GetOwnerChannel()->SetDirectionMask(2);
    EXPECT_EQ(cc->WaitForCall(), 0);
    cc->OnRemoteDisconnected();
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_RELEASING);
}

TEST_F(ObjectModel, EventValuesCannotForgeItemsOrLines)
{
    Build(true);
    TestCallControl* cc = CallOf(1);
    cc->SetInService();
    // Each separator or line break in a value becomes one space, so "eve\r\n" is sent as "eve" and
    // two spaces.
    struct Case {
        const char* caller;
        const char* expected;
    } cases[] = {
        {"eve|Callee mallory", "Dialing CH 1|Caller eve Callee mallory|Callee bob\n"},
        {"eve\nConnected CH 0", "Dialing CH 1|Caller eve Connected CH 0|Callee bob\n"},
        {"eve\r\n", "Dialing CH 1|Caller eve  |Callee bob\n"},
    };
    for (const Case& c : cases) {
        // An unchanged status sends nothing, so each case starts from IDLE. The line this may send
        // is cleared before the one under test.
        cc->SetIdle();
        captured.Clear();
        cc->SetCaller(c.caller);
        cc->SetCallee("bob");
        cc->SetCallStatus(ZV_CALL_DIALING);
        EXPECT_EQ(captured.Texts(), std::vector<std::string>{c.expected});
    }
    captured.Clear();
    // Four values of 3000 characters cannot fit. The line must be cut to at most 1023 characters
    // and still end in its only line break.
    std::string longText(3000, 'z');
    ZV_EVT_Transfering(1, longText.c_str(), longText.c_str(), longText.c_str(), longText.c_str());
    auto lines = captured.Texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LE(lines[0].size(), 1023u);
    EXPECT_EQ(lines[0].back(), '\n');
    EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1);
}

TEST_F(ObjectModel, LongestIdleChoiceAcrossTheTickWrap)
{
    Build(false);
    server->m_inboundCallType = 1;
    DWORD saved = ZVGetTickOffset();
    // This is the tick count without its offset. An offset of tick - raw, taken modulo 2^32, makes
    // GetTickCount read about tick.
    DWORD raw = GetTickCount() - saved;
    auto stampIdle = [&](int index, DWORD tick) {
        ZVSetTickOffset(tick - raw);
        // GetTickCount moves on while we read it; the stamp is within a few ms of tick.
        CallOf(index)->SetInService();
    };
    for (int i = 0; i < 9; i++)
        server->SetChannelBlocked(i, 1);
    server->SetChannelBlocked(0, 0);
    server->SetChannelBlocked(1, 0);
    server->SetChannelBlocked(2, 0);
    // As plain numbers this stamp is the largest, yet it lies 512 ms before 0x00000100. Only a
    // difference taken modulo 2^32 finds channel 0 to be idle longest.
    stampIdle(0, 0xFFFFFF00u);  // just before the wrap: the oldest
    stampIdle(1, 0x00000100u);  // just after it
    stampIdle(2, 0x00000200u);
    // The clock is set back before allocating, so the shifted time does not reach later tests.
    ZVSetTickOffset(saved);
    EXPECT_EQ(server->AllocateChannel(0, 3), server->GetChannelByIndex(0));
    EXPECT_EQ(CallOf(0)->GetCallStatus(), ZV_CALL_RESERVED);
    // Channel 0 is now reserved, so the next oldest is chosen.
    EXPECT_EQ(server->AllocateChannel(0, 3), server->GetChannelByIndex(1));
    server->m_waitForCallMode = 1;  // only WAIT channels now
    // Channel 2 is still idle, but it is not waiting for a call.
    EXPECT_EQ(server->AllocateChannel(0, 3), nullptr);
}

TEST_F(ObjectModel, FirstFreeAllocationHonoursMaskAndBlock)
{
    Build(false);
    for (int i = 0; i < 9; i++)
        CallOf(i)->SetInService();
    server->GetChannelByIndex(0)->SetDirectionMask(1);
    server->SetChannelBlocked(1, 1);
    // Channel 0's mask of 1 does not cover direction 2 and channel 1 is blocked, so channel 2 is
    // the first free one. Type 10 is that of TestBoard; the type 0 used elsewhere accepts it too.
    EXPECT_EQ(server->AllocateChannel(10, 2), server->GetChannelByIndex(2));
    EXPECT_EQ(server->AllocateChannel(99, 2), nullptr);  // no board of that type
    // Index -1 blocks all channels, and the result of 9 includes the one blocked before.
    EXPECT_EQ(server->SetChannelBlocked(-1, 1), 9u);
    EXPECT_EQ(server->AllocateChannel(0, 3), nullptr);
}

TEST_F(ObjectModel, FactoryEdgeCases)
{
    ZVSetObjectFactory(nullptr);
    EXPECT_EQ(ZVFactoryCreate(ZV_OBJ_BOARD), nullptr);
    // Destroying null without a factory must do nothing.
    ZVFactoryDestroy(ZV_OBJ_BOARD, nullptr);
    ZVBindObjectMaker(nullptr, nullptr);
    EXPECT_EQ(ZVCreateObject(ZV_OBJ_SERVER), nullptr);
    ZVDestroyObject(ZV_OBJ_SERVER, nullptr);
    TestServer s;
    EXPECT_EQ(s.CreateBoard(0, 0), nullptr);  // no factory installed
    EXPECT_EQ(s.CreateBoard(0, 7), nullptr);
}

// Adds nothing to the fixture; it gives the threaded test a suite name of its own to filter by.
class ObjectModelThreaded : public ObjectModel {};

TEST_F(ObjectModelThreaded, AllocationGivesEachChannelOnce)
{
    Build(false);
    for (int i = 0; i < 9; i++)
        CallOf(i)->SetInService();
    std::mutex m;
    std::vector<CZVChannel*> got;
    std::vector<std::thread> threads;
    // 6 threads ask 4 times each, 24 requests for 9 channels, so 15 must get null.
    for (int t = 0; t < 6; t++)
        threads.emplace_back([&] {
            for (int k = 0; k < 4; k++) {
                CZVChannel* ch = server->AllocateChannel(0, 3);
                if (ch) {
                    // The lock covers only the result list, so the AllocateChannel calls really
                    // overlap.
                    std::lock_guard<std::mutex> lock(m);
                    got.push_back(ch);
                }
            }
        });
    for (auto& t : threads)
        t.join();
    std::set<CZVChannel*> unique(got.begin(), got.end());
    // A total of 9 shows that no channel was missed, and 9 distinct ones that none was given
    // twice.
    EXPECT_EQ(got.size(), 9u);
    EXPECT_EQ(unique.size(), 9u);
}

}  // namespace
