#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ZVGlobals.h"
#include "ZVTimer.h"
#include "zvtick.h"

#include "wait_for.h"

namespace {

struct Firing {
    int32_t id;
    DWORD tick;
};

// Records firings; optionally acts on the list from inside the callback.
struct Recorder {
    CTimer* list = nullptr;
    std::vector<Firing> firings;
    ZVTimerRecord* deleteInCallback = nullptr;
    ZVTimerRecord* stopInCallback = nullptr;
    ZVTimerRecord* restartInCallback = nullptr;

    static void Callback(void* context, int32_t id, DWORD tick)
    {
        auto* r = static_cast<Recorder*>(context);
        r->firings.push_back({id, tick});
        if (r->deleteInCallback) {
            EXPECT_TRUE(r->list->DeleteTimer(r->deleteInCallback));
            r->deleteInCallback = nullptr;
        }
        if (r->stopInCallback) {
            r->list->StopTimer(r->stopInCallback);
            r->stopInCallback = nullptr;
        }
        if (r->restartInCallback) {
            r->list->StartTimer(r->restartInCallback, 1000, 1);
            r->restartInCallback = nullptr;
        }
    }
    int Count(int32_t id) const
    {
        int n = 0;
        for (const Firing& f : firings)
            n += f.id == id ? 1 : 0;
        return n;
    }
};

class TimerList : public ::testing::Test {
protected:
    // The list is processed on this thread only: its clock moves by the test's steps alone,
    // however long the machine keeps the thread from running between them.
    void SetUp() override
    {
        ZVSetTickOffset(0);
        HoldTicksAt(GetTickCount());
        rec.list = &list;
    }
    void TearDown() override
    {
        ZVReleaseThreadTicks();
        ZVSetTickOffset(0);
    }
    ZVTimerRecord* Make(int32_t id) { return list.CreateTimer(&rec, id, &Recorder::Callback); }
    void HoldTicksAt(DWORD now)
    {
        m_now = now;
        ZVHoldThreadTicks(now);
    }
    void Advance(DWORD ms) { HoldTicksAt(m_now + ms); }

    CTimer list;
    Recorder rec;
    DWORD m_now = 0;
};

TEST_F(TimerList, ABlockedRepeatingTimerFiresOncePerDuePeriodWithOneTick)
{
    ZVTimerRecord* t = Make(1);
    ASSERT_TRUE(list.StartTimer(t, 1000, -1));
    list.ProcessTimers();
    EXPECT_TRUE(rec.firings.empty());
    Advance(5000);  // the thread was held up for five periods
    list.ProcessTimers();
    ASSERT_EQ(rec.firings.size(), 5u);
    for (const Firing& f : rec.firings)
        EXPECT_EQ(f.tick, rec.firings[0].tick);
    EXPECT_EQ(list.GetLastTick(), rec.firings[0].tick);
}

TEST_F(TimerList, ARepeatCountRunsOutAndTheTimerStaysInTheListStopped)
{
    ZVTimerRecord* t = Make(1);
    ZVTimerRecord* silent = list.CreateTimer(nullptr, 2, nullptr);  // steps without a callback
    ASSERT_TRUE(list.StartTimer(t, 1000, 3));
    ASSERT_TRUE(list.StartTimer(silent, 1000, 2));
    Advance(10000);
    list.ProcessTimers();
    EXPECT_EQ(rec.Count(1), 3);
    EXPECT_EQ(list.GetTimerCount(), 2);
    EXPECT_EQ(t->repeat, 0);
    EXPECT_EQ(silent->repeat, 0);
    ZVAPI::CString text;
    list.Describe(text);
    EXPECT_STREQ(text.c_str(),
                 "timer 1 stopped interval 1000 repeat 0 due in 0 ms\ntimer 2 stopped interval 1000 repeat 0 due in 0 ms\n");
    // restart
    ASSERT_TRUE(list.StartTimer(t, 1000, 1));
    Advance(1000);
    list.ProcessTimers();
    EXPECT_EQ(rec.Count(1), 4);
}

TEST_F(TimerList, TimersKeepFiringAcrossTheWrapOfTheTickCount)
{
    const DWORD wrap30s = (DWORD)(0u - 30000u);
    HoldTicksAt(wrap30s);
    ZVTimerRecord* beforeWrap = Make(1);    // due 10 ms before the wrap
    ZVTimerRecord* afterWrap = Make(2);     // due 10 s after it
    ZVTimerRecord* periodic = Make(3);      // every 2 s, through the wrap
    ZVTimerRecord* justBefore = Make(4);    // due 20 s before the wrap
    ASSERT_TRUE(list.StartTimer(beforeWrap, 29990, 1));
    ASSERT_TRUE(list.StartTimer(afterWrap, 40000, 1));
    ASSERT_TRUE(list.StartTimer(periodic, 2000, -1));
    ASSERT_TRUE(list.StartTimer(justBefore, 10000, 1));

    struct Step {
        DWORD advance;
        int before, after, periodic, justBefore;  // firings so far
    };
    const Step steps[] = {
        {0, 0, 0, 0, 0},
        {11000, 0, 0, 5, 1},   // 19 s before the wrap
        {18000, 0, 0, 14, 1},  // 1 s before it
        {1500, 1, 0, 15, 1},   // 0.5 s after it: the timer due just before the wrap fires now
        {9000, 1, 0, 19, 1},   // 9.5 s after
        {1000, 1, 1, 20, 1},   // 10.5 s after: the timer due after the wrap
        {20000, 1, 1, 30, 1},
    };
    for (const Step& s : steps) {
        Advance(s.advance);
        list.ProcessTimers();
        SCOPED_TRACE(testing::Message() << "tick " << GetTickCount());
        EXPECT_EQ(rec.Count(1), s.before);
        EXPECT_EQ(rec.Count(2), s.after);
        EXPECT_EQ(rec.Count(3), s.periodic);
        EXPECT_EQ(rec.Count(4), s.justBefore);
    }
}

TEST_F(TimerList, ACallbackMayDeleteItsOwnTimerOrOneWhoseFiringIsStillQueued)
{
    // Timer 1 deletes itself from its own callback: no wait for itself, and its record is freed
    // once the callback has returned (AddressSanitizer watches the rest of the pass).
    ZVTimerRecord* self = Make(1);
    ZVTimerRecord* bystander = Make(2);
    ASSERT_TRUE(list.StartTimer(self, 1000, -1));
    ASSERT_TRUE(list.StartTimer(bystander, 1000, -1));
    Advance(2000);  // two firings each in one pass
    rec.deleteInCallback = self;
    list.ProcessTimers();
    EXPECT_EQ(rec.Count(1), 1);  // its second firing was dropped with it
    EXPECT_EQ(rec.Count(2), 2);
    EXPECT_EQ(list.GetTimerCount(), 1);

    // Timer 3 fires first in the pass and deletes timer 2, whose firing was taken in the same
    // pass: that firing is dropped.
    rec.firings.clear();
    ZVTimerRecord* deleter = Make(3);
    ASSERT_TRUE(list.DeleteTimer(bystander));
    ZVTimerRecord* victim = Make(4);
    ASSERT_TRUE(list.StartTimer(deleter, 1000, 1));
    ASSERT_TRUE(list.StartTimer(victim, 1000, -1));
    Advance(1000);
    rec.deleteInCallback = victim;
    list.ProcessTimers();
    EXPECT_EQ(rec.Count(3), 1);
    EXPECT_EQ(rec.Count(4), 0);
    EXPECT_EQ(list.GetTimerCount(), 1);
    EXPECT_FALSE(list.DeleteTimer(victim));
}

TEST_F(TimerList, AStopOrRestartDropsFiringsAlreadyTakenInThePass)
{
    ZVTimerRecord* stopper = Make(1);
    ZVTimerRecord* target = Make(2);
    ASSERT_TRUE(list.StartTimer(stopper, 1000, 1));
    ASSERT_TRUE(list.StartTimer(target, 1000, -1));
    Advance(3000);
    rec.stopInCallback = target;  // timer 2 had three firings queued behind timer 1's
    list.ProcessTimers();
    EXPECT_EQ(rec.Count(1), 1);
    EXPECT_EQ(rec.Count(2), 0);

    // A callback that restarts its own timer drops the rest of that timer's catch-up.
    ZVTimerRecord* selfRestart = Make(3);
    ASSERT_TRUE(list.StartTimer(selfRestart, 1000, -1));
    Advance(4000);
    rec.restartInCallback = selfRestart;
    list.ProcessTimers();
    EXPECT_EQ(rec.Count(3), 1);
    EXPECT_EQ(selfRestart->repeat, 1);
}

TEST_F(TimerList, BadArgumentsAndForeignTimersAreRefused)
{
    CTimer otherList;
    ZVTimerRecord* t = Make(1);
    ZVTimerRecord* foreign = otherList.CreateTimer(nullptr, 2, nullptr);
    struct Case {
        ZVTimerRecord* timer;
        int32_t interval, repeat;
        bool ok;
    };
    const Case cases[] = {
        {t, 0, -1, false},   // an endless timer of 0 ms would never let a pass end
        {t, -5, 1, false},
        {t, 10, -2, false},
        {t, 0, 3, true},     // three firings in the next pass
        {t, 1, -1, true},
        {foreign, 10, 1, false},
        {nullptr, 10, 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(list.StartTimer(c.timer, c.interval, c.repeat), c.ok) << c.interval << " " << c.repeat;
    EXPECT_FALSE(list.StopTimer(foreign));
    EXPECT_FALSE(list.SetCallback(foreign, nullptr, nullptr));
    EXPECT_FALSE(list.DeleteTimer(foreign));  // not freed by the wrong list
    EXPECT_TRUE(otherList.DeleteTimer(foreign));
    EXPECT_TRUE(list.DeleteTimer(t));
    EXPECT_FALSE(list.DeleteTimer(t));  // a second delete is refused, not a second free
    EXPECT_FALSE(list.DeleteTimer(nullptr));
}

TEST_F(TimerList, CatchUpAfterAHugeJumpIsCappedAndTheTimerGoesOn)
{
    ZVTimerRecord* t = Make(1);
    ZVTimerRecord* counted = Make(2);
    ASSERT_TRUE(list.StartTimer(t, 1, -1));
    ASSERT_TRUE(list.StartTimer(counted, 1, 5000));
    Advance(3000000);
    list.ProcessTimers();
    EXPECT_EQ(rec.Count(1), CTimer::kMaxCatchUp);
    EXPECT_EQ(rec.Count(2), CTimer::kMaxCatchUp);
    EXPECT_EQ(t->repeat, -1);
    EXPECT_EQ(counted->repeat, 0);  // the dropped periods used up its count
    rec.firings.clear();
    Advance(10);
    list.ProcessTimers();
    // caught up: the next pass fires the new periods, not the dropped ones
    EXPECT_GE(rec.Count(1), 10);
    EXPECT_LT(rec.Count(1), CTimer::kMaxCatchUp);
    EXPECT_EQ(rec.Count(2), 0);
}

// --- concurrency ---

struct SlowContext {
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
};

void SlowCallback(void* c, int32_t, DWORD)
{
    auto* ctx = static_cast<SlowContext*>(c);
    ctx->entered = true;
    ZVSleep(30);  // long enough for the deleter to get to DeleteTimer
    ctx->finished = true;
}

// A list says whether any of its timers is armed without its lock: a thread that skips lists
// with none armed must never skip one that has. Each step of a timer's life against the answer
// and MsUntilNextDue's, which reads the records themselves.
TEST_F(TimerList, ArmedAnswerFollowsEveryWayATimerStartsAndStops)
{
    ZVTimerRecord* a = Make(1);
    ZVTimerRecord* b = Make(2);
    ZVTimerRecord* c = Make(3);
    struct Step {
        const char* name;
        std::function<void()> act;
        bool armed;
    };
    const Step steps[] = {
        {"made, none started", [] {}, false},
        {"a started once", [&] { list.StartTimer(a, 10, 1); }, true},
        {"a started again over itself", [&] { list.StartTimer(a, 10, 2); }, true},
        {"b started for ever", [&] { list.StartTimer(b, 10, -1); }, true},
        {"a stopped, b still on", [&] { list.StopTimer(a); }, true},
        {"a stopped twice", [&] { list.StopTimer(a); }, true},
        {"b stopped", [&] { list.StopTimer(b); }, false},
        {"a restarted for two firings", [&] { list.StartTimer(a, 10, 2); }, true},
        {"one of a's firings", [&] { Advance(10); list.ProcessTimers(); }, true},
        {"a's firings run out", [&] { Advance(10); list.ProcessTimers(); }, false},
        {"c started for ever, a jump caught up capped", [&] {
             list.StartTimer(c, 1, -1);
             Advance(100000);
             list.ProcessTimers();
         },
         true},
        {"c restarted for 1500, the capped catch-up uses up its count", [&] {
             list.StartTimer(c, 1, 1500);
             Advance(100000);
             list.ProcessTimers();
         },
         false},
        {"b restarted, then deleted while armed", [&] {
             list.StartTimer(b, 10, -1);
             list.DeleteTimer(b);
         },
         false},
        {"a started with no repeat left", [&] { list.StartTimer(a, 10, 0); }, false},
        {"a started, then deleted stopped", [&] {
             list.StartTimer(a, 10, 1);
             list.StopTimer(a);
             list.DeleteTimer(a);
         },
         false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_EQ(list.HasArmedTimers(), step.armed);
        DWORD ms = 0;
        EXPECT_EQ(list.MsUntilNextDue(&ms), step.armed);
    }
}

TEST(TimerThreaded, DeletingATimerWaitsForItsRunningCallback)
{
    CZVBaseThread thread;
    auto* ctx = new SlowContext;
    ZVTimerRecord* t = thread.CreateTimer(ctx, 1, &SlowCallback);
    ASSERT_TRUE(thread.StartTimer(t, 1, -1));
    ASSERT_TRUE(thread.Start(true));
    ASSERT_TRUE(WaitFor([&] { return ctx->entered.load(); }));
    ASSERT_TRUE(thread.DeleteTimer(t));
    // The callback has returned: the context can go.
    EXPECT_TRUE(ctx->finished.load());
    delete ctx;
    EXPECT_TRUE(thread.Stop(5000));
}

TEST(TimerThreaded, TwoThreadsProcessingOneListFireEachPeriodOnce)
{
    CTimer list;
    std::atomic<int> fired{0};
    ZVTimerRecord* t = list.CreateTimer(&fired, 1, [](void* c, int32_t, DWORD) { static_cast<std::atomic<int>*>(c)->fetch_add(1); });
    constexpr int kPeriods = 300;
    ASSERT_TRUE(list.StartTimer(t, 100000, kPeriods));
    std::atomic<bool> done{false};
    auto pump = [&] {
        while (!done.load())
            list.ProcessTimers();
    };
    std::thread a(pump), b(pump);
    for (int i = 0; i < kPeriods; i++) {
        ZVAdvanceTicks(100000);
        const int expect = i + 1;
        ASSERT_TRUE(WaitFor([&] { return fired.load() >= expect; }));
    }
    done = true;
    a.join();
    b.join();
    EXPECT_EQ(fired.load(), kPeriods);
    ZVSetTickOffset(0);
}

struct ChurnContext {
    std::atomic<int> hits{0};
    int payload[8] = {};
};

void ChurnCallback(void* c, int32_t id, DWORD)
{
    auto* ctx = static_cast<ChurnContext*>(c);
    ctx->payload[id % 8]++;  // only this timer's callbacks touch it, one at a time
    ctx->hits++;
}

struct SelfDeleting {
    ZVTimerRecord* timer = nullptr;
    std::mutex m;
    std::atomic<bool> gone{false};
};

void SelfDeletingCallback(void* c, int32_t, DWORD)
{
    auto* s = static_cast<SelfDeleting*>(c);
    std::lock_guard<std::mutex> lock(s->m);
    if (s->timer && ZVTimerDelete(s->timer)) {
        s->timer = nullptr;
        s->gone = true;
    }
}

TEST(TimerThreaded, GlobalTimersSurviveCreateStartDeleteChurnFromManyThreads)
{
    ASSERT_NE(ZVGetTimerThread(), nullptr);
    std::atomic<int> totalHits{0};
    auto churn = [&](int worker) {
        for (int round = 0; round < 60; round++) {
            auto* ctx = new ChurnContext;
            ZVTimerRecord* t = ZVTimerCreate(worker * 1000 + round, &ChurnCallback, ctx);
            ASSERT_NE(t, nullptr);
            ASSERT_EQ(ZVTimerStart(t, 1, -1), 1);
            if (round % 3 == 0)
                ZVTimerSetCallback(t, &ChurnCallback, ctx);
            if (round % 5 == 0)
                WaitFor([&] { return ctx->hits.load() > 0; }, 2000);
            ASSERT_EQ(ZVTimerDelete(t), 1);
            totalHits += ctx->hits.load();
            delete ctx;  // no callback of t runs any more
        }
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; w++)
        workers.emplace_back(churn, w);

    SelfDeleting self;
    {
        std::lock_guard<std::mutex> lock(self.m);
        self.timer = ZVTimerCreate(77, &SelfDeletingCallback, &self);
        ASSERT_EQ(ZVTimerStart(self.timer, 1, -1), 1);
    }
    for (std::thread& w : workers)
        w.join();
    EXPECT_TRUE(WaitFor([&] { return self.gone.load(); }));
    EXPECT_GT(totalHits.load(), 0);
    EXPECT_EQ(ZVGetTimerThread()->GetTimerCount(), 0);
}

TEST(TimerThreaded, AGlobalTimerFiresOnTheTimerThreadWhenItsTickComes)
{
    struct Seen {
        std::atomic<int> calls{0};
        std::atomic<int32_t> id{0};
        std::atomic<DWORD> thread{0};
    } seen;
    auto cb = [](void* c, int32_t id, DWORD) {
        auto* s = static_cast<Seen*>(c);
        s->id = id;
        s->thread = ZVCurrentThreadId();
        s->calls++;
    };
    ZVTimerRecord* t = ZVTimerCreate(7, cb, &seen);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(ZVTimerStart(t, 3600000, 1), 1);  // an hour from now, as the tick count goes
    ZVAdvanceTicks(3600000);
    ASSERT_TRUE(WaitFor([&] { return seen.calls.load() == 1; }));
    EXPECT_EQ(seen.id.load(), 7);
    EXPECT_EQ(seen.thread.load(), ZVGetTimerThread()->GetThreadId());

    // Stopped, the thread fires nothing; started again, its timers go on.
    ASSERT_TRUE(ZVTimerThreadStop());
    ASSERT_EQ(ZVTimerStart(t, 1000, 1), 1);
    ASSERT_TRUE(ZVTimerThreadStart());
    ZVAdvanceTicks(1000);
    ASSERT_TRUE(WaitFor([&] { return seen.calls.load() == 2; }));
    EXPECT_EQ(ZVTimerDelete(t), 1);
    EXPECT_EQ(ZVTimerDelete(t), 0);
    EXPECT_EQ(ZVTimerStart(t, 1000, 1), 0);
    ZVSetTickOffset(0);
}

// A timer-list thread that counts its passes.
class CountingTimerThread : public CZVBaseThread {
public:
    ~CountingTimerThread() override { StopAndJoin(5000); }
    bool RunOnce() override
    {
        passes++;
        return CZVBaseThread::RunOnce();
    }
    std::atomic<int> passes{0};
};

struct FiredAt {
    std::atomic<int> calls{0};
    std::atomic<DWORD> tick{0};
    static void Callback(void* c, int32_t, DWORD tick)
    {
        auto* f = static_cast<FiredAt*>(c);
        f->tick = tick;
        f->calls++;
    }
};

TEST(TimerThreaded, AListThreadSleepsUntilItsEarliestTimerAndATimerStartedMeanwhileWakesIt)
{
    ZVSetTickOffset(0);
    CountingTimerThread thread;
    FiredAt far, near;
    ZVTimerRecord* farTimer = thread.CreateTimer(&far, 1, &FiredAt::Callback);
    ZVTimerRecord* nearTimer = thread.CreateTimer(&near, 2, &FiredAt::Callback);
    ASSERT_TRUE(thread.StartTimer(farTimer, 3600000, 1));  // an hour away
    ASSERT_TRUE(thread.Start(true));
    ASSERT_TRUE(WaitFor([&] { return thread.passes.load() >= 1; }));
    // Nothing is due for an hour: the thread waits rather than passing every millisecond.
    ZVSleep(50);
    EXPECT_LE(thread.passes.load(), 2);

    // A timer started from this thread while the list's thread sleeps fires in its own
    // millisecond, not at the hour the thread planned to wake.
    const DWORD start = GetTickCount();
    ASSERT_TRUE(thread.StartTimer(nearTimer, 5, 1));
    ASSERT_TRUE(WaitFor([&] { return near.calls.load() == 1; }));
    EXPECT_GE(ZVTickDiff(near.tick.load(), start), 5);
    EXPECT_EQ(far.calls.load(), 0);

    // The hour passes in tick time: the moved clock wakes the thread, which fires the far timer.
    ZVAdvanceTicks(3600000);
    ASSERT_TRUE(WaitFor([&] { return far.calls.load() == 1; }));
    // A stop ends the wait of a thread with nothing armed.
    EXPECT_TRUE(thread.Stop(5000));
    ZVSetTickOffset(0);
}

TEST(TimerThreaded, RepeatingTimersOnAListThreadMissNoPeriod)
{
    ZVSetTickOffset(0);
    CZVBaseThread thread;
    struct Count {
        std::atomic<int> calls{0};
    } a, b;
    auto cb = [](void* c, int32_t, DWORD) { static_cast<Count*>(c)->calls++; };
    ZVTimerRecord* ta = thread.CreateTimer(&a, 1, cb);
    ZVTimerRecord* tb = thread.CreateTimer(&b, 2, cb);
    ASSERT_TRUE(thread.Start(true));
    ASSERT_TRUE(thread.StartTimer(ta, 1000, 5));
    ASSERT_TRUE(thread.StartTimer(tb, 2500, 2));
    // Each step of tick time brings exactly the firings that fell due in it.
    for (int step = 1; step <= 5; step++) {
        ZVAdvanceTicks(1000);
        const int wantA = step;
        const int wantB = step >= 5 ? 2 : (step >= 3 ? 1 : 0);
        ASSERT_TRUE(WaitFor([&] { return a.calls.load() == wantA && b.calls.load() == wantB; })) << "step " << step;
    }
    EXPECT_TRUE(thread.Stop(5000));
    EXPECT_EQ(a.calls.load(), 5);
    EXPECT_EQ(b.calls.load(), 2);
    ZVSetTickOffset(0);
}

TEST(Globals, AreBuiltOnceInOrderAndStayPut)
{
    ZVAPI::CMutex* command = ZVGetCommandMutex();
    ASSERT_NE(command, nullptr);
    EXPECT_NE(ZVGetSecondMutex(), nullptr);
    EXPECT_NE(ZVGetSecondMutex(), command);
    ZVModuleGlobalsInit();  // a second build changes nothing
    EXPECT_EQ(ZVGetCommandMutex(), command);
    ASSERT_NE(ZVGetTimerThread(), nullptr);
    EXPECT_TRUE(ZVGetTimerThread()->IsThreadAlive());
}

}  // namespace
