// SIP boards and spans: made through the object factory (nothing without one), their counts from
// the keys, and the span thread that runs the call timers of its channels' DSPs.
#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ZVCallState.h"
#include "ZVChannel.h"
#include "ZVConfig.h"
#include "ZVObjectFactory.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPBoard.h"
#include "ZVSIPChannel.h"
#include "ZVSIPObjectFactory.h"
#include "ZVSIPServer.h"
#include "zvtick.h"

namespace {

void SetKey(const char* key, const char* value) { CZVCfgInterface::SetString(key, value); }

// Channels of a factory that makes no call controls.
void* CreateWithoutCallControl(int type) { return type == ZV_OBJ_SIP_CALLCONTROL ? nullptr : CreateObjectByType(type); }

class SIPSpan : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetKey("zvsrv.set.process.priority", "0");
        SetKey("zvsrv.sip.ip.address", "127.0.0.1");
        SetKey("zvsrv.sip.ip.port", "0");
        SetKey("zvsrv.sip.public.ip.in.rtp", "127.0.0.1");
        SetKey("zvsrv.sip.keep.alive.msg", "0");
        SetKey("zvsrv.sip.reg.client.num", "0");
        SetKey("zvsrv.sip.udp.switch.group", "0");
    }
    void TearDown() override
    {
        if (server) {
            server->StopAll();
            server->DestroyAll();
            delete server;
            server = nullptr;
        }
        SetKey("zvsrv.sip.boardnum.per.server", "1");
        SetKey("zvsrv.sip.spannum.per.board", "1");
        SetKey("zvsrv.sip.channum.per.span", "2");
        ZVSetObjectFactory(nullptr);
        ZVBindObjectMaker(nullptr, nullptr);
        ZVSetTickOffset(0);
    }
    void Install(ZVCreateFn create)
    {
        ZVBindObjectMaker(create, DestroyObjectByType);
        ZVSetObjectFactory(&m_record);
    }

    ZVSIPAPI::CZVSIPServer* server = nullptr;

private:
    ZVObjectFactory m_record{ZVCreateObject, ZVDestroyObject};
};

TEST_F(SIPSpan, WithoutAFactoryBoardsAndSpansStayEmpty)
{
    ZVSetObjectFactory(nullptr);
    ZVAPI::CZVSIPBoard board;
    EXPECT_EQ(board.GetBoardType(), 10);
    EXPECT_EQ(board.CreateSpan(0), nullptr);
    EXPECT_EQ(board.Init(), 0);
    EXPECT_EQ(board.GetSpanCount(), 0);
    ZVSIPAPI::CZVSIPAPISpan span;
    EXPECT_EQ(span.CreateChannel(0), nullptr);
    EXPECT_EQ(span.Init(), 0);
    EXPECT_EQ(span.GetChannelCount(), 0);
    board.DestroyAll();
    span.DestroyAll();
}

TEST_F(SIPSpan, KeysCountBoardsSpansAndChannels)
{
    Install(CreateObjectByType);
    ZVAPI::CZVSIPSpan plain;
    EXPECT_EQ(plain.GetChannelCountToCreate(), 24) << "the SIP span base";
    {
        // The default keys: one board of one span of two channels.
        server = new ZVSIPAPI::CZVSIPServer();
        ASSERT_TRUE(server->Init());
        ASSERT_EQ(server->GetBoardCount(), 1);
        EXPECT_EQ(server->GetBoard(0)->GetBoardType(), 10);
        EXPECT_EQ(server->GetSpanCount(), 1);
        EXPECT_NE(dynamic_cast<ZVSIPAPI::CZVSIPAPISpan*>(server->GetSpanByIndex(0)), nullptr);
        EXPECT_EQ(server->GetChannelCount(), 2);
        EXPECT_NE(dynamic_cast<CZVSIPAPICC*>(server->GetChannelByIndex(1)->GetCallControl()), nullptr);
        server->DestroyAll();
        delete server;
        server = nullptr;
    }
    SetKey("zvsrv.sip.boardnum.per.server", "2");
    SetKey("zvsrv.sip.spannum.per.board", "2");
    SetKey("zvsrv.sip.channum.per.span", "3");
    server = new ZVSIPAPI::CZVSIPServer();
    ASSERT_TRUE(server->Init());
    EXPECT_EQ(server->GetBoardCount(), 2);
    EXPECT_EQ(server->GetSpanCount(), 4);
    ASSERT_EQ(server->GetChannelCount(), 12);
    for (int i = 0; i < 12; i++) {
        CZVChannel* ch = server->GetChannelByIndex(i);
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(ch->GetGlobalIndex(), i);
        EXPECT_EQ(ch->GetIndexInSpan(), i % 3);
        EXPECT_EQ(ch->GetSpan()->GetIndexInBoard(), (i / 3) % 2);
    }
}

// A span whose passes are counted.
// Its idle wait is longer than any bound of the tests: only a ring ends it within them, however
// late a loaded machine runs the thread.
class CountingSpan : public ZVSIPAPI::CZVSIPAPISpan {
public:
    CountingSpan() { SetIdleWaitMs(600000); }
    bool RunOnce() override
    {
        passes.fetch_add(1);
        return CZVSIPAPISpan::RunOnce();
    }
    std::atomic<int> passes{0};
};

void* CreateWithCountingSpan(int type)
{
    if (type == ZV_OBJ_SIP_SPAN)
        return static_cast<CZVSpan*>(new CountingSpan());
    return CreateObjectByType(type);
}

class SIPSpanThreaded : public SIPSpan {
protected:
    // A started server whose spans count their passes; its first span (null on failure).
    CountingSpan* StartCounting()
    {
        Install(CreateWithCountingSpan);
        server = new ZVSIPAPI::CZVSIPServer();
        if (!server->Init() || !server->StartAll())
            return nullptr;
        return dynamic_cast<CountingSpan*>(server->GetSpanByIndex(0));
    }
};

// The span thread waits for its channels' timers: idle it does not pass every millisecond, and a
// short call timer started while it waits fires in its due millisecond, not at the end of the wait.
TEST_F(SIPSpanThreaded, IdleSpanWaitsAndAStartedCallTimerEndsTheWait)
{
    CountingSpan* span = StartCounting();
    ASSERT_NE(span, nullptr);
    ZVSleep(50);
    const int before = span->passes.load();
    ZVSleep(200);
    EXPECT_LE(span->passes.load() - before, 2) << "a 1 ms pass would have run about 200 times";

    auto* cc = dynamic_cast<CZVSIPAPICC*>(server->GetChannelByIndex(0)->GetCallControl());
    ASSERT_NE(cc, nullptr);
    auto subState = [&] {
        ZVAPI::CMutexLock lock(cc->GetChannelMutex());
        return cc->GetSubState();
    };
    const uint64_t begin = ZVMonotonicMs();
    {
        ZVAPI::CMutexLock lock(cc->GetChannelMutex());
        cc->SetCallStatus(ZV_CALL_CONNECTING);
        cc->SetSubState(ZV_SIPSUB_OK_SENT);
        cc->StartCallTimer(5);
    }
    while (subState() == ZV_SIPSUB_OK_SENT && ZVMonotonicMs() - begin < 30000)
        ZVSleep(1);
    EXPECT_EQ(subState(), ZV_SIPSUB_BYE_SENT) << "the started timer rang the span's line";
    server->StopAll();
    EXPECT_FALSE(span->IsThreadAlive());
}

// A sleeping span is woken only by a timer due before the tick it plans to wake at: a call timer
// due after it rings nothing, one due before it still fires, long before the planned wake-up.
TEST_F(SIPSpanThreaded, ATimerDueAfterThePlannedWakeUpLeavesTheSpanAsleep)
{
    CountingSpan* span = StartCounting();
    ASSERT_NE(span, nullptr);
    auto callOf = [&](int i) { return dynamic_cast<CZVSIPAPICC*>(server->GetChannelByIndex(i)->GetCallControl()); };
    auto startTimer = [](CZVSIPAPICC* cc, int ms) {
        ZVAPI::CMutexLock lock(cc->GetChannelMutex());
        cc->SetCallStatus(ZV_CALL_CONNECTING);
        cc->SetSubState(ZV_SIPSUB_OK_SENT);
        cc->StartCallTimer(ms);
    };
    auto subState = [](CZVSIPAPICC* cc) {
        ZVAPI::CMutexLock lock(cc->GetChannelMutex());
        return cc->GetSubState();
    };
    ASSERT_NE(callOf(0), nullptr);
    ASSERT_NE(callOf(1), nullptr);
    startTimer(callOf(0), 60000);
    ZVSleep(50);
    const int before = span->passes.load();
    startTimer(callOf(1), 120000);
    ZVSleep(100);
    EXPECT_EQ(span->passes.load() - before, 0) << "a timer due after the planned wake-up rang the span";
    const uint64_t begin = ZVMonotonicMs();
    startTimer(callOf(1), 5);
    while (subState(callOf(1)) == ZV_SIPSUB_OK_SENT && ZVMonotonicMs() - begin < 30000)
        ZVSleep(1);
    EXPECT_EQ(subState(callOf(1)), ZV_SIPSUB_BYE_SENT);
    EXPECT_EQ(subState(callOf(0)), ZV_SIPSUB_OK_SENT) << "the span woke for the earlier timer, not at its plan";
    server->StopAll();
}

// The span thread runs the channels' call timers: a 5000 ms wait for the ACK expires once the tick
// count has moved past it, and not before.
TEST_F(SIPSpanThreaded, CallTimerFiresOnTheSpanThreadWhenTheTicksMove)
{
    Install(CreateObjectByType);
    server = new ZVSIPAPI::CZVSIPServer();
    ASSERT_TRUE(server->Init());
    ASSERT_TRUE(server->StartAll());
    auto* span = dynamic_cast<ZVSIPAPI::CZVSIPAPISpan*>(server->GetSpanByIndex(0));
    ASSERT_NE(span, nullptr);
    EXPECT_TRUE(span->IsThreadAlive());
    auto* cc = dynamic_cast<CZVSIPAPICC*>(server->GetChannelByIndex(1)->GetCallControl());
    ASSERT_NE(cc, nullptr);
    {
        ZVAPI::CMutexLock lock(cc->GetChannelMutex());
        cc->SetCallStatus(ZV_CALL_CONNECTING);
        cc->SetSubState(ZV_SIPSUB_OK_SENT);
        cc->StartCallTimer(ZV_SIP_TIMER_ACK_MS);
    }
    // The call's fields change on the span thread under the channel mutex.
    auto subState = [&] {
        ZVAPI::CMutexLock lock(cc->GetChannelMutex());
        return cc->GetSubState();
    };
    ZVSleep(100);
    EXPECT_EQ(subState(), ZV_SIPSUB_OK_SENT) << "nothing expires before its time";
    ZVAdvanceTicks(ZV_SIP_TIMER_ACK_MS + 1);
    const uint64_t start = ZVMonotonicMs();
    while (subState() == ZV_SIPSUB_OK_SENT && ZVMonotonicMs() - start < 5000)
        ZVSleep(2);
    {
        // No ACK came: the callee's hang-up waits for it to send its BYE.
        ZVAPI::CMutexLock lock(cc->GetChannelMutex());
        EXPECT_EQ(cc->GetSubState(), ZV_SIPSUB_BYE_SENT);
        EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_DISCONNECTING);
        EXPECT_EQ(cc->GetEndCode(), 504);
        EXPECT_STREQ(cc->GetEndDescription(), "No ACK response, Time-out");
    }
    // Stopping joins the thread before the channels and their DSPs go.
    server->StopAll();
    EXPECT_FALSE(span->IsThreadAlive());
}

TEST_F(SIPSpanThreaded, ChannelsWithoutCallControlAreSkipped)
{
    Install(CreateWithoutCallControl);
    server = new ZVSIPAPI::CZVSIPServer();
    ASSERT_TRUE(server->Init());
    ASSERT_EQ(server->GetChannelCount(), 2);
    EXPECT_EQ(server->GetChannelByIndex(0)->GetCallControl(), nullptr);
    server->StartAll();
    auto* span = dynamic_cast<ZVSIPAPI::CZVSIPAPISpan*>(server->GetSpanByIndex(0));
    ASSERT_NE(span, nullptr);
    // A few passes of the span's thread over channels that have nothing to run.
    ZVSleep(20);
    EXPECT_TRUE(span->IsThreadAlive());
    server->StopAll();
    EXPECT_FALSE(span->IsThreadAlive());
    // One more pass here, once the thread is gone (a pass beside it would wait on the line the
    // thread clears): it walks the channels and, the stop being asked, returns without waiting.
    const uint64_t begin = ZVMonotonicMs();
    EXPECT_TRUE(span->RunOnce());
    EXPECT_LT(ZVMonotonicMs() - begin, (uint64_t)ZVSIPAPI::CZVSIPAPISpan::kIdleWaitMs / 2);
}

}  // namespace
