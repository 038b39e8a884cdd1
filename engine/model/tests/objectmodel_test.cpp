/*
 * Tests the server, board, span, channel and call control tree from creation to destruction. Most
 * tests set the global shape, build a server through the test factory, act on channels by their
 * global index, and check statuses, captured event lines and live object counts. They cover
 * numbering and limits, status changes and their lines, channel allocation, call lookup, posted
 * events and local address choice. Tests that build several trees in a loop destroy and null the
 * server each round, because the fixture frees only the last one. The threaded tests at the end
 * check that channel and server locks work together.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ZVSocketUtil.h"
#include "ZVString.h"
#include "ZVUDPSwitch.h"
#include "objectmodel_fixture.h"
#include "zvtick.h"

using namespace omtest;

namespace {

// The default shape gives 3 + 2 + 0 + 4 = 9 channels on 4 spans. Global indexes run on across
// spans and boards without gaps, and an empty span uses up no number.
TEST_F(ObjectModel, CascadeAndGlobalNumbering)
{
    Build(false);
    EXPECT_EQ(server->GetBoardCount(), 2);
    EXPECT_EQ(server->GetSpanCount(), 4);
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
    // Channel 4 is the second one after the 3 channels of span 0, hence C1 within span 1.
    server->GetChannelByIndex(4)->FormatPrefixed(line, sizeof(line), "y");
    EXPECT_STREQ(line, "[B:0,S:1,C1,CH4] y");
    // Span numbers also run on across boards: board 1's second span is number 3.
    EXPECT_EQ(server->GetSpanByIndex(3)->GetSpanNumber(), 3);
    EXPECT_EQ(server->GetSpanByIndex(4), nullptr);
    // Channels start unavailable; the span puts them in service.
    EXPECT_EQ(CallOf(0)->GetCallStatus(), ZV_CALL_NOT_AVAILABLE);
    // Only the span's own channels change: 0 goes idle while 3, the first channel of the next
    // span, stays unavailable.
    server->GetBoard(0)->GetSpan(0)->SetAllInService();
    EXPECT_EQ(CallOf(0)->GetCallStatus(), ZV_CALL_IDLE);
    EXPECT_EQ(CallOf(3)->GetCallStatus(), ZV_CALL_NOT_AVAILABLE);
}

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
    EXPECT_EQ(captured.Texts(), std::vector<std::string>{"Idle CH 2|CODE 0|DESC \n"});
    // The steps run in order on one control, so each row starts from the status the row above
    // left; moving a row changes what the next ones mean.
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
    // Set once before the loop: ending the call by status does not clear them, as the Offered line
    // after Idle prints them again.
    cc->SetCaller("alice");
    cc->SetCallee("bob");
    cc->SetRemoteIP("10.0.0.9");
    cc->SetRemotePort(5062);
    for (const Step& s : steps) {
        captured.Clear();
        // Only the idle step that expects a line gets an end reason, the 486 and text which that
        // line must show.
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
    cc->ReportHolding(1);
    cc->ReportSessionProgress();
    cc->ReportTransfering("carol", "abc@h", "a", "b");
    EXPECT_EQ(captured.Texts(), (std::vector<std::string>{"Holding CH 2|Status 1\n", "SessionProgress CH 2\n",
                                                          "Transfering CH 2|Callee carol|CallID abc@h|From a|To b\n"}));
    // Out of service: every status but NOT_AVAILABLE is refused.
    cc->SetOutOfService();
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_NOT_AVAILABLE);
    // Dialing would be accepted from idle; here the call is ignored and the status stays as it
    // was.
    cc->SetCallStatus(ZV_CALL_DIALING);
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_NOT_AVAILABLE);
    // Names exist for 0 to 12; a value on either side gives null, not an empty string.
    EXPECT_STREQ(ZVCallStatusName(13), nullptr);
    EXPECT_STREQ(ZVCallStatusName(-1), nullptr);
    EXPECT_STREQ(ZVCallStatusName(12), "ZV_CALL_WAIT");
}

// Walks one control through the operations of the base class, with the test control deciding
// whether Accept and Disconnect succeed. The settings carry over from one block to the next, so
// the order matters.
TEST_F(ObjectModel, CallOperationsOfTheBase)
{
    Build(false);
    TestCallControl* cc = CallOf(0);
    cc->SetInService();
    cc->SetCallStatus(ZV_CALL_RESERVED);
    EXPECT_EQ(cc->MakeCall("a", "b"), 0);  // only from IDLE
    // A refused call leaves the caller unset, so the check comes before anything is stored.
    EXPECT_STREQ(cc->GetCaller(), "");
    cc->SetIdle();
    EXPECT_EQ(cc->MakeCall("a", "b"), 1);
    EXPECT_STREQ(cc->GetCallee(), "b");

    cc->SetAutoRing(0);
    // With automatic ringing off, the offer sends Trying but not Ringing and returns 0.
    EXPECT_EQ(cc->OnOffered("x", "y"), 0);
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_OFFERED);
    EXPECT_EQ(cc->trying, 1);
    EXPECT_EQ(cc->ringing, 0);
    cc->SetAutoRing(1);
    cc->SetAutoAccept(0);
    cc->SetIdle();
    // Now the other way round: automatic accept is off, so the Trying count stays at 1, while
    // Ringing goes to 1 and the result is 1.
    EXPECT_EQ(cc->OnOffered("x", "y"), 1);
    EXPECT_EQ(cc->trying, 1);
    EXPECT_EQ(cc->ringing, 1);

    cc->SetAutoAnswer(1);
    cc->AutoAnswer();
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_CONNECTING);
    // When accepting fails the call is disconnected, and when that fails too the control falls
    // back to idle so the channel is not stuck.
    cc->acceptResult = 0;
    cc->disconnectResult = 0;
    cc->AutoAnswer();
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_IDLE);
    cc->SetDoNotDisturb(1);
    // A Disconnect that succeeds leaves the status at DISCONNECTING, where the failing one above
    // ended in IDLE.
    cc->disconnectResult = 1;
    cc->SetCallStatus(ZV_CALL_OFFERED);
    cc->AutoAnswer();
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_DISCONNECTING);

    cc->SetIdle();
    EXPECT_EQ(cc->WaitForCall(), 1);
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_WAIT);
    cc->SetIdle();
    // Channels start with mask 3. Mask 2 takes bit 1 away, and without it the channel may not wait
    // for calls.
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
    // A bar separates items and a newline ends a line, so either one inside a value could pass for
    // a new item or event. Each such character becomes one space, which is why the carriage return
    // and newline of the third case leave two.
    struct Case {
        const char* caller;
        const char* expected;
    } cases[] = {
        {"eve|Callee mallory", "Dialing CH 1|Caller eve Callee mallory|Callee bob\n"},
        {"eve\nConnected CH 0", "Dialing CH 1|Caller eve Connected CH 0|Callee bob\n"},
        {"eve\r\n", "Dialing CH 1|Caller eve  |Callee bob\n"},
    };
    for (const Case& c : cases) {
        // Dialing must be a real change to produce a line, so the control goes back to idle first;
        // the capture is cleared after that to drop the line going idle may cause.
        cc->SetIdle();
        captured.Clear();
        cc->SetCaller(c.caller);
        cc->SetCallee("bob");
        cc->SetCallStatus(ZV_CALL_DIALING);
        EXPECT_EQ(captured.Texts(), std::vector<std::string>{c.expected});
    }
    captured.Clear();
    // Four values of 3000 characters are far more than a line holds. The text is cut to at most
    // 1023 characters, but the one newline must still end it.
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
    // Type 1 picks the channel that has been idle longest; type 0 picks the first free one.
    server->m_inboundCallType = 1;
    DWORD saved = ZVGetTickOffset();
    // The tick count without the offset. Setting the offset to tick - raw then makes GetTickCount
    // return about tick; the unsigned arithmetic wraps, so this works for values near the top of
    // the range too.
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
    stampIdle(0, 0xFFFFFF00u);  // just before the wrap: the oldest
    // 0x00000100 - 0xFFFFFF00 is 512 modulo 2 to the 32nd, so this stamp is 512 ms later than
    // channel 0's, although the number is smaller.
    stampIdle(1, 0x00000100u);  // just after it
    stampIdle(2, 0x00000200u);
    ZVSetTickOffset(saved);
    EXPECT_EQ(server->AllocateChannel(0, 3), server->GetChannelByIndex(0));
    EXPECT_EQ(CallOf(0)->GetCallStatus(), ZV_CALL_RESERVED);
    // Channel 0 is now reserved, so the next oldest stamp wins.
    EXPECT_EQ(server->AllocateChannel(0, 3), server->GetChannelByIndex(1));
    server->m_waitForCallMode = 1;  // only WAIT channels now
    // Channel 2 is still idle and not blocked, but it does not wait for a call.
    EXPECT_EQ(server->AllocateChannel(0, 3), nullptr);
}

TEST_F(ObjectModel, FirstFreeAllocationHonoursMaskAndBlock)
{
    Build(false);
    for (int i = 0; i < 9; i++)
        CallOf(i)->SetInService();
    server->GetChannelByIndex(0)->SetDirectionMask(1);
    server->SetChannelBlocked(1, 1);
    // Channel 0 drops out because its mask 1 shares no bit with the wanted 2, and channel 1 is
    // blocked. Type 10 is the type of the fixture's boards.
    EXPECT_EQ(server->AllocateChannel(10, 2), server->GetChannelByIndex(2));
    EXPECT_EQ(server->AllocateChannel(99, 2), nullptr);  // no board of that type
    // Index -1 means all channels, and the result is then how many were set.
    EXPECT_EQ(server->SetChannelBlocked(-1, 1), 9u);
    EXPECT_EQ(server->AllocateChannel(0, 3), nullptr);
}

TEST_F(ObjectModel, FactoryEdgeCases)
{
    // Removes the factory that SetUp installed, so creating must return null and destroying null
    // must do nothing.
    ZVSetObjectFactory(nullptr);
    EXPECT_EQ(ZVFactoryCreate(ZV_OBJ_BOARD), nullptr);
    ZVFactoryDestroy(ZV_OBJ_BOARD, nullptr);
    ZVBindObjectMaker(nullptr, nullptr);
    EXPECT_EQ(ZVCreateObject(ZV_OBJ_SERVER), nullptr);
    ZVDestroyObject(ZV_OBJ_SERVER, nullptr);
    // A server of this test's own, never initialised and not known to TearDown.
    TestServer s;
    EXPECT_EQ(s.CreateBoard(0, 0), nullptr);  // no factory installed
    EXPECT_EQ(s.CreateBoard(0, 7), nullptr);
}

// Each channel must be started and stopped exactly once. The server object survives DestroyAll and
// answers with empty tables, and TearDown calls DestroyAll a second time, so a repeated call has
// to work.
TEST_F(ObjectModel, StartStopAndDestroyCascadeToEveryChannel)
{
    Build(false);
    ASSERT_TRUE(server->StartAll());
    EXPECT_TRUE(server->IsThreadAlive());
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(CallOf(i)->started, 1) << i;
    ASSERT_TRUE(server->StopAll());
    EXPECT_FALSE(server->IsThreadAlive());
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(CallOf(i)->stopped, 1) << i;
    EXPECT_EQ(server->DestroyAll(), 1);
    EXPECT_EQ(server->GetBoardCount(), 0);
    EXPECT_EQ(server->GetChannelCount(), 0);
    EXPECT_EQ(server->GetChannelByIndex(0), nullptr);
    for (int kind = 1; kind <= 5; kind++)
        EXPECT_EQ(g_live[kind].load(), 0) << kind;
}

TEST_F(ObjectModel, StartStopsAtTheFirstChannelThatFails)
{
    g_shape.failChannelStart = 3;
    Build(false);
    // The failure of one channel is the result of the whole start; there is no skipping to the
    // next channel.
    EXPECT_FALSE(server->StartAll());
    // Board 0's second span holds channels 3 and 4: 4 and board 1 are never started.
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(CallOf(i)->started, i <= 3 ? 1 : 0) << i;
    // Stopping reaches all nine channels, also the ones that were never started.
    server->StopAll();
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(CallOf(i)->stopped, 1) << i;
}

// Creation stops where an object cannot be made or initialised; what was made so far stays in
// the tables, is numbered, and is freed by DestroyAll (the fixture checks nothing is left).
TEST_F(ObjectModel, CreationStopsAtTheFirstFailure)
{
    // Case 1: board 0 takes spans 0 and 1 with 3 + 2 channels, and the third request, board 1's
    // first span, fails. Case 2: channels 0 to 5 succeed, and number 6, the second on board 1's
    // span 1, fails Init but is counted, giving 7. Case 3: board 0 stays without spans and board 1
    // is never made.
    struct Case {
        const char* name;
        int failSpanCreate;
        int failChannelInit;
        int boardsWithSpans;
        int channels;
    } cases[] = {
        {"third span not made", 2, -1, 2, 5},        // board 1 gets no span
        {"seventh channel fails Init", -1, 6, 2, 7},  // it stays in its span's table
        {"first span not made", 0, -1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_shape = Shape();
        g_shape.failSpanCreate = c.failSpanCreate;
        g_shape.failChannelInit = c.failChannelInit;
        // The failure numbers count from the start of each tree, so both counters go back to 0
        // every round.
        g_spansMade = 0;
        g_channelsMade = 0;
        Build(false, false);
        EXPECT_EQ(server->GetChannelCount(), c.channels);
        for (int i = 0; i < c.channels; i++)
            EXPECT_EQ(server->GetChannelByIndex(i)->GetGlobalIndex(), i);
        int boards = 0;
        // Looks at every slot of the table rather than trusting the board count.
        for (int b = 0; b < CZVServer::kMaxBoards; b++)
            boards += server->GetBoard(b) != nullptr;
        EXPECT_EQ(boards, c.boardsWithSpans);
        server->DestroyAll();
        delete server;
        // Null tells TearDown that this tree is already gone.
        server = nullptr;
        for (int kind = 1; kind <= 5; kind++)
            EXPECT_EQ(g_live[kind].load(), 0) << kind;
    }
}

TEST_F(ObjectModel, BoardKindFollowsTheBoardType)
{
    // Pairs of board type and expected kind: types 2, 3 and 10 are kind 1, the other listed types
    // kind 0.
    const std::pair<int, int> cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 0}, {7, 0}, {10, 1}, {11, 0}};
    for (auto [type, kind] : cases) {
        g_shape = Shape();
        g_shape.boards = 1;
        g_shape.channels = {{1}};
        g_shape.boardType = type;
        Build(false);
        EXPECT_EQ(server->GetBoard(0)->GetKind(), kind) << type;
        // The channel must give the same kind as its board.
        EXPECT_EQ(server->GetChannelByIndex(0)->GetBoardKind(), kind) << type;
        EXPECT_EQ(server->GetChannelByIndex(0)->IsBoardKindZero(), kind == 0) << type;
        EXPECT_EQ(server->GetChannelByIndex(0)->GetBoardType(), type);
        server->DestroyAll();
        delete server;
        server = nullptr;
    }
}

// Counts that configuration gets wrong never overrun the tables: they are cut to the model's
// limits (or taken as none when negative), and the engine still comes up.
TEST_F(ObjectModel, CountsOutsideTheModelLimitsAreClampedOrRefused)
{
    // The limits seen here are 512 boards, 256 spans on a board and 128 channels on a span. In the
    // 300 spans case each span has one channel, so cutting to 256 spans also gives 256 channels.
    // With {-3, 2} both spans are made, and the negative one counts as empty instead of reducing
    // the sum.
    struct Case {
        const char* name;
        int boards;
        std::vector<std::vector<int>> channels;
        int expectBoards, expectSpans, expectChannels;
    } cases[] = {
        {"600 boards", 600, {{}}, 512, 0, 0},
        {"negative boards", -4, {{1}}, 0, 0, 0},
        {"300 spans", 1, {std::vector<int>(300, 1)}, 1, 256, 256},
        {"negative channels", 1, {{-3, 2}}, 1, 2, 2},
        {"129 channels", 1, {{129}}, 1, 1, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_shape = Shape();
        g_shape.boards = c.boards;
        g_shape.channels = c.channels;
        Build(false);
        EXPECT_EQ(server->GetBoardCount(), c.expectBoards);
        EXPECT_EQ(server->GetSpanCount(), c.expectSpans);
        EXPECT_EQ(server->GetChannelCount(), c.expectChannels);
        // The last channel carrying the index count - 1 shows that numbering has no gap after the
        // cut; without channels there is no last one to ask.
        if (c.expectChannels > 0) {
            EXPECT_EQ(server->GetChannelByIndex(c.expectChannels - 1)->GetGlobalIndex(), c.expectChannels - 1);
        }
        server->DestroyAll();
        delete server;
        server = nullptr;
    }
}

// The longest idle of the eligible channels, by stamps compared as signed tick differences.
TEST_F(ObjectModel, LongestIdleChoiceTable)
{
    // A worked case across the middle: 0x80000010 - 0x7FFFFFF0 is 0x20, which is 32 as a signed
    // number, so channel 1 is earlier. Comparing the stamps themselves as signed numbers would put
    // 0x80000010 first and choose wrongly.
    struct Case {
        const char* name;
        std::vector<DWORD> stamps;  // channels 0.. in service with these idle stamps
        int expected;
    } cases[] = {
        {"earliest wins, ties keep the lower index", {5000, 3000, 3000}, 1},
        {"just before the wrap is earlier than just after", {0x00000100u, 0xFFFFFF00u, 0x00000200u}, 1},
        {"just after the wrap is later", {0xFFFFFFF0u, 0x00000005u}, 0},
        {"across the middle of the range", {0x80000010u, 0x7FFFFFF0u}, 1},
        {"single channel", {42}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_shape = Shape();
        g_shape.boards = 1;
        // One span with a channel per stamp, so a stamp's position is also the global index.
        g_shape.channels = {{(int)c.stamps.size()}};
        Build(false);
        server->m_inboundCallType = 1;
        // Must come before the loop, because going into service writes a stamp of its own.
        AllInService();
        for (size_t i = 0; i < c.stamps.size(); i++)
            CallOf((int)i)->StampIdle(c.stamps[i]);
        EXPECT_EQ(server->AllocateChannel(0, 3), server->GetChannelByIndex(c.expected));
        EXPECT_EQ(CallOf(c.expected)->GetCallStatus(), ZV_CALL_RESERVED);
        server->DestroyAll();
        delete server;
        server = nullptr;
    }
}

TEST_F(ObjectModel, WaitForCallModeAllocatesOnlyWaitingChannels)
{
    Build(false);
    AllInService();
    server->m_waitForCallMode = 1;
    // The mode has to hold for both ways of choosing, first free and longest idle.
    for (int type : {0, 1}) {
        SCOPED_TRACE(type);
        server->m_inboundCallType = type;
        // All nine channels are idle, yet none is offered while none waits.
        EXPECT_EQ(server->AllocateChannel(0, 3), nullptr);
        EXPECT_EQ(CallOf(6)->WaitForCall(), 1);
        EXPECT_EQ(server->AllocateChannel(0, 3), server->GetChannelByIndex(6));
        EXPECT_EQ(CallOf(6)->GetCallStatus(), ZV_CALL_RESERVED);
        // Gives the channel back as idle, not waiting, so the next round again starts with nothing
        // to allocate.
        CallOf(6)->SetIdle();
    }
}

// A channel whose RTP port another program holds fails each call it takes: both ways of choosing
// pass over it while another channel is free, and still use it when it is the last one.
TEST_F(ObjectModel, ChannelsWithFailingMediaAreChosenLast)
{
    for (int type : {0, 1}) {
        SCOPED_TRACE(type);
        g_shape = Shape();
        g_shape.boards = 1;
        // Two spans with channels 0 and 1 on the first and 2 on the second, so the search also has
        // to cross a span.
        g_shape.channels = {{2, 1}};
        Build(false);
        server->m_inboundCallType = type;
        AllInService();
        for (int i = 0; i < 3; i++)
            CallOf(i)->StampIdle((DWORD)(100 + i));  // channel 0 idle longest
        CallOf(0)->mediaFailing = true;
        CallOf(2)->mediaFailing = true;
        // Channel 0 comes first by index and by idle time, so only its failing media can make the
        // choice fall on 1.
        EXPECT_EQ(server->AllocateChannel(0, 3), server->GetChannelByIndex(1));
        // Just the two failing channels are left. Either will do here, the next call takes the
        // other, and the one after that finds nothing.
        CZVChannel* last = server->AllocateChannel(0, 3);
        ASSERT_NE(last, nullptr);
        EXPECT_TRUE(last == server->GetChannelByIndex(0) || last == server->GetChannelByIndex(2));
        EXPECT_NE(server->AllocateChannel(0, 3), nullptr);
        EXPECT_EQ(server->AllocateChannel(0, 3), nullptr);
        server->DestroyAll();
        delete server;
        server = nullptr;
    }
}

TEST_F(ObjectModel, AllocationOnOneBoard)
{
    Build(false);
    AllInService();
    // Board 1 holds channels 5 to 8, and 10 is its type. In the next call type 0 accepts a board
    // of any type, and 5 is already reserved, so 6 follows.
    EXPECT_EQ(server->AllocateChannelOnBoard(1, 10, 3), server->GetChannelByIndex(5));
    EXPECT_EQ(server->AllocateChannelOnBoard(1, 0, 3), server->GetChannelByIndex(6));
    EXPECT_EQ(server->AllocateChannelOnBoard(1, 4, 3), nullptr);  // another board type
    // The fixture has boards 0 and 1 only; an index outside them gives null.
    EXPECT_EQ(server->AllocateChannelOnBoard(2, 0, 3), nullptr);
    EXPECT_EQ(server->AllocateChannelOnBoard(-1, 0, 3), nullptr);
    // An index with no channel returns 0, while a valid one returns the channel's address as an
    // integer.
    EXPECT_EQ(server->SetChannelBlocked(9, 1), 0u);
    EXPECT_EQ(server->SetChannelBlocked(7, 1), (uintptr_t)server->GetChannelByIndex(7));
    EXPECT_EQ(server->AllocateChannelOnBoard(1, 0, 3), server->GetChannelByIndex(8));
}

TEST_F(ObjectModel, FindChannelByCallId)
{
    Build(false);
    CallOf(4)->SetCallID(77);
    CallOf(7)->SetCallID(78);
    EXPECT_EQ(server->FindChannel(10, 77), server->GetChannelByIndex(4));
    EXPECT_EQ(server->FindChannel(10, 78), server->GetChannelByIndex(7));
    EXPECT_EQ(server->FindChannel(10, 79), nullptr);
    EXPECT_EQ(server->FindChannel(3, 77), nullptr);  // no board of that type
    // Clearing the call information removes the id, so a finished call is no longer found.
    CallOf(4)->ResetCallInfo();
    EXPECT_EQ(server->FindChannel(10, 77), nullptr);
    // A channel found once is tried first next time; when its call changed meanwhile, the id is
    // still found where it now is, and an id that shares its slot is not taken for it.
    CallOf(4)->SetCallID(77);
    EXPECT_EQ(server->FindChannel(10, 77), server->GetChannelByIndex(4));
    // 77 and 141 are 64 apart and share a slot. The remembered channel 4 now carries 141, so the
    // search for 77 must check the id, reject 4 and go on to channel 2.
    CallOf(4)->SetCallID(77 + 64);
    CallOf(2)->SetCallID(77);
    EXPECT_EQ(server->FindChannel(10, 77), server->GetChannelByIndex(2));
    EXPECT_EQ(server->FindChannel(10, 77 + 64), server->GetChannelByIndex(4));
    CallOf(2)->ResetCallInfo();
    EXPECT_EQ(server->FindChannel(10, 77), nullptr);
}

TEST_F(ObjectModel, SwitchPacketEventReachesItsChannel)
{
    // Records what the event delivers as one text: payload, sender address and port.
    struct PacketChannel : TestChannel {
        std::string got;
        void OnSwitchPacket(const BYTE* packet, int length, const char* ip, int port) override
        {
            // The packet is built with its length because the bytes need not end in a zero.
            got = std::string((const char*)packet, length) + "@" + ip + ":" + std::to_string(port);
        }
    };
    // A factory that makes the packet-recording channel.
    static const ZVObjectFactory factory = {
        [](int type) -> void* {
            // Only channels differ; other kinds go to the usual Create, and Destroy is shared, so
            // the live counts still add up. The factory is static because TearDown frees the tree
            // through it after this function has returned.
            if (type == ZV_OBJ_CHANNEL)
                return static_cast<CZVChannel*>(new PacketChannel());
            return Create(type);
        },
        Destroy};
    ZVSetObjectFactory(&factory);
    g_shape.boards = 1;
    g_shape.channels = {{2}};
    Build(false);
    // Posts one event with a record of its own. The record belongs to the server after PostEvent
    // and is freed when the event is processed, so it must not be reused or deleted here.
    auto post = [&](int channel, int length) {
        auto* p = new ZVSwitchPacketEvent();
        memcpy(p->packet, "dtmf", 4);
        p->length = length;
        ZVStrCopyN(p->senderIP, sizeof(p->senderIP), "10.1.2.3");
        p->senderPort = 4000;
        TZVEvent e = {ZV_EVENT_SWITCH_DTMF, channel, 0, p, 0, 0, 0};
        ASSERT_EQ(server->PostEvent(e), 1);
    };
    post(1, 4);
    post(5, 4);     // no such channel: freed, nothing else
    post(0, 9999);  // length beyond the record: cut to the record
    // The event for the missing channel counts as processed too.
    EXPECT_EQ(server->ProcessEvents(), 3);
    EXPECT_EQ(static_cast<PacketChannel*>(server->GetChannelByIndex(1))->got, "dtmf@10.1.2.3:4000");
    // 256 is the size of the packet record, to which the claimed 9999 is cut. The other 14
    // characters are the at sign, 8 for the address, the colon and 4 for the port.
    EXPECT_EQ(static_cast<PacketChannel*>(server->GetChannelByIndex(0))->got.size(), 256u + 14u);
}

TEST_F(ObjectModel, ChannelTableLines)
{
    Build(false);
    CallOf(5)->SetInService();
    CallOf(5)->StampIdle(0xFFFFFF00u);
    CallOf(6)->SetInService();
    CallOf(6)->SetCallStatus(ZV_CALL_CONNECTED);
    CallOf(6)->SetCallID(31);
    server->SetChannelBlocked(6, 1);
    server->GetChannelByIndex(6)->SetDirectionMask(1);
    char line[256];
    // From stamp 0xFFFFFF00 to the given tick 0x00000100 is 256 + 256 = 512 ms, which a plain
    // comparison across the wrap would miss.
    server->GetChannelByIndex(5)->Describe(line, sizeof(line), 0x00000100u);  // after the wrap
    EXPECT_STREQ(line, "[B:1,S:1,C0,CH5] ZV_CALL_IDLE idle 512 ms mask 3 blocked 0 callid 0");
    // The idle time is shown only for an idle channel; a connected or unavailable one gets a dash.
    server->GetChannelByIndex(6)->Describe(line, sizeof(line), 0x00000100u);
    EXPECT_STREQ(line, "[B:1,S:1,C1,CH6] ZV_CALL_CONNECTED idle - mask 1 blocked 1 callid 31");
    server->GetChannelByIndex(0)->Describe(line, sizeof(line), 0);
    EXPECT_STREQ(line, "[B:0,S:0,C0,CH0] ZV_CALL_NOT_AVAILABLE idle - mask 3 blocked 0 callid 0");
    server->LogChannels(4);
}

TEST_F(ObjectModel, LocalAddressSelection)
{
    // The first two addresses are private and the last two count as public, which is what the
    // choices below depend on.
    const char* list[] = {"192.168.1.5", "10.0.0.2", "203.0.113.7", "198.51.100.1"};
    ZVSetLocalAddresses(list, 4);
    EXPECT_EQ(ZVGetLocalIPCount(), 4);
    EXPECT_STREQ(ZVGetLocalIPByIndex(2), "203.0.113.7");
    EXPECT_STREQ(ZVGetLocalIPByIndex(4), "");
    EXPECT_STREQ(ZVGetLocalIPByIndex(-1), "");
    // A wanted address is used when it is public and in the list; otherwise the first public one
    // of the list is taken, here the third entry.
    EXPECT_STREQ(ZVSelectLocalIP("198.51.100.1"), "198.51.100.1");
    EXPECT_STREQ(ZVSelectLocalIP("10.0.0.2"), "203.0.113.7");      // private
    EXPECT_STREQ(ZVSelectLocalIP("198.51.100.99"), "203.0.113.7");  // not ours
    EXPECT_STREQ(ZVSelectLocalIP(""), "203.0.113.7");
    EXPECT_STREQ(ZVSelectLocalIP(nullptr), "203.0.113.7");
    // Only the two private addresses remain, so there is nothing to choose, not even the wanted
    // address that is in the list.
    ZVSetLocalAddresses(list, 2);
    EXPECT_STREQ(ZVSelectLocalIP("192.168.1.5"), "");
    // The list is process-wide, so it is emptied for the tests that follow.
    ZVSetLocalAddresses(nullptr, 0);
}

// The same fixture under a second suite name, so a gtest filter can pick or leave out the threaded
// tests.
class ObjectModelThreaded : public ObjectModel {};

TEST_F(ObjectModelThreaded, AllocationGivesEachChannelOnce)
{
    Build(false);
    for (int i = 0; i < 9; i++)
        CallOf(i)->SetInService();
    std::mutex m;
    std::vector<CZVChannel*> got;
    std::vector<std::thread> threads;
    // 6 threads with 4 tries each make 24 requests for 9 channels, so 15 of them must come back
    // null.
    for (int t = 0; t < 6; t++)
        threads.emplace_back([&] {
            for (int k = 0; k < 4; k++) {
                CZVChannel* ch = server->AllocateChannel(0, 3);
                if (ch) {
                    std::lock_guard<std::mutex> lock(m);
                    got.push_back(ch);
                }
            }
        });
    for (auto& t : threads)
        t.join();
    // The set drops repeats: 9 entries in both means that no channel was given out twice and none
    // was missed.
    std::set<CZVChannel*> unique(got.begin(), got.end());
    EXPECT_EQ(got.size(), 9u);
    EXPECT_EQ(unique.size(), 9u);
}

// A thread that holds a channel's mutex and then wants the server's (a call placed under its
// channel's lock reads the accounts) while allocation, under the server's mutex, tries to reserve
// that very channel: the allocation passes the channel over after a bounded wait instead of both
// threads waiting for each other for good.
TEST_F(ObjectModelThreaded, AllocationPassesOverAChannelWhoseHolderWaitsForTheServer)
{
    Build(false);
    AllInService();
    CZVChannel* first = server->GetChannelByIndex(0);
    std::promise<void> holding;
    std::atomic<bool> gotServer{false};
    // Locked before the holder starts, so the holder is certain to block on it while keeping the
    // channel's mutex.
    server->GetServerMutex().Lock();
    std::thread holder([&] {
        ZVAPI::CMutexLock channelLock(first->GetChannelMutex());
        // Signals only once the channel mutex is held; without it, allocation could run first and
        // simply get channel 0.
        holding.set_value();
        ZVAPI::CMutexLock serverLock(server->GetServerMutex());
        gotServer = true;
    });
    holding.get_future().wait();
    // This thread already owns the server mutex that allocation takes, so the mutex must let its
    // owner lock it again.
    CZVChannel* ch = server->AllocateChannel(0, 3);
    // Must come before the join, as the holder cannot finish until it gets the server mutex.
    server->GetServerMutex().Unlock();
    holder.join();
    EXPECT_TRUE(gotServer.load());
    ASSERT_NE(ch, nullptr);
    EXPECT_NE(ch, first);
    // The channel passed over keeps its idle status; a half-made reservation would show here.
    EXPECT_EQ(CallOf(0)->GetCallStatus(), ZV_CALL_IDLE);
}

}  // namespace

namespace {

// Several callers allocate and give back channels while "incoming calls" take idle channels
// under the channel mutex, as the SIP side does, and the blocked flags change underneath. No
// channel may ever be held by two at once, whichever way the allocation chooses.
TEST_F(ObjectModelThreaded, AllocationAndIncomingCallsNeverShareAChannel)
{
    Build(false);
    AllInService();
    const int channels = server->GetChannelCount();
    for (int type : {0, 1}) {
        SCOPED_TRACE(type);
        server->m_inboundCallType = type;
        // One mark per channel: 0 is free, 1 to 4 an allocating thread and 99 the incoming calls.
        std::vector<std::atomic<int>> holder(channels);
        std::atomic<int> clashes{0}, allocated{0}, incoming{0};
        // Moves the mark from 0 to the taker in one atomic step, so if two hold a channel at once
        // the second one's exchange fails and is counted. A failed exchange overwrites expected,
        // which is why it is a fresh local each time.
        auto take = [&](int index, int who) {
            int expected = 0;
            if (!holder[index].compare_exchange_strong(expected, who))
                clashes++;
        };
        auto give = [&](int index) { holder[index].store(0); };
        std::vector<std::thread> threads;
        // t is captured by value, because the loop changes it while the threads run.
        for (int t = 1; t <= 4; t++)
            threads.emplace_back([&, t] {
                for (int k = 0; k < 300; k++) {
                    CZVChannel* ch = server->AllocateChannel(0, 3);
                    if (!ch)
                        continue;
                    allocated++;
                    const int index = ch->GetGlobalIndex();
                    take(index, t);
                    std::this_thread::yield();
                    // The mark must be cleared before the channel goes idle. In the other order
                    // another thread could take the idle channel while the mark still stands, and
                    // a clash would be counted that never happened.
                    give(index);
                    ch->GetCallControl()->SetIdle();
                }
            });
        threads.emplace_back([&] {
            for (int k = 0; k < 600; k++) {
                const int index = k % channels;
                CZVChannel* ch = server->GetChannelByIndex(index);
                CZVCallControl* cc = ch->GetCallControl();
                bool mine = false;
                {
                    // Testing for idle and changing to offered happen under one lock, so an
                    // allocation cannot reserve the channel in between.
                    ZVAPI::CMutexLock lock(ch->GetChannelMutex());
                    if (cc->GetCallStatus() == ZV_CALL_IDLE) {
                        cc->SetCallStatus(ZV_CALL_OFFERED);
                        mine = true;
                    }
                }
                if (!mine)
                    continue;
                incoming++;
                // Runs after the lock is released: from here on it is the OFFERED status that
                // keeps other takers away.
                take(index, 99);
                std::this_thread::yield();
                give(index);
                cc->SetIdle();
            }
        });
        threads.emplace_back([&] {
            // k / channels alternates by pass: with 9 channels, k from 0 to 8 writes 0, 9 to 17
            // writes 1, and so on.
            for (int k = 0; k < 300; k++)
                server->SetChannelBlocked(k % channels, (k / channels) % 2);
            // Clears all flags at the end, so the second round does not start with channels
            // blocked.
            server->SetChannelBlocked(-1, 0);
        });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(clashes.load(), 0);
        // Without these two checks a round in which nobody got a channel would pass with no
        // clashes.
        EXPECT_GT(allocated.load(), 0);
        EXPECT_GT(incoming.load(), 0);
        // Each taker sets its channel idle again, so any other status here is a channel that got
        // lost.
        for (int i = 0; i < channels; i++)
            EXPECT_EQ(CallOf(i)->GetCallStatus(), ZV_CALL_IDLE) << i;
    }
}

}  // namespace
